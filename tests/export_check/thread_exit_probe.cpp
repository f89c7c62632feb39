// A library that the export check must refuse: it exports one NorvakLib_ function, as the
// library does, and keeps a thread-local object with a destructor, which registers code
// to run at every thread's exit.
#include <cstdint>
#include <string>

extern "C" __attribute__((visibility("default"))) uint32_t NorvakLib_Open() {
    thread_local std::string lastCall;
    lastCall.assign("NorvakLib_Open");
    return static_cast<uint32_t>(lastCall.size());
}
