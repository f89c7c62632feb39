#!/usr/bin/env bash
# Lays out OUT: the test programs of the Windows build's bin/ (hard links where the file
# system allows, copies otherwise) beside the binaries of the Windows package ZIP in place
# of the build's own: NorvakLib.dll, NorvakSim.dll and norvak.exe exactly as they ship
# (built by clang and lld). Windows loads a program's DLLs from its own folder first, so
# the same test programs then run on the shipped binaries, across the C interface a host
# of another compiler uses.
#
#   tools/windows-shipped-bin.sh ZIP BUILD-BIN OUT
#
# The tests run from OUT through tools/wine-run.sh with NORVAK_WINE_RELOCATE=BUILD-BIN=OUT.
set -euo pipefail
if [[ $# -ne 3 ]]; then
    echo "usage: $0 ZIP BUILD-BIN OUT" >&2
    exit 2
fi
zip=$(realpath "$1") build_bin=$2 out=$3
fail() {
    echo "windows-shipped-bin: $*" >&2
    exit 1
}
[[ -f "$zip" ]] || fail "$zip is missing (make windows-package builds it)"
[[ -d "$build_bin" ]] || fail "$build_bin is missing (make windows-test builds it)"

rm -rf "$out" "$out.zip-content"
mkdir -p "$out" "$out.zip-content"
(cd "$out.zip-content" && cmake -E tar xf "$zip")
shipped=("$out.zip-content"/*/bin)
[[ ${#shipped[@]} -eq 1 && -d "${shipped[0]}" ]] || fail "$zip has no single bin/ folder"

while IFS= read -r -d '' f; do
    cp -l "$f" "$out"/ 2>/dev/null || cp "$f" "$out"/
done < <(find "$build_bin" -maxdepth 1 -type f -print0)
count=0
for f in "${shipped[0]}"/*; do
    base=$(basename "$f")
    # Only what the build's programs load or run is replaced: a shipped file the build
    # does not have would be tested by nothing.
    [[ -f "$build_bin/$base" ]] || fail "$base ships but the build has no $base"
    # The same bytes would mean the suite already ran on them: this run would add nothing.
    if cmp -s "$f" "$build_bin/$base"; then
        fail "the shipped $base is the build's own"
    fi
    # Never through the hard link: that would overwrite the build's own file.
    rm -f "$out/$base"
    cp "$f" "$out/$base"
    echo "windows-shipped-bin: $base from $(basename "$zip")"
    count=$((count + 1))
done
[[ $count -gt 0 ]] || fail "$zip has no binaries in bin/"
for base in NorvakLib.dll NorvakSim.dll norvak.exe; do
    [[ -f "${shipped[0]}/$base" ]] || fail "$zip has no bin/$base"
done
rm -rf "$out.zip-content"
