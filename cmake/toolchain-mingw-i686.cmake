# Cross-build for 32-bit Windows with mingw-w64 (i686, posix thread model).
#
#   cmake -S . -B build-win32 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
#
# Test executables run under Wine through CMAKE_CROSSCOMPILING_EMULATOR, so
# ctest and gtest_discover_tests work as in a native build. Everything the
# binaries need from the compiler runtime (libgcc, libstdc++, winpthread) is
# linked statically: NorvakLib.dll and the test programs depend on system
# DLLs only (kernel32, msvcrt, ...), nothing that has to be shipped beside them.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_norvak_mingw_prefix i686-w64-mingw32)

# The posix variants provide std::thread, std::mutex and friends (via
# winpthread); GCC 12's win32 variant does not. Prefer the explicitly suffixed
# names so the build does not depend on the update-alternatives setting.
find_program(_norvak_mingw_cc NAMES ${_norvak_mingw_prefix}-gcc-posix ${_norvak_mingw_prefix}-gcc)
find_program(_norvak_mingw_cxx NAMES ${_norvak_mingw_prefix}-g++-posix ${_norvak_mingw_prefix}-g++)
find_program(_norvak_mingw_rc NAMES ${_norvak_mingw_prefix}-windres windres)
if(NOT _norvak_mingw_cc OR NOT _norvak_mingw_cxx)
  message(FATAL_ERROR "mingw-w64 i686 compilers not found; run tools/install-deps.sh windows")
endif()

set(CMAKE_C_COMPILER ${_norvak_mingw_cc})
set(CMAKE_CXX_COMPILER ${_norvak_mingw_cxx})
if(_norvak_mingw_rc)
  set(CMAKE_RC_COMPILER ${_norvak_mingw_rc})
endif()

# Look for libraries and headers only in the target environment, programs only
# on the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${_norvak_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# SSE2 arithmetic instead of x87, so that double and float results have the
# same bits as the x86-64 build (no 80-bit intermediates, no double rounding).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# -static makes the linker pick libwinpthread.a instead of the import library
# of libwinpthread-1.dll; the two others do the same for libgcc and libstdc++.
set(_norvak_mingw_static_link "-static-libgcc -static-libstdc++ -static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_norvak_mingw_static_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_norvak_mingw_static_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_norvak_mingw_static_link}")

# Run the test programs under Wine. tools/wine-run.sh sets up a private,
# non-interactive Wine prefix and passes the program's exit code through; fall
# back to plain wine if the wrapper is missing.
get_filename_component(_norvak_source_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(EXISTS "${_norvak_source_root}/tools/wine-run.sh")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_norvak_source_root}/tools/wine-run.sh")
else()
  find_program(_norvak_wine NAMES wine wine-stable)
  if(_norvak_wine)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${_norvak_wine}")
  endif()
endif()
