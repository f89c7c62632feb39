# NorvakLib: the commands a developer and CI run. Everything needed is installed by
# tools/install-deps.sh when it is missing (Debian packages).

JOBS ?= $(shell nproc)
CTEST = ctest --output-on-failure -j $(JOBS)

.PHONY: demo test check native asan tsan windows windows-test deps deps-windows clean

## demo: the command-line tool on two virtual instruments
demo: native
	./build/native/norvak list --sim=7140,93B0
	./build/native/norvak version

## test: everything CI runs
test: check asan tsan windows-test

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

clean:
	rm -rf build
