// The built-in platform of a Linux build without libusb: no USB instrument driver (the
// enumeration finds nothing), the monotonic clock, and trace lines on standard error.
#include "frame/session.h"
#include "platform/linux/linux_services.h"
#include "usbio_codes.h"

namespace norvak {
namespace {

int OpenInterfaceList(void*, const unsigned char*, uint32_t) {
    return 1;
}
int GetInterfacePath(void*, uint32_t, char*, uint32_t) {
    return 0;
}
NorvakHandle CreateFile(void*, const char*) {
    return NORVAK_NO_HANDLE;
}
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
int CloseHandle(void*, NorvakHandle) {
    return 0;
}
uint32_t GetLastError(void*) {
    return kStatusInvalidHandle;
}

constexpr NorvakPlatform kLinuxPlatform = {nullptr,           OpenInterfaceList,
                                           GetInterfacePath,  CreateFile,
                                           DeviceIoControl,   ReadFile,
                                           WriteFile,         CloseHandle,
                                           GetLastError,      linux_port::GetTickCount,
                                           linux_port::Sleep, linux_port::OutputDebugString};

}  // namespace

const NorvakPlatform& BuiltinPlatform() {
    return kLinuxPlatform;
}
void ReleaseBuiltinPlatform() {}

}  // namespace norvak
