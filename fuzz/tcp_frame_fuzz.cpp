// The TCP frame decoder takes bytes from the network: feed it anything, in segments of
// any size, into reply areas of any size, and check what it may never do.
//
// Input: byte 0 chooses the segment size, byte 1 the reply area size; the rest is the
// byte stream as the peer sent it. The same bytes are also framed and decoded back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "link/tcp_frame.h"

using namespace norvak::tcp;

namespace {

constexpr uint32_t kFullReply = 4001;  // position 0 and 4000 reply bytes, as the link uses

void Check(bool condition) {
    if (!condition) std::abort();
}

struct Stream {
    const uint8_t* data;
    size_t size;
    size_t at;
    uint32_t segment;
};

// Hands out the next segment, never more than `max`.
int32_t NextSegment(void* context, uint8_t* area, uint32_t max) {
    Stream& s = *static_cast<Stream*>(context);
    if (s.at >= s.size) return 0;
    size_t n = s.size - s.at;
    if (n > s.segment) n = s.segment;
    if (n > max) n = max;
    std::memcpy(area, s.data + s.at, n);
    s.at += n;
    return static_cast<int32_t>(n);
}

int32_t Decode(const uint8_t* data, size_t size, uint32_t segment, uint8_t* reply,
               uint32_t replySize) {
    Stream stream{data, size, 0, segment};
    // The receive area is a heap block of its own, so a write past it is caught.
    const uint32_t areaSize = 3000;
    std::unique_ptr<uint8_t[]> area(new uint8_t[areaSize]);
    const int32_t first = NextSegment(&stream, area.get(), areaSize);
    if (first <= 0) return kFrameNothing;
    const Message m{area.get(), static_cast<uint32_t>(first), area.get(), areaSize, &NextSegment,
                    &stream};
    return DecodeMessage(m, reply, replySize);
}

// The examples the link must get right.
void CheckExamples() {
    const uint8_t command[] = {0x41, 0x10, 0x42};
    const uint8_t frame[] = {0x10, 0x41, 0x10, 0x10, 0x42, 0x03, 0x10, 0x03};
    uint8_t out[32];
    Check(EncodeFrame(command, 3, out, sizeof out) == sizeof frame);
    Check(std::memcmp(out, frame, sizeof frame) == 0);
    const uint8_t dleChecksum[] = {0x11, 0x01};
    const uint8_t dleFrame[] = {0x10, 0x11, 0x01, 0x10, 0x10, 0x10, 0x03};
    Check(EncodeFrame(dleChecksum, 2, out, sizeof out) == sizeof dleFrame);
    Check(std::memcmp(out, dleFrame, sizeof dleFrame) == 0);
    uint8_t reply[kFullReply];
    Check(Decode(dleFrame, sizeof dleFrame, 100, reply, kFullReply) == 4);
    const uint8_t leading[] = {0xAA, 0xAA, 0x10, 0x41, 0x41, 0x10, 0x03};
    Check(Decode(leading, sizeof leading, 100, reply, kFullReply) == 3 && reply[1] == 0x41);
    const uint8_t echo[] = {0x10, 0x3F, 0x3F, 0x10, 0x03};
    Check(Decode(echo, sizeof echo, 100, reply, kFullReply) == 0);
    const uint8_t fault[] = {0xFF};
    Check(Decode(fault, 1, 100, reply, kFullReply) == kFrameLoneFault);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CheckExamples();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t segment = 1 + data[0] % 64 * (data[0] >= 128 ? 97 : 1);
    const uint32_t replySize = data[1] < 200 ? 1 + data[1] % 40 : kFullReply;
    data += 2;
    size -= 2;

    // Any bytes: a result in range, nothing written past the reply area.
    std::unique_ptr<uint8_t[]> reply(new uint8_t[replySize]);
    const int32_t r = Decode(data, size, segment, reply.get(), replySize);
    Check(r >= kFrameLoneFault);
    Check(r <= static_cast<int32_t>(replySize));  // s + 1 with s stored bytes after position 0

    // The bytes as a payload: framed, they decode to themselves and their checksum.
    if (size + 1 < kFullReply) {
        std::vector<uint8_t> frame(MaxFrameSize(static_cast<uint32_t>(size)));
        const uint32_t n = EncodeFrame(data, static_cast<uint32_t>(size), frame.data(),
                                       static_cast<uint32_t>(frame.size()));
        Check(n > 0);
        Check(EncodeFrame(data, static_cast<uint32_t>(size), frame.data(), n - 1) == 0);
        std::unique_ptr<uint8_t[]> back(new uint8_t[kFullReply]);
        // A first receive that ends right after the opening DLE makes the frame invalid
        // by rule; later segments may end anywhere.
        const int32_t d =
            Decode(frame.data(), n, segment < 2 ? 2 : segment, back.get(), kFullReply);
        if (size == 1 && data[0] == '?') {
            Check(d == kFrameNothing);  // the echo of the probe
        } else {
            Check(d == static_cast<int32_t>(size) + 2);
            Check(size == 0 || std::memcmp(back.get() + 1, data, size) == 0);
        }
    }
    return 0;
}
