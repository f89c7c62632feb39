// Raw access to an instrument's pipes for callers, and float packing.
#include <algorithm>
#include <cstring>

#include "NorvakLib.h"
#include "frame/byte_order.h"
#include "link/usb_link.h"

using namespace norvak;

namespace {

using WriteOperation = uint32_t (*)(uint32_t len);
using ReadOperation = int32_t (*)();

// The frame of the raw transfers: no identification is needed, only an attached slot.
ErrorCode CheckRawSlot(uint16_t slot) {
    if (State().libraryOpen.load() == 0) return kErrNotInitialized;
    if (slot >= CountAttachedDevices()) return kErrNoSuchSlot;
    return kOk;
}

ErrorCode RawWrite(const char* name, const char* errorFormat, uint16_t slot, const uint8_t* data,
                   uint16_t len, WriteOperation write) {
    const ApiCall call(name);
    if (data == nullptr) return call.FinishWith(errorFormat, kErrParameter);
    ErrorCode result = CheckRawSlot(slot);
    if (result == kOk && len > kCommandBufferSize) result = kErrBufferSize;
    if (result != kOk) return call.FinishWith(errorFormat, result);
    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return call.FinishWith(errorFormat, result);
    std::memcpy(CommandBuffer(), data, len);
    if (write(len) != len) result = kErrUsbCommunication;
    guard.Release();
    return call.FinishWith(errorFormat, result);
}

ErrorCode RawRead(const char* name, const char* errorFormat, uint16_t slot, uint8_t* data,
                  uint16_t* count, uint16_t size, ReadOperation read) {
    const ApiCall call(name);
    if (data == nullptr || count == nullptr) return call.FinishWith(errorFormat, kErrParameter);
    ErrorCode result = CheckRawSlot(slot);
    if (result != kOk) return call.FinishWith(errorFormat, result);
    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return call.FinishWith(errorFormat, result);
    const uint16_t reported = static_cast<uint16_t>(read());
    *count = reported;
    uint32_t copy = reported;
    if (reported > size) {
        result = kErrBufferSize;
        copy = size;
    }
    // The copy starts at reply position 1 and never reaches past the reply buffer; what
    // the caller asked for beyond it is zero-filled.
    const uint32_t available = kReplyBufferSize - 1;
    const uint32_t fromBuffer = std::min(copy, available);
    std::memcpy(data, ReplyBuffer() + 1, fromBuffer);
    if (copy > fromBuffer) std::memset(data + fromBuffer, 0, copy - fromBuffer);
    guard.Release();
    return call.FinishWith(errorFormat, result);
}

}  // namespace

uint32_t NORVAKLIB_CALL NorvakLib_IoWrite(uint16_t slot, const uint8_t* data, uint16_t len) {
    return RawWrite("NorvakLib_IoWrite", "NorvakLib_IoWrite(): 0x%08lx", slot, data, len,
                    WriteCommand);
}

uint32_t NORVAKLIB_CALL NorvakLib_IoWriteEP0(uint16_t slot, const uint8_t* data, uint16_t len) {
    return RawWrite("NorvakLib_IoWriteEP0", "NorvakLib_IoWriteEP0(): 0x%08lx", slot, data, len,
                    WriteControl);
}

uint32_t NORVAKLIB_CALL NorvakLib_IoRead(uint16_t slot, uint8_t* data, uint16_t* count,
                                         uint16_t size) {
    return RawRead("NorvakLib_IoRead", "NorvakLib_IoRead(): 0x%08lx", slot, data, count, size,
                   ReadReply);
}

uint32_t NORVAKLIB_CALL NorvakLib_IoReadEP0(uint16_t slot, uint8_t* data, uint16_t* count,
                                            uint16_t size) {
    return RawRead("NorvakLib_IoReadEp0", "NorvakLib_IoReadEp0(): 0x%08lx", slot, data, count,
                   size, ReadControl);
}

uint32_t NORVAKLIB_CALL NorvakLib_FloatToBuffer(uint8_t* buffer, float value) {
    if (buffer == nullptr) return kErrParameter;
    WriteF32(buffer, value);
    return kOk;
}

float NORVAKLIB_CALL NorvakLib_BufferToFloat(const uint8_t* buffer) {
    // No result code can travel here; a missing buffer reads as 0.
    if (buffer == nullptr) return 0.0f;
    return ReadF32(buffer);
}
