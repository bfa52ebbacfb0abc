#!/usr/bin/env bash
# Install what is missing on a fresh Debian machine, fetch SimSIMD, find Python >= 3.12, configure and build.
# Usage: scripts/setup.sh [build-dir]   (environment: TRELM_BUILD_TYPE, TRELM_CMAKE_ARGS, TRELM_EXTRA_PKGS)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
PKGS=(cmake ninja-build g++ libtbb-dev libsqlite3-dev nlohmann-json3-dev libgtest-dev libgmock-dev
      libbenchmark-dev python3-pytest ${TRELM_EXTRA_PKGS:-})
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The image's Node.js usually brings npm; Debian's npm only when there is none.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if (( ${#missing[@]} )); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
bash "$ROOT/scripts/fetch_simsimd.sh" "$ROOT/third_party/simsimd"
PY="$(bash "$ROOT/scripts/find_python.sh")"
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${TRELM_BUILD_TYPE:-Release}" \
        -DPython_EXECUTABLE="$PY" ${TRELM_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$BUILD"
