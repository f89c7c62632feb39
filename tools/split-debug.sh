#!/usr/bin/env bash
# Release form of Windows binaries: each FILE loses its debug information and symbol
# table, which go to FILE.debug beside it; FILE keeps a .gnu_debuglink to that file, so
# a debugger (gdb, or any that reads the link) loads the symbols from it. Prints each
# file's size before and after, and checks the result: no debug sections left in FILE,
# the link in place, the debug information in FILE.debug.
#
#   tools/split-debug.sh FILE...
set -euo pipefail
objcopy=i686-w64-mingw32-objcopy
objdump=i686-w64-mingw32-objdump
for f in "$@"; do
    before=$(stat -c %s "$f")
    "$objcopy" --only-keep-debug "$f" "$f.debug"
    "$objcopy" --strip-all --add-gnu-debuglink="$f.debug" "$f"
    after=$(stat -c %s "$f")
    sections=$("$objdump" -h "$f")
    if grep -q '\.debug_' <<<"$sections" || ! grep -q '\.gnu_debuglink' <<<"$sections"; then
        echo "split-debug: $f still has debug sections or lacks its link" >&2
        exit 1
    fi
    if ! "$objdump" -h "$f.debug" | grep -q '\.debug_info'; then
        echo "split-debug: $f.debug holds no debug information" >&2
        exit 1
    fi
    echo "$(basename "$f"): $before bytes with debug information, $after stripped;" \
         "$(basename "$f").debug $(stat -c %s "$f.debug") bytes"
done
