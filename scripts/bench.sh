#!/usr/bin/env bash
# Build what the benchmarks need and run them all: every mode of trelm next to FAISS and hnswlib
# on the same data, then trelm as a Python user meets it against the same peers, then the Python
# boundary's cost; writes bench/results/REPORT.md and its plots.
# Usage: scripts/bench.sh [--quick]
# Environment: TRELM_BENCH_REPS (repetitions of the suite, default 3); TRELM_USER_BENCH_REPS (of the
# Python user's rows, default 5, or TRELM_BENCH_REPS with --quick: their ratios sit near 1, and a
# single timing of a few hundred milliseconds swings by 10-15 % on a shared host); TRELM_BUILD_DIR.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TRELM_BUILD_DIR:-$ROOT/build}"
REPS="${TRELM_BENCH_REPS:-3}"
QUICK=()
[[ "${1:-}" == "--quick" ]] && QUICK=(--quick)
USER_REPS="${TRELM_USER_BENCH_REPS:-$([[ ${#QUICK[@]} -gt 0 ]] && echo "$REPS" || echo 5)}"

# The peers, the real data set and the plotting tool come from Debian's packages.
TRELM_EXTRA_PKGS="libfaiss-dev libopenblas0-openmp libhnswlib-dev dataset-fashion-mnist python3-matplotlib" \
  bash "$ROOT/scripts/setup.sh" "$BUILD"
# A build configured before FAISS was installed has to look for it again.
cmake -S "$ROOT" -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target bench_suite bench_core_cost trelm

OUT="$ROOT/bench/results"
mkdir -p "$OUT"
rm -f "$OUT/suite.jsonl" "$OUT/user.jsonl" "$OUT/python.jsonl"
"$BUILD/bench_suite" --out "$OUT/suite.jsonl" --reps "$REPS" "${QUICK[@]}"

PY="$(bash "$ROOT/scripts/find_python.sh")"
PYTHONPATH="$BUILD" "$PY" "$ROOT/bench/user_bench.py" --build "$BUILD" --out "$OUT/user.jsonl" \
  --reps "$USER_REPS" "${QUICK[@]}"
PYTHONPATH="$BUILD" "$PY" "$ROOT/bench/python_bench.py" --build "$BUILD" --out "$OUT/python.jsonl" \
  --reps "$REPS" "${QUICK[@]}"

version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "?"; }
cat > "$OUT/versions.json" <<JSON
{"Debian libfaiss-dev": "$(version libfaiss-dev)", "hnswlib": "$(version libhnswlib-dev)",
 "libtbb-dev": "$(version libtbb-dev)", "SQLite": "$(version libsqlite3-dev)",
 "Python": "$("$PY" -c 'import platform; print(platform.python_version())')"}
JSON
/usr/bin/python3 "$ROOT/bench/report.py" --suite "$OUT/suite.jsonl" --user "$OUT/user.jsonl" --python "$OUT/python.jsonl" \
  --versions "$OUT/versions.json" --out-dir "$OUT" --command "bash scripts/bench.sh${QUICK[*]:+ ${QUICK[*]}}"
