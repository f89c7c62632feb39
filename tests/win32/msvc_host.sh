#!/usr/bin/env bash
# The MSVC-ABI host against a Windows package zip: unpacks ZIP into WORKDIR, builds
# msvc_host.c with clang for i686-pc-windows-msvc, links it with lld-link /safeseh
# against the zip's lib/NorvakLib.lib and lib/NorvakSim.lib (and kernel32 imports made
# by llvm-dlltool), and runs it under Wine beside the zip's DLLs. Fails unless it links,
# exits 0, prints the version text and finds the one virtual instrument it installed.
#
#   tests/win32/msvc_host.sh ZIP WORKDIR
set -euo pipefail
zip=$(realpath "$1")
work=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14)
rm -rf "$work"
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
package=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d | head -1)
"$dlltool" -m i386 -k -d "$here/msvc_kernel32.def" -l "$work/kernel32.lib"
clang --target=i686-pc-windows-msvc -O1 -fno-stack-protector -Wall -Wextra -Werror \
      -I"$package/include" -c "$here/msvc_host.c" -o "$work/msvc_host.obj"
lld-link /nologo /safeseh /subsystem:console /entry:HostMain /nodefaultlib \
         "$work/msvc_host.obj" "$package/lib/NorvakLib.lib" "$package/lib/NorvakSim.lib" \
         "$work/kernel32.lib" \
         /out:"$work/msvc_host.exe"
cp "$package/bin/NorvakLib.dll" "$package/bin/NorvakSim.dll" "$work/"
"$root/tools/wine-run.sh" "$work/msvc_host.exe" >"$work/output.txt"
cat "$work/output.txt"
grep -q '^NorvakLibrary Version [0-9]' "$work/output.txt"
grep -q '^instruments 1' "$work/output.txt"
