# NorvakLib: the commands a developer and CI run. Everything needed is installed by
# tools/install-deps.sh when it is missing (Debian packages).

JOBS ?= $(shell nproc)
CTEST = ctest --output-on-failure -j $(JOBS)

.PHONY: demo test check native asan tsan windows windows-test deps deps-windows clean \
        fuzz fuzz-build fuzz-smoke soak

## demo: the command-line tool on two virtual instruments
demo: native
	./build/native/norvak list --sim=7140,93B0
	./build/native/norvak version

## test: everything CI runs
test: check asan tsan windows-test fuzz-smoke

## check: the fast native build and its tests
check: native
	cd build/native && $(CTEST)

deps:
	@tools/install-deps.sh native

deps-windows:
	@tools/install-deps.sh windows

native: deps
	cmake --preset native -G Ninja >/dev/null
	cmake --build build/native -j $(JOBS)

asan: deps
	cmake --preset asan -G Ninja >/dev/null
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

tsan: deps
	cmake --preset tsan -G Ninja >/dev/null
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(CTEST)

## windows: the 32-bit Windows DLL alone (build/windows/bin/NorvakLib.dll)
windows: deps-windows
	cmake --preset windows -G Ninja >/dev/null
	cmake --build build/windows -j $(JOBS) --target NorvakLib

## windows-test: the Windows build, its export check and every test under Wine
windows-test: deps-windows
	cmake --preset windows -G Ninja >/dev/null
	cmake --build build/windows -j $(JOBS)
	cd build/windows && $(CTEST)

## fuzz: every fuzz target for FUZZ_SECONDS or FUZZ_RUNS executions, side by side
FUZZ_SECONDS ?= 7200
FUZZ_RUNS ?= 10000000
FUZZ_SMOKE_SECONDS ?= 30
fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_RUNS)

## fuzz-smoke: each fuzz target for a short time (part of test)
fuzz-smoke: fuzz-build
	fuzz/run.sh $(FUZZ_SMOKE_SECONDS) 0

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DNORVAK_BUILD_FUZZERS=ON \
	  -DNORVAK_BUILD_TESTS=OFF -DNORVAK_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build/fuzz -j $(JOBS)

## soak: the reliability tests at full size: 10^4 session cycles and online start/stop
## cycles, 16 threads of 10^4 calls, under the address and leak sanitizer
SOAK_CYCLES ?= 10000
STRESS_CALLS ?= 10000
soak: asan
	cd build/asan && NORVAK_SOAK_CYCLES=$(SOAK_CYCLES) NORVAK_STRESS_CALLS=$(STRESS_CALLS) \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ./tests/reliability/norvak_reliability_tests --gtest_filter='Soak*:Stress*'

clean:
	rm -rf build
