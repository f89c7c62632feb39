#!/usr/bin/env bash
# make bench: builds the benchmarks optimised in build/bench and prints one table of
# every figure of every benchmark program in bench/, and of the Windows build's
# benchmark programs under Wine when build/windows has them. Console output and JSON of
# each program go to build/bench/results/.
#
#   tools/bench.sh [JOBS]
set -euo pipefail
jobs=${1:-4}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVAK_BUILD_BENCHMARKS=ON \
      -DNORVAK_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$jobs" --target bench/all >build/bench/build.log 2>&1 ||
    { cat build/bench/build.log; exit 1; }
programs=()
while IFS= read -r exe; do
    programs+=("$(basename "$exe")=$exe")
done < <(find build/bench/bench -path '*/CMakeFiles' -prune -o -type f -perm -u+x -print | sort)
# The Windows build's benchmarks, when that build is configured (make windows).
if [ -f build/windows/CMakeCache.txt ]; then
    cmake -S . -B build/windows -DNORVAK_BUILD_BENCHMARKS=ON >/dev/null
    cmake --build build/windows -j "$jobs" --target norvak_bench >build/bench/build-windows.log 2>&1 ||
        { cat build/bench/build-windows.log; exit 1; }
fi
if [ -d build/windows/bin ]; then
    while IFS= read -r exe; do
        programs+=("win32-$(basename "$exe" .exe)=tools/wine-run.sh $exe")
    done < <(find build/windows/bin -maxdepth 1 -name '*bench*.exe' | sort)
fi
[ ${#programs[@]} -gt 0 ] || { echo "bench: no benchmark program was built" >&2; exit 1; }
exec /usr/bin/python3 tools/bench-table.py build/bench/results "${programs[@]}"
