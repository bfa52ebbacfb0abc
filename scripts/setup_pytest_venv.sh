#!/usr/bin/env bash
# A venv of the given interpreter that sees Debian's pure-Python pytest (no PyPI on these machines).
set -euo pipefail
PY="${1:?usage: $0 PYTHON VENV_DIR}"; VENV="${2:?usage: $0 PYTHON VENV_DIR}"
DP="$(dirname "$(dpkg -L python3-pytest 2>/dev/null | grep -m1 '/_pytest$')")"
[[ -d "$DP/_pytest" ]] || { echo "apt-get install python3-pytest first" >&2; exit 1; }
"$PY" -m venv --without-pip "$VENV"
LINKS="$(cd "$VENV" && pwd)/debian-pytest"; mkdir -p "$LINKS"
for p in pytest _pytest pluggy iniconfig packaging attr py.py; do
  [[ -e "$DP/$p" ]] && ln -sfn "$DP/$p" "$LINKS/$p"
done
SITE="$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
echo "$LINKS" > "$SITE/debian-pytest.pth"
"$VENV/bin/python" -m pytest --version
