#!/usr/bin/env bash
# Build the core and its C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer and run
# them all, then under ThreadSanitizer and run the suites that exercise concurrent paths.
#   scripts/sanitize.sh [asan|tsan]     (both by default)
# Debian's libtbb is not instrumented: TSan cannot see the happens-before edges TBB creates
# (task spawn, join, its own spin locks). Our code states them with the marks of
# src/core/pool_order.hpp, and scripts/tsan.supp silences what is left inside TBB's own code;
# races between two frames of our code are still reported.
# A report fails the run (exit status), so CI can run this after the main tests.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
WHICH="${1:-all}"
# Every suite with work on the pool: scans (flat, PQ, SQ8), batch search, HNSW insertion and
# queries, IVF training, population, search, load and save. The two IVF damage sweeps load
# thousands of file sets one after another and run under ASan instead.
TSAN_SUITES="*Concurren*:*Parallel*:*Scan*:*Batch*:*Hnsw*Insert*:*Flat*:Ivf*:Pq*:Sq8*"
TSAN_SUITES="${TRELM_TSAN_FILTER:-$TSAN_SUITES:-IvfFileTest.EveryTruncationIsRefused:IvfFileTest.DamagedFiles*}"
# The tests write thousands of small files; memory is much faster than the build disk.
if [[ -d /dev/shm && -w /dev/shm ]]; then
  SHM_TMP="$(mktemp -d /dev/shm/trelm-sanitize.XXXXXX)"
  trap 'rm -rf "$SHM_TMP"' EXIT
fi
test_tmp() {  # build-dir
  local t="${SHM_TMP:-$1/test-tmp}"
  mkdir -p "$t"
  echo "$t"
}

configure() {  # dir sanitizers
  cmake -S "$ROOT" -B "$1" -G Ninja -DTRELM_PYTHON=OFF -DTRELM_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
        -DTRELM_SANITIZE="$2" >/dev/null
  cmake --build "$1" --target core_tests
}

if [[ "$WHICH" == all || "$WHICH" == asan ]]; then
  dir="${TRELM_ASAN_BUILD_DIR:-$ROOT/build-asan}"
  configure "$dir" address,undefined
  tmp="$(test_tmp "$dir")"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TRELM_TEST_TMP="$tmp" "$dir/core_tests" --gtest_brief=1
fi

if [[ "$WHICH" == all || "$WHICH" == tsan ]]; then
  dir="${TRELM_TSAN_BUILD_DIR:-$ROOT/build-tsan}"
  configure "$dir" thread
  tmp="$(test_tmp "$dir")"
  # The longest history, so that the stack of an earlier access is found and matched against the
  # suppressions rather than lost.
  TSAN_OPTIONS="halt_on_error=1:history_size=7:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp" \
  TRELM_TEST_TMP="$tmp" "$dir/core_tests" --gtest_brief=1 --gtest_filter="$TSAN_SUITES"
fi
