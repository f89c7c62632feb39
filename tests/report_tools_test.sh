#!/usr/bin/env bash
# The report tools on stand-ins: tools/test-stages.py (the one line per stage of make
# test, a failed test's whole output, the end of the log of a stage that failed outside
# its tests, the exit status) over a scratch project, and tools/bench-table.py (one row
# per benchmark, the rate first and the ratios last, a failing program reported) over
# stand-ins for benchmark programs.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
expect() {  # description, file, extended regex that one line must match
    if ! grep -Eq -- "$3" "$2"; then
        echo "FAIL: $1: no line matches '$3' in:"
        cat "$2"
        failed=1
    fi
}
expect_not() {
    if grep -Eq -- "$3" "$2"; then
        echo "FAIL: $1: a line matches '$3' in:"
        cat "$2"
        failed=1
    fi
}

# ---- test-stages.py: a passing stage, a ctest stage with one failed test, a stage that
# fails in its build.
mkdir -p "$work/project/tools" "$work/project/t"
cp "$root/tools/test-stages.py" "$work/project/tools/"
cat >"$work/project/t/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(t NONE)
enable_testing()
add_test(NAME first COMMAND sh -c "echo fine")
add_test(NAME broken COMMAND sh -c "echo its first line; echo its second line >&2; exit 3")
add_test(NAME last COMMAND true)
CMAKE
cat >"$work/project/Makefile" <<'MAKE'
CTEST = ctest -j 2 $(if $(CTEST_JUNIT),--output-junit $(CTEST_JUNIT))
fine:
	echo nothing to see
tests:
	cmake -S t -B build/t >/dev/null
	cd build/t && $(CTEST)
build-error:
	echo compiling; echo "error: the compiler gave up"; false
MAKE
/usr/bin/python3 "$work/project/tools/test-stages.py" --jobs 2 fine tests build-error \
    >"$work/stages.out" 2>&1
echo "status $?" >>"$work/stages.out"
expect "passing stage" "$work/stages.out" '^fine +ok +1 tests +1 passed +0 failed +[0-9.]+ s'
expect "ctest stage" "$work/stages.out" '^tests +FAIL +3 tests +2 passed +1 failed'
expect "the failed test named" "$work/stages.out" '^---- tests: broken failed; its output:$'
expect "its output" "$work/stages.out" '^its first line$'
expect "its error output" "$work/stages.out" '^its second line$'
expect_not "passed tests stay quiet" "$work/stages.out" '^fine$'
expect "build failure" "$work/stages.out" '^build-error +FAIL +1 tests +0 passed +1 failed'
expect "the end of its log" "$work/stages.out" '^error: the compiler gave up$'
expect "summary" "$work/stages.out" '^FAILED: tests build-error$'
expect "status" "$work/stages.out" '^status 1$'
expect "full log kept" "$work/project/build/logs/fine.log" '^nothing to see$'

/usr/bin/python3 "$work/project/tools/test-stages.py" --jobs 2 fine >"$work/pass.out" 2>&1
echo "status $?" >>"$work/pass.out"
expect "all passed" "$work/pass.out" '^all 1 stages passed$'
expect "status when all pass" "$work/pass.out" '^status 0$'

# ---- bench-table.py: a program that reports two benchmarks in Google Benchmark's JSON
# layout, and one that fails.
cat >"$work/fake_bench" <<'BENCH'
#!/usr/bin/env bash
for a in "$@"; do case $a in --benchmark_out=*) out=${a#--benchmark_out=} ;; esac; done
echo "console output of the fake benchmark"
cat >"$out" <<'JSON'
{"context": {}, "benchmarks": [
 {"name": "BM_Decode/real_time", "run_type": "iteration", "iterations": 10,
  "real_time": 1500.0, "cpu_time": 1500.0, "time_unit": "ns",
  "x_memcpy": 0.0217, "memcpy_bytes_per_second": 1.52e11, "bytes_per_second": 3.3e9},
 {"name": "BM_Stream", "run_type": "iteration", "iterations": 1, "real_time": 65.5,
  "cpu_time": 1.0, "time_unit": "ms", "lost": 0, "transfers": 180000}
]}
JSON
BENCH
printf '#!/bin/sh\necho it broke\nexit 4\n' >"$work/broken_bench"
chmod +x "$work/fake_bench" "$work/broken_bench"
/usr/bin/python3 "$root/tools/bench-table.py" "$work/results" "fake=$work/fake_bench --x" \
    >"$work/table.out" 2>&1
echo "status $?" >>"$work/table.out"
expect "decoding row, rate first, ratio last" "$work/table.out" \
    '^fake +BM_Decode/real_time +1\.5 us +bytes_per_second 3\.3 GB/s +memcpy_bytes_per_second 152 GB/s +x_memcpy 0\.0217$'
expect "stream row" "$work/table.out" '^fake +BM_Stream +65\.5 ms +lost 0 +transfers 180000$'
expect "table status" "$work/table.out" '^status 0$'
expect "references said: memcpy measured" "$work/table.out" \
    'memcpy_bytes_per_second, x_memcpy +memcpy of the same bytes, measured in the same run$'
expect "references said: the bus limit fixed" "$work/table.out" \
    'the USB 2.0 high-speed bulk limit, a fixed 53,248,000 B/s$'
expect "console output kept" "$work/results/fake.log" '^console output of the fake benchmark$'
/usr/bin/python3 "$root/tools/bench-table.py" "$work/results" "fake=$work/fake_bench" \
    "broken=$work/broken_bench" >"$work/broken.out" 2>&1
echo "status $?" >>"$work/broken.out"
expect "failing program named" "$work/broken.out" '^bench: broken failed \(status 4\)'
expect "the others still listed" "$work/broken.out" '^fake +BM_Stream'
expect "status with a failing program" "$work/broken.out" '^status 1$'
exit $failed
