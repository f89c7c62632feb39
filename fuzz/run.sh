#!/usr/bin/env bash
# Runs the fuzz targets of build/fuzz side by side and reports each one's execution
# count. Each target starts from its committed seed corpus (fuzz/corpus/<name>, only
# read) and keeps what it finds in build/fuzz/corpus/<name>; crashes go to
# build/fuzz/artifacts/. Fails when any target finds a crash, a leak or a timeout.
#
#   fuzz/run.sh SECONDS [RUNS] [JOBS]
#     SECONDS  time limit per target; RUNS  execution limit per target (0: none);
#     JOBS     targets run at once (default: all)
set -u
seconds=${1:?time per target}
runs=${2:-0}
jobs=${3:-0}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
targets=(tcp_frame hostile identify channel_records memory filters firmware_file value_decoding
         online_config online_blocks series capture_file)
mkdir -p "$build/artifacts" "$build/logs"

run_one() {
    local t=$1
    local bin=$build/fuzz/${t}_fuzz
    mkdir -p "$build/corpus/$t"
    local limits=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1)
    [ "$runs" != 0 ] && limits+=(-runs="$runs")
    "$bin" "${limits[@]}" -artifact_prefix="$build/artifacts/$t-" \
        "$build/corpus/$t" "$root/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1
    echo $? >"$build/logs/$t.rc"
}

pids=()
for t in "${targets[@]}"; do
    if [ ! -x "$build/fuzz/${t}_fuzz" ]; then
        echo "fuzz: ${t}_fuzz is not built" >&2
        exit 1
    fi
    run_one "$t" &
    pids+=($!)
    if [ "$jobs" != 0 ] && [ ${#pids[@]} -ge "$jobs" ]; then
        wait "${pids[0]}"
        pids=("${pids[@]:1}")
    fi
done
wait

failed=0
for t in "${targets[@]}"; do
    rc=$(cat "$build/logs/$t.rc" 2>/dev/null || echo 1)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
    printf 'fuzz %-16s %12s executions  %s\n' "$t" "${execs:-?}" \
        "$([ "$rc" = 0 ] && echo ok || echo "FAILED (build/fuzz/logs/$t.log)")"
    [ "$rc" = 0 ] || failed=1
done
exit $failed
