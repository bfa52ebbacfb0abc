#!/usr/bin/env bash
# Fetch the SimSIMD sources from the npm registry into a git-ignored folder, checksum-verified.
set -euo pipefail
VERSION=6.5.5
SHA256=4964f6f12316525513d51e3f37d26dcc895b7489f3aa56bb03b524aa98558321
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DEST="${1:-$ROOT/third_party/simsimd}"
if [[ -f "$DEST/.version" && "$(cat "$DEST/.version")" == "$VERSION" ]]; then exit 0; fi
TMP="$(mktemp -d)"; trap 'rm -rf "$TMP"' EXIT
( cd "$TMP" && npm pack --silent "simsimd@$VERSION" >/dev/null )
echo "$SHA256  $TMP/simsimd-$VERSION.tgz" | sha256sum -c --quiet -
rm -rf "$DEST"; mkdir -p "$DEST"
# -m: npm tarballs carry 1985 mtimes; without it Ninja would not rebuild after a version bump
tar -xzmf "$TMP/simsimd-$VERSION.tgz" -C "$DEST" --strip-components=1 package/c package/include package/LICENSE
echo "$VERSION" > "$DEST/.version"
