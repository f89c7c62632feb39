#!/usr/bin/env bash
# Compares what a NorvakLib build exports with what the headers declare and the
# library's objects define: no missing, extra or decorated names.
#
#   tools/check-exports.sh dll NorvakLib.dll NorvakLib.def OBJECT-DIRECTORY
#   tools/check-exports.sh so  libNorvakLib.so
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
kind=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Every NorvakLib_ function the two public headers declare.
grep -ho 'NORVAKLIB_CALL[[:space:]]*\**[[:space:]]*NorvakLib_[A-Za-z0-9_]*[[:space:]]*(' \
    "$top/include/NorvakLib.h" "$top/include/NorvakPlatform.h" |
    grep -o 'NorvakLib_[A-Za-z0-9_]*' | sort -u >"$tmp/declared"

fail=0
report() {  # title, file
    if [[ -s "$2" ]]; then
        echo "check-exports: $1:" >&2
        sed 's/^/  /' "$2" >&2
        fail=1
    fi
}

case "$kind" in
dll)
    dll=$1 def=$2
    shift 2
    objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
    nm=${NM:-i686-w64-mingw32-nm}
    "$objdump" -p "$dll" |
        sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' |
        sort >"$tmp/exported"
    grep -vE '^(LIBRARY|EXPORTS)|^[[:space:]]*(;|$)' "$def" | awk '{print $1}' | sort >"$tmp/def"
    # Functions the objects define (cdecl C names carry one leading underscore).
    mapfile -t objects < <(find "$1" -name '*.obj' -o -name '*.o')
    "$nm" --defined-only "${objects[@]}" | awk '$2 == "T" {print $3}' | sed -n 's/^_\(NorvakLib_[A-Za-z0-9_]*\)$/\1/p' |
        sort -u >"$tmp/defined"
    # The C++ runtime is linked in statically: a thread-local object with a destructor
    # shows as the objects' call to register it.
    "$nm" --undefined-only "${objects[@]}" | grep -o '[_A-Za-z0-9]*cxa_thread_atexit[_A-Za-z0-9]*' |
        sort -u >"$tmp/thread_exit" || true
    ;;
so)
    so=$1
    nm -D --defined-only "$so" | awk '$2 == "T" || $2 == "W" || $2 == "D" || $2 == "B" {print $3}' |
        sort >"$tmp/exported"
    cp "$tmp/exported" "$tmp/def"
    grep '^NorvakLib_' "$tmp/exported" >"$tmp/defined" || true
    nm -D --undefined-only "$so" | grep -o '[_A-Za-z0-9]*cxa_thread_atexit[_A-Za-z0-9]*' |
        sort -u >"$tmp/thread_exit" || true
    ;;
*)
    echo "usage: $0 dll|so ..." >&2
    exit 2
    ;;
esac

grep -vE '^NorvakLib_[A-Za-z0-9_]+$' "$tmp/exported" >"$tmp/decorated" || true
report "exported names that are not plain NorvakLib_ functions" "$tmp/decorated"
comm -23 "$tmp/defined" "$tmp/exported" >"$tmp/missing"
report "defined but not exported" "$tmp/missing"
comm -13 "$tmp/defined" "$tmp/exported" | grep -E '^NorvakLib_' >"$tmp/extra" || true
report "exported but not defined" "$tmp/extra"
comm -23 "$tmp/exported" "$tmp/declared" | grep -E '^NorvakLib_' >"$tmp/undeclared" || true
report "exported but not declared in the headers" "$tmp/undeclared"
# Nothing of the library may run when a thread ends or the process exits (on Windows the
# other threads are gone by then): no thread-local object with a destructor.
report "thread-local objects with destructors registered (code run at every thread's exit)" \
    "$tmp/thread_exit"
if [[ "$kind" == dll ]]; then
    diff "$tmp/def" "$tmp/exported" >"$tmp/defdiff" || true
    report "the .def file and the export table differ" "$tmp/defdiff"
fi
if [[ $fail -eq 0 ]]; then
    echo "check-exports: $(wc -l <"$tmp/exported") exports, all declared and defined, none decorated"
fi
exit $fail
