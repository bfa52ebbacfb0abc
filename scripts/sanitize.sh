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
#
# That source is Debian's tarball onetbb_<version>.orig.tar.xz (sha256 pinned below), fetched with
# apt's own transport and settings (proxy, retries) from the pool directory of the archive apt
# installs libtbb-dev from. The tarball and the library built from it live outside the build trees,
# so a fresh build tree neither downloads nor builds oneTBB again:
#   ${TRELM_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/trelm}/
#     onetbb/<sha256>/onetbb_<version>.orig.tar.xz      the source
#     onetbb-tsan/<version>-<sha256, 12 digits>-<key>/   the library, <key> a hash of the C and C++
#                                                         compilers' --version and the build options
# When apt's package lists do not name the installed version (an image that dropped them), the
# script runs apt-get update, through sudo when not root, as scripts/setup.sh does.
# Offline, TRELM_TSAN_TBB_TARBALL=/path/to/onetbb_<version>.orig.tar.xz stands in for the download
# (checked against the same sha256).
# Build trees: TRELM_ASAN_BUILD_DIR, TRELM_TSAN_BUILD_DIR (build-asan, build-tsan in the checkout);
# TRELM_TSAN_FILTER replaces the gtest filter of the TSan run.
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

# oneTBB of the installed libtbb-dev's version, built with ThreadSanitizer. Debian's patches to it
# touch only its tests, its warning flags and other architectures, so the upstream tarball Debian
# ships builds the same library for amd64.
TBB_VERSION=2021.8.0
TBB_TARBALL="onetbb_$TBB_VERSION.orig.tar.xz"
TBB_SHA256=7e9111b8bb59c8800bf6d0b06afe7b0891937443d2dae1ee1101c8e2ede6a7ef
# No tbbmalloc: without it libtbb takes its memory from malloc, which TSan intercepts. Debug
# information names TBB's own frames in reports.
TBB_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTBB_SANITIZE=thread -DTBB_TEST=OFF -DTBB_EXAMPLES=OFF
             -DTBB_STRICT=OFF -DTBBMALLOC_BUILD=OFF -DTBB_DISABLE_HWLOC_AUTOMATIC_SEARCH=ON)

# What the library's key hashes: a different compiler or different options build another one.
tbb_recipe() {
  { "${CC:-cc}" --version; "${CXX:-c++}" --version; echo "${TBB_OPTIONS[*]}"; } 2>&1
}

