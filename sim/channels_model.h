// The channel settings of a virtual instrument: per channel the settings in physical
// terms (what the instrument's display would show), the calibration points of its
// analogue inputs and the CAN definitions of CAN channels, answered to "AKA", "AKV",
// "PKR", "PKTR" and "PKCR" in the reply layout of each instrument type. "PKW" (in each
// type's write layout), "PLW" and "PKCW" change them. Where a type's write layout and
// read layout differ, the instrument keeps the written bytes by position: the byte at
// command offset n + 4 is answered at reply offset n (except the 0x7140's frequency
// input, which takes the signal code written and answers it counted from 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/sim_instrument.h"

namespace norvak::sim {

inline constexpr unsigned kSimChannelCount = 40;
inline constexpr unsigned kSimCalibrationCount = 16;

// The CAN definition of one CAN channel; sent as the 52-byte "PKCR" reply.
struct SimCanDefinition {
    uint8_t field0 = 0;  // the fields named field... mean nothing to the host
    uint8_t field2 = 0;
    uint8_t calculation = 0;
    uint8_t byte3 = 0;
    uint32_t field4 = 0;
    uint8_t canSpec = 0;
    uint8_t field9 = 0;
    uint8_t dataType = 0;
    uint8_t dataSize = 2;
    uint8_t dataOfs = 0;
    uint8_t dataOrder = 0;
    uint8_t openMask = 0;
    uint8_t field15 = 0;
    uint16_t field16 = 0;
    uint8_t field18 = 0;
    uint8_t field19 = 0;
    uint32_t values[2] = {0, 0};
    float measValues[2] = {0.0f, 0.0f};
    std::string sensorName;  // up to 16 bytes are sent; a longer name is cut

    Bytes PkcrReply() const;
    // Takes the 52 bytes of a CAN record, as "PKCW" brings them.
    void FromRecord(const uint8_t* record);
};

// One channel as the instrument keeps it.
struct SimChannel {
    uint8_t header = 0;       // first byte of the 0x93B0's record
    uint8_t channelByte = 0;  // a per-channel byte the host passes through
    // 1 analogue, 2 switching, 3 frequency or pulse, 4 CAN, 0 float readings. Only the
    // 0x93B0 sends it; the other types imply it by the channel number.
    uint8_t sensorType = 1;
    // 1 "0-20 mA", 2 "4-20 mA", 3 "0-10 V", 4 "+-10 V", 5 "0.5/4.5V", 6 "+-48 VDC",
    // 7 "+-2 ADC", 8 "1-5V", 9 frequency, 10 and 11 the family's frequency signals.
    uint8_t signalType = 3;
    // 1 linear, 2 linearisation table, 3 to 20 CAN methods (11: with a CAN definition).
    uint8_t measuringMethod = 1;
    uint8_t groupByte = 0;  // 0x93B0 only
    uint8_t writeMark = 0;  // 0x93B0 only: record byte 70
    std::string variable = "U";
    std::string unit = "V";
    std::string description;  // 0x93B0 and the family instruments only
    float rangeLow = 0.0f;
    float rangeHigh = 10.0f;
    float offset = 0.0f;
    float gainLow = 0.0f;  // 0x93B0 and 0xA4D0 only
    float gain = 0.0025f;
    float zeroCorrection = 0.0f;
    uint16_t auxWord = 0;
    std::string linUnit;
    std::string linName;
    float linPoints[10][2] = {};
    // The type's own code byte where its layout carries one instead of the settings
    // above: the input code of the 0x72A0 family (reply byte 1) and the CAN method code
    // of the 0x7140 (reply byte 2) and of the 0xA4D0 (reply byte 45). -1: the code that
    // stands for `signalType` / `measuringMethod`.
    int wireCode = -1;
    SimCanDefinition can;
};

struct SimCalibration {
    int16_t zeroPoint;
    int16_t fullScale;
    int16_t negativeFullScale;
};

class ChannelsModel : public SimFeature {
public:
    ChannelsModel();

    // State a test sets up (inside SimInstrument::Locked).
    SimChannel channels[kSimChannelCount];
    SimCalibration aka[kSimCalibrationCount];  // current inputs
    SimCalibration akv[kSimCalibrationCount];  // voltage inputs
    uint8_t akaFormat = 3;                     // 3: three counts per input, other values: two
    uint8_t akvFormat = 3;
    Bytes switchingReply = {0, 0, 0, 0};  // answer to "PKTR"
    // First reply byte of the writes: 0 takes the command, anything else refuses it
    // (and keeps the settings as they were).
    uint8_t pkwStatus = 0;
    uint8_t plwStatus = 0;
    uint8_t pkcwStatus = 0;

    std::optional<Reaction> OnCommand(SimInstrument& instrument, const Bytes& command) override;

    // The reply layouts.
    Bytes PkrReply(uint16_t typeCode, unsigned channel) const;
    // The length of "PKW" in the layout of `typeCode`, 0 for a type without one.
    static size_t PkwLength(uint16_t typeCode);
    // Takes the settings of a "PKW" command in the layout of `typeCode`.
    void ApplyChannelWrite(uint16_t typeCode, const Bytes& command);
    static Bytes CalibrationReply(const SimCalibration* table, uint8_t format, unsigned count);
};

}  // namespace norvak::sim
