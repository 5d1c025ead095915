#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   asan  - all tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan  - the threaded suites under ThreadSanitizer
#   fuzz  - each libFuzzer target for a fixed number of inputs (clang)
#   bench - the benchmarks built in the release preset and each run once in short mode, so none
#           rots (no timing is checked)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for preset in asan tsan fuzz; do
  echo "==== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "==== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done
echo "==== bench: build and run each benchmark once (short mode)"
./bench/run --short -j"$jobs"
echo "==== all tests passed"
