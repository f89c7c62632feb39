// The USBIO driver's side of the platform port: the I/O control codes the library sends
// through DeviceIoControl, the statuses that come back through GetLastError, and the
// device interface class the instruments are enumerated by. Each is named here once, for
// everything that speaks to the port or stands behind it: the library's USB link, the
// libusb platform, the capture file module (which builds on its own, from the standard
// library alone), the virtual instruments, the norvak tool and the tests.
//
// C++ and <cstdint> only, so that any of them can include it. It is not installed: hosts
// see the port through NorvakPlatform.h.
#pragma once

#include <cstdint>

namespace norvak {

// I/O control codes of the USBIO driver.
inline constexpr uint32_t kIoctlGetDescriptor = 0x80942006;        // a device's descriptor
inline constexpr uint32_t kIoctlSetConfiguration = 0x80942024;     // configure its interface
inline constexpr uint32_t kIoctlUnconfigureDevice = 0x80942028;    // back to unconfigured
inline constexpr uint32_t kIoctlVendorInRequest = 0x80942032;      // control read, vendor type
inline constexpr uint32_t kIoctlVendorOutRequest = 0x80942035;     // control write, vendor type
inline constexpr uint32_t kIoctlSetDeviceParameters = 0x80942040;  // the request timeout
inline constexpr uint32_t kIoctlBindPipe = 0x80942078;             // ties a handle to an endpoint
inline constexpr uint32_t kIoctlUnbindPipe = 0x8094207C;           // releases that endpoint
inline constexpr uint32_t kIoctlResetPipe = 0x80942080;            // clears a stalled pipe
inline constexpr uint32_t kIoctlAbortPipe = 0x80942084;            // ends its pending transfers

// Statuses a failed request leaves as the system's last-error value: the system's own
// values, then the driver's.
inline constexpr uint32_t kStatusFileNotFound = 2;       // no such device path
inline constexpr uint32_t kStatusAccessDenied = 5;       // no access to the device
inline constexpr uint32_t kStatusInvalidHandle = 6;      // a handle that is not open
inline constexpr uint32_t kStatusNoMemory = 8;           // not enough memory
inline constexpr uint32_t kStatusNotSupported = 50;      // the request is not supported
inline constexpr uint32_t kStatusInvalidParameter = 87;  // a request or input not known
inline constexpr uint32_t kStatusBusy = 170;             // the device is in use elsewhere
inline constexpr uint32_t kStatusAborted = 995;          // ended by an abort pipe
// The instrument is gone (unplugged): no request on its handles can succeed again.
inline constexpr uint32_t kStatusNoDevice = 1167;
inline constexpr uint32_t kStatusTimeout = 1460;              // the request timeout ran out
inline constexpr uint32_t kStatusPipeStalled = 0xE0000004;    // a reset pipe clears it
inline constexpr uint32_t kStatusRequestFailed = 0xE0000201;  // any other failed transfer
// A set configuration that fails with this status is taken as done: the enumeration goes on.
inline constexpr uint32_t kStatusConfigurationAccepted = 0xE0001005;

// The driver's device interface class {325DDF96-938C-11D3-9E34-0080C82727F4}, in Windows
// GUID memory layout, and the enumeration flags the library asks with.
inline constexpr unsigned char kUsbioInterfaceClass[16] = {
    0x96, 0xDF, 0x5D, 0x32, 0x8C, 0x93, 0xD3, 0x11, 0x9E, 0x34, 0x00, 0x80, 0xC8, 0x27, 0x27, 0xF4};
inline constexpr uint32_t kInterfaceListFlags = 0x12;  // present devices, device interfaces

}  // namespace norvak
