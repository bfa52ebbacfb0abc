#!/usr/bin/env bash
# Set up (install what is missing, build) and run the whole test suite: C++ (GoogleTest) and Python (pytest).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TRELM_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh" "$BUILD"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 1800
