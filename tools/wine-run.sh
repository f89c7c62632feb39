#!/usr/bin/env bash
# Runs a Windows program under Wine, non-interactively, and exits with its
# exit code. Used as CMAKE_CROSSCOMPILING_EMULATOR by the mingw toolchain file,
# so ctest and gtest_discover_tests go through here.
#
#   tools/wine-run.sh PROGRAM.exe [ARGS...]
#   tools/wine-run.sh --init     # only make sure the prefix exists (CI setup)
#
# Environment:
#   NORVAK_WINEPREFIX  Wine prefix to use (default: /tmp/norvaklib-wine-UID).
#                      Created with `wineboot -i` on first use (~10 s); later
#                      runs reuse it. A user's own WINEPREFIX is left alone.
#   WINEDEBUG          Passed through if set; default -all (quiet). Use
#                      WINEDEBUG=-all,+debugstr to see OutputDebugStringA
#                      lines on stderr.
#   WINEDLLOVERRIDES   Appended to the overrides set here.
#   WINEPATH           Extra directories searched for DLLs (Windows PATH).
#   NORVAK_WINESERVER_LINGER  Seconds the wine server stays up after the last
#                      program ends (default 5), so a test run pays its
#                      ~0.5 s start once.
#   NORVAK_WINE_RELOCATE  "FROM=TO": a PROGRAM whose folder is FROM runs as the
#                      program of the same name in folder TO instead (the same
#                      test programs beside other DLLs: make windows-shipped-test
#                      runs the suite on the shipped binaries this way). A
#                      program missing from TO is an error, never run from FROM.
#
# Exit status: the program's own code when it is 0..255. Wine maps larger codes
# to their low byte, or to 1 when that byte is 0 (so a failure never reads as
# success); an unhandled exception such as an access violation (0xC0000005)
# gives its low byte (5). 125 means this wrapper itself could not run Wine.
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 PROGRAM.exe [ARGS...]" >&2
    exit 125
fi

wine_bin=""
for candidate in wine wine-stable /usr/lib/wine/wine; do
    if command -v "$candidate" >/dev/null 2>&1; then
        wine_bin=$(command -v "$candidate")
        break
    fi
done
if [[ -z "$wine_bin" ]]; then
    echo "wine-run: wine not found; run tools/install-deps.sh windows" >&2
    exit 125
fi
wineboot_bin=$(command -v wineboot || command -v wineboot-stable || true)
wineserver_bin=$(command -v wineserver || command -v wineserver-stable || true)

