# GoogleTest and GoogleMock for the Windows cross-build.
#
# Debian ships no mingw-w64 build of GoogleTest, only its sources
# (package googletest, in /usr/src/googletest), so the cross-build compiles
# them as part of the project. The result is the same set of targets that
# find_package(GTest) gives natively: GTest::gtest, GTest::gtest_main,
# GTest::gmock, GTest::gmock_main.
#
# Usage (top-level CMakeLists.txt):
#   if(CMAKE_CROSSCOMPILING AND WIN32)
#     include(cmake/GoogleTestMingw.cmake)
#   else()
#     find_package(GTest REQUIRED)
#   endif()
#
# Threads: GoogleTest never uses pthreads on MinGW (its CMake skips
# find_package(Threads) there and gtest-port.h picks Win32 mutexes, events and
# thread-local storage), so it is thread-safe as built here and the
# gtest_disable_pthreads option has no effect. Tests may use std::thread
# freely; with the posix thread model that runs on winpthread, which the
# toolchain file links statically.

include_guard(GLOBAL)

if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
  return()
endif()

if(TARGET GTest::gtest)
  return()
endif()

set(NORVAK_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest source tree used for the Windows cross-build")
if(NOT EXISTS "${NORVAK_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR
    "GoogleTest sources not found in ${NORVAK_GOOGLETEST_SOURCE_DIR}; "
    "run tools/install-deps.sh windows (package googletest)")
endif()

# Plain options of the GoogleTest build, set as normal variables so that they
# do not land in the project's cache. GoogleTest's subdirectories declare an
# old cmake_minimum_required, so option() would ignore (and warn about) normal
# variables unless CMP0077 defaults to NEW for them.
set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
set(BUILD_GMOCK ON)
set(INSTALL_GTEST OFF)
set(gtest_disable_pthreads OFF)
set(gtest_build_tests OFF)
set(gtest_build_samples OFF)
set(gmock_build_tests OFF)
# Static libraries: the test programs carry GoogleTest inside and only need
# the DLL under test beside them.
set(_norvak_saved_build_shared_libs ${BUILD_SHARED_LIBS})
set(BUILD_SHARED_LIBS OFF)

add_subdirectory("${NORVAK_GOOGLETEST_SOURCE_DIR}"
                 "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)

set(BUILD_SHARED_LIBS ${_norvak_saved_build_shared_libs})
unset(CMAKE_POLICY_DEFAULT_CMP0077)
unset(_norvak_saved_build_shared_libs)

# The first program run under Wine has to create the Wine prefix (~10 s).
# Done here, at configure time, so that it never happens inside a time limit:
# gtest_discover_tests runs each test program after linking it and gives it
# 5 s by default, and ctest applies its per-test timeout.
list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 _norvak_emulator)
if(_norvak_emulator MATCHES "wine-run\\.sh$")
  execute_process(COMMAND "${_norvak_emulator}" --init
                  RESULT_VARIABLE _norvak_wine_init)
  if(NOT _norvak_wine_init EQUAL 0)
    message(WARNING "Wine prefix set-up failed (${_norvak_wine_init}); "
                    "the test programs will not run under Wine")
  endif()
  unset(_norvak_wine_init)
endif()
unset(_norvak_emulator)

# GoogleTest 1.11+ defines these aliases itself; older trees do not.
foreach(_norvak_gtest_target IN ITEMS gtest gtest_main gmock gmock_main)
  if(TARGET ${_norvak_gtest_target} AND NOT TARGET GTest::${_norvak_gtest_target})
    add_library(GTest::${_norvak_gtest_target} ALIAS ${_norvak_gtest_target})
  endif()
endforeach()
unset(_norvak_gtest_target)
