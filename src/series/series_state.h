// The stored series of an instrument: the directory names last read per slot, the
// parameters of the series read last, and the layout its records are decoded with.
#pragma once

#include <cstdint>

#include "NorvakLib.h"
#include "channels/channel_state.h"
#include "frame/session.h"
#include "frame/spin_lock.h"

namespace norvak {

inline constexpr unsigned kSeriesNameSize = 12;
inline constexpr unsigned kSeriesEntrySize = 13;  // a name and its terminator, for the caller
inline constexpr unsigned kNameCacheSize = 2500;
inline constexpr unsigned kSeriesChannelCount = 24;
inline constexpr unsigned kLayoutHeaderSize = 62;
inline constexpr unsigned kDescriptorSize = 146;
inline constexpr unsigned kMaskBits = 16;  // the layout's channel masks are 16 bits wide

// The decoding constants of one channel index of a series, from the layout reply.
struct ChannelDescriptor {
    uint8_t channelByte;
    uint8_t valueKind;   // measured: 0 analogue, else frequency; calculated: operation code
    uint8_t signalCode;  // signal type - 1
    char variable[5];    // 4 bytes of the reply, terminated here
    char unit[12];       // 11 bytes of the reply, terminated here
    uint8_t methodCode;  // 0 linear, 1 linearisation table, 6 counter value
    float rangeLow;
    float rangeHigh;
    float offset;
    float gain;
    float zeroCorrection;
    float linPoints[kLinPointCount][2];
};

// The layout of the series whose layout query succeeded last.
struct SeriesLayout {
    uint8_t header[kLayoutHeaderSize];
    ChannelDescriptor descriptors[kSeriesChannelCount];
    int16_t recordSize;
    int16_t akaOffsets[kSeriesChannelCount];
    int16_t akvOffsets[kSeriesChannelCount];

    uint16_t DeliveredMask() const { return static_cast<uint16_t>(header[0] | (header[1] << 8)); }
    uint16_t StoredMask() const { return static_cast<uint16_t>(header[2] | (header[3] << 8)); }
    uint16_t RateValue() const { return static_cast<uint16_t>(header[8] | (header[9] << 8)); }
    uint8_t TimeUnitCode() const { return header[10]; }
};

struct SeriesState {
    // Per slot: the reply of the last directory query, name field n at 12 * n.
    uint8_t nameCache[kSlotCount][kNameCacheSize] = {};
    // The parameters of the series read last; record reads are accepted for it.
    SeriesParameterRecord parameters = {};
    SeriesLayout layout = {};
    // `parameters` and `layout` are changed only under this lock (and, but for the
    // channel settings a series query adds after its header, under the call guard), so
    // that a call may copy them under it before it takes the guard.
    SpinLock lock;

    // What opening the library and connecting clear: everything.
    void Clear();
};

SeriesState& Series();

}  // namespace norvak
