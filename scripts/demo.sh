#!/usr/bin/env bash
# Set up (install what is missing, build) and run the demo: a database from Python, end to end.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${TRELM_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/setup.sh" "$BUILD" >/dev/null
PY="$(bash "$ROOT/scripts/find_python.sh")"
PYTHONPATH="$BUILD" exec "$PY" "$ROOT/examples/demo.py" "$@"
