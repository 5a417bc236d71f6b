#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, build-fuzz/) and runs each
# for a bounded time, starting from its committed seeds in fuzz/corpus/<target>/.
# A crash, a leak, a timeout or a failed check fails the script (slow units are
# reported in the target's log); the input that
# caused it is kept in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [target...]     default: every target with a seed corpus
#
# Environment: FUZZ_SECONDS per target (default 60), FUZZ_BUILD_DIR (default
# build-fuzz), CLANGXX (default clang++-19). Inputs found along the way are
# kept in <build>/corpus/<target>/ and reused by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/compiler-cache.sh
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}
clangxx=${CLANGXX:-clang++-19}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$clangxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR=ON \
  -DKESTRUNE_FUZZ=ON -DKESTRUNE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
symbolizer=$(command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}

failed=()
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  log="$build/fuzz-$target.log"
  echo "fuzzing $target for ${seconds}s"
  # Inputs may be as large as a request (4 MiB); a unit slower than 2 s is
  # reported, one slower than 30 s fails the run.
  if "$build/fuzz/$target" -max_total_time="$seconds" -max_len=4194304 -timeout=30 \
      -report_slow_units=2 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$target" \
      >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "  $target: ok, $runs executions"
    grep '^Slowest unit' "$log" | tail -1 | sed 's/^/    /' || true
  else
    echo "  $target: FAILED (log $log, input in $artifacts/)"
    grep -E 'ERROR|runtime error|check failed|SUMMARY' "$log" | head -5 | sed 's/^/    /'
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
