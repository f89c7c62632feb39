#include "blocks.h"

#include <algorithm>
#include <cstdio>

#include "usbio_codes.h"

namespace norvak::capture {
namespace {

using namespace blocks;

constexpr uint32_t kVendorRequestSize = 18;
constexpr uint32_t kDescriptorRequestSize = 8;
constexpr uint32_t kConfigurationIndexSize = 2;

// URB functions and transfer types of the USBPcap header.
constexpr uint16_t kUrbSelectConfiguration = 0x0000;
constexpr uint16_t kUrbAbortPipe = 0x0002;
constexpr uint16_t kUrbBulkTransfer = 0x0009;
constexpr uint16_t kUrbGetDescriptorFromDevice = 0x000B;
constexpr uint16_t kUrbResetPipe = 0x001E;
constexpr uint8_t kTransferBulk = 3;
constexpr uint8_t kStageComplete = 3;
constexpr uint8_t kInfoCompletion = 0x01;  // PDO to FDO
constexpr uint16_t kBus = 1;

// The library's part: the call's fields other than the bytes the packet carries.
void PutRequestFields(Bytes& b, const Call& c, bool withData) {
    PutU32(b, c.code);
    PutU32(b, c.outSize);
    PutU32(b, c.requestTick);
    PutU64(b, c.requestMicros);
    PutU32(b, static_cast<uint32_t>(c.input.size()));
    PutBytes(b, c.input.data(), c.input.size());
    const bool data = withData && DataIsOutgoing(c);
    PutU32(b, data ? static_cast<uint32_t>(c.data.size()) : 0);
    if (data) PutBytes(b, c.data.data(), c.data.size());
}
void PutCompletionFields(Bytes& b, const Call& c, bool withData) {
    PutU32(b, static_cast<uint32_t>(c.result));
    PutU32(b, c.count);
    PutU32(b, c.status);
    PutU32(b, c.completionTick);
    PutU64(b, c.completionMicros);
    const bool data = withData && !DataIsOutgoing(c);
    PutU32(b, data ? static_cast<uint32_t>(c.data.size()) : 0);
    if (data) PutBytes(b, c.data.data(), c.data.size());
}
void PutPartHeader(Bytes& b, uint8_t phase, const Call& c) {
    PutU32(b, kPartMagic);
    PutU8(b, kPartVersion);
    PutU8(b, phase);
    PutU8(b, static_cast<uint8_t>(c.kind));
    PutU8(b, 0);
    PutU32(b, c.handle);
}

bool IsControl(const Call& c) {
    if (c.kind != CallKind::kDeviceIoControl) return false;
    switch (c.code) {
        case kIoctlGetDescriptor:
            return c.input.size() >= kDescriptorRequestSize;
        case kIoctlVendorInRequest:
        case kIoctlVendorOutRequest:
            return c.input.size() >= kVendorRequestSize;
        case kIoctlSetConfiguration:
            return c.input.size() >= kConfigurationIndexSize;
        case kIoctlUnconfigureDevice:
            return true;
        default:
            return false;
    }
}

// The URB function and the setup packet of a control request.
uint16_t ControlSetup(const Call& c, uint8_t setup[8]) {
    const uint8_t* in = c.input.data();
    const uint16_t length = static_cast<uint16_t>(std::min<uint32_t>(c.outSize, 0xFFFF));
    std::fill(setup, setup + 8, 0);
    switch (c.code) {
        case kIoctlGetDescriptor: {
            const uint32_t recipient = ReadU32(in) & 0x1F;
            setup[0] = static_cast<uint8_t>(0x80 | recipient);
            setup[1] = 6;      // GET_DESCRIPTOR
            setup[2] = in[5];  // descriptor index
            setup[3] = in[4];  // descriptor type
            setup[4] = in[6];  // language
            setup[5] = in[7];
            setup[6] = static_cast<uint8_t>(length);
            setup[7] = static_cast<uint8_t>(length >> 8);
            return recipient == 1 ? 0x0028 : recipient == 2 ? 0x0024 : kUrbGetDescriptorFromDevice;
        }
        case kIoctlSetConfiguration: {
            // The driver selects the configuration by index; the device sees its value,
            // which for the first (and only) configuration is 1.
            const uint16_t value = static_cast<uint16_t>(ReadU16(in) + 1);
            setup[1] = 9;  // SET_CONFIGURATION
            setup[2] = static_cast<uint8_t>(value);
            setup[3] = static_cast<uint8_t>(value >> 8);
            return kUrbSelectConfiguration;
        }
        case kIoctlUnconfigureDevice:
            setup[1] = 9;  // SET_CONFIGURATION 0: unconfigured
            return kUrbSelectConfiguration;
        default: {  // class or vendor request
            const bool in_ = c.code == kIoctlVendorInRequest;
            const uint32_t type = ReadU32(in + 4) & 3;
            const uint32_t recipient = ReadU32(in + 8) & 0x1F;
            setup[0] = static_cast<uint8_t>((in_ ? 0x80 : 0) | (type << 5) | recipient);
            setup[1] = in[13];
            setup[2] = in[14];
            setup[3] = in[15];
            setup[4] = in[16];
            setup[5] = in[17];
            setup[6] = static_cast<uint8_t>(length);
            setup[7] = static_cast<uint8_t>(length >> 8);
            static constexpr uint16_t kClass[4] = {0x001A, 0x001B, 0x001C, 0x001F};
            static constexpr uint16_t kVendor[4] = {0x0017, 0x0018, 0x0019, 0x0020};
            const uint32_t r = recipient < 4 ? recipient : 0;
            return type == 1 ? kClass[r] : kVendor[r];
        }
    }
}

bool IsControlIn(const Call& c) {
    return c.code == kIoctlGetDescriptor || c.code == kIoctlVendorInRequest;
}

// The USBPcap header and the packet bytes of one half of a call.
void PutUsbPacketImpl(Bytes& b, uint64_t irp, const Call& c, bool completion, uint32_t interface,
                      uint8_t endpoint) {
    const bool control = IsControl(c);
    uint16_t function = kUrbBulkTransfer;
    uint8_t setup[8];
    const uint8_t* data = nullptr;
    size_t dataSize = 0;
    if (control) {
        function = ControlSetup(c, setup);
        endpoint = IsControlIn(c) ? 0x80 : 0x00;
    } else if (c.kind == CallKind::kDeviceIoControl) {
        function = c.code == kIoctlAbortPipe ? kUrbAbortPipe : kUrbResetPipe;
    } else if (c.kind == CallKind::kReadFile) {
        endpoint |= 0x80;
    }
    if (c.kind == CallKind::kWriteFile || (control && !IsControlIn(c))) {
        if (!completion) data = c.data.data(), dataSize = c.data.size();
    } else if (completion && (c.kind == CallKind::kReadFile || control)) {
        data = c.data.data(), dataSize = c.data.size();
    }
    const bool setupStage = control && !completion;
    PutU16(b, static_cast<uint16_t>(kUsbPcapHeaderSize + (control ? 1 : 0)));
    PutU64(b, irp);
    PutU32(b, completion ? UsbdStatus(c.result != 0, c.status) : 0);
    PutU16(b, function);
    PutU8(b, completion ? kInfoCompletion : 0);
    PutU16(b, kBus);
    PutU16(b, static_cast<uint16_t>(interface));  // devices from 1, as on a bus
    PutU8(b, endpoint);
    PutU8(b, control ? kTransferControl : kTransferBulk);
    PutU32(b, static_cast<uint32_t>(dataSize + (setupStage ? 8 : 0)));
    if (control) PutU8(b, setupStage ? kStageSetup : kStageComplete);
    if (setupStage) PutBytes(b, setup, 8);
    PutBytes(b, data, dataSize);
}

// A bounded reader of one record's bytes; every read past the end fails softly.
class Cursor {
public:
    Cursor(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool U8(uint8_t& v) {
        if (!Need(1)) return false;
        v = p_[at_++];
        return true;
    }
    bool U32(uint32_t& v) {
        if (!Need(4)) return false;
        v = ReadU32(p_ + at_);
        at_ += 4;
        return true;
    }
    bool U64(uint64_t& v) {
        if (!Need(8)) return false;
        v = GetU64(p_ + at_);
        at_ += 8;
        return true;
    }
    bool Take(Bytes& out, uint32_t n) {
        if (!Need(n)) return false;
        out.assign(p_ + at_, p_ + at_ + n);
        at_ += n;
        return true;
    }
    size_t Left() const { return n_ - at_; }

private:
    bool Need(size_t k) const { return k <= n_ - at_; }
    const uint8_t* p_;
    size_t n_;
    size_t at_ = 0;
};

bool ReadRequestFields(Cursor& c, Call& call) {
    uint32_t n = 0;
    if (!c.U32(call.code) || !c.U32(call.outSize) || !c.U32(call.requestTick) ||
        !c.U64(call.requestMicros) || !c.U32(n) || !c.Take(call.input, n) || !c.U32(n))
        return false;
    if (n == 0) return true;
    return c.Take(call.data, n);
}
bool ReadCompletionFields(Cursor& c, Call& call) {
    uint32_t result = 0, n = 0;
    if (!c.U32(result) || !c.U32(call.count) || !c.U32(call.status) ||
        !c.U32(call.completionTick) || !c.U64(call.completionMicros) || !c.U32(n))
        return false;
    call.result = static_cast<int32_t>(result);
    if (n == 0) return true;
    return c.Take(call.data, n);
}

// Parses the library's part; false when it is not one or is malformed.
bool ReadPartImpl(const uint8_t* p, size_t n, Part& part, std::string& why) {
    Cursor c(p, n);
    uint32_t pen = 0;
    uint8_t version = 0, kind = 0, reserved = 0;
    if (!c.U32(pen) || pen != kPartMagic) {
        why = "not a record of this library";
        return false;
    }
    if (!c.U8(version) || version != kPartVersion || !c.U8(part.phase) || !c.U8(kind) ||
        !c.U8(reserved) || !c.U32(part.call.handle)) {
        why = "a record of an unknown version";
        return false;
    }
    if (kind < static_cast<uint8_t>(CallKind::kInterfaceList) ||
        kind > static_cast<uint8_t>(CallKind::kWriteFile)) {
        why = "an unknown call";
        return false;
    }
    part.call.kind = static_cast<CallKind>(kind);
    bool ok = false;
    switch (part.phase) {
        case kPhaseRequest:
            ok = ReadRequestFields(c, part.call);
            break;
        case kPhaseCompletion:
            ok = ReadCompletionFields(c, part.call);
            break;
        case kPhaseWhole:
            ok = ReadRequestFields(c, part.call) && ReadCompletionFields(c, part.call);
            break;
        default:
            break;
    }
    if (!ok) why = "a malformed record";
    return ok;
}

// The packet bytes after the USBPcap header that belong to the call: the OUT data of a
// request (after the setup packet of a control request), the IN data of a completion.
bool UsbPacketDataImpl(const uint8_t* p, size_t n, uint64_t& irp, Bytes& data, std::string& why) {
    if (n < kUsbPcapHeaderSize) {
        why = "a packet shorter than its USBPcap header";
        return false;
    }
    const uint16_t headerSize = ReadU16(p);
    irp = GetU64(p + 2);
    const uint8_t transfer = p[22];
    const uint32_t dataSize = ReadU32(p + 23);
    if (headerSize < kUsbPcapHeaderSize || headerSize > n || dataSize != n - headerSize) {
        why = "a packet whose USBPcap lengths do not add up";
        return false;
    }
    size_t skip = 0;
    if (transfer == kTransferControl && headerSize > kUsbPcapHeaderSize &&
        p[kUsbPcapHeaderSize] == kStageSetup) {
        if (dataSize < 8) {
            why = "a control request without its setup packet";
            return false;
        }
        skip = 8;
    }
    data.assign(p + headerSize + skip, p + n);
    return true;
}

}  // namespace

bool DataIsOutgoing(const Call& call) {
    return call.kind == CallKind::kWriteFile ||
           (call.kind == CallKind::kDeviceIoControl && call.code == kIoctlVendorOutRequest);
}

bool UsbForm(const Call& call) {
    if (call.kind == CallKind::kReadFile || call.kind == CallKind::kWriteFile) return true;
    if (call.kind != CallKind::kDeviceIoControl) return false;
    return IsControl(call) || call.code == kIoctlResetPipe || call.code == kIoctlAbortPipe;
}

uint32_t UsbdStatus(bool ok, uint32_t status) {
    if (ok) return 0;
    switch (status) {
        case kStatusAborted:
            return 0xC0010000;  // USBD_STATUS_CANCELED
        case kStatusTimeout:
            return 0xC0006000;  // USBD_STATUS_TIMEOUT
        case kStatusNoDevice:
            return 0xC0007000;  // USBD_STATUS_DEVICE_GONE
        default:
            break;
    }
    // The driver's own codes carry the USBD status in their low bits (0xE0000004 is a
    // stall, USBD_STATUS_STALL_PID).
    if ((status & 0xF0000000) == 0xE0000000) return 0xC0000000 | (status & 0x0FFFFFFF);
    return 0xC0000000 | (status & 0xFFFF);
}

const char* DriverRequestName(uint32_t code) {
    switch (code) {
        case kIoctlGetDescriptor:
            return "IOCTL_USBIO_GET_DESCRIPTOR";
        case kIoctlSetConfiguration:
            return "IOCTL_USBIO_SET_CONFIGURATION";
        case kIoctlUnconfigureDevice:
            return "IOCTL_USBIO_UNCONFIGURE_DEVICE";
        case kIoctlVendorInRequest:
            return "IOCTL_USBIO_CLASS_OR_VENDOR_IN_REQUEST";
        case kIoctlVendorOutRequest:
            return "IOCTL_USBIO_CLASS_OR_VENDOR_OUT_REQUEST";
        case kIoctlSetDeviceParameters:
            return "IOCTL_USBIO_SET_DEVICE_PARAMETERS";
        case kIoctlBindPipe:
            return "IOCTL_USBIO_BIND_PIPE";
        case kIoctlUnbindPipe:
            return "IOCTL_USBIO_UNBIND_PIPE";
        case kIoctlResetPipe:
            return "IOCTL_USBIO_RESET_PIPE";
        case kIoctlAbortPipe:
            return "IOCTL_USBIO_ABORT_PIPE";
        default:
            return nullptr;
    }
}

const char* CallKindName(CallKind kind) {
    switch (kind) {
        case CallKind::kInterfaceList:
            return "OpenInterfaceList";
        case CallKind::kInterfacePath:
            return "GetInterfacePath";
        case CallKind::kCreateFile:
            return "CreateFile";
        case CallKind::kCloseHandle:
            return "CloseHandle";
        case CallKind::kDeviceIoControl:
            return "DeviceIoControl";
        case CallKind::kReadFile:
            return "ReadFile";
        case CallKind::kWriteFile:
            return "WriteFile";
    }
    return "?";
}

namespace blocks {

void PutOption(Bytes& b, uint16_t code, const uint8_t* p, size_t n) {
    PutU16(b, code);
    PutU16(b, static_cast<uint16_t>(n));
    PutBytes(b, p, n);
    Pad(b);
}

size_t BeginBlock(Bytes& b, uint32_t type) {
    const size_t start = b.size();
    PutU32(b, type);
    PutU32(b, 0);
    return start;
}

void FinishBlock(Bytes& b, size_t start) {
    Pad(b);
    const uint32_t total = static_cast<uint32_t>(b.size() - start + 4);
    SetU32(b, start + 4, total);
    PutU32(b, total);
}

void PutPart(Bytes& b, uint8_t phase, const Call& call, bool withData) {
    PutPartHeader(b, phase, call);
    if (phase != kPhaseCompletion) PutRequestFields(b, call, withData);
    if (phase != kPhaseRequest) PutCompletionFields(b, call, withData);
}

bool ReadPart(const uint8_t* p, size_t n, Part& part, std::string& why) {
    return ReadPartImpl(p, n, part, why);
}

void PutUsbPacket(Bytes& b, uint64_t irp, const Call& call, bool completion, uint32_t interface,
                  uint8_t endpoint) {
    PutUsbPacketImpl(b, irp, call, completion, interface, endpoint);
}

bool UsbPacketData(const uint8_t* p, size_t n, uint64_t& irp, Bytes& data, std::string& why) {
    return UsbPacketDataImpl(p, n, irp, data, why);
}

bool UsbPacketSetup(const uint8_t* p, size_t n, uint8_t setup[8]) {
    if (n < kUsbPcapHeaderSize + 1 + 8) return false;
    const uint16_t headerSize = ReadU16(p);
    if (p[22] != kTransferControl || headerSize <= kUsbPcapHeaderSize ||
        p[kUsbPcapHeaderSize] != kStageSetup || n < headerSize + size_t{8})
        return false;
    std::copy(p + headerSize, p + headerSize + 8, setup);
    return true;
}

uint32_t UsbPacketStatus(const uint8_t* p) {
    return ReadU32(p + 10);
}

Call DescriptorCall(const Descriptor& d) {
    Call c;
    c.kind = CallKind::kDeviceIoControl;
    c.code = kIoctlGetDescriptor;
    c.input = {0,
               0,
               0,
               0,
               d.type,
               d.index,
               static_cast<uint8_t>(d.language),
               static_cast<uint8_t>(d.language >> 8)};
    c.outSize = d.length;
    c.data = d.data;
    c.result = 1;
    c.count = static_cast<uint32_t>(d.data.size());
    c.requestMicros = d.requestMicros;
    c.completionMicros = d.completionMicros;
    return c;
}

std::string CallName(const Call& call) {
    std::string s = CallKindName(call.kind);
    if (call.kind == CallKind::kDeviceIoControl) {
        s += ": ";
        if (const char* name = DriverRequestName(call.code)) {
            s += name;
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(call.code));
            s += buf;
        }
    }
    return s;
}

}  // namespace blocks
}  // namespace norvak::capture
