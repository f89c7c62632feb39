// What the built-in platform keeps between calls (the Win32 port's device information
// set of the last enumeration). Part of the one Library object.
#pragma once

#include <atomic>

namespace norvak {

struct PlatformState {
    void* interfaceList = nullptr;         // the device information set, if any
    unsigned char interfaceClass[16] = {};  // the class it was made for
    // The USB platform's state, made at its first use and kept for the life of the process
    // (threads that are still leaving a call may look at it after a release). NorvakLib_Close
    // releases what it holds; at process exit the system ends its thread with the others.
    std::atomic<void*> usb{nullptr};
};

PlatformState& PlatformData();

}  // namespace norvak
