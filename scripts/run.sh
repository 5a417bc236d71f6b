#!/usr/bin/env bash
# Installs the dependencies, builds the daemon and kestrunectl (in
# build-run/cmd/kestrunectl/) and runs the daemon on the example
# configuration shipped in the repository. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${BUILD_DIR:-build-run}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=OFF
cmake --build "$build" -j"$(nproc)" --target kestrune kestrunectl
exec "$build/cmd/kestrune/kestrune" --config examples/kestrune.yaml "$@"
