#!/usr/bin/env bash
# The code of the package's README.txt works as printed: its C lines, built with mingw
# against the package's import library, run under Wine beside the package's DLL and
# print the version; its C# lines compile with mcs beside the package's NorvakLib.cs.
#
#   tests/win32/readme_snippets.sh PACKAGE-DIR WORKDIR
set -euo pipefail
pkg=$(realpath "$1")
work=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work"
# The indented block under a heading, up to the first line that is neither indented nor
# empty; without the README's CR line ends.
snippet() {
    tr -d '\r' <"$pkg/README.txt" | awk -v heading="$1" '
        $0 == heading { found = 1; getline; next }
        found && /^    / { print substr($0, 5); started = 1; next }
        found && started && /^$/ { print; next }
        found && started { exit }'
}
snippet "The first lines of C" >"$work/first.c"
snippet "The first lines of C#" >"$work/First.cs"
[[ $(grep -c . "$work/first.c") -ge 10 && $(grep -c . "$work/First.cs") -ge 10 ]] ||
    { echo "readme_snippets: the README's code blocks were not found" >&2; exit 1; }
i686-w64-mingw32-gcc -std=c99 -Wall -Wextra -Werror -I"$pkg/include" "$work/first.c" \
    -L"$pkg/lib" -lNorvakLib -o "$work/first.exe"
cp "$pkg/bin/NorvakLib.dll" "$work/"
"$root/tools/wine-run.sh" "$work/first.exe" | tr -d '\r' | tee "$work/first.out"
grep -q '^NorvakLibrary Version [0-9.]*  Build [0-9]*, 0 instruments$' "$work/first.out"
mcs -langversion:7.2 -warnaserror+ -nologo -out:"$work/First.exe" "$work/First.cs" \
    "$pkg/bindings/dotnet/NorvakLib.cs"
echo "readme_snippets: the C lines ran, the C# lines compiled"
