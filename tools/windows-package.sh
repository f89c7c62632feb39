#!/usr/bin/env bash
# Assembles the Windows package OUT/NAME.zip from the clang build (binaries whose symbols
# are PDBs) and the GCC build (the static archive for mingw hosts, who link it with GCC),
# and checks what it holds:
#   - README.txt, LICENSE, THIRD-PARTY-NOTICES, the C# declarations and the examples;
#   - bin/ without debug information; symbols/ with one PDB per binary that is the one
#     the binary names (same GUID and age) and that has the exported functions among its
#     public symbols and line tables of our sources, and whose binary registers its unwind
#     tables at start (C++ exceptions inside it are caught, not fatal).
#
#   tools/windows-package.sh CLANG-BUILD GCC-BUILD OUT NAME
set -euo pipefail
clang_build=$1 gcc_build=$2 out=$3 name=$4
top=$(cd "$(dirname "$0")/.." && pwd)
pkg=$out/package/$name
objcopy=$(command -v llvm-objcopy || command -v llvm-objcopy-14)
readobj=$(command -v llvm-readobj || command -v llvm-readobj-14)
pdbutil=$(command -v llvm-pdbutil || command -v llvm-pdbutil-14)

rm -rf "$out/package" "$out/$name.zip"
cmake --install "$clang_build" --prefix "$pkg" >/dev/null
cp "$gcc_build/libNorvakLibStatic.a" "$pkg/lib/libNorvakLibStatic.a"
# Windows text files: CRLF line ends.
for f in README.txt LICENSE THIRD-PARTY-NOTICES; do
    sed -i 's/\r*$/\r/' "$pkg/$f"
done

fail() {
    echo "windows-package: $*" >&2
    exit 1
}
for f in README.txt LICENSE THIRD-PARTY-NOTICES bindings/dotnet/NorvakLib.cs \
         examples/host.c examples/virtual_host.c examples/CMakeLists.txt \
         examples/dotnet/Stream.cs examples/python/stream.py; do
    [[ -s "$pkg/$f" ]] || fail "$f is missing"
done

for f in "$pkg"/bin/*.dll "$pkg"/bin/*.exe; do
    base=$(basename "$f")
    pdb=$pkg/symbols/${base%.*}.pdb
    [[ -s "$pdb" ]] || fail "no symbols/${base%.*}.pdb for $base"
    before=$(stat -c %s "$f")
    # The DWARF of the runtime archives linked in is not for Windows debuggers.
    "$objcopy" --strip-debug "$f"
    if "$readobj" --sections "$f" | grep -q 'Name: \.debug_'; then
        fail "$base still has DWARF sections"
    fi
    directory=$("$readobj" --coff-debug-directory "$f")
    grep -q "PDBFileName: ${base%.*}.pdb\$" <<<"$directory" || fail "$base does not name ${base%.*}.pdb"
    # The debug directory's GUID bytes (Data1..3 little-endian) and age against the PDB's.
    guid=$(sed -n 's/.*PDBGUID: (\(.*\))/\1/p' <<<"$directory" | tr -d ' ')
    age=$(sed -n 's/.*PDBAge: \([0-9]*\)/\1/p' <<<"$directory")
    summary=$("$pdbutil" dump -summary "$pdb")
    pdb_guid=$(sed -n 's/.*GUID: {\(.*\)}/\1/p' <<<"$summary" | tr -d '-')
    pdb_age=$(sed -n 's/^ *Age: \([0-9]*\)/\1/p' <<<"$summary")
    swapped=${guid:6:2}${guid:4:2}${guid:2:2}${guid:0:2}${guid:10:2}${guid:8:2}${guid:14:2}${guid:12:2}${guid:16}
    [[ "$swapped" == "$pdb_guid" && "$age" == "$pdb_age" ]] ||
        fail "$base names PDB $swapped age $age, symbols/${base%.*}.pdb is $pdb_guid age $pdb_age"
    lines=$("$pdbutil" dump -l "$pdb" | grep -c "^$top/\(src\|sim\|tools\)/.*\.cpp")
    [[ $lines -gt 0 ]] || fail "${base%.*}.pdb has no line tables of our sources"
    # GCC's start object registers the unwind tables with libgcc's unwinder (its weak
    # reference to __register_frame_info resolved to the unwinder linked in); a binary
    # without it ends in std::terminate at any C++ exception, also one it catches itself.
    publics=$("$pdbutil" dump -publics "$pdb")
    for symbol in ___gcc_register_frame ___register_frame_info; do
        grep -q "\`$symbol\`" <<<"$publics" ||
            fail "$base does not register its unwind tables (no ${symbol#_}): an exception in it would end the process"
    done
    echo "$base: $before bytes, $(stat -c %s "$f") without DWARF; ${base%.*}.pdb $(stat -c %s "$pdb") bytes, line tables of $lines source files"
done

# Every export of the DLL is a public symbol of its PDB (cdecl names carry one underscore).
publics=$("$pdbutil" dump -publics "$pkg/symbols/NorvakLib.pdb")
missing=0
while read -r export; do
    grep -q "\`_$export\`" <<<"$publics" || { echo "  $export" >&2; missing=1; }
done < <(grep -E '^[[:space:]]+NorvakLib_' "$top/src/platform/win32/NorvakLib.def" | awk '{print $1}')
[[ $missing -eq 0 ]] || fail "exports without a public symbol in NorvakLib.pdb (above)"

(cd "$out/package" && cmake -E tar cf "../$name.zip" --format=zip "$name")
echo "windows-package: $out/$name.zip, $(stat -c %s "$out/$name.zip") bytes"
