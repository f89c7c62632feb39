# Cross-build for 32-bit Windows with clang and lld for the mingw-w64 target, whose debug
# information is CodeView in a PDB beside each binary (NAME.pdb, named in its debug
# directory without a path): the symbols Visual Studio and WinDbg read. The C and C++
# runtime are the same as those of toolchain-mingw-i686.cmake: mingw-w64's headers and
# libraries, and libstdc++, libgcc and winpthread of its GCC (posix threads), all linked
# statically.
#
#   cmake -S . -B build/windows-pdb -G Ninja -DNORVAK_BUILD_TESTS=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-clang-mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_norvak_mingw_prefix i686-w64-mingw32)
find_program(_norvak_clang NAMES clang clang-14)
find_program(_norvak_clangxx NAMES clang++ clang++-14)
find_program(_norvak_lld NAMES ld.lld ld.lld-14)
find_program(_norvak_mingw_rc NAMES ${_norvak_mingw_prefix}-windres)
# The GCC of mingw-w64 with posix threads: its libstdc++ headers and runtime libraries.
file(GLOB _norvak_gcc_dirs LIST_DIRECTORIES true /usr/lib/gcc/${_norvak_mingw_prefix}/*-posix)
list(SORT _norvak_gcc_dirs)
list(LENGTH _norvak_gcc_dirs _norvak_gcc_count)
if(NOT _norvak_clang OR NOT _norvak_clangxx OR NOT _norvak_lld OR NOT _norvak_mingw_rc
   OR _norvak_gcc_count EQUAL 0)
  message(FATAL_ERROR "clang, lld or mingw-w64 (posix) not found; run tools/install-deps.sh windows")
endif()
list(GET _norvak_gcc_dirs -1 _norvak_gcc_dir)

set(CMAKE_C_COMPILER ${_norvak_clang})
set(CMAKE_C_COMPILER_TARGET ${_norvak_mingw_prefix})
set(CMAKE_CXX_COMPILER ${_norvak_clangxx})
set(CMAKE_CXX_COMPILER_TARGET ${_norvak_mingw_prefix})
set(CMAKE_RC_COMPILER ${_norvak_mingw_rc})

set(CMAKE_FIND_ROOT_PATH /usr/${_norvak_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# clang does not find the Debian layout of the mingw GCC (a version directory named
# "12-posix") by itself: name its C++ headers and libraries.
set(_norvak_cxx_headers "-nostdinc++ -isystem ${_norvak_gcc_dir}/include/c++ \
-isystem ${_norvak_gcc_dir}/include/c++/${_norvak_mingw_prefix} \
-isystem ${_norvak_gcc_dir}/include/c++/backward")
# SSE2 arithmetic, as in the GCC build; CodeView debug information.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -gcodeview")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -gcodeview ${_norvak_cxx_headers}")

# lld writes NAME.pdb beside NAME.dll/.exe and records only its file name. GCC's posix
# driver adds winpthread by itself; clang's does not (lld takes archives in any order).
# -B: the start and end objects of that GCC (crtbegin.o, crtend.o), which register the
# binary's unwind tables with libgcc's unwinder at start. Without it clang takes those of
# mingw-w64, which register nothing: every C++ exception then ends the program in
# std::terminate (exit code 3), even one thrown and caught in the same function.
set(_norvak_link "-fuse-ld=lld -B${_norvak_gcc_dir} -L${_norvak_gcc_dir} -static -static-libgcc \
-static-libstdc++ -lpthread -Wl,--pdb= -Wl,-Xlink=-pdbaltpath:%_PDB%")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_norvak_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_norvak_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_norvak_link}")

get_filename_component(_norvak_source_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_norvak_source_root}/tools/wine-run.sh")
