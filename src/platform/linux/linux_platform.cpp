// The built-in platform of the Linux build: no USB instrument driver (the enumeration
// finds nothing), the monotonic clock, and trace lines on standard error.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "frame/session.h"

namespace norvak {
namespace {

constexpr uint32_t kStatusInvalidHandle = 6;

int OpenInterfaceList(void*, const unsigned char*, uint32_t) { return 1; }
int GetInterfacePath(void*, uint32_t, char*, uint32_t) { return 0; }
NorvakHandle CreateFile(void*, const char*) { return NORVAK_NO_HANDLE; }
int DeviceIoControl(void*, NorvakHandle, uint32_t, const void*, uint32_t, void*, uint32_t,
                    uint32_t* returned) {
    if (returned) *returned = 0;
    return 0;
}
int ReadFile(void*, NorvakHandle, void*, uint32_t, uint32_t* got) {
    if (got) *got = 0;
    return 0;
}
int WriteFile(void*, NorvakHandle, const void*, uint32_t, uint32_t* put) {
    if (put) *put = 0;
    return 0;
}
int CloseHandle(void*, NorvakHandle) { return 0; }
uint32_t GetLastError(void*) { return kStatusInvalidHandle; }

uint32_t GetTickCount(void*) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                        static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void Sleep(void*, uint32_t ms) {
    timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

void OutputDebugString(void*, const char* line) { std::fprintf(stderr, "%s\n", line); }

constexpr NorvakPlatform kLinuxPlatform = {
    nullptr,     OpenInterfaceList, GetInterfacePath, CreateFile,   DeviceIoControl,
    ReadFile,    WriteFile,         CloseHandle,      GetLastError, GetTickCount,
    Sleep,       OutputDebugString};

}  // namespace

const NorvakPlatform& BuiltinPlatform() { return kLinuxPlatform; }

}  // namespace norvak
