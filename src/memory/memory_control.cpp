// Memory control: start ("PSS"), trigger and stop (both "PSB"), status ("PSZ") and
// deletion ("PSD") of recordings. Each command has its own acknowledgement rule.
#include "NorvakLib.h"
#include "instrument/device_table.h"
#include "link/exchange.h"
#include "link/usb_link.h"
#include "memory/memory_state.h"

namespace norvak {
namespace {

constexpr uint32_t kStartTimeoutMs = 2000;
constexpr uint32_t kStatusTimeoutMs = 1000;
constexpr uint32_t kDeleteTimeoutMs = 1000;
constexpr uint32_t kPressLength = 3;
constexpr uint16_t kNoRecording = 0xFFFF;
constexpr uint16_t kDeleteAll = 0;
constexpr uint16_t kDeleteOne = 1;

// The first reply data byte; `present` is false when no byte arrived.
struct FirstByte {
    bool present;
    uint8_t value;
};

FirstByte FirstReplyByte(int32_t r) {
    if (ReplyDataCount(r) == 0) return {false, 0};
    return {true, ReplyBuffer()[1]};
}

// "PSS" is accepted by a non-zero first reply byte.
bool StartAccepted(int32_t r) {
    const FirstByte b = FirstReplyByte(r);
    return r > 0 && b.present && b.value != 0;
}

// "PSD" is done when the first reply byte is 0.
bool DeleteDone(int32_t r) {
    const FirstByte b = FirstReplyByte(r);
    return r > 0 && b.present && b.value == 0;
}

// One press of the instrument's start/stop key: "PSB" written, no reply read. Two tries.
ErrorCode PressKey() {
    SetCommand("PSB", kPressLength);
    if (WriteCommand(kPressLength) == kPressLength) return kOk;
    if (WriteCommand(kPressLength) == kPressLength) return kOk;
    return kErrUsbCommunication;
}

// Runs the common frame around `work`: the checks, the guard, the slot selection, the
// release and the error line.
template <class Check, class Work>
ErrorCode RunControl(const ApiCall& call, uint16_t slot, Check ownCheck, Work work) {
    ErrorCode result = CheckMemorySlot(slot);
    if (result == kOk) result = ownCheck();
    if (result != kOk) return call.Finish(result);
    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return call.Finish(result);
    result = work();
    guard.Release();
    return call.Finish(result);
}

}  // namespace
}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_StartMemory(uint16_t slot) {
    const ApiCall call("NorvakLib_StartMemory");
    return RunControl(
        call, slot, [&] { return KnownMemoryMask(slot) != 0 ? kOk : kErrStartMemoryParameters; },
        [] {
            const uint8_t command[] = {'P', 'S', 'S', 0};
            const uint32_t length = SetCommand(command, sizeof command);
            int32_t r = CommandExchange(length, kStartTimeoutMs, 0);
            if (!StartAccepted(r)) r = CommandExchange(length, kStartTimeoutMs, 0);
            // Set after a refused start as after an accepted one: the instrument may
            // have started all the same, and the next "PSB" is then its trigger.
            MemoryState& m = Memory();
            m.triggerPending.store(m.triggerKeyArmed.load() != 0 ? 1 : 0);
            return StartAccepted(r) ? kOk : kErrStartMemory;
        });
}

uint32_t NORVAKLIB_CALL NorvakLib_TriggerMemory(uint16_t slot) {
    const ApiCall call("NorvakLib_TriggerMemory");
    return RunControl(
        call, slot, [] { return Memory().triggerKeyArmed.load() != 0 ? kOk : kErrTriggerKey; },
        [] {
            const ErrorCode result = PressKey();
            Memory().triggerPending.store(0);
            return result;
        });
}

uint32_t NORVAKLIB_CALL NorvakLib_StopMemory(uint16_t slot) {
    const ApiCall call("NorvakLib_StopMemory");
    return RunControl(
        call, slot, [] { return kOk; },
        [] {
            ErrorCode result = PressKey();
            MemoryState& m = Memory();
            if (m.triggerPending.load() != 0) {
                // The first press was the trigger of a recording still waiting for it;
                // the second one stops it. It is made even when the first one failed.
                const ErrorCode second = PressKey();
                if (result == kOk) result = second;
                m.triggerPending.store(0);
            }
            return result;
        });
}

uint32_t NORVAKLIB_CALL NorvakLib_GetMemoryStatus(uint16_t slot, uint16_t* status) {
    const ApiCall call("NorvakLib_GetMemoryStatus");
    if (status == nullptr) return call.Finish(kErrParameter);
    return RunControl(
        call, slot, [] { return kOk; },
        [&] {
            SetCommand("PSZ", 3);
            const int32_t r = ExchangeWithRetry(3, kStatusTimeoutMs, 0, Retry::kIfNotPositive);
            if (r < 1) return kErrUsbCommunication;
            // Bytes the reply does not hold read as 0.
            uint8_t bytes[3] = {};
            const uint32_t received = ReplyDataCount(r);
            for (uint32_t i = 0; i < 3 && i < received; ++i) bytes[i] = ReplyBuffer()[1 + i];
            *status =
                bytes[0] == 0 ? kNoRecording : static_cast<uint16_t>(bytes[1] | (bytes[2] << 8));
            return kOk;
        });
}

uint32_t NORVAKLIB_CALL NorvakLib_DeleteMemory(uint16_t slot, uint16_t mode, uint8_t series) {
    const ApiCall call("NorvakLib_DeleteMemory");
    return RunControl(
        call, slot,
        [&] {
            if (mode != kDeleteAll && mode != kDeleteOne) return kErrParameter;
            // Recording 255 would be addressed as 256, which one byte holds as 0: the
            // selector of every recording. A call that asks to delete one recording never
            // deletes them all.
            if (mode == kDeleteOne && series == 0xFF) return kErrParameter;
            return kOk;
        },
        [&] {
            // 0 selects all recordings; recording n is addressed as n + 1.
            const uint8_t selector = mode == kDeleteAll ? 0 : static_cast<uint8_t>(series + 1);
            const uint8_t command[] = {'P', 'S', 'D', selector};
            const uint32_t length = SetCommand(command, sizeof command);
            int32_t r = CommandExchange(length, kDeleteTimeoutMs, 0);
            if (!DeleteDone(r)) r = CommandExchange(length, kDeleteTimeoutMs, 0);
            if (DeleteDone(r)) return kOk;
            return r < 0 ? kErrUsbCommunication : kErrDeleteMemory;
        });
}
