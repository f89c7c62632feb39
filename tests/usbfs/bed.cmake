# The usbfs test bed (emulated instruments behind usbfs, answered by the virtual
# instrument models), for the usbfs tests and the usbfs benchmark. Sets
# NORVAK_USBFS_BED_FOUND when umockdev and its wrapper are there and defines the target
# norvak_usbfs_bed.
if(TARGET norvak_usbfs_bed)
  set(NORVAK_USBFS_BED_FOUND ON)
  return()
endif()
set(NORVAK_USBFS_BED_FOUND OFF)
if(NOT NORVAK_WITH_LIBUSB)
  return()
endif()
pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
if(NOT UMOCKDEV_FOUND OR NOT UMOCKDEV_WRAPPER)
  return()
endif()
set(NORVAK_USBFS_BED_FOUND ON)
add_library(norvak_usbfs_bed STATIC ${CMAKE_SOURCE_DIR}/tests/usbfs/usbfs_bed.cpp)
target_include_directories(norvak_usbfs_bed PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(norvak_usbfs_bed PUBLIC NorvakLib norvak_sim PkgConfig::UMOCKDEV)
target_compile_options(norvak_usbfs_bed PRIVATE ${NORVAK_WARNINGS})
