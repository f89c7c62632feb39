// The byte layouts of a capture file shared by its writer and its reader: little-endian
// fields, pcapng blocks and options, the USBPcap header of a transfer, and the library's
// own part of a record (the driver call with its result).
#pragma once

#include <cstdint>
#include <string>

#include "capture_file.h"
#include "frame/byte_order.h"

namespace norvak::capture::blocks {

// pcapng options.
inline constexpr uint16_t kOptEnd = 0;
inline constexpr uint16_t kOptComment = 1;
inline constexpr uint16_t kOptInterfaceName = 2;
inline constexpr uint16_t kOptInterfaceDescription = 3;
inline constexpr uint16_t kOptUserApplication = 4;
inline constexpr uint16_t kOptTimestampResolution = 9;
inline constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
inline constexpr uint8_t kMicrosecondResolution = 6;

// The USBPcap header.
inline constexpr uint16_t kUsbPcapHeaderSize = 27;
inline constexpr uint8_t kTransferControl = 2;
inline constexpr uint8_t kStageSetup = 0;

// The library's part of a record: "NVKL", version, phase, call kind, 0, handle number,
// then the request's and/or the completion's fields.
inline constexpr uint32_t kPartMagic = 0x4C4B564E;
inline constexpr uint8_t kPartVersion = 2;
inline constexpr uint8_t kPhaseRequest = 1;
inline constexpr uint8_t kPhaseCompletion = 2;
inline constexpr uint8_t kPhaseWhole = 3;
// A transfer's part travels in its packet comment, after this text, as hex digits.
inline constexpr char kCommentMark[] = "\nNorvakLib call ";
// The last line of the comment of a request the capture made of its own.
inline constexpr char kOwnMark[] = "\nNorvakLib capture's own request";
// The section header comment of a file that continues another (a size limit's ring).
inline constexpr char kContinues[] = "NorvakLib capture, continues ";

inline void PutU8(Bytes& b, uint8_t v) {
    b.push_back(v);
}
inline void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutU64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutBytes(Bytes& b, const uint8_t* p, size_t n) {
    if (n) b.insert(b.end(), p, p + n);
}
inline void Pad(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}
inline void SetU32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t GetU64(const uint8_t* p) {
    return static_cast<uint64_t>(ReadU32(p)) | (static_cast<uint64_t>(ReadU32(p + 4)) << 32);
}

void PutOption(Bytes& b, uint16_t code, const uint8_t* p, size_t n);
// Starts a block at the end of `b` (blocks are whole words, so `b` stays aligned);
// FinishBlock fills in both length fields.
size_t BeginBlock(Bytes& b, uint32_t type);
void FinishBlock(Bytes& b, size_t start);

// The library's part of one phase of `call`. `withData` puts the transfer's bytes into
// the part as well (a whole call has no packet of its own to carry them).
void PutPart(Bytes& b, uint8_t phase, const Call& call, bool withData);
// One phase of a call read back from its part; false with `why` when it is none.
struct Part {
    uint8_t phase = 0;
    Call call;
};
bool ReadPart(const uint8_t* p, size_t n, Part& part, std::string& why);

// The USBPcap header and the packet bytes of one half of a call.
void PutUsbPacket(Bytes& b, uint64_t irp, const Call& call, bool completion, uint32_t interface,
                  uint8_t endpoint);
// The bytes after the USBPcap header that belong to the call: the OUT data of a request
// (after the setup packet of a control request), the IN data of a completion.
bool UsbPacketData(const uint8_t* p, size_t n, uint64_t& irp, Bytes& data, std::string& why);

// The setup packet of the request packet of a control transfer; false for any other.
bool UsbPacketSetup(const uint8_t* p, size_t n, uint8_t setup[8]);
// The USBD status of a packet (0: success); the packet holds its USBPcap header.
uint32_t UsbPacketStatus(const uint8_t* p);
// A descriptor request as the driver request that asks for it, with its answer.
Call DescriptorCall(const Descriptor& descriptor);

// The readable line of a packet comment: the driver call by name.
std::string CallName(const Call& call);

}  // namespace norvak::capture::blocks
