// The built-in platform of the Windows build: SetupAPI enumeration of the USBIO
// driver's device interfaces and the kernel32 calls, passed straight through.
#include <windows.h>
#include <setupapi.h>

#include <cstring>
#include <memory>
#include <new>

#include "frame/session.h"
#include "platform/platform_state.h"

namespace norvak {
namespace {

HDEVINFO InterfaceList() { return static_cast<HDEVINFO>(PlatformData().interfaceList); }

GUID InterfaceClass() {
    GUID guid;
    std::memcpy(&guid, PlatformData().interfaceClass, sizeof guid);
    return guid;
}

HANDLE ToHandle(NorvakHandle h) { return reinterpret_cast<HANDLE>(h); }

int PortOpenInterfaceList(void*, const unsigned char* classGuid, uint32_t flags) {
    PlatformState& state = PlatformData();
    if (state.interfaceList != nullptr) {
        SetupDiDestroyDeviceInfoList(InterfaceList());
        state.interfaceList = nullptr;
    }
    std::memcpy(state.interfaceClass, classGuid, sizeof state.interfaceClass);
    const GUID guid = InterfaceClass();
    const HDEVINFO list = SetupDiGetClassDevsA(&guid, nullptr, nullptr, flags);
    if (list == INVALID_HANDLE_VALUE) return 0;
    state.interfaceList = list;
    return 1;
}

int PortGetInterfacePath(void*, uint32_t index, char* path, uint32_t size) {
    const HDEVINFO list = InterfaceList();
    if (list == nullptr) return 0;
    const GUID guid = InterfaceClass();
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(list, nullptr, &guid, index, &data)) return 0;
    // First the size of the detail record, then the record itself.
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &needed, nullptr);
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return -1;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[needed]);
    if (!buffer) return -1;
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.get());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(list, &data, detail, needed, nullptr, nullptr))
        return -1;
    const size_t room = needed - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    const size_t length = strnlen(detail->DevicePath, room);
    if (length == room || length + 1 > size) return -1;
    std::memcpy(path, detail->DevicePath, length + 1);
    return 1;
}

NorvakHandle PortCreateFile(void*, const char* path) {
    const HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    return h == INVALID_HANDLE_VALUE ? NORVAK_NO_HANDLE : reinterpret_cast<NorvakHandle>(h);
}

int PortDeviceIoControl(void*, NorvakHandle h, uint32_t code, const void* in, uint32_t inSize,
                    void* out, uint32_t outSize, uint32_t* returned) {
    DWORD count = 0;
    const BOOL ok = ::DeviceIoControl(ToHandle(h), code, const_cast<void*>(in), inSize, out,
                                      outSize, &count, nullptr);
    if (returned) *returned = count;
    return ok ? 1 : 0;
}

int PortReadFile(void*, NorvakHandle h, void* buf, uint32_t size, uint32_t* got) {
    DWORD count = 0;
    const BOOL ok = ::ReadFile(ToHandle(h), buf, size, &count, nullptr);
    if (got) *got = count;
    return ok ? 1 : 0;
}

int PortWriteFile(void*, NorvakHandle h, const void* buf, uint32_t size, uint32_t* put) {
    DWORD count = 0;
    const BOOL ok = ::WriteFile(ToHandle(h), buf, size, &count, nullptr);
    if (put) *put = count;
    return ok ? 1 : 0;
}

int PortCloseHandle(void*, NorvakHandle h) { return ::CloseHandle(ToHandle(h)) ? 1 : 0; }
uint32_t PortGetLastError(void*) { return ::GetLastError(); }
uint32_t PortGetTickCount(void*) { return ::GetTickCount(); }
void PortSleep(void*, uint32_t ms) { ::Sleep(ms); }
void PortOutputDebugString(void*, const char* line) { OutputDebugStringA(line); }

// windows.h maps several member names to their A forms: the table is filled by position.
constexpr NorvakPlatform kWin32Platform = {
    nullptr,       PortOpenInterfaceList, PortGetInterfacePath, PortCreateFile,
    PortDeviceIoControl, PortReadFile,    PortWriteFile,        PortCloseHandle,
    PortGetLastError,    PortGetTickCount, PortSleep,           PortOutputDebugString};

}  // namespace

const NorvakPlatform& BuiltinPlatform() { return kWin32Platform; }
// The driver keeps nothing of the process that a close must give back.
void ReleaseBuiltinPlatform() {}

}  // namespace norvak
