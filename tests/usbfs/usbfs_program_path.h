// The URB path of the bed a usbfs test program makes: the same tests run in
// norvak_usbfs_tests over umockdev's socket, and in norvak_usbfs_inproc_tests (built with
// NORVAK_USBFS_IN_PROCESS) with the URB requests answered in the calling thread.
#pragma once

#include "usbfs/usbfs_bed.h"

namespace norvak::usbfs {
namespace {

#ifdef NORVAK_USBFS_IN_PROCESS
constexpr UrbPath kPath = UrbPath::kInProcess;
#else
constexpr UrbPath kPath = UrbPath::kUmockdev;
#endif

}  // namespace
}  // namespace norvak::usbfs
