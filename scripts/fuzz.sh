#!/usr/bin/env bash
# Build the libFuzzer targets with clang and run each for a bounded time.
#   scripts/fuzz.sh [seconds-per-target]        (default 60; TRELM_FUZZ_SECONDS also works)
#   TRELM_FUZZ_TARGETS="fuzz_ivf_index ..."     runs only those targets
# Seeds come from fuzz/corpus/<target>/ (kept) plus anything earlier runs found; a crash leaves its
# input in fuzz/findings/ and makes the script fail.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_PER_TARGET="${1:-${TRELM_FUZZ_SECONDS:-60}}"
BUILD="${TRELM_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
# clang 16 or newer: with clang 14, libstdc++ 12 hides std::expected (its concepts level is too old).
CXX_FUZZ="${TRELM_FUZZ_CXX:-$(command -v clang++-16 || true)}"
if [[ -z "$CXX_FUZZ" ]]; then
  echo "clang++-16 missing: apt-get install -y clang-16 libclang-rt-16-dev" >&2
  exit 1
fi
# SimSIMD's lib.c, the only C source, is left to gcc: clang 16 crashes on it and clang 14 lacks
# __m512h; it is not fuzzed, only linked.
CC_FUZZ="${TRELM_FUZZ_CC:-gcc}"
[[ -f "$ROOT/third_party/simsimd/c/lib.c" ]] || bash "$ROOT/scripts/fetch_simsimd.sh"
cmake -S "$ROOT/fuzz" -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER="$CC_FUZZ" -DCMAKE_CXX_COMPILER="$CXX_FUZZ" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD"
mkdir -p "$ROOT/fuzz/findings"
# Crash reports with function names and lines (clang's runtime does not find the symbolizer alone).
ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)}"
export ASAN_SYMBOLIZER_PATH
TARGETS="${TRELM_FUZZ_TARGETS:-fuzz_vector_header fuzz_scalar_quantizer fuzz_codebooks fuzz_hnsw_graph fuzz_ivf_index
                               fuzz_normalize_metadata}"
status=0
for target in $TARGETS; do
  work="$BUILD/corpus/$target"
  mkdir -p "$work"
  seeds=()
  [[ -d "$ROOT/fuzz/corpus/$target" ]] && seeds+=("$ROOT/fuzz/corpus/$target")
  echo "== $target: ${SECONDS_PER_TARGET}s"
  if ! "$BUILD/$target" -max_total_time="$SECONDS_PER_TARGET" -max_len=65536 -rss_limit_mb=2048 \
        -malloc_limit_mb=512 -timeout=10 -artifact_prefix="$ROOT/fuzz/findings/$target-" \
        -print_final_stats=1 "$work" "${seeds[@]}" 2>"$BUILD/$target.log"; then
    status=1
    echo "!! $target failed; see $BUILD/$target.log and fuzz/findings/" >&2
  fi
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$BUILD/$target.log" || true
done
exit $status
