# NorvakLib: the commands a developer and CI run. Everything needed is installed by
# tools/install-deps.sh when it is missing (Debian packages).

JOBS ?= $(shell nproc)
# CTEST_JUNIT: a file for ctest's report of every test and its output (make test sets it).
CTEST = ctest --output-on-failure -j $(JOBS) $(if $(CTEST_JUNIT),--output-junit $(CTEST_JUNIT))

VERSION := $(shell sed -n 's/^project.NorvakLib VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
WINPKG = NorvakLib-$(VERSION)-win32

.PHONY: demo test check release native asan tsan windows windows-test windows-package windows-shipped-test \
        package-test deps deps-windows clean fuzz fuzz-build fuzz-smoke soak bench

## demo: a short tour with the norvak tool on virtual instruments; builds only the
## library and the tool, and leaves the recording's plot in build/demo/recording.svg
demo: deps
	cmake --preset native -G Ninja >/dev/null
	cmake --build build/native -j $(JOBS) --target NorvakLib norvak
	@tools/norvak/demo.sh build/native/norvak build/demo

## test: everything CI runs, one line per stage (tests run, passed, failed, time); the
## whole output of a failed test below its stage; full logs in build/logs/STAGE.log
TEST_STAGES = check release asan tsan package-test fuzz-smoke windows-package windows-test \
              windows-shipped-test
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
	build/package/config/host_static | grep -q '^NorvakLibrary Version'
	PKG_CONFIG_PATH=$$(dirname $$(find $(CURDIR)/build/package/prefix -name NorvakLib.pc)) && \
	  export PKG_CONFIG_PATH && \
	  cmake -S examples -B build/package/pkgconfig -G Ninja -DNORVAK_EXAMPLE_PKGCONFIG=ON >/dev/null && \
	  cmake --build build/package/pkgconfig && \
	  cc -std=c99 -Wall -Wextra -Werror examples/host.c $$(pkg-config --cflags --libs NorvakLib) \
	     -o build/package/host-cc && \
	  cc -std=c99 -Wall -Wextra -Werror examples/host.c $$(pkg-config --cflags --libs NorvakLibStatic) \
	     -o build/package/host-static-cc
	build/package/host-static-cc | grep -q '^NorvakLibrary Version'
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

## windows-shipped-test: the Windows build's tests of the DLLs and the tool run again on
## the binaries users get: the programs of build/windows/bin beside NorvakLib.dll,
## NorvakSim.dll and norvak.exe of the package (clang and lld) in build/windows/shipped-bin
## (tools/windows-shipped-bin.sh), started from there by tools/wine-run.sh. Left out: the
## tests of the static library's insides, and those that read the build's own files
## (exports, version resources, the C# record layouts), which windows-package checks on
## the shipped ones
WINDOWS_SHIPPED_SKIP = ^(internal\.|dll_exports$$|version_resources$$|dotnet\.)
windows-shipped-test: deps-windows
	cmake --preset windows -G Ninja >/dev/null
	cmake --build build/windows -j $(JOBS)
	cmake --preset windows-pdb -G Ninja >/dev/null
	cmake --build build/windows-pdb -j $(JOBS)
	tools/windows-package.sh build/windows-pdb build/windows build/windows $(WINPKG)
	tools/windows-shipped-bin.sh build/windows/$(WINPKG).zip build/windows/bin build/windows/shipped-bin
	cd build/windows && NORVAK_EXPECT_PDB=1 \
	  NORVAK_WINE_RELOCATE=$(CURDIR)/build/windows/bin=$(CURDIR)/build/windows/shipped-bin \
	  $(CTEST) -E '$(WINDOWS_SHIPPED_SKIP)'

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

## windows-package: build/windows/$(WINPKG).zip: README.txt, LICENSE, THIRD-PARTY-NOTICES,
## bin/ (NorvakLib.dll, NorvakSim.dll, norvak.exe, built by clang and lld), symbols/ (their
## PDBs), lib/ (import libraries, .def, the static archive for mingw hosts, CMake and
## pkg-config files, the Python package), include/, bindings/dotnet/NorvakLib.cs and the
## example sources. Checked: the PDBs match the binaries and name every export, exports,
## imports and version resources, norvak.exe on virtual instruments under Wine, the
## examples built against the package (DLL and static archive, CMake and pkg-config), the
## README's code, and a host built the MSVC way (lld-link /safeseh)
WINDOWS_IMPORTS = KERNEL32.dll msvcrt.dll SETUPAPI.dll WS2_32.dll NorvakLib.dll
windows-package: deps-windows
	cmake --preset windows -G Ninja >/dev/null
	cmake --build build/windows -j $(JOBS) --target NorvakLibStatic version_info
	cmake --preset windows-pdb -G Ninja >/dev/null
	cmake --build build/windows-pdb -j $(JOBS)
	tools/windows-package.sh build/windows-pdb build/windows build/windows $(WINPKG)
	cmake -E tar tf build/windows/$(WINPKG).zip
	bash tools/check-exports.sh dll build/windows/package/$(WINPKG)/bin/NorvakLib.dll \
	     src/platform/win32/NorvakLib.def build/windows-pdb/CMakeFiles/norvak_objects.dir
	for f in build/windows/package/$(WINPKG)/bin/*; do \
	  for dll in $$(i686-w64-mingw32-objdump -p $$f | sed -n 's/^\tDLL Name: //p'); do \
	    case " $(WINDOWS_IMPORTS) " in *" $$dll "*) ;; *) echo "$$f imports $$dll"; exit 1;; esac; \
	  done; \
	done
	tools/wine-run.sh build/windows/bin/version_info.exe $(VERSION) build/windows/package/$(WINPKG)/bin/NorvakLib.dll \
	  build/windows/package/$(WINPKG)/bin/NorvakSim.dll build/windows/package/$(WINPKG)/bin/norvak.exe
	tools/wine-run.sh build/windows/package/$(WINPKG)/bin/norvak.exe list --sim
	/usr/bin/python3 -c "import pathlib, runpy; d = pathlib.Path('build/windows/package/$(WINPKG)/lib/python/norvaklib'); \
	  lib = d / runpy.run_path(str(d / '_install.py'))['LIBRARY_DIR']; \
	  assert (lib / 'NorvakLib.dll').is_file() and (lib / 'NorvakSim.dll').is_file(), lib"
	cmake -S build/windows/package/$(WINPKG)/examples -B build/windows/package/example -G Ninja \
	      -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw-i686.cmake \
	      -DNorvakLib_DIR=$(CURDIR)/build/windows/package/$(WINPKG)/lib/cmake/NorvakLib >/dev/null
	cmake --build build/windows/package/example
	cp build/windows/package/$(WINPKG)/bin/NorvakLib.dll build/windows/package/$(WINPKG)/bin/NorvakSim.dll \
	   build/windows/package/example/
	tools/wine-run.sh build/windows/package/example/host.exe | grep -q '^NorvakLibrary Version'
	tools/wine-run.sh build/windows/package/example/virtual_host.exe 7140 | grep -q 'NORVAK DL 7140'
	mkdir -p build/windows/package/static && cd build/windows/package/static && \
	  cp ../example/host_static.exe host_static_cmake.exe && \
	  PKG_CONFIG_PATH=$(CURDIR)/build/windows/package/$(WINPKG)/lib/pkgconfig && export PKG_CONFIG_PATH && \
	  i686-w64-mingw32-gcc -std=c99 -Wall -Wextra -Werror $(CURDIR)/examples/host.c \
	    $$(pkg-config --cflags --libs NorvakLibStatic) -o host_static_pc.exe
	for f in build/windows/package/static/host_static_cmake.exe build/windows/package/static/host_static_pc.exe; do \
	  ! i686-w64-mingw32-objdump -p $$f | grep -q 'DLL Name: \(NorvakLib\|libstdc\|libwinpthread\|libgcc\)' && \
	  tools/wine-run.sh $$f | grep -q '^NorvakLibrary Version' || { echo "$$f: failed"; exit 1; }; \
	done
	tests/win32/readme_snippets.sh build/windows/package/$(WINPKG) build/windows/package/readme
	tests/win32/msvc_host.sh build/windows/$(WINPKG).zip build/windows/package/msvc-host

## bench: every benchmark program of bench/, optimised (build/bench), and the Windows
## build's under Wine when it is built; one table of every figure beside its reference
bench: deps
	tools/bench.sh $(JOBS)

clean:
	rm -rf build
