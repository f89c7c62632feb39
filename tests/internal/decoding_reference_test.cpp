// The fast decoders against the reference decoders, bit for bit: every normal value of
// both layouts, and high-speed readings and whole blocks over channel tables drawn
// from a seeded generator (the seed is printed on a failure; NORVAK_DECODING_SEED
// replays it).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "channels/channel_state.h"
#include "channels/value_decoding.h"
#include "frame/session.h"
#include "instrument/device_table.h"
#include "online/block_decoding.h"
#include "reference/reference_decoding.h"

namespace norvak {
namespace {

uint32_t Bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

TEST(DecodingAgainstReference, EveryNormalValueOfBothLayouts) {
    // 2^24 byte patterns in layout 1, layout 2 and a format that also means layout 2; a
    // block of 256 values per step through the bulk decoder too.
    for (uint8_t format : {1, 2, 0}) {
        unsigned mismatches = 0;
        std::vector<uint8_t> bytes(3 * 256);
        float block[256];
        for (uint32_t high = 0; high < (1u << 16) && mismatches < 5; ++high) {
            for (unsigned low = 0; low < 256; ++low) {
                bytes[3 * low] = static_cast<uint8_t>(high >> 8);
                bytes[3 * low + 1] = static_cast<uint8_t>(high);
                bytes[3 * low + 2] = static_cast<uint8_t>(low);
            }
            DecodeNormalValues(bytes.data(), 256, format, block);
            for (unsigned low = 0; low < 256; ++low) {
                const uint8_t* b = &bytes[3 * low];
                const uint32_t expected = Bits(reference::DecodeNormalValue(b, format));
                const uint32_t single = Bits(DecodeNormalValue(b, format));
                if (single != expected || Bits(block[low]) != expected) {
                    ++mismatches;
                    ADD_FAILURE() << "format " << int{format} << " bytes " << std::hex << int{b[0]}
                                  << ' ' << int{b[1]} << ' ' << int{b[2]} << ": " << single << ", "
                                  << Bits(block[low]) << " instead of " << expected;
                }
            }
        }
    }
}

// Channel tables, calibration and instrument types drawn at random, weighted towards
// the values the decoders branch on.
class RandomTables {
public:
    explicit RandomTables(uint32_t seed) : rng_(seed) {}

    uint32_t Next() { return static_cast<uint32_t>(rng_()); }
    unsigned Below(unsigned n) { return Next() % n; }

    float Float() {
        switch (Below(6)) {
            case 0:
                return 0.0f;
            case 1:
                return static_cast<float>(Below(2000)) - 1000.0f;
            case 2:
                return std::bit_cast<float>(Next());  // any bits, NaNs and infinities too
            default:
                return (static_cast<float>(Next() % 200001) - 100000.0f) / 997.0f;
        }
    }

    void Text(char* field, size_t size, std::initializer_list<const char*> choices) {
        std::memset(field, 0, size);
        const char* chosen = choices.begin()[Below(static_cast<unsigned>(choices.size()))];
        std::strncpy(field, chosen, size - 1);
    }

    void Fill() {
        static constexpr uint16_t kTypes[] = {0x7140, 0x93B0, 0xA4D0, 0x72A0, 0x72A5, 0x71C0};
        State().currentDevice = 0;
        DeviceRecordOf(0).typeCode = kTypes[Below(6)];
        ChannelState& c = Channels();
        for (unsigned i = 0; i < kCalibrationEntryCount; ++i) {
            c.akaCalibration[i].zeroPoint =
                static_cast<int16_t>(Below(3) == 0 ? Next() : Below(800));
            c.akvCalibration[i].zeroPoint =
                static_cast<int16_t>(Below(3) == 0 ? Next() : Below(80));
        }
        for (ChannelRecord& r : c.table) {
            r = ChannelRecord{};
            static constexpr uint8_t kSensors[] = {
                kSensorNone, kSensorAnalogue, kSensorSwitching, kSensorFrequency, kSensorCan, 7};
            r.sensorType = kSensors[Below(6)];
            r.signalCode = static_cast<uint8_t>(Below(7));
            r.measuringMethod = static_cast<uint8_t>(Below(4));
            Text(r.variable, sizeof r.variable, {"n", "f", "v", "N", "V", "s", "Q", "E", "T", ""});
            Text(r.unit, sizeof r.unit, {"l", "l/h", "l/min", "m3/h", "Hz", "", "lx"});
            r.rangeLow = Float();
            r.rangeHigh = Below(4) == 0 ? 0.0f : Float();
            r.offset = Float();
            r.gainLow = Float();
            r.gain = Float();
            r.zeroCorrection = Float();
            const unsigned points = Below(kLinPointCount + 1);
            float x = Float();
            for (unsigned i = 0; i < points; ++i) {
                x += static_cast<float>(Below(100) + 1);
                r.linPoints[i][0] = x;
                r.linPoints[i][1] = Float();
            }
        }
    }

