#include "capture_file.h"

#include <algorithm>
#include <limits>

namespace norvak::capture {
namespace {

// I/O control codes of the USBIO driver that have a USB form.
constexpr uint32_t kIoctlGetDescriptor = 0x80942006;
constexpr uint32_t kIoctlSetConfiguration = 0x80942024;
constexpr uint32_t kIoctlUnconfigureDevice = 0x80942028;
constexpr uint32_t kIoctlVendorInRequest = 0x80942032;
constexpr uint32_t kIoctlVendorOutRequest = 0x80942035;
constexpr uint32_t kIoctlResetPipe = 0x80942080;
constexpr uint32_t kIoctlAbortPipe = 0x80942084;
constexpr uint32_t kVendorRequestSize = 18;
constexpr uint32_t kDescriptorRequestSize = 8;
constexpr uint32_t kConfigurationIndexSize = 2;

// URB functions and transfer types of the USBPcap header.
constexpr uint16_t kUrbSelectConfiguration = 0x0000;
constexpr uint16_t kUrbAbortPipe = 0x0002;
constexpr uint16_t kUrbBulkTransfer = 0x0009;
constexpr uint16_t kUrbGetDescriptorFromDevice = 0x000B;
constexpr uint16_t kUrbResetPipe = 0x001E;
constexpr uint8_t kTransferControl = 2;
constexpr uint8_t kTransferBulk = 3;
constexpr uint8_t kStageSetup = 0;
constexpr uint8_t kStageComplete = 3;
constexpr uint16_t kUsbPcapHeaderSize = 27;
constexpr uint8_t kInfoCompletion = 0x01;  // PDO to FDO
constexpr uint16_t kBus = 1;

// pcapng options.
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptUserApplication = 4;
constexpr uint16_t kOptInterfaceName = 2;
constexpr uint16_t kOptTimestampResolution = 9;
constexpr uint16_t kOptTimestampOffset = 14;
constexpr uint16_t kOptCustomBinary = 2989;  // copyable custom option
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint8_t kMillisecondResolution = 3;
constexpr char kApplication[] = "NorvakLib capture";

// The library's own part of a record.
constexpr uint8_t kPartVersion = 1;
constexpr uint8_t kPhaseRequest = 1;
constexpr uint8_t kPhaseCompletion = 2;
constexpr uint8_t kPhaseWhole = 3;

void PutU8(Bytes& b, uint8_t v) { b.push_back(v); }
void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBytes(Bytes& b, const uint8_t* p, size_t n) {
    if (n) b.insert(b.end(), p, p + n);
}
void Pad(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}
void SetU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t GetU64(const uint8_t* p) {
    return static_cast<uint64_t>(GetU32(p)) | (static_cast<uint64_t>(GetU32(p + 4)) << 32);
}

void PutOption(Bytes& b, uint16_t code, const uint8_t* p, size_t n) {
    PutU16(b, code);
    PutU16(b, static_cast<uint16_t>(n));
    PutBytes(b, p, n);
    Pad(b);
}

// Starts a block at the end of `b` (blocks are whole words, so `b` stays aligned);
// FinishBlock fills in both length fields.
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
    PutU32(b, kEnterpriseNumber);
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
            const uint32_t recipient = GetU32(in) & 0x1F;
            setup[0] = static_cast<uint8_t>(0x80 | recipient);
            setup[1] = 6;       // GET_DESCRIPTOR
            setup[2] = in[5];   // descriptor index
            setup[3] = in[4];   // descriptor type
            setup[4] = in[6];   // language
            setup[5] = in[7];
            setup[6] = static_cast<uint8_t>(length);
            setup[7] = static_cast<uint8_t>(length >> 8);
            return recipient == 1 ? 0x0028 : recipient == 2 ? 0x0024 : kUrbGetDescriptorFromDevice;
        }
        case kIoctlSetConfiguration: {
            // The driver selects the configuration by index; the device sees its value,
            // which for the first (and only) configuration is 1.
            const uint16_t value = static_cast<uint16_t>(GetU16(in) + 1);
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
            const uint32_t type = GetU32(in + 4) & 3;
            const uint32_t recipient = GetU32(in + 8) & 0x1F;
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
void PutPacket(Bytes& b, uint64_t irp, const Call& c, bool completion, uint32_t interface,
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
    PutU16(b, static_cast<uint16_t>(interface + 1));
    PutU8(b, endpoint);
    PutU8(b, control ? kTransferControl : kTransferBulk);
    PutU32(b, static_cast<uint32_t>(dataSize + (setupStage ? 8 : 0)));
    if (control) PutU8(b, setupStage ? kStageSetup : kStageComplete);
    if (setupStage) PutBytes(b, setup, 8);
    PutBytes(b, data, dataSize);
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
        case 995:  // the operation was aborted
            return 0xC0010000;  // USBD_STATUS_CANCELED
        case 1460:  // timeout
            return 0xC0006000;  // USBD_STATUS_TIMEOUT
        case 1167:  // the device is not connected
            return 0xC0007000;  // USBD_STATUS_DEVICE_GONE
        default:
            break;
    }
    // The driver's own codes carry the USBD status in their low bits (0xE0000004 is a
    // stall, USBD_STATUS_STALL_PID).
    if ((status & 0xF0000000) == 0xE0000000) return 0xC0000000 | (status & 0x0FFFFFFF);
    return 0xC0000000 | (status & 0xFFFF);
}

Writer::~Writer() { Close(); }

bool Writer::Open(const std::string& path, int64_t wallSeconds, uint32_t tick) {
    Close();
    failed_ = false;
    interfaces_.clear();
    records_ = 0;
    nextIrp_ = 1;
    haveTime_ = false;
    tickOffsetSeconds_ = wallSeconds - static_cast<int64_t>(tick / 1000);
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        failed_ = true;
        return false;
    }
    // Unbuffered: each flush is one write of whole records, straight from out_.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    out_.clear();
    const size_t start = BeginBlock(out_, kSectionHeaderBlock);
    PutU32(out_, kByteOrderMagic);
    PutU16(out_, 1);  // version 1.0
    PutU16(out_, 0);
    PutU64(out_, ~uint64_t{0});  // section length not given
    PutOption(out_, kOptUserApplication, reinterpret_cast<const uint8_t*>(kApplication),
              sizeof kApplication - 1);
    PutOption(out_, kOptEnd, nullptr, 0);
    FinishBlock(out_, start);
    Emit(true);
    return !failed_;
}