WINEPREFIX="${NORVAK_WINEPREFIX:-/tmp/norvaklib-wine-$(id -u)}"
[[ "$WINEPREFIX" == /* ]] || WINEPREFIX="$PWD/$WINEPREFIX"   # wine wants it absolute
export WINEPREFIX
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
# mscoree/mshtml disabled: no attempt to install Wine Mono or Gecko (which
# would want a download or a dialog). winedbg disabled: an unhandled exception
# ends the process at once with a one-line message instead of starting the
# debugger (slow, and it may wait for a window).
overrides="mscoree,mshtml=;winedbg.exe=d"
export WINEDLLOVERRIDES="${overrides}${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
# Console programs need no display. Without one Wine never opens a window (no
# crash dialog, no tray), so a test can never wait for a click.
unset DISPLAY WAYLAND_DISPLAY
# Wine does not need HOME once WINEPREFIX is set, but some tools it runs look
# at it; give them somewhere harmless when it is missing.
if [[ -z "${HOME:-}" || ! -d "${HOME:-}" ]]; then
    export HOME="${TMPDIR:-/tmp}"
fi

# First use: build the prefix once, under a lock, because ctest -j starts many
# of us at the same moment. The marker is written last, so a prefix left
# half-made by an interrupted run (a ctest timeout, say) is rebuilt. Wine
# processes are started with the lock descriptor closed (9>&-): a server or
# a wineboot that outlives us must not keep holding the lock.
ready="$WINEPREFIX/.norvaklib-ready"
if [[ ! -e "$ready" ]]; then
    if [[ -z "$wineboot_bin" || -z "$wineserver_bin" ]]; then
        echo "wine-run: wineboot/wineserver not found; run tools/install-deps.sh windows" >&2
        exit 125
    fi
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if [[ ! -e "$ready" ]]; then
        log="$WINEPREFIX.init.log"
        if [[ -d "$WINEPREFIX" ]]; then
            # Leftovers of an interrupted init may still run on it.
            "$wineserver_bin" -k 9>&- >/dev/null 2>&1 || true
            rm -rf "$WINEPREFIX"
        fi
        echo "wine-run: creating Wine prefix $WINEPREFIX (once, ~10 s)" >&2
        if ! timeout 300 "$wineboot_bin" -i 9>&- </dev/null >"$log" 2>&1; then
            "$wineserver_bin" -k 9>&- >/dev/null 2>&1 || true
            echo "wine-run: wineboot -i failed for $WINEPREFIX (see $log)" >&2
            exit 125
        fi
        # wineboot returns before the prefix is fully written; wait for the
        # server to finish it and leave.
        timeout 300 "$wineserver_bin" -w 9>&- || true
        touch "$ready"
    fi
    flock -u 9
    exec 9>&-
fi
if [[ "$1" == "--init" ]]; then
    exit 0
fi

# Start the wine server, and the Windows system processes it brings up
# (services.exe, explorer.exe, rpcss.exe, ...), ourselves, with their standard
# streams on /dev/null. Started by the program instead, they would inherit its
# stderr and outlive it, and whoever reads that through a pipe (ctest,
# gtest_discover_tests, a $(...)) would wait for them to quit: seconds after
# every program. The lock keeps a parallel run from starting them meanwhile.
# `wineserver -p N` exits 0 when it started a server, non-zero when one runs.
if [[ -n "$wineserver_bin" ]]; then
    exec 9>"$WINEPREFIX.lock"
    flock 9
    if "$wineserver_bin" -p"${NORVAK_WINESERVER_LINGER:-5}" 9>&- </dev/null >/dev/null 2>&1; then
        "$wineboot_bin" 9>&- </dev/null >/dev/null 2>&1 || true
    fi
    flock -u 9
    exec 9>&-
fi

# The program's exit code becomes ours, and a signal sent to this pid (ctest's timeout)
# is passed on to Wine. Each program runs once: a crash is reported, never hidden by a
# second run. (A second run used to follow Wine dying of SIGSEGV. At process exit the
# library's static destructors then joined the update thread, or spun on the lock of a
# caller the system had already ended, when the library was told it is unloaded; that
# is gone: nothing of the library runs at exit. Since then neither the test programs nor
# a minimal program that does not load the library showed a crash of Wine.)
if [[ -n "${NORVAK_WINE_RELOCATE:-}" ]]; then
    relocate_from=${NORVAK_WINE_RELOCATE%%=*}
    relocate_to=${NORVAK_WINE_RELOCATE#*=}
    if [[ "$relocate_from" == "$NORVAK_WINE_RELOCATE" || ! -d "$relocate_from" || ! -d "$relocate_to" ]]; then
        echo "wine-run: NORVAK_WINE_RELOCATE=$NORVAK_WINE_RELOCATE is not FROM=TO of two folders" >&2
        exit 125
    fi
    program_dir=$(dirname "$1")
    if [[ -d "$program_dir" && "$(cd "$program_dir" && pwd -P)" == "$(cd "$relocate_from" && pwd -P)" ]]; then
        relocated=$relocate_to/$(basename "$1")
        if [[ ! -f "$relocated" ]]; then
            echo "wine-run: $relocated is missing (NORVAK_WINE_RELOCATE)" >&2
            exit 125
        fi
        set -- "$relocated" "${@:2}"
    fi
fi

child=0
trap '[[ $child -ne 0 ]] && kill -TERM "$child" 2>/dev/null' TERM INT
# (`set -e` would end the script at a failing `wait`: its status is taken with `||`.)
"$wine_bin" "$@" &
child=$!
status=0
wait "$child" || status=$?
if [[ $status -eq 139 ]]; then
    echo "wine-run: Wine crashed (SIGSEGV) running $1" >&2
fi
exit "$status"