tbb_source_help() {  # installed-version cache
  cat >&2 <<EOF
sanitize: the ThreadSanitizer build needs oneTBB's source, Debian's $TBB_TARBALL
  (sha256 $TBB_SHA256), found in the pool directory pool/main/o/onetbb/ of a Debian archive
  (\`apt-get source --download-only onetbb=$1\` fetches it where deb-src lines are configured).
  Without a network, name a copy of it:
    TRELM_TSAN_TBB_TARBALL=/path/to/$TBB_TARBALL bash $0 tsan
  or put it at $2/onetbb/$TBB_SHA256/$TBB_TARBALL
EOF
}

tbb_sha_ok() {  # file
  [[ -f "$1" && "$(sha256sum <"$1")" == "$TBB_SHA256 "* ]]
}

# The URL apt would download package=version's .deb from, or nothing.
apt_deb_uri() {  # package=version log
  local line
  line="$(apt-get download --print-uris "$1" 2>>"$2" | head -n 1)" || true
  [[ "$line" == "'"*"' "* ]] || return 1
  line="${line#\'}"
  echo "${line%%\'*}"
}

# The tarball sits in the pool directory of the onetbb source package, next to libtbb-dev's .deb.
tbb_source_uri() {  # installed-version log
  local deb sudo=""
  if ! deb="$(apt_deb_uri "libtbb-dev=$1" "$2")"; then
    # Package lists missing (a trimmed image) or older than the installed version: refresh them
    # as scripts/setup.sh does.
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    if [[ -z "$sudo" ]] || command -v sudo >/dev/null 2>&1; then
      echo "sanitize: apt names no archive for libtbb-dev $1; running apt-get update" >&2
      $sudo apt-get update -qq >>"$2" 2>&1 || true
    fi
    # Any version built from the same source package has the same pool directory.
    deb="$(apt_deb_uri "libtbb-dev=$1" "$2")" || deb="$(apt_deb_uri libtbb-dev "$2")" || return 1
  fi
  echo "${deb%/*}/$TBB_TARBALL"
}

fetch() {  # uri dest
  if [[ -x /usr/lib/apt/apt-helper ]]; then
    /usr/lib/apt/apt-helper download-file "$1" "$2" "SHA256:$TBB_SHA256"
  else
    local proxy=""
    case "$1" in
      http://*) eval "$(apt-config shell proxy Acquire::http::Proxy 2>/dev/null)" ;;
      https://*) eval "$(apt-config shell proxy Acquire::https::Proxy 2>/dev/null)" ;;
    esac
    [[ "$proxy" != DIRECT ]] || proxy=""
    curl -fsSL --connect-timeout 30 --max-time 900 --retry 3 --retry-delay 5 --retry-connrefused \
         ${proxy:+--proxy "$proxy"} -o "$2" "$1"
  fi
}

# Debian's tarball into cache/onetbb/<sha256>/ unless it is there already; prints its path.
tbb_tarball() {  # installed-version cache
  local dir="$2/onetbb/$TBB_SHA256" uri tmp
  if tbb_sha_ok "$dir/$TBB_TARBALL"; then
    echo "$dir/$TBB_TARBALL"
    return 0
  fi
  mkdir -p "$dir" && tmp="$(mktemp -d "$dir/fetch.XXXXXX")" || return 1
  if ! uri="$(tbb_source_uri "$1" "$tmp/log")"; then
    cat "$tmp/log" >&2
    echo "sanitize: apt could not name an archive holding libtbb-dev $1: \`apt-get download" \
         "--print-uris libtbb-dev=$1\` prints no URL (are its package lists up to date?)" >&2
    rm -rf "$tmp"
    return 1
  fi
  echo "sanitize: downloading $uri" >&2
  if ! fetch "$uri" "$tmp/$TBB_TARBALL" >>"$tmp/log" 2>&1 || ! tbb_sha_ok "$tmp/$TBB_TARBALL"; then
    cat "$tmp/log" >&2
    local got  # apt-helper renames a file whose hash is wrong
    got="$(ls "$tmp/$TBB_TARBALL"* 2>/dev/null | head -n 1)"
    if [[ -n "$got" ]]; then
      echo "sanitize: $uri has sha256 $(sha256sum <"$got" | cut -d' ' -f1), not $TBB_SHA256" >&2
    else
      echo "sanitize: could not download $uri" >&2
    fi
    rm -rf "$tmp"
    return 1
  fi
  mv "$tmp/$TBB_TARBALL" "$dir/$TBB_TARBALL"
  rm -rf "$tmp"
  echo "$dir/$TBB_TARBALL"
}

# Sets TBB_PREFIX to the instrumented oneTBB, building it first when the cache has none for this
# source, compiler and options.
tsan_tbb() {
  local installed cache key src="${TRELM_TSAN_TBB_TARBALL:-}" lock work
  installed="$(dpkg-query -W -f='${Version}' libtbb-dev 2>/dev/null || true)"
  installed="${installed#*:}"
  if [[ "${installed%%-*}" != "$TBB_VERSION" ]]; then
    echo "sanitize: libtbb-dev is '${installed:-not installed}', the TSan build's oneTBB is $TBB_VERSION:" \
         "set TBB_VERSION in $0 to its upstream version and TBB_SHA256 to the sha256 of Debian's" \
         "onetbb_<version>.orig.tar.xz (listed in the .dsc of the onetbb source package)" >&2
    return 1
  fi
  cache="${TRELM_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:?sanitize: set HOME or TRELM_CACHE_DIR}/.cache}/trelm}"
  if [[ -n "$src" ]] && ! tbb_sha_ok "$src"; then
    if [[ -f "$src" ]]; then
      echo "sanitize: TRELM_TSAN_TBB_TARBALL=$src has sha256 $(sha256sum <"$src" | cut -d' ' -f1)," \
           "not $TBB_TARBALL's" >&2
    else
      echo "sanitize: TRELM_TSAN_TBB_TARBALL=$src: no such file" >&2
    fi
    tbb_source_help "$installed" "$cache"
    return 1
  fi
  key="$(tbb_recipe | sha256sum)"
  TBB_PREFIX="$cache/onetbb-tsan/$TBB_VERSION-${TBB_SHA256:0:12}-${key:0:12}"
  if [[ ! -f "$TBB_PREFIX/.built" ]]; then
    mkdir -p "$cache/onetbb-tsan"
    # Another checkout's run may be building the same library.
    exec {lock}>"$cache/onetbb-tsan/.lock"
    if ! flock -n "$lock"; then
      echo "sanitize: waiting for another run building oneTBB in $cache" >&2
      flock "$lock"
    fi
  fi
  if [[ ! -f "$TBB_PREFIX/.built" ]]; then
    if [[ -z "$src" ]] && ! src="$(tbb_tarball "$installed" "$cache")"; then
      tbb_source_help "$installed" "$cache"
      return 1
    fi
    work="$TBB_PREFIX.build"
    rm -rf "$work" "$TBB_PREFIX"
    mkdir -p "$work"
    echo "sanitize: building oneTBB $TBB_VERSION with ThreadSanitizer into $TBB_PREFIX" >&2
    if ! { tar -xJf "$src" -C "$work" &&
           cmake -S "$work/oneTBB-$TBB_VERSION" -B "$work/build" -G Ninja \
                 -DCMAKE_INSTALL_PREFIX="$TBB_PREFIX" "${TBB_OPTIONS[@]}" &&
           cmake --build "$work/build" && cmake --install "$work/build"; } >"$work/build.log" 2>&1; then
      cat "$work/build.log" >&2
      echo "sanitize: building oneTBB from $src failed (output above, kept in $work/build.log)" >&2
      return 1
    fi
    tbb_recipe >"$TBB_PREFIX/.built"
    rm -rf "$work"
  fi
  [[ -z "${lock:-}" ]] || exec {lock}>&-
  echo "sanitize: oneTBB built with ThreadSanitizer: $TBB_PREFIX"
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
  tsan_tbb
  # CMake gives the programs an RPATH to this libtbb.
  configure "$dir" thread -DTBB_DIR="$TBB_PREFIX/lib/cmake/TBB" -DTRELM_TBB_INSTRUMENTED=ON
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
