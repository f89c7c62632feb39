#include "sim/channels_model.h"

#include <algorithm>
#include <cstring>

namespace norvak::sim {
namespace {

void PutU16At(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutU32At(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutF32At(Bytes& b, size_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    PutU32At(b, at, bits);
}

// A text in a field of `size` bytes: cut to the field, zero-padded, and without a
// terminator when it fills the field.
void PutTextAt(Bytes& b, size_t at, size_t size, const std::string& text) {
    std::memcpy(b.data() + at, text.data(), std::min(size, text.size()));
}

bool StartsWith(const Bytes& bytes, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return bytes.size() >= n && std::memcmp(bytes.data(), prefix, n) == 0;
}

// The 104 bytes of the linearisation fields: unit (11), name (13), ten points.
void PutLinFieldsAt(Bytes& b, size_t at, const SimChannel& c) {
    PutTextAt(b, at, 11, c.linUnit);
    PutTextAt(b, at + 11, 13, c.linName);
    for (unsigned i = 0; i < 10; ++i) {
        PutF32At(b, at + 24 + 8 * i, c.linPoints[i][0]);
        PutF32At(b, at + 28 + 8 * i, c.linPoints[i][1]);
    }
}

// The CAN method codes of the 0x7140, by code.
constexpr uint8_t k7140Methods[] = {0, 3, 4, 6, 12, 13, 7, 8, 9, 19, 20};
// The CAN method codes of the 0xA4D0 and the methods they stand for.
constexpr uint8_t kA4D0Codes[][2] = {{1, 3},   {2, 4},   {3, 6},   {4, 12},  {5, 13},  {6, 7},
                                     {7, 8},   {8, 9},   {9, 5},   {17, 14}, {18, 15}, {19, 16},
                                     {20, 17}, {21, 18}, {22, 10}, {23, 11}};

uint8_t Code7140(const SimChannel& c) {
    if (c.wireCode >= 0) return static_cast<uint8_t>(c.wireCode);
    for (uint8_t code = 0; code < std::size(k7140Methods); ++code)
        if (k7140Methods[code] == c.measuringMethod) return code;
    return 0xFF;
}

uint8_t CodeA4D0(const SimChannel& c) {
    if (c.wireCode >= 0) return static_cast<uint8_t>(c.wireCode);
    for (const auto& m : kA4D0Codes)
        if (m[1] == c.measuringMethod) return m[0];
    return 0;
}

uint8_t FamilyInputCode(const SimChannel& c) {
    if (c.wireCode >= 0) return static_cast<uint8_t>(c.wireCode);
    switch (c.signalType) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 11:
            return 3;
        default:
            return 2;
    }
}

bool IsFamily(uint16_t typeCode) {
    return (typeCode & 0xFFF0) == 0x72A0;
}

// The record layout of the 0x93B0 (200 bytes), which the host keeps as it is.
Bytes RecordLayout(const SimChannel& c, unsigned channel) {
    Bytes b(200, 0);
    b[0] = c.header;
    b[1] = static_cast<uint8_t>(channel);
    b[2] = c.channelByte;
    b[3] = c.sensorType;
    b[4] = static_cast<uint8_t>(c.signalType - 1);
    b[5] = c.measuringMethod;
    b[6] = c.groupByte;
    PutU32At(b, 8, channel < 32 ? uint32_t{1} << channel : 0);
    PutTextAt(b, 12, 5, c.variable);
    PutTextAt(b, 17, 11, c.unit);
    PutTextAt(b, 28, 16, c.description);
    PutF32At(b, 44, c.rangeLow);
    PutF32At(b, 48, c.rangeHigh);
    PutF32At(b, 52, c.offset);
    PutF32At(b, 56, c.gainLow);
    PutF32At(b, 60, c.gain);
    PutF32At(b, 64, c.zeroCorrection);
    PutU16At(b, 68, c.auxWord);
    b[70] = c.writeMark;
    PutLinFieldsAt(b, 72, c);
    return b;
}

// The layout of the 0x7140 and the 0x71C0 (146 bytes).
Bytes Layout7140(const SimChannel& c, unsigned channel, bool is7140) {
    Bytes b(146, 0);
    b[0] = c.channelByte;
    if (is7140 && channel == 4) b[2] = Code7140(c);
    // The 0x7140's frequency input counts its signal types from 1, the others from 0.
    b[3] = static_cast<uint8_t>(is7140 && channel == 3 ? c.signalType : c.signalType - 1);
    PutTextAt(b, 4, 4, c.variable);
    PutTextAt(b, 8, 11, c.unit);
    b[19] = static_cast<uint8_t>(c.measuringMethod - 1);
    PutF32At(b, 20, c.rangeLow);
    PutF32At(b, 24, c.rangeHigh);
    PutF32At(b, 28, c.offset);
    PutF32At(b, 32, c.gain);
    PutF32At(b, 36, c.zeroCorrection);
    PutU16At(b, 40, c.auxWord);
    PutLinFieldsAt(b, 42, c);
    return b;
}

// The layout of the 0x72A0 family (48 bytes): no scaling, the host computes it from
// the calibration.
Bytes FamilyLayout(const SimChannel& c) {
    Bytes b(48, 0);
    b[0] = c.channelByte;
    b[1] = FamilyInputCode(c);
    b[2] = static_cast<uint8_t>(c.measuringMethod - 1);
    PutTextAt(b, 4, 5, c.variable);
    PutTextAt(b, 9, 11, c.unit);
    PutTextAt(b, 20, 16, c.description);
    PutF32At(b, 36, c.rangeLow);
    PutF32At(b, 40, c.rangeHigh);
    PutF32At(b, 44, c.zeroCorrection);
    return b;
}

// The layout of the 0xA4D0 (180 bytes).
Bytes LayoutA4D0(const SimChannel& c, unsigned channel) {
    Bytes b(180, 0);
    b[0] = 'K';
    b[1] = static_cast<uint8_t>(channel);
    b[7] = c.channelByte;
    PutTextAt(b, 8, 4, c.variable);
    PutTextAt(b, 12, 11, c.unit);
    b[45] = channel >= 26 ? CodeA4D0(c) : static_cast<uint8_t>(std::max(c.wireCode, 0));
    b[46] = static_cast<uint8_t>(c.signalType - 1);
    b[47] = static_cast<uint8_t>(c.measuringMethod - 1);
    PutF32At(b, 48, c.rangeLow);
    PutF32At(b, 52, c.rangeHigh);
    PutF32At(b, 56, c.offset);
    PutF32At(b, 60, c.gainLow);
    PutF32At(b, 64, c.gain);
    PutF32At(b, 68, c.zeroCorrection);
    PutU16At(b, 72, c.auxWord);
    PutLinFieldsAt(b, 76, c);
    return b;
}

// ---- the writes: the bytes of a command taken back into the settings ----------------

// A text field of `size` bytes at `at`: its bytes without the zero padding at the end.
std::string TextAt(const uint8_t* b, size_t at, size_t size) {
    size_t n = size;
    while (n > 0 && b[at + n - 1] == 0) --n;
    return std::string(reinterpret_cast<const char*>(b + at), n);
}

uint16_t U16At(const uint8_t* b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t U32At(const uint8_t* b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Stored bit for bit (never through a float return value).
void F32At(const uint8_t* b, size_t at, float* out) {
    const uint32_t bits = U32At(b, at);
    std::memcpy(out, &bits, sizeof bits);
}

void LinFieldsFrom(const uint8_t* b, size_t at, SimChannel& c) {
    c.linUnit = TextAt(b, at, 11);
    c.linName = TextAt(b, at + 11, 13);
    for (unsigned i = 0; i < 10; ++i) {
        F32At(b, at + 24 + 8 * i, &c.linPoints[i][0]);
        F32At(b, at + 28 + 8 * i, &c.linPoints[i][1]);
    }
}

// Each of these reads the image (the command from its byte 4 on) at the offsets of the
// type's read layout, so that the next "PKR" answers the written bytes in place.
void From7140(const uint8_t* img, unsigned channel, bool is7140, SimChannel& c) {
    c.channelByte = img[0];
    if (is7140 && channel == 4) {
        c.wireCode = img[2];
        c.measuringMethod = img[2] < std::size(k7140Methods) ? k7140Methods[img[2]] : 0;
    } else {
        c.measuringMethod = static_cast<uint8_t>(img[19] + 1);
    }
    // The host writes every signal as its code; the 0x7140's frequency input answers
    // it counted from 1 all the same.
    c.signalType = static_cast<uint8_t>(img[3] + 1);
    c.variable = TextAt(img, 4, 4);
    c.unit = TextAt(img, 8, 11);
    F32At(img, 20, &c.rangeLow);
    F32At(img, 24, &c.rangeHigh);
    F32At(img, 28, &c.offset);
    F32At(img, 32, &c.gain);
    F32At(img, 36, &c.zeroCorrection);
    c.auxWord = U16At(img, 40);
    LinFieldsFrom(img, 42, c);
}

void FromFamily(const uint8_t* img, SimChannel& c) {
    c.channelByte = img[0];
    c.wireCode = img[1];
    c.signalType = static_cast<uint8_t>(img[1] + 1);
    c.measuringMethod = static_cast<uint8_t>(img[2] + 1);
    c.variable = TextAt(img, 4, 5);
    c.unit = TextAt(img, 9, 11);
    c.description = TextAt(img, 20, 16);
    F32At(img, 36, &c.rangeLow);
    F32At(img, 40, &c.rangeHigh);
    F32At(img, 44, &c.zeroCorrection);
}

void FromA4D0(const uint8_t* img, SimChannel& c) {
    c.channelByte = img[7];
    c.variable = TextAt(img, 8, 4);
    c.unit = TextAt(img, 12, 11);
    c.description = TextAt(img, 28, 16);  // kept, though "PKR" does not carry it
    c.wireCode = img[45];
    c.signalType = static_cast<uint8_t>(img[46] + 1);
    c.measuringMethod = static_cast<uint8_t>(img[47] + 1);
    F32At(img, 48, &c.rangeLow);
    F32At(img, 52, &c.rangeHigh);
    F32At(img, 56, &c.offset);
    F32At(img, 60, &c.gainLow);
    F32At(img, 64, &c.gain);
    F32At(img, 68, &c.zeroCorrection);
    c.auxWord = U16At(img, 72);
    LinFieldsFrom(img, 76, c);
}

void FromRecordLayout(const uint8_t* img, SimChannel& c) {
    c.header = img[0];
    c.channelByte = img[2];
    c.sensorType = img[3];
    c.signalType = static_cast<uint8_t>(img[4] + 1);
    c.measuringMethod = img[5];
    c.groupByte = img[6];
    c.variable = TextAt(img, 12, 5);
    c.unit = TextAt(img, 17, 11);
    c.description = TextAt(img, 28, 16);
    F32At(img, 44, &c.rangeLow);
    F32At(img, 48, &c.rangeHigh);
    F32At(img, 52, &c.offset);
    F32At(img, 56, &c.gainLow);
    F32At(img, 60, &c.gain);
    F32At(img, 64, &c.zeroCorrection);
    c.auxWord = U16At(img, 68);
    c.writeMark = img[70];
    LinFieldsFrom(img, 72, c);
}

Reaction Status(uint8_t status) {
    return Reaction::Reply({status, 0});
}

}  // namespace

void SimCanDefinition::FromRecord(const uint8_t* b) {
    field0 = b[0];
    field2 = b[1];
    calculation = b[2];
    byte3 = b[3];
    field4 = U32At(b, 4);
    canSpec = b[8];
    field9 = b[9];
    dataType = b[10];
    dataSize = b[11];
    dataOfs = b[12];
    dataOrder = b[13];
    openMask = b[14];
    field15 = b[15];
    field16 = U16At(b, 16);
    field18 = b[18];
    field19 = b[19];
    values[0] = U32At(b, 20);
    values[1] = U32At(b, 24);
    F32At(b, 28, &measValues[0]);
    F32At(b, 32, &measValues[1]);
    sensorName = TextAt(b, 36, 16);
}

Bytes SimCanDefinition::PkcrReply() const {
    Bytes b(52, 0);
    b[0] = field0;
    b[1] = field2;
    b[2] = calculation;
    b[3] = byte3;
    PutU32At(b, 4, field4);
    b[8] = canSpec;
    b[9] = field9;
    b[10] = dataType;
    b[11] = dataSize;
    b[12] = dataOfs;
    b[13] = dataOrder;
    b[14] = openMask;
    b[15] = field15;
    PutU16At(b, 16, field16);
    b[18] = field18;
    b[19] = field19;
    PutU32At(b, 20, values[0]);
    PutU32At(b, 24, values[1]);
    PutF32At(b, 28, measValues[0]);
    PutF32At(b, 32, measValues[1]);
    PutTextAt(b, 36, 16, sensorName);
    return b;
}

ChannelsModel::ChannelsModel() {
    for (unsigned i = 0; i < kSimCalibrationCount; ++i) {
        const int16_t n = static_cast<int16_t>(i);
        aka[i] = {static_cast<int16_t>(400 + n), static_cast<int16_t>(3600 - n),
                  static_cast<int16_t>(-2000 + n)};
        akv[i] = {static_cast<int16_t>(20 - n), static_cast<int16_t>(4020 + n),
                  static_cast<int16_t>(-3980 - n)};
    }
    for (unsigned i = 0; i < kSimChannelCount; ++i)
        channels[i].description = "Input " + std::to_string(i);
}

Bytes ChannelsModel::CalibrationReply(const SimCalibration* table, uint8_t format, unsigned count) {
    Bytes b{format, 0};
    for (unsigned i = 0; i < count && i < kSimCalibrationCount; ++i) {
        const SimCalibration& c = table[i];
        for (int16_t v : {c.zeroPoint, c.fullScale}) {
            b.push_back(static_cast<uint8_t>(v));
            b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        }
        if (format == 3) {
            b.push_back(static_cast<uint8_t>(c.negativeFullScale));
            b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(c.negativeFullScale) >> 8));
        }
    }
    return b;
}

Bytes ChannelsModel::PkrReply(uint16_t typeCode, unsigned channel) const {
    const SimChannel& c = channels[channel];
    if (typeCode == 0x7140 || typeCode == 0x71C0) return Layout7140(c, channel, typeCode == 0x7140);
    if (IsFamily(typeCode)) return FamilyLayout(c);
    if (typeCode == 0xA4D0) return LayoutA4D0(c, channel);
    return RecordLayout(c, channel);
}

size_t ChannelsModel::PkwLength(uint16_t typeCode) {
    if (typeCode == 0x7140 || typeCode == 0x71C0) return 150;
    if (IsFamily(typeCode)) return 160;
    if (typeCode == 0xA4D0) return 196;
    if (typeCode == 0x93B0) return 204;
    return 0;
}

void ChannelsModel::ApplyChannelWrite(uint16_t typeCode, const Bytes& command) {
    const unsigned channel = command[3];
    SimChannel& c = channels[channel];
    const uint8_t* img = command.data() + 4;
    if (typeCode == 0x7140 || typeCode == 0x71C0)
        From7140(img, channel, typeCode == 0x7140, c);
    else if (IsFamily(typeCode))
        FromFamily(img, c);
    else if (typeCode == 0xA4D0)
        FromA4D0(img, c);
    else
        FromRecordLayout(img, c);
}

std::optional<Reaction> ChannelsModel::OnCommand(SimInstrument& instrument, const Bytes& command) {
    const Identity& id = instrument.IdentityLocked();
    if (command.size() == 3 && StartsWith(command, "AKA"))
        return Reaction::Reply(CalibrationReply(aka, akaFormat, id.channelCountA));
    if (command.size() == 3 && StartsWith(command, "AKV"))
        return Reaction::Reply(CalibrationReply(akv, akvFormat, id.channelCountA));
    if (command.size() == 5 && StartsWith(command, "PKTR")) return Reaction::Reply(switchingReply);
    if (command.size() == 5 && StartsWith(command, "PKCR")) {
        const unsigned channel = command[4] + (id.typeCode == 0x93B0 ? 10u : 26u);
        if (channel >= kSimChannelCount) return Reaction::None();
        return Reaction::Reply(channels[channel].can.PkcrReply());
    }
    if (StartsWith(command, "PKW")) {
        // A command of the wrong length or for a channel it does not have is refused.
        const size_t length = PkwLength(id.typeCode);
        if (length == 0 || command.size() != length || command[3] >= kSimChannelCount)
            return Status(1);
        if (pkwStatus == 0) ApplyChannelWrite(id.typeCode, command);
        return Status(pkwStatus);
    }
    if (StartsWith(command, "PLW")) {
        if (command.size() != 109 || command[3] >= kSimChannelCount || command[4] != 1)
            return Status(1);
        if (plwStatus == 0) LinFieldsFrom(command.data(), 5, channels[command[3]]);
        return Status(plwStatus);
    }
    if (StartsWith(command, "PKCW")) {
        const unsigned channel =
            (command.size() == 57 ? command[4] : 0xFFu) + (id.typeCode == 0x93B0 ? 10u : 26u);
        if (command.size() != 57 || channel >= kSimChannelCount) return Status(1);
        if (pkcwStatus == 0) channels[channel].can.FromRecord(command.data() + 5);
        return Status(pkcwStatus);
    }
    if (command.size() == 4 && StartsWith(command, "PKR")) {
        if (command[3] >= kSimChannelCount) return Reaction::None();
        return Reaction::Reply(PkrReply(id.typeCode, command[3]));
    }
    return std::nullopt;
}

}  // namespace norvak::sim
