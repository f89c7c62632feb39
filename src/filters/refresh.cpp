// The refresh command "PIA": the instrument's status byte decides, and one byte of its
// answer is handed to the caller.
#include "NorvakLib.h"
#include "instrument/device_table.h"
#include "link/exchange.h"

namespace norvak {
namespace {

constexpr uint32_t kRefreshTimeoutMs = 1000;
constexpr uint32_t kReplyPipe = 0;
// Reply data bytes (reply buffer position k + 1 for data byte k).
constexpr unsigned kStatusPosition = 1;  // 0 done, any other value rejected
constexpr unsigned kValuePosition = 3;

}  // namespace
}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_AXSR_Refresh(uint16_t slot, uint64_t* result) {
    const ApiCall call("NorvakLib_AXSR_Refresh");
    if (result == nullptr) return call.Finish(kErrParameter);
    ErrorCode outcome = CheckSessionAndSlot(slot);
    if (outcome != kOk) return call.Finish(outcome);
    CallGuard guard;
    outcome = guard.EnterFor(slot);
    if (outcome != kOk) return call.Finish(outcome);
    const uint32_t length = SetCommand("PIA", 3);
    const uint8_t* reply = ReplyBuffer();
    int32_t n = CommandExchange(length, kRefreshTimeoutMs, kReplyPipe);
    // A rejection in the first answer is final; an accepted refresh or a missing answer
    // is followed by the command once more, and that answer decides.
    if (n > 0 && reply[kStatusPosition] != 0) {
        guard.Release();
        return call.Finish(kErrRejected);
    }
    n = CommandExchange(length, kRefreshTimeoutMs, kReplyPipe);
    // The answer is taken while the guard is held: once it is released another caller
    // may reuse the reply buffer.
    const uint8_t status = reply[kStatusPosition];
    const uint8_t value = reply[kValuePosition];
    guard.Release();
    if (n <= 0) return call.Finish(kErrFunctionNotSupported);
    if (status != 0) return call.Finish(kErrRejected);
    // The low four bytes hold the value, the upper four are 0.
    *result = value;
    return kOk;
}