    // A reading: raw counts, the no-signal marker, zero, or any 4 bytes.
    void Reading(uint8_t* raw) {
        uint32_t v;
        switch (Below(6)) {
            case 0:
                v = 0x7FFFFFFF;
                break;
            case 1:
                v = 0;
                break;
            case 2:
                v = Below(4096) | (Below(2) != 0 ? 0xFFFFF000u : 0u);
                break;
            default:
                v = Next();
        }
        std::memcpy(raw, &v, sizeof v);
    }

private:
    std::mt19937 rng_;
};

uint32_t Seed() {
    const char* s = std::getenv("NORVAK_DECODING_SEED");
    return s != nullptr ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0))
                        : std::random_device{}();
}

class HighSpeedAgainstReference : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Channels();
        savedRecord_ = DeviceRecordOf(0);
    }
    void TearDown() override {
        Channels() = saved_;
        DeviceRecordOf(0) = savedRecord_;
    }

private:
    ChannelState saved_;
    DeviceRecord savedRecord_;
};

TEST_F(HighSpeedAgainstReference, SingleReadingsOfEveryChannel) {
    const uint32_t seed = Seed();
    SCOPED_TRACE("NORVAK_DECODING_SEED=" + std::to_string(seed));
    RandomTables random(seed);
    unsigned mismatches = 0;
    for (unsigned table = 0; table < 200 && mismatches < 5; ++table) {
        random.Fill();
        // Channel numbers past the table and past the calibration entries included.
        for (uint16_t ch = 0; ch < kChannelRecordCount + 3; ++ch) {
            const HighSpeedConversion conversion = HighSpeedConversionOf(ch);
            for (unsigned i = 0; i < 50; ++i) {
                uint8_t raw[4];
                random.Reading(raw);
                float expected;
                reference::DecodeHighSpeedValueInto(ch, raw, &expected);
                float into = 0, prepared = 0;
                DecodeHighSpeedValueInto(ch, raw, &into);
                DecodeHighSpeedInto(conversion, raw, &prepared);
                const float returned = DecodeHighSpeedValue(ch, raw);
                // A returned float may lose a signalling NaN's bit (see the header).
                const bool signalling = std::isnan(expected) && (Bits(expected) & 0x00400000) == 0;
                if (Bits(into) != Bits(expected) || Bits(prepared) != Bits(expected) ||
                    (!signalling && Bits(returned) != Bits(expected))) {
                    ++mismatches;
                    ADD_FAILURE() << "channel " << ch << " sensor "
                                  << int{Channels().table[ch % kChannelRecordCount].sensorType}
                                  << " reading " << std::hex << std::bit_cast<uint32_t>(raw) << ": "
                                  << Bits(into) << ", " << Bits(prepared) << ", " << Bits(returned)
                                  << " instead of " << Bits(expected);
                }
            }
        }
    }
}

TEST_F(HighSpeedAgainstReference, BlocksOfEveryShape) {
    const uint32_t seed = Seed();
    SCOPED_TRACE("NORVAK_DECODING_SEED=" + std::to_string(seed));
    RandomTables random(seed);
    std::vector<uint8_t> data(4002);
    std::vector<float> expected(16384), values(16384);
    unsigned mismatches = 0;
    for (unsigned round = 0; round < 3000 && mismatches < 5; ++round) {
        if (round % 100 == 0) random.Fill();
        const bool highSpeed = random.Below(4) != 0;
        // Masks of a few channels, channels 8 and 9 together, channels past the table.
        uint64_t mask = 0;
        const unsigned bits = 1 + random.Below(random.Below(3) == 0 ? 64 : 6);
        for (unsigned i = 0; i < bits; ++i)
            mask |= uint64_t{1} << random.Below(random.Below(4) == 0 ? 64 : 24);
        if (random.Below(3) == 0) mask |= 0x300;
        const uint16_t count =
            static_cast<uint16_t>(random.Below(5) == 0 ? random.Below(20) : random.Below(4003));
        for (unsigned i = 0; i + 4 <= data.size(); i += 4) random.Reading(&data[i]);
        const uint16_t bufferBytes = static_cast<uint16_t>(
            random.Below(3) == 0 ? random.Below(200)
                                 : (random.Below(2) == 0 ? 0xFFFF : random.Below(0x10000)));
        const uint8_t format = static_cast<uint8_t>(random.Below(3));
        std::fill(expected.begin(), expected.end(), std::bit_cast<float>(0x7FC0DEADu));
        std::fill(values.begin(), values.end(), std::bit_cast<float>(0x7FC0DEADu));
        bool expectedLeftOver = false, leftOver = false;
        const unsigned expectedN =
            reference::DecodeBlock(data.data(), count, format, highSpeed, mask, expected.data(),
                                   bufferBytes, expectedLeftOver);
        const unsigned n = DecodeBlock(data.data(), count, format, highSpeed, mask, values.data(),
                                       bufferBytes, leftOver);
        unsigned first = 0;
        while (first < values.size() && Bits(values[first]) == Bits(expected[first])) ++first;
        const bool same = n == expectedN && leftOver == expectedLeftOver && first == values.size();
        if (!same) {
            ++mismatches;
            ADD_FAILURE() << (highSpeed ? "high-speed" : "normal") << " mask " << std::hex << mask
                          << std::dec << " count " << count << " buffer " << bufferBytes
                          << " format " << int{format} << ": " << n << " values (left over "
                          << leftOver << ") instead of " << expectedN << " (" << expectedLeftOver
                          << "), first different value " << first;
        }
    }
}

}  // namespace
}  // namespace norvak
