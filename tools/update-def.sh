#!/usr/bin/env bash
# Rewrites the export list of NorvakLib.def from the functions the native shared library
# exports (a maintenance aid; the export check at every Windows build compares them).
#   tools/update-def.sh build/native/libNorvakLib.so
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
def="$top/src/platform/win32/NorvakLib.def"
{
    sed -n '1,/^EXPORTS/p' "$def"
    nm -D --defined-only "$1" | awk '$2 == "T" {print $3}' | grep '^NorvakLib_' | sort | sed 's/^/    /'
} >"$def.new"
mv "$def.new" "$def"
