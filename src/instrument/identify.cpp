// Identification of an instrument ("V", "PGSR", "PCR") and the records it fills.
#include <cstring>

#include "NorvakLib.h"
#include "frame/byte_order.h"
#include "frame/text.h"
#include "instrument/device_table.h"
#include "instrument/identify.h"
#include "link/exchange.h"

namespace norvak {
namespace {

constexpr uint32_t kIdentifyTimeoutMs = 2000;
constexpr uint32_t kQueryTimeoutMs = 500;
constexpr uint32_t kDefaultTaktBits = 0x358637BD;  // 1e-6 s
// Data byte offsets of the identification reply.
constexpr unsigned kNameOffset = 27;
constexpr unsigned kMaxNameLength = 30;

void WriteDefaults(DeviceRecord& r) {
    CopyText(r.deviceName, sizeof r.deviceName, "???");
    r.identified = 0;
    r.firmwareVersion = 0;
    std::memcpy(&r.takt, &kDefaultTaktBits, sizeof r.takt);
    r.channelCountC = 0;
    r.channelCountD = 0;
    r.receiveBufferSize = 50;
    r.sendBufferSize = 1000;
    r.recordSizeCode = 0x31;
    r.valueFormat = 1;
    r.countWidth = 2;
    r.featureFlags = 0;
    r.auxByte = 0;
    r.minOnlineRate = 0;
    r.memorySize = 0;
}

// Parses the identification data (data byte 0 at `data`) into `r`. Returns false for a
// type code that is not accepted; the code stays in the record all the same.
bool ParseIdentification(const uint8_t* data, DeviceRecord& r) {
    r.typeCode = ReadU16(data + 0);
    if (!IsKnownType(r.typeCode)) return false;
    r.variantCode = ReadU16(data + 2);
    r.firmwareVersion = ReadU16BigEndian(data + 4);
    r.sendBufferSize = ReadU16(data + 6);
    r.receiveBufferSize = ReadU16(data + 8);
    r.seriesSupport = ReadU16(data + 10);
    r.takt = ReadF32(data + 12);
    r.valueFormat = data[16];
    r.countWidth = data[17];
    r.featureFlags = data[18];
    r.channelCountA = data[19];
    r.channelCountB = data[21];
    r.recordSizeCode = data[22];
    r.channelCountD = data[23];
    r.channelCountC = data[24];
    r.auxByte = data[25];
    r.minOnlineRate = data[26];
    // The name ends with a zero byte; one longer than 30 characters is cut to 30.
    const char* name = reinterpret_cast<const char*>(data + kNameOffset);
    const size_t length = BoundedLength(name, kMaxNameLength + 1);
    const size_t kept = length > kMaxNameLength ? kMaxNameLength : length;
    std::memcpy(r.deviceName, name, kept);
    r.deviceName[kept] = '\0';
    const unsigned terminator = kNameOffset + static_cast<unsigned>(kept);
    r.memorySize = ReadU32(data + terminator + 5);
    r.identified = 1;
    r.channelCount = static_cast<uint16_t>(r.channelCountA + r.channelCountB + r.channelCountC +
                                           r.channelCountD);
    return true;
}

void QueryPgsr(DeviceRecord& r) {
    r.pgsrValue = 0;
    if (CommandExchange(SetCommand("PGSR", 4), kQueryTimeoutMs, 0) >= 2)
        r.pgsrValue = ReadU32(ReplyBuffer() + 1);
}

void QueryPcr(DeviceRecord& r) {
    const int32_t n = CommandExchange(SetCommand("PCR", 3), kQueryTimeoutMs, 0);
    if (n <= 0) {
        r.pcrText[0] = '\0';
        return;
    }
    uint8_t* reply = ReplyBuffer();
    reply[n - 1] = 0;
    reply[n] = 0;
    // A text longer than the record holds is cut and terminated.
    CopyText(r.pcrText, sizeof r.pcrText, reinterpret_cast<const char*>(reply + 1));
}

void FillParameterRecord(const DeviceRecord& r, uint16_t slot, DeviceParameterRecord& out) {
    std::memset(&out, 0, sizeof out);
    out.RecordVersion = 1;
    out.DeviceIndex = slot;
    CopyText(out.DeviceName, sizeof out.DeviceName, r.deviceName);
    out.TypeCode = r.typeCode;
    out.VariantCode = r.variantCode;
    out.PgsrValue = r.pgsrValue;
    out.FirmwareVersion = r.firmwareVersion;
    out.SeriesSupport = r.seriesSupport;
    out.ReceiveBufferSize = r.receiveBufferSize;
    out.SendBufferSize = r.sendBufferSize;
    out.ChannelCountA = r.channelCountA;
    out.ChannelCountB = r.channelCountB;
    out.ChannelCountC = r.channelCountC;
    out.ChannelCountD = r.channelCountD;
    out.AuxByte = r.auxByte;
    out.MinOnlineRate = r.minOnlineRate;
}

}  // namespace

namespace {

// Identification into `r`, a working copy of the slot's record.
ErrorCode IdentifyInto(DeviceRecord& r, const uint8_t* replyImage) {
    WriteDefaults(r);
    const uint8_t* data = nullptr;
    if (replyImage == nullptr) {
        const int32_t n = CommandExchange(SetCommand("V", 1), kIdentifyTimeoutMs, 0);
        if (n < 1) return kErrNoInstrument;
        if (n < 10) return kErrNotSupported;
        data = ReplyBuffer() + 1;
    } else {
        data = replyImage + 1;
    }
    if (!ParseIdentification(data, r)) return kErrNotSupported;
    QueryPgsr(r);
    QueryPcr(r);
    return kOk;
}

// The checks of the functions that work before identification: the session is open and
// the slot is attached with an instrument present (its type code is not looked at).
ErrorCode CheckSessionAndPresence(uint16_t slot) {
    if (State().libraryOpen.load() == 0) return kErrNotInitialized;
    return slot < CountAttachedDevices() && DeviceRecordCopy(slot).present != 0 ? kOk
                                                                                 : kErrNoSuchSlot;
}

}  // namespace

ErrorCode IdentifyDevice(const uint8_t* replyImage, DeviceRecord* identified) {
    // The new record is built aside and stored in one step: a caller that reads the
    // record without the guard sees the old one or the new one, never a mix.
    const unsigned slot = State().currentDevice.load();
    DeviceRecord r = DeviceRecordCopy(slot);
    const ErrorCode result = IdentifyInto(r, replyImage);
    PublishDeviceRecord(slot, r);
    if (identified != nullptr) *identified = r;
    return result;
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_GetDeviceParameter(uint16_t slot, DeviceParameterRecord* record) {
    const ApiCall call("NorvakLib_GetDeviceParameter");
    if (record == nullptr) return call.Finish(kErrParameter);
    ErrorCode result = CheckSessionAndPresence(slot);
    if (result != kOk) return call.Finish(result);
    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return call.Finish(result);
    DeviceRecord identified;
    result = IdentifyDevice(nullptr, &identified);
    guard.Release();
    if (result != kOk) return call.Finish(result);
    FillParameterRecord(identified, slot, *record);
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_GetDeviceParameterEx(uint16_t slot, DeviceParameterRecord* record,
                                                       const uint8_t* replyImage) {
    if (record == nullptr) return kErrParameter;
    DeviceRecord identified;
    const ErrorCode result = IdentifyDevice(replyImage, &identified);
    if (result != kOk) return result;
    FillParameterRecord(identified, slot, *record);
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_GetDeviceMemorySize(void) {
    return DeviceRecordCopy(State().currentDevice.load()).memorySize;
}

uint32_t NORVAKLIB_CALL NorvakLib_GetDeviceTakt(uint16_t slot, float* takt) {
    const ApiCall call("NorvakLib_GetDeviceTakt");
    if (takt == nullptr) return kErrParameter;
    ErrorCode result = CheckSessionAndPresence(slot);
    // The clock period is reported even for a slot that fails the checks, as long as
    // the slot exists in the table.
    if (slot < kSlotCount) *takt = DeviceRecordCopy(slot).takt;
    return result;
}
