// What the in-process URB path (usbfs_inproc.cpp) measured of the URB requests it passed
// on to umockdev: those of beds on the socket path.
#pragma once

#include <cstdint>

namespace norvak::usbfs {

struct ForwardedUrbRequests {
    uint64_t count = 0;
    uint64_t ns = 0;  // their time from the call to the answer, summed
};

ForwardedUrbRequests ForwardedUrbRequestsSoFar();

}  // namespace norvak::usbfs
