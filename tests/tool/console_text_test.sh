#!/usr/bin/env bash
# norvak.exe writing to a Windows console (Wine's, on a pseudo-terminal that `script`
# makes) whose code page is not UTF-8: the units' degree sign must arrive as the
# character, not as the two characters its UTF-8 bytes are in that code page.
#
#   tests/tool/console_text_test.sh NORVAK.EXE WINE-RUN
set -euo pipefail
exe=$(realpath "$1")
wine_run=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$exe" "$(dirname "$exe")"/*.dll "$work/"
cd "$work"
LANG=C.UTF-8 script -qec "$wine_run cmd /c 'chcp 850 >nul & norvak.exe --sim channels 0'" \
    "$work/typescript" >/dev/null </dev/null || true
text=$(tr -d '\r' <"$work/typescript")
# The channel list of the first virtual instrument has "T1 ... °C" (UTF-8 on the terminal).
if ! grep -q $'T1.*\xC2\xB0C' <<<"$text"; then
    echo "console_text: no \"°C\" on the console:" >&2
    od -c "$work/typescript" | head -40 >&2
    exit 1
fi
if grep -q $'\xC3\x82\xC2\xB0\\|\xE2\x94\xAC' <<<"$text"; then
    echo "console_text: the degree sign's UTF-8 bytes were shown as characters of the code page" >&2
    exit 1
fi
echo "console_text: \"°C\" reached the console whole"
