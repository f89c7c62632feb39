# NorvakLib: the commands a developer and CI run. Everything needed is installed by
# tools/install-deps.sh when it is missing (Debian packages).

JOBS ?= $(shell nproc)
# CTEST_JUNIT: a file for ctest's report of every test and its output (make test sets it).
CTEST = ctest --output-on-failure -j $(JOBS) $(if $(CTEST_JUNIT),--output-junit $(CTEST_JUNIT))

VERSION := $(shell sed -n 's/^project.NorvakLib VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
WINPKG = NorvakLib-$(VERSION)-win32

.PHONY: demo test check release native asan tsan windows windows-test windows-package package-test \
        deps deps-windows clean fuzz fuzz-build fuzz-smoke soak bench

## demo: a short tour with the norvak tool on virtual instruments; builds only the
## library and the tool, and leaves the recording's plot in build/demo/recording.svg
demo: deps
	cmake --preset native -G Ninja >/dev/null
	cmake --build build/native -j $(JOBS) --target NorvakLib norvak
	@tools/norvak/demo.sh build/native/norvak build/demo

## test: everything CI runs, one line per stage (tests run, passed, failed, time); the
## whole output of a failed test below its stage; full logs in build/logs/STAGE.log
TEST_STAGES = check release asan tsan package-test fuzz-smoke windows-package windows-test
test:
	@/usr/bin/python3 tools/test-stages.py --jobs $(JOBS) $(TEST_STAGES)

## package-test: install into a scratch prefix, build examples/ against it with the
## CMake package and with pkg-config, and run the example and the installed tool
package-test: native
	rm -rf build/package
	cmake --install build/native --prefix $(CURDIR)/build/package/prefix >/dev/null
	cmake -S examples -B build/package/config -G Ninja \
	      -DCMAKE_PREFIX_PATH=$(CURDIR)/build/package/prefix >/dev/null
	cmake --build build/package/config
	build/package/config/host >build/package/config.out && cat build/package/config.out
	grep -q '^NorvakLibrary Version' build/package/config.out
	grep -q '^no instrument found' build/package/config.out
	PKG_CONFIG_PATH=$$(dirname $$(find $(CURDIR)/build/package/prefix -name NorvakLib.pc)) && \
	  export PKG_CONFIG_PATH && \
	  cmake -S examples -B build/package/pkgconfig -G Ninja -DNORVAK_EXAMPLE_PKGCONFIG=ON >/dev/null && \
	  cmake --build build/package/pkgconfig && \
	  cc -std=c99 -Wall -Wextra -Werror examples/host.c $$(pkg-config --cflags --libs NorvakLib) \
	     -o build/package/host-cc
	build/package/pkgconfig/host | grep -q '^no instrument found'
	LD_LIBRARY_PATH=$$(dirname $$(find $(CURDIR)/build/package/prefix -name 'libNorvakLib.so*' | head -1)) \
	  build/package/host-cc | grep -q '^NorvakLibrary Version'
	build/package/prefix/bin/norvak list --sim=A4D0
	env -u NORVAKLIB_LIBRARY -u NORVAKSIM_LIBRARY PYTHONPATH=$$(dirname $$(find $(CURDIR)/build/package/prefix -type d -name norvaklib)) \
	  /usr/bin/python3 -m norvaklib --sim=A4D0 list | grep -q 'NORVAK LAB A4D0'

## check: the fast native build and its tests
check: native
	cd build/native && $(CTEST)

## release: every target in an optimised Release build (build/release; the compiler
## warns differently once it inlines, and warnings are errors), and the tool's program
## tests on that build
release: deps
	cmake --preset release -G Ninja >/dev/null
	cmake --build build/release -j $(JOBS)
	cd build/release && $(CTEST) -R '^tool\.program\.'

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
## cycles, 16 threads of 10^4 calls, under the address and leak sanitizer; then the
## randomized concurrency test, RANDOM_RUNS runs of RANDOM_CALLS calls per thread, under
## both sanitizers (RANDOM_SEED=<seed> RANDOM_RUNS=1 replays a run it reports)
SOAK_CYCLES ?= 10000
STRESS_CALLS ?= 10000
RANDOM_RUNS ?= 200
RANDOM_CALLS ?= 300
RANDOM_SEED ?=
soak: asan tsan
	cd build/asan && NORVAK_SOAK_CYCLES=$(SOAK_CYCLES) NORVAK_STRESS_CALLS=$(STRESS_CALLS) \
	  NORVAK_RANDOM_RUNS=$(RANDOM_RUNS) NORVAK_RANDOM_CALLS=$(RANDOM_CALLS) NORVAK_RANDOM_SEED=$(RANDOM_SEED) \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ./tests/reliability/norvak_reliability_tests --gtest_filter='Soak*:Stress*:Random*'
	cd build/tsan && NORVAK_RANDOM_RUNS=$(RANDOM_RUNS) NORVAK_RANDOM_CALLS=$(RANDOM_CALLS) \
	  NORVAK_RANDOM_SEED=$(RANDOM_SEED) TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ./tests/reliability/norvak_reliability_tests --gtest_filter='Random*'

## windows-package: build/windows/$(WINPKG).zip with the DLL, its import library and
## .def, the headers and norvak.exe (stripped, their symbols beside them in .debug
## files); norvak.exe runs on virtual instruments under Wine, examples/ is built against
## the package and run, and so is a host built the MSVC way (lld-link /safeseh)
windows-package: deps-windows
	cmake --preset windows -G Ninja >/dev/null
	cmake --build build/windows -j $(JOBS) --target NorvakLib NorvakLibStatic NorvakSim norvak
	rm -rf build/windows/package build/windows/$(WINPKG).zip
	cmake --install build/windows --prefix $(CURDIR)/build/windows/package/$(WINPKG) >/dev/null
	tools/split-debug.sh build/windows/package/$(WINPKG)/bin/*.dll \
	                     build/windows/package/$(WINPKG)/bin/*.exe
	cd build/windows/package && cmake -E tar cf ../$(WINPKG).zip --format=zip $(WINPKG)
	cmake -E tar tf build/windows/$(WINPKG).zip
	tools/wine-run.sh build/windows/package/$(WINPKG)/bin/norvak.exe list --sim
	/usr/bin/python3 -c "import pathlib, runpy; d = pathlib.Path('build/windows/package/$(WINPKG)/lib/python/norvaklib'); \
	  lib = d / runpy.run_path(str(d / '_install.py'))['LIBRARY_DIR']; \
	  assert (lib / 'NorvakLib.dll').is_file() and (lib / 'NorvakSim.dll').is_file(), lib"
	cmake -S examples -B build/windows/package/example -G Ninja \
	      -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw-i686.cmake \
	      -DNorvakLib_DIR=$(CURDIR)/build/windows/package/$(WINPKG)/lib/cmake/NorvakLib >/dev/null
	cmake --build build/windows/package/example
	cp build/windows/package/$(WINPKG)/bin/NorvakLib.dll build/windows/package/$(WINPKG)/bin/NorvakSim.dll \
	   build/windows/package/example/
	tools/wine-run.sh build/windows/package/example/host.exe | grep -q '^NorvakLibrary Version'
	tests/win32/msvc_host.sh build/windows/$(WINPKG).zip build/windows/package/msvc-host

## bench: every benchmark program of bench/, optimised (build/bench), and the Windows
## build's under Wine when it is built; one table of every figure beside its reference
bench: deps
	tools/bench.sh $(JOBS)

clean:
	rm -rf build
