// What the built-in platform keeps between calls (the Win32 port's device information
// set of the last enumeration). Part of the one Library object.
#pragma once

namespace norvak {

struct PlatformState {
    void* interfaceList = nullptr;         // the device information set, if any
    unsigned char interfaceClass[16] = {};  // the class it was made for
};

PlatformState& PlatformData();

}  // namespace norvak
