#!/usr/bin/env bash
# Build the core and its C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer and run
# them all, then under ThreadSanitizer and run the suites that exercise concurrent paths.
#   scripts/sanitize.sh [asan|tsan]     (both by default)
# Debian's libtbb is not instrumented: TSan cannot see the happens-before edges TBB creates
# (task spawn, join, its own spin locks), so scripts/tsan.supp silences reports whose racing
# frames lie inside libtbb only; races between two frames of our code are still reported.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WHICH="${1:-all}"
JOBS="$(nproc)"
TSAN_SUITES="${TRELM_TSAN_FILTER:-*Concurren*:*Parallel*:*Scan*:*Batch*:*Hnsw*Insert*:*Flat*}"

configure() {  # dir sanitizers
  cmake -S "$ROOT" -B "$1" -G Ninja -DTRELM_PYTHON=OFF -DTRELM_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
        -DTRELM_SANITIZE="$2" >/dev/null
  cmake --build "$1" --target core_tests
}

if [[ "$WHICH" == all || "$WHICH" == asan ]]; then
  dir="${TRELM_ASAN_BUILD_DIR:-$ROOT/build-asan}"
  configure "$dir" address,undefined
  mkdir -p "$dir/test-tmp"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TRELM_TEST_TMP="$dir/test-tmp" "$dir/core_tests" --gtest_brief=1
fi

if [[ "$WHICH" == all || "$WHICH" == tsan ]]; then
  dir="${TRELM_TSAN_BUILD_DIR:-$ROOT/build-tsan}"
  configure "$dir" thread
  mkdir -p "$dir/test-tmp"
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp" \
  TRELM_TEST_TMP="$dir/test-tmp" "$dir/core_tests" --gtest_brief=1 --gtest_filter="$TSAN_SUITES"
fi
