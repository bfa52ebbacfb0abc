#!/usr/bin/env bash
# Set up (install what is missing, build) and run the whole test suite: C++ (GoogleTest) and Python
# (pytest), then the C++ tests again under the sanitizers (scripts/sanitize.sh: ASan+UBSan on all
# of them, TSan on the concurrent suites, about 5 minutes on 8 cores); any report fails the run.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TRELM_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh" "$BUILD"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 1800
bash "$ROOT/scripts/sanitize.sh"
