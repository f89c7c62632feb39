#include "link/tcp_frame.h"

namespace norvak::tcp {
namespace {

// The probe command the link sends; a peer that merely echoes it has not answered.
constexpr uint8_t kProbe = '?';

class Writer {
public:
    Writer(uint8_t* out, uint32_t size) : out_(out), size_(size) {}
    void Put(uint8_t b) {
        if (used_ < size_) out_[used_] = b;
        ++used_;
    }
    void PutEscaped(uint8_t b) {
        Put(b);
        if (b == kDle) Put(b);
    }
    bool Fits() const { return used_ <= size_; }
    uint32_t Used() const { return used_; }

private:
    uint8_t* out_;
    uint32_t size_;
    uint32_t used_ = 0;
};

}  // namespace

uint32_t EncodeFrame(const uint8_t* payload, uint32_t len, uint8_t* out, uint32_t outSize) {
    Writer w(out, outSize);
    uint8_t checksum = 0;
    w.Put(kDle);
    for (uint32_t i = 0; i < len; ++i) {
        w.PutEscaped(payload[i]);
        // A DLE does not enter the checksum.
        if (payload[i] != kDle) checksum ^= payload[i];
    }
    w.PutEscaped(checksum);
    w.Put(kDle);
    w.Put(kEtx);
    return w.Fits() ? w.Used() : 0;
}

int32_t DecodeMessage(const Message& m, uint8_t* reply, uint32_t replySize) {
    if (m.count == 0 || replySize < 1) return kFrameNothing;
    reply[0] = m.bytes[0];
    if (m.count == 1) {
        if (m.bytes[0] == kStatusFault) return kFrameLoneFault;
        if (m.bytes[0] == kStatusBusy) return kFrameLoneBusy;
    }

    const uint8_t* bytes = m.bytes;
    uint32_t count = m.count;
    uint32_t at = 0;
    while (at < count && bytes[at] == kStatusBusy) ++at;
    if (at == count) return kFrameNothing;
    if (bytes[at] != kDle) return kFrameNothing;
    ++at;
    if (at == count) return kFrameInvalid;

    uint32_t stored = 0;  // bytes stored from position 1
    uint8_t checksum = 0;
    bool escape = false;
    for (;;) {
        if (at == count) {
            // The frame goes on in a later segment.
            const int32_t more = m.fetchMore ? m.fetchMore(m.fetchContext, m.area, m.areaSize) : 0;
            if (more <= 0) return kFrameInvalid;
            bytes = m.area;
            count =
                static_cast<uint32_t>(more) < m.areaSize ? static_cast<uint32_t>(more) : m.areaSize;
            at = 0;
        }
        const uint8_t b = bytes[at++];
        if (escape) {
            escape = false;
            if (b == kEtx) break;
            if (b != kDle) return kFrameInvalid;
            // A doubled DLE stands for one DLE, which enters no checksum.
        } else if (b == kDle) {
            escape = true;
            continue;
        } else {
            checksum ^= b;
        }
        if (1 + stored >= replySize) return kFrameInvalid;  // would not fit the reply
        reply[1 + stored] = b;
        ++stored;
    }

    // A checksum byte of DLE was sent doubled and entered no XOR: the payload's XOR is
    // then DLE itself.
    const bool checksumValid =
        checksum == 0 || (checksum == kDle && stored > 0 && reply[stored] == kDle);
    if (!checksumValid) return kFrameInvalid;
    const int32_t candidate = static_cast<int32_t>(stored) + 1;
    if (candidate == 3 && reply[1] == kProbe) return kFrameNothing;
    return candidate;
}

}  // namespace norvak::tcp
