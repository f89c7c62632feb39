// The URB path of the bed a usbfs test program makes: the same tests run in
// norvak_usbfs_tests over umockdev's socket, and in norvak_usbfs_inproc_tests (built with
// NORVAK_USBFS_IN_PROCESS) with the URB requests answered in the calling thread; and the
// bounded wait the usbfs tests share.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "usbfs/usbfs_bed.h"

namespace norvak::usbfs {
namespace {

#ifdef NORVAK_USBFS_IN_PROCESS
constexpr UrbPath kPath = UrbPath::kInProcess;
#else
constexpr UrbPath kPath = UrbPath::kUmockdev;
#endif

// Waits until `done` holds, up to `seconds`; false when it never did.
inline bool WaitFor(const std::function<bool()>& done, double seconds = 20.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

}  // namespace
}  // namespace norvak::usbfs
