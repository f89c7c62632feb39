# What `cmake --install` puts in place: the headers, the shared and the static library,
# the virtual instruments' C entry (NorvakSim), the norvak tool, a CMake config package
# (find_package(NorvakLib CONFIG) gives NorvakLib::NorvakLib, NorvakLib::NorvakLibStatic
# and NorvakLib::NorvakSim) and a pkg-config file. On
# Windows the DLL and norvak.exe go to bin/, the import library and the .def file to
# lib/. `make windows-package` zips such an install.
include(CMakePackageConfigHelpers)

set(NORVAK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/NorvakLib)

install(TARGETS NorvakLib NorvakLibStatic NorvakSim
        EXPORT NorvakLibTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/NorvakLib.h ${PROJECT_SOURCE_DIR}/include/NorvakPlatform.h
              ${PROJECT_SOURCE_DIR}/include/NorvakSim.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS norvak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/src/platform/win32/NorvakLib.def
          DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
# The licence, the notices of what the binaries contain, the C# declarations and the
# example sources. On Windows at the top of the package, beside its README.txt.
if(WIN32)
  set(_norvak_doc_dir .)
  set(_norvak_dotnet_dir bindings/dotnet)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION .)
else()
  set(_norvak_doc_dir ${CMAKE_INSTALL_DOCDIR})
  set(_norvak_dotnet_dir ${CMAKE_INSTALL_DATADIR}/NorvakLib/dotnet)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
        DESTINATION ${_norvak_doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/NorvakLib.cs DESTINATION ${_norvak_dotnet_dir})
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/host.c
              ${PROJECT_SOURCE_DIR}/examples/virtual_host.c
        DESTINATION ${_norvak_doc_dir}/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/dotnet ${PROJECT_SOURCE_DIR}/examples/python
        DESTINATION ${_norvak_doc_dir}/examples
        PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
# A Windows build by clang and lld has its symbols in a PDB beside each binary: they go to
# symbols/, apart from the binaries, so that copying bin/ next to a host copies no symbols.
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  install(FILES $<TARGET_FILE_DIR:NorvakLib>/NorvakLib.pdb $<TARGET_FILE_DIR:NorvakSim>/NorvakSim.pdb
                $<TARGET_FILE_DIR:norvak>/norvak.pdb
          DESTINATION symbols)
endif()
# The Wireshark dissector of the capture files (see the README for Wireshark's plugin
# folder).
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/norvak.lua
        DESTINATION ${CMAKE_INSTALL_DATADIR}/NorvakLib/wireshark)
if(NORVAK_WITH_LIBUSB)
  # The udev rule template that gives users access to the instruments (see the README).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-norvaklib.rules
          DESTINATION ${CMAKE_INSTALL_DATADIR}/NorvakLib)
endif()

# The sample firmware file of the virtual 0x7140 (cmake/SampleFirmware.cmake).
install(FILES ${NORVAK_SAMPLE_FIRMWARE} DESTINATION ${CMAKE_INSTALL_DATADIR}/NorvakLib)

install(EXPORT NorvakLibTargets NAMESPACE NorvakLib:: DESTINATION ${NORVAK_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NorvakLibConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/NorvakLibConfig.cmake
                              INSTALL_DESTINATION ${NORVAK_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NorvakLibConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/NorvakLibConfig.cmake
              ${PROJECT_BINARY_DIR}/NorvakLibConfigVersion.cmake
        DESTINATION ${NORVAK_CMAKE_DIR})

# pkg-config: NorvakLib (the shared library) and NorvakLibStatic.
# The static library needs the C++ runtime and the system libraries the DLL links. On
# Windows the runtime is taken from its static archives, as the DLL does, so that a
# program linked against it (from C or C++) needs no mingw DLL beside it.
if(WIN32)
  set(NORVAK_PC_PRIVATE_LIBS "-Wl,-Bstatic -lstdc++ -lwinpthread -Wl,-Bdynamic -lsetupapi -lws2_32")
else()
  set(NORVAK_PC_PRIVATE_LIBS "-lstdc++ -pthread")
  if(NORVAK_WITH_LIBUSB)
    string(APPEND NORVAK_PC_PRIVATE_LIBS " -lusb-1.0")
  endif()
endif()
# Relocatable: the prefix is found from the file's own place, so an install with
# `cmake --install --prefix DIR` works wherever DIR is.
file(RELATIVE_PATH NORVAK_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" NORVAK_PC_TO_PREFIX "${NORVAK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/NorvakLib.pc.in ${PROJECT_BINARY_DIR}/NorvakLib.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/NorvakLibStatic.pc.in ${PROJECT_BINARY_DIR}/NorvakLibStatic.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/NorvakLib.pc ${PROJECT_BINARY_DIR}/NorvakLibStatic.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Python package, next to the library: <prefix>/<libdir>/python/norvaklib (put
# <prefix>/<libdir>/python on PYTHONPATH). The _install.py written here tells it where
# the library lies from its own folder, so it finds the library of this installation.
set(NORVAK_PYTHON_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/python CACHE STRING
    "Where cmake --install puts the Python package (relative to the prefix)")
if(WIN32)
  set(_norvak_python_lib_dir ${CMAKE_INSTALL_BINDIR})
else()
  set(_norvak_python_lib_dir ${CMAKE_INSTALL_LIBDIR})
endif()
file(RELATIVE_PATH NORVAK_PYTHON_TO_LIBRARY /prefix/${NORVAK_PYTHON_INSTALL_DIR}/norvaklib
     /prefix/${_norvak_python_lib_dir})
file(WRITE ${PROJECT_BINARY_DIR}/python/_install.py
     "# Written by the build for cmake --install: the folder of the library, from this one.\n"
     "LIBRARY_DIR = \"${NORVAK_PYTHON_TO_LIBRARY}\"\n")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/norvaklib DESTINATION ${NORVAK_PYTHON_INSTALL_DIR}
        PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE PATTERN "_install.py" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/python/_install.py
        DESTINATION ${NORVAK_PYTHON_INSTALL_DIR}/norvaklib)
