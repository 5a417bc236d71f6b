#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test through CTest
# and the README's demonstration (scripts/demo.sh), then builds the project again with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test under them, then runs each fuzz target for a bounded time
# (scripts/fuzz.sh). The tests need root: they run in private mount namespaces.
#
# Environment: BUILD_DIR (default build), ASAN_BUILD_DIR (default build-asan),
# SANITIZE=0 skips the sanitizer build, FUZZ=0 skips the fuzz targets,
# FUZZ_SECONDS bounds each fuzz target (see scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
. scripts/compiler-cache.sh
jobs=$(nproc)

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
# The README's demonstration of the whole job, on the build just tested.
if ! BUILD_DIR="$build" scripts/demo.sh >"$build/demo.log" 2>&1; then
  cat "$build/demo.log"
  echo "scripts/demo.sh failed" >&2
  exit 1
fi
echo "scripts/demo.sh: every step worked ($build/demo.log)"

if [ "${SANITIZE:-1}" != 0 ]; then
  asan_build=${ASAN_BUILD_DIR:-build-asan}
  cmake -S . -B "$asan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=ON -DKESTRUNE_WERROR=ON \
    -DKESTRUNE_BUILD_BENCHMARKS=OFF
  cmake --build "$asan_build" -j"$jobs"
  ctest --test-dir "$asan_build" --output-on-failure -j"$jobs"
fi

if [ "${FUZZ:-1}" != 0 ]; then
  scripts/fuzz.sh
fi
