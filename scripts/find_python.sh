#!/usr/bin/env bash
# Print the path of a CPython >= 3.12 with its headers; pyenv's first, then PATH. Debian's 3.11 does not qualify.
set -uo pipefail
ok() { "$1" -c 'import sys, sysconfig, os; sys.exit(0 if sys.version_info >= (3, 12) and os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)' 2>/dev/null; }
[[ -n "${TRELM_PYTHON:-}" ]] && ok "$TRELM_PYTHON" && { echo "$TRELM_PYTHON"; exit 0; }
roots=()
command -v pyenv >/dev/null 2>&1 && roots+=("$(pyenv root)/versions")
roots+=("$HOME/.pyenv/versions" /root/.pyenv/versions)
for r in "${roots[@]}"; do
  for v in 3.12 3.13 3.14; do
    for p in "$r"/$v*/bin/python$v; do [[ -x "$p" ]] && ok "$p" && { echo "$p"; exit 0; }; done
  done
done
for p in python3.12 python3.13 python3.14; do
  c="$(command -v $p 2>/dev/null)" && ok "$c" && { echo "$c"; exit 0; }
done
echo "find_python: no CPython >= 3.12 with headers found (install one with pyenv, or set TRELM_PYTHON)" >&2
exit 1