void Writer::Close() {
    // A request still waiting for the next record goes with the file.
    if (file_ != nullptr && !failed_ && !out_.empty())
        failed_ = std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size();
    out_.clear();
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

void Writer::Emit(bool flush) {
    if (!flush) return;
    if (file_ != nullptr && !failed_ && !out_.empty() &&
        std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size()) {
        failed_ = true;
        Close();
    }
    out_.clear();
}

uint64_t Writer::Timestamp(uint32_t tick) {
    // Ticks wrap at 2^32 ms; calls of several threads may come slightly out of order.
    if (!haveTime_) {
        lastTime_ = tick;
        haveTime_ = true;
        return lastTime_;
    }
    const int32_t delta = static_cast<int32_t>(tick - static_cast<uint32_t>(lastTime_));
    const uint64_t t = lastTime_ + static_cast<int64_t>(delta);
    if (delta > 0) lastTime_ = t;
    return t;
}

uint32_t Writer::Interface(const std::string& devicePath) {
    for (size_t i = 0; i < interfaces_.size(); ++i)
        if (interfaces_[i] == devicePath) return static_cast<uint32_t>(i);
    interfaces_.push_back(devicePath);
    const size_t start = BeginBlock(out_, kInterfaceBlock);
    PutU16(out_, kLinkTypeUsbPcap);
    PutU16(out_, 0);
    PutU32(out_, 0);  // no snapshot limit
    PutOption(out_, kOptInterfaceName, reinterpret_cast<const uint8_t*>(devicePath.data()),
              std::min<size_t>(devicePath.size(), 0xFFF0));
    PutOption(out_, kOptTimestampResolution, &kMillisecondResolution, 1);
    Bytes offset;
    PutU64(offset, static_cast<uint64_t>(tickOffsetSeconds_));
    PutOption(out_, kOptTimestampOffset, offset.data(), offset.size());
    PutOption(out_, kOptEnd, nullptr, 0);
    FinishBlock(out_, start);
    Emit(true);
    return static_cast<uint32_t>(interfaces_.size() - 1);
}

void Writer::PutPacketBlock(uint64_t irp, const Call& call, bool completion, uint32_t interface,
                            uint8_t endpoint) {
    const uint64_t ts = Timestamp(completion ? call.completionTick : call.requestTick);
    const size_t start = BeginBlock(out_, kEnhancedPacketBlock);
    PutU32(out_, interface);
    PutU32(out_, static_cast<uint32_t>(ts >> 32));
    PutU32(out_, static_cast<uint32_t>(ts));
    const size_t lengths = out_.size();
    PutU32(out_, 0);
    PutU32(out_, 0);
    const size_t packet = out_.size();
    PutPacket(out_, irp, call, completion, interface, endpoint);
    const uint32_t n = static_cast<uint32_t>(out_.size() - packet);
    SetU32(out_, lengths, n);
    SetU32(out_, lengths + 4, n);
    Pad(out_);
    part_.clear();
    PutPartHeader(part_, completion ? kPhaseCompletion : kPhaseRequest, call);
    if (completion)
        PutCompletionFields(part_, call, false);
    else
        PutRequestFields(part_, call, false);
    PutOption(out_, kOptCustomBinary, part_.data(), part_.size());
    PutOption(out_, kOptEnd, nullptr, 0);
    FinishBlock(out_, start);
}

uint64_t Writer::WriteRequest(const Call& call, uint32_t interface, uint8_t endpoint,
                              bool flushNow) {
    const uint64_t irp = nextIrp_++;
    PutPacketBlock(irp, call, false, interface, endpoint);
    Emit(flushNow);
    ++records_;
    return irp;
}

void Writer::WriteCompletion(uint64_t irp, const Call& call, uint32_t interface,
                             uint8_t endpoint) {
    PutPacketBlock(irp, call, true, interface, endpoint);
    Emit(true);
    ++records_;
}

void Writer::WriteWhole(const Call& call) {
    const size_t start = BeginBlock(out_, kCustomBlock);
    PutPartHeader(out_, kPhaseWhole, call);
    PutRequestFields(out_, call, true);
    PutCompletionFields(out_, call, true);
    FinishBlock(out_, start);
    Emit(true);
    ++records_;
}

// ---- reading ---------------------------------------------------------------------------

namespace {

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
        v = GetU32(p_ + at_);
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

struct Part {
    uint8_t phase = 0;
    Call call;
};

bool ReadRequestFields(Cursor& c, Call& call) {
    uint32_t n = 0;
    if (!c.U32(call.code) || !c.U32(call.outSize) || !c.U32(call.requestTick) ||
        !c.U64(call.requestMicros) || !c.U32(n) ||
        !c.Take(call.input, n) || !c.U32(n))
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
bool ReadPart(const uint8_t* p, size_t n, Part& part, std::string& why) {
    Cursor c(p, n);
    uint32_t pen = 0;
    uint8_t version = 0, kind = 0, reserved = 0;
    if (!c.U32(pen) || pen != kEnterpriseNumber) {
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
bool PacketData(const uint8_t* p, size_t n, uint64_t& irp, Bytes& data, std::string& why) {
    if (n < kUsbPcapHeaderSize) {
        why = "a packet shorter than its USBPcap header";
        return false;
    }
    const uint16_t headerSize = GetU16(p);
    irp = GetU64(p + 2);
    const uint8_t transfer = p[22];
    const uint32_t dataSize = GetU32(p + 23);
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

Contents Read(const uint8_t* bytes, size_t size) {
    Contents out;
    // Requests waiting for their completion: IRP id and call index. Few are pending at
    // any time (one per thread), so a list serves.
    std::vector<std::pair<uint64_t, size_t>> pending;
    auto findPending = [&pending](uint64_t irp) {
        return std::find_if(pending.begin(), pending.end(),
                            [irp](const auto& e) { return e.first == irp; });
    };
    bool haveSection = false;
    size_t at = 0;
    auto fail = [&](const std::string& why) {
        char number[16];
        std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(out.records + 1));
        out.error = std::string("record ") + number + ": " + why;
    };
    while (at < size) {
        if (size - at < 12) {
            out.truncated = true;
            break;
        }
        const uint32_t type = GetU32(bytes + at);
        const uint32_t total = GetU32(bytes + at + 4);
        if (!haveSection && type != kSectionHeaderBlock) {
            out.error = "not a pcapng file";
            break;
        }
        if (type == kSectionHeaderBlock && GetU32(bytes + at + 8) != kByteOrderMagic) {
            out.error = "not a little-endian pcapng file";
            break;
        }
        if (total < 12 || total % 4 != 0) {
            fail("a block with a bad length");
            break;
        }
        if (total > size - at) {
            out.truncated = true;
            break;
        }
        if (GetU32(bytes + at + total - 4) != total) {
            fail("a block whose two lengths differ");
            break;
        }
        const uint8_t* body = bytes + at + 8;
        const size_t bodySize = total - 12;
        at += total;
        if (type == kSectionHeaderBlock) {
            if (bodySize < 16) {
                out.error = "a section header that is too short";
                break;
            }
            haveSection = true;
            out.interfaces.clear();
            continue;
        }
        if (type == kInterfaceBlock) {
            if (bodySize < 8) {
                fail("an interface description that is too short");
                break;
            }
            if (GetU16(body) != kLinkTypeUsbPcap) {
                fail("an interface that is not USBPcap");
                break;
            }
            std::string name;
            size_t o = 8;
            while (o + 4 <= bodySize) {
                const uint16_t code = GetU16(body + o);
                const uint16_t len = GetU16(body + o + 2);
                if (code == kOptEnd || o + 4 + len > bodySize) break;
                if (code == kOptInterfaceName)
                    name.assign(reinterpret_cast<const char*>(body + o + 4), len);
                o += 4 + ((len + 3u) & ~3u);
            }
            out.interfaces.push_back(name);
            continue;
        }
        if (type == kCustomBlock || type == 0x40000BAD) {
            ++out.records;
            Part part;
            std::string why;
            if (!ReadPart(body, bodySize, part, why)) {
                // Another tool's custom block is none of our business.
                if (bodySize >= 4 && GetU32(body) != kEnterpriseNumber) continue;
                fail(why);
                break;
            }
            if (part.phase != kPhaseWhole) {
                fail("a custom block that is not a whole call");
                break;
            }
            // Handles are numbered from 1 as they are opened, one per record at most.
            if (part.call.handle > out.records) {
                fail("a handle number beyond the handles a capture can have opened");
                break;
            }
            part.call.requestRecord = out.records;
            part.call.completionRecord = out.records;
            part.call.complete = true;
            out.calls.push_back(std::move(part.call));
            continue;
        }
        if (type != kEnhancedPacketBlock) continue;  // statistics and the like
        ++out.records;
        if (bodySize < 20) {
            fail("a packet block that is too short");
            break;
        }
        const uint32_t interface = GetU32(body);
        const uint32_t captured = GetU32(body + 12);
        if (interface >= out.interfaces.size()) {
            fail("a packet on an interface that was not described");
            break;
        }
        if (captured > bodySize - 20) {
            fail("a packet longer than its block");
            break;
        }
        uint64_t irp = 0;
        Bytes data;
        std::string why;
        if (!PacketData(body + 20, captured, irp, data, why)) {
            fail(why);
            break;
        }
        // The library's part is the custom option.
        Part part;
        bool found = false;
        size_t o = 20 + ((captured + 3u) & ~size_t{3});
        while (o + 4 <= bodySize) {
            const uint16_t code = GetU16(body + o);
            const uint16_t len = GetU16(body + o + 2);
            if (code == kOptEnd || o + 4 + len > bodySize) break;
            if (code == kOptCustomBinary && len >= 4 && GetU32(body + o + 4) == kEnterpriseNumber) {
                if (!ReadPart(body + o + 4, len, part, why)) {
                    fail(why);
                    return out;
                }
                found = true;
            }
            o += 4 + ((len + 3u) & ~3u);
        }
        if (!found) {
            fail("a packet without the library's driver request (not written by NorvakLib)");
            break;
        }
        if (part.call.handle > out.records) {
            fail("a handle number beyond the handles a capture can have opened");
            break;
        }
        if (part.phase == kPhaseRequest) {
            if (findPending(irp) != pending.end()) {
                fail("a request whose IRP id is still pending");
                break;
            }
            part.call.data = std::move(data);
            part.call.requestRecord = out.records;
            pending.emplace_back(irp, out.calls.size());
            out.calls.push_back(std::move(part.call));
        } else if (part.phase == kPhaseCompletion) {
            auto it = findPending(irp);
            if (it == pending.end()) {
                fail("a completion without its request");
                break;
            }
            Call& call = out.calls[it->second];
            pending.erase(it);
            if (call.kind != part.call.kind || call.handle != part.call.handle) {
                fail("a completion that does not belong to its request");
                break;
            }
            call.result = part.call.result;
            call.count = part.call.count;
            call.status = part.call.status;
            call.completionTick = part.call.completionTick;
            call.completionMicros = part.call.completionMicros;
            if (!DataIsOutgoing(call)) call.data = std::move(data);
            call.completionRecord = out.records;
            call.complete = true;
        } else {
            fail("a packet that holds a whole call");
            break;
        }
    }
    return out;
}

Contents ReadFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        Contents out;
        out.error = "cannot open " + path;
        return out;
    }
    Bytes bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
        Contents out;
        out.error = "cannot read " + path;
        return out;
    }
    return Read(bytes.data(), bytes.size());
}

}  // namespace norvak::capture
