// The driver requests on a handle: descriptor and vendor requests on endpoint 0, the
// configuration and claim of interface 0, and the requests on the bound pipe. The
// requests that block in the kernel (configuration, claim, release, clear halt) run with
// the platform's lock let go, one at a time per device.
#include <algorithm>

#include "frame/byte_order.h"
#include "platform/libusb/usb_platform.h"

namespace norvak::libusb_port {

int UsbPlatform::Control(std::unique_lock<std::mutex>& lock, NorvakHandle key, Handle& handle,
                         uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint32_t size, uint32_t* returned) {
    if (size > kMaxControlData) size = kMaxControlData;
    const bool in = (requestType & LIBUSB_ENDPOINT_IN) != 0;
    std::vector<uint8_t> buffer(kControlSetupSize + size);
    libusb_fill_control_setup(buffer.data(), requestType, request, value, index,
                              static_cast<uint16_t>(size));
    if (!in && size > 0) std::memcpy(buffer.data() + kControlSetupSize, data, size);
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return Fail(kStatusNoMemory);
    libusb_fill_control_transfer(t, handle.device->handle, buffer.data(), nullptr, nullptr,
                                 handle.device->timeoutMs);
    uint32_t got = 0;
    const int ok = Run(lock, key, t, &got, 0);
    if (returned) *returned = ok ? got : 0;
    if (ok && in && got > 0) std::memcpy(data, buffer.data() + kControlSetupSize, got);
    return ok;
}

int UsbPlatform::SetConfiguration(Device& device, const uint8_t* in, uint32_t inSize) {
    // u16 configuration index, u16 interface count, then per interface: u16 interface,
    // u16 alternate setting, u32 maximum transfer size. The instruments have one
    // configuration with one interface.
    if (inSize < 12 || ReadU16(in) != 0 || ReadU16(in + 2) != 1 || ReadU16(in + 4) != 0)
        return Fail(kStatusInvalidParameter);
    const uint16_t alternate = ReadU16(in + 6);
    libusb_device* dev = libusb_get_device(device.handle);
    libusb_config_descriptor* config = nullptr;
    int r = libusb_get_config_descriptor(dev, 0, &config);
    if (r != 0) return Fail(usb::StatusOfError(r));
    const int wanted = config->bConfigurationValue;
    libusb_free_config_descriptor(config);
    int current = -1;
    r = libusb_get_configuration(device.handle, &current);
    if (r == 0 && current != wanted) {
        if (device.claimed) libusb_release_interface(device.handle, 0);
        device.claimed = false;
        r = libusb_set_configuration(device.handle, wanted);
    }
    if (r != 0) {
        if (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_NO_DEVICE)
            TraceRefusal(device.path, device.vendor, device.product, r);
        return Fail(usb::StatusOfError(r));
    }
    if (!device.claimed) {
        libusb_set_auto_detach_kernel_driver(device.handle, 1);  // not on every system
        r = libusb_claim_interface(device.handle, 0);
        if (r != 0) {
            TraceRefusal(device.path, device.vendor, device.product, r);
            return Fail(usb::StatusOfError(r));
        }
        device.claimed = true;
    }
    if (alternate != 0) {
        r = libusb_set_interface_alt_setting(device.handle, 0, alternate);
        if (r != 0) return Fail(usb::StatusOfError(r));
    }
    return 1;
}

int UsbPlatform::DeviceIoControl(NorvakHandle h, uint32_t code, const uint8_t* in, uint32_t inSize,
                                 uint8_t* out, uint32_t outSize, uint32_t* returned) {
    if (returned) *returned = 0;
    if ((inSize > 0 && in == nullptr) || (outSize > 0 && out == nullptr))
        return Fail(kStatusInvalidParameter);
    std::unique_lock<std::mutex> lock(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return Fail(kStatusInvalidHandle);
    Handle& handle = it->second;
    Device& device = *handle.device;
    switch (code) {
        case kIoctlGetDescriptor: {
            // u32 recipient, u8 descriptor type, u8 index, u16 language
            if (inSize < 8) return Fail(kStatusInvalidParameter);
            if ((in[4] == LIBUSB_DT_DEVICE || in[4] == LIBUSB_DT_CONFIG) && ReadU32(in) == 0) {
                // Asked of the device itself, not taken from libusb's copies: the bytes
                // are the device's own, whatever their layout, as a bus shows them. A
                // configuration is as long as the caller's buffer allows (wTotalLength).
                return Control(lock, h, handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                               static_cast<uint16_t>((in[4] << 8) | in[5]), 0, out, outSize,
                               returned);
            }
            if (in[4] != kDescriptorString) return Fail(kStatusInvalidParameter);
            const uint32_t size =
                std::min<uint32_t>(outSize, 255);  // a descriptor's length is one byte
            return Control(lock, h, handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                           static_cast<uint16_t>((kDescriptorString << 8) | in[5]), ReadU16(in + 6),
                           out, size, returned);
        }
        case kIoctlVendorInRequest:
        case kIoctlVendorOutRequest: {
            // u32 flags, u32 request type (1 class, 2 vendor), u32 recipient (0 device,
            // 1 interface, 2 endpoint, 3 other), u8 reserved bits, u8 request, u16 value,
            // u16 index
            if (inSize < 18) return Fail(kStatusInvalidParameter);
            const uint32_t type = ReadU32(in + 4), recipient = ReadU32(in + 8);
            if (type < 1 || type > 2 || recipient > 3) return Fail(kStatusInvalidParameter);
            const bool isIn = code == kIoctlVendorInRequest;
            const uint8_t requestType = static_cast<uint8_t>(
                (isIn ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT) | (type << 5) | recipient);
            return Control(lock, h, handle, requestType, in[13], ReadU16(in + 14), ReadU16(in + 16),
                           out, outSize, returned);
        }
        case kIoctlSetDeviceParameters:
            // u32 options, u32 request timeout in milliseconds (0: none)
            if (inSize < 8) return Fail(kStatusInvalidParameter);
            device.timeoutMs = ReadU32(in + 4);
            return 1;
        case kIoctlSetConfiguration:
            return Blocking(lock, device, [&] { return SetConfiguration(device, in, inSize); });
        case kIoctlUnconfigureDevice:
            return Blocking(lock, device, [&] {
                if (!device.claimed) return 1;
                const int r = libusb_release_interface(device.handle, 0);
                device.claimed = false;
                // A device that is gone has nothing left to release.
                if (r != 0 && r != LIBUSB_ERROR_NOT_FOUND && r != LIBUSB_ERROR_NO_DEVICE)
                    return Fail(usb::StatusOfError(r));
                return 1;
            });
        case kIoctlBindPipe:
            if (inSize < 1 || device.endpoints.type[in[0]] == 0xFF)
                return Fail(kStatusInvalidParameter);
            DropAhead(lock, handle, true, false);
            handle.endpoint = in[0];
            return 1;
        case kIoctlUnbindPipe:
            DropAhead(lock, handle, true, false);
            handle.endpoint = 0;
            return 1;
        case kIoctlResetPipe: {
            if (handle.endpoint == 0) return Fail(kStatusInvalidParameter);
            // What was read ahead of a halted pipe ends before the halt is cleared (the
            // wait lets go of the lock: the handle is looked up again).
            const uint8_t endpoint = handle.endpoint;
            Device* held = &device;
            ++held->busy;  // not closed under this request while it waits
            DropAhead(lock, handle, true, true);
            --held->busy;
            completed_.notify_all();
            if (handles_.find(h) == handles_.end()) return Fail(kStatusInvalidHandle);
            return Blocking(lock, *held, [&] {
                const int r = libusb_clear_halt(held->handle, endpoint);
                return r == 0 ? 1 : Fail(usb::StatusOfError(r));
            });
        }
        case kIoctlAbortPipe:
            // The bound pipe's transfers only: a descriptor or vendor request that another
            // caller waits for on this handle goes on.
            for (libusb_transfer* t : handle.inFlight)
                if (handle.endpoint != 0 && t->endpoint == handle.endpoint)
                    libusb_cancel_transfer(t);
            DropAhead(lock, handle, false, false);
            return 1;
        default:
            return Fail(kStatusInvalidParameter);
    }
}

}  // namespace norvak::libusb_port
