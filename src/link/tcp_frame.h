// The framing of the TCP link: DLE, the payload with every DLE doubled, an XOR checksum
// of the payload bytes that are not DLE, DLE ETX. Pure functions over byte areas, so
// they can be fed any bytes a peer might send.
#pragma once

#include <cstdint>

namespace norvak::tcp {

inline constexpr uint8_t kDle = 0x10;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kStatusBusy = 0xAA;  // also fills the line before a frame
inline constexpr uint8_t kStatusFault = 0xFF;

// Results of DecodeMessage besides n + 2 for a frame of n payload bytes.
inline constexpr int32_t kFrameNothing = 0;  // nothing usable (also the echo of the probe)
inline constexpr int32_t kFrameInvalid = -1;
inline constexpr int32_t kFrameLoneBusy = -2;
inline constexpr int32_t kFrameLoneFault = -3;

// The largest frame EncodeFrame can produce for `len` payload bytes.
constexpr uint32_t MaxFrameSize(uint32_t len) {
    return 1 + 2 * len + 2 + 2;
}

// Builds the frame of `len` payload bytes into `out` (`outSize` bytes). Returns the
// frame's length, or 0 when it would not fit (nothing is written beyond `outSize`).
uint32_t EncodeFrame(const uint8_t* payload, uint32_t len, uint8_t* out, uint32_t outSize);

// Asked for more bytes when a frame goes on past the bytes received so far: writes at
// most `max` bytes to `area` and returns their count, 0 or negative when none came.
using FetchMoreFn = int32_t (*)(void* context, uint8_t* area, uint32_t max);

struct Message {
    const uint8_t* bytes;  // the bytes of the first receive
    uint32_t count;        // how many (at least 1)
    uint8_t* area;         // where further receives go (may be where `bytes` lies)
    uint32_t areaSize;
    FetchMoreFn fetchMore;  // may be null: nothing more arrives
    void* fetchContext;
};

// Decodes one received message into `reply`: position 0 gets the first received byte,
// the payload and the checksum follow from position 1. At most `replySize` bytes of
// `reply` are written; a frame that would not fit is invalid.
// Returns s + 1 for a valid frame of s stored bytes (payload and checksum), 0 for
// nothing usable or the echo of the probe "?", -1 for an invalid frame or checksum,
// -2 for a lone status 0xAA, -3 for a lone status 0xFF.
int32_t DecodeMessage(const Message& message, uint8_t* reply, uint32_t replySize);

}  // namespace norvak::tcp
