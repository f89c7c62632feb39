#!/usr/bin/env bash
# tools/wine-run.sh with a stand-in for Wine: a program's own exit code passes through
# unchanged, every program runs exactly once, and Wine dying of SIGSEGV is reported as
# such (status 139), not hidden by a second run; NORVAK_WINE_RELOCATE runs a program of
# one folder as the one of the same name in another, and refuses to run one it lacks.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/prefix"
touch "$work/prefix/.norvaklib-ready"
# The stand-in: dies of SIGSEGV as many times as $work/crashes says, then exits with
# FAKE_RC; each run is counted.
cat >"$work/bin/wine" <<'WINE'
#!/usr/bin/env bash
echo run >>"$FAKE_DIR/runs"
echo "$*" >"$FAKE_DIR/args"
left=$(cat "$FAKE_DIR/crashes")
if [ "$left" -gt 0 ]; then
    echo $((left - 1)) >"$FAKE_DIR/crashes"
    kill -SEGV $$
fi
exit "$FAKE_RC"
WINE
printf '#!/bin/sh\nexit 1\n' >"$work/bin/wineserver"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/wineboot"
chmod +x "$work/bin/"*

failed=0
check() {  # crashes, program exit code, expected status, expected runs
    echo "$1" >"$work/crashes"
    rm -f "$work/runs"
    PATH="$work/bin:$PATH" NORVAK_WINEPREFIX="$work/prefix" FAKE_DIR="$work" FAKE_RC="$2" \
        "$root/tools/wine-run.sh" program.exe >/dev/null 2>&1
    local status=$?
    local runs
    runs=$(wc -l <"$work/runs")
    if [ "$status" != "$3" ] || [ "$runs" != "$4" ]; then
        echo "crashes $1, exit code $2: status $status after $runs runs, expected $3 after $4" >&2
        failed=1
    fi
}
check 0 0 0 1      # a clean run
check 0 3 3 1      # a failing program: its code, not run again
check 1 0 139 1    # Wine crashed: the crash is the result, nothing runs again
check 1 4 139 1
check 2 0 139 1

# Relocation: the program and arguments Wine is given (or none: not run) and the status.
mkdir -p "$work/from" "$work/to" "$work/elsewhere"
touch "$work/from/a.exe" "$work/from/b.exe" "$work/to/a.exe" "$work/elsewhere/a.exe"
echo 0 >"$work/crashes"
relocate() {  # NORVAK_WINE_RELOCATE, program, expected status, expected Wine arguments
    rm -f "$work/runs" "$work/args"
    (cd "$work" && PATH="$work/bin:$PATH" NORVAK_WINEPREFIX="$work/prefix" FAKE_DIR="$work" \
        FAKE_RC=0 NORVAK_WINE_RELOCATE="$1" "$root/tools/wine-run.sh" "$2" x "from/a.exe" \
        >/dev/null 2>&1)
    local status=$?
    local args="(not run)"
    [ -e "$work/args" ] && args=$(cat "$work/args")
    if [ "$status" != "$3" ] || [ "$args" != "$4" ]; then
        echo "NORVAK_WINE_RELOCATE=$1 $2: status $status, Wine given '$args'; expected $3, '$4'" >&2
        failed=1
    fi
}
relocate "$work/from=$work/to" "$work/from/a.exe" 0 "$work/to/a.exe x from/a.exe"
relocate "$work/from=$work/to" from/a.exe 0 "$work/to/a.exe x from/a.exe"
relocate "from=to" "$work/from/a.exe" 0 "to/a.exe x from/a.exe"
relocate "$work/from/=$work/to" "$work/from/./a.exe" 0 "$work/to/a.exe x from/a.exe"
relocate "$work/from=$work/to" "$work/elsewhere/a.exe" 0 "$work/elsewhere/a.exe x from/a.exe"
relocate "" "$work/from/a.exe" 0 "$work/from/a.exe x from/a.exe"
relocate "$work/from=$work/to" "$work/from/b.exe" 125 "(not run)"
relocate "$work/from" "$work/from/a.exe" 125 "(not run)"
relocate "$work/from=$work/missing" "$work/from/a.exe" 125 "(not run)"
exit $failed
