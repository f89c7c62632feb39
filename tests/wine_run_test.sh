#!/usr/bin/env bash
# tools/wine-run.sh with a stand-in for Wine: a program's own exit code passes through
# unchanged, every program runs exactly once, and Wine dying of SIGSEGV is reported as
# such (status 139), not hidden by a second run.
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
exit $failed
