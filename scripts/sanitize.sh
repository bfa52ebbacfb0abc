#!/usr/bin/env bash
# Build the core and its C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer and run
# them all, then under ThreadSanitizer and run the suites that exercise concurrent paths.
#   scripts/sanitize.sh [asan|tsan]     (both by default)
# Debian's libtbb is not instrumented, so TSan could not see how TBB hands a task to a worker,
# waits for it or recycles its memory, and would blame those hand-overs on whatever memory they
# carry. The TSan build therefore links a oneTBB built with -fsanitize=thread from Debian's own
# source of the installed version: TSan sees all of TBB's synchronisation and runs without
# suppressions, so nothing of ours can be silenced by a rule meant for TBB.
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

configure() {  # dir sanitizers [cmake arguments...]
  local dir="$1" sanitizers="$2"
  shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja -DTRELM_PYTHON=OFF -DTRELM_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
        -DTRELM_SANITIZE="$sanitizers" "$@" >/dev/null
  cmake --build "$dir" --target core_tests
}

# oneTBB of the installed libtbb-dev's version, built with ThreadSanitizer into DEST (kept there
# for later runs). Debian's patches to it touch only its tests, its warning flags and other
# architectures, so the upstream tarball Debian ships builds the same library for amd64.
TBB_VERSION=2021.8.0
TBB_TARBALL="onetbb_$TBB_VERSION.orig.tar.xz"
TBB_SHA256=7e9111b8bb59c8800bf6d0b06afe7b0891937443d2dae1ee1101c8e2ede6a7ef
TBB_URL="http://deb.debian.org/debian/pool/main/o/onetbb/$TBB_TARBALL"
tsan_tbb() {  # dest
  local dest="$1" installed
  installed="$(dpkg-query -W -f='${Version}' libtbb-dev 2>/dev/null || true)"
  if [[ "${installed%%-*}" != "$TBB_VERSION" ]]; then
    echo "sanitize: libtbb-dev is '${installed:-not installed}', the TSan build's oneTBB is $TBB_VERSION;" \
         "update TBB_VERSION, TBB_SHA256 in $0" >&2
    return 1
  fi
  [[ -f "$dest/.version" && "$(cat "$dest/.version")" == "$TBB_VERSION" ]] && return 0
  local work="$dest.src"
  rm -rf "$work"
  mkdir -p "$work"
  curl -fsS --retry 3 -o "$work/$TBB_TARBALL" "$TBB_URL"
  echo "$TBB_SHA256  $work/$TBB_TARBALL" | sha256sum -c --quiet -
  tar -xJf "$work/$TBB_TARBALL" -C "$work"
  rm -rf "$dest"
  # No tbbmalloc: without it libtbb takes its memory from malloc, which TSan intercepts. Debug
  # information names TBB's own frames in reports.
  cmake -S "$work/oneTBB-$TBB_VERSION" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX="$dest" -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF \
        -DTBB_STRICT=OFF -DTBBMALLOC_BUILD=OFF -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON >/dev/null
  cmake --build "$work/build" >/dev/null
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
  echo "$TBB_VERSION" > "$dest/.version"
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
  tsan_tbb "$dir/onetbb-tsan"
  # CMake gives the programs an RPATH to this libtbb.
  configure "$dir" thread -DTBB_DIR="$dir/onetbb-tsan/lib/cmake/TBB" -DTRELM_TBB_INSTRUMENTED=ON
  cmake --build "$dir" --target tsan_races
  tmp="$(test_tmp "$dir")"
  # The longest history, so that a report shows the stack of the earlier access too.
  export TSAN_OPTIONS="halt_on_error=1:history_size=7:second_deadlock_stack=1"
  # Races of ours planted on purpose (tests/tsan/races_reported.cpp): the run is worth something
  # only if TSan reports every one of them.
  races=0
  for race in $("$dir/tsan_races" --list); do
    if "$dir/tsan_races" "$race" >"$tmp/race.log" 2>&1 ||
       ! grep -q "WARNING: ThreadSanitizer: data race" "$tmp/race.log" ||
       ! grep -q "second_access" "$tmp/race.log"; then
      cat "$tmp/race.log" >&2
      echo "sanitize: the planted race $race was not reported" >&2
      exit 1
    fi
    races=$((races + 1))
  done
  echo "sanitize: ThreadSanitizer reported all $races planted races"
  TRELM_TEST_TMP="$tmp" "$dir/core_tests" --gtest_brief=1 --gtest_filter="$TSAN_SUITES"
fi
