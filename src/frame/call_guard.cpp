#include "frame/session.h"

namespace norvak {
namespace {
// A waiting call polls the busy flag this many times, 1 ms apart, before it gives up.
constexpr uint32_t kGuardPolls = 2000;
}  // namespace

ErrorCode EnterCallGuard(bool* taken) {
    LibraryState& s = State();
    if (taken) *taken = false;
    Trace(kTraceGuard, "Wait kzLibFunctionActive ");
    // During the update's reconnect only the update thread itself gets through: the
    // reconnect closes and reopens every handle, and a host's call let in then would
    // talk through handles closed under it (or start work the reconnect has just ended).
    if (UpdateRunsOutsideReconnect()) return kErrUpdateActive;
    if (s.threadSafeMode.load() == 0) {
        Trace(kTraceGuard, "EndOfWait ");
        return kOk;
    }
    uint32_t counter = kGuardPolls;
    for (;;) {
        // Taking the flag is one atomic step: of several waiters that see it freed,
        // exactly one gets it and the others go on waiting with their own counters.
        uint32_t expected = 0;
        if (s.kzLibFunctionActive.compare_exchange_strong(expected, 1, std::memory_order_acquire))
            break;
        for (;;) {
            if (counter == 0) return kErrGuardTimeout;
            --counter;
            SleepMs(1);
            if (s.kzLibFunctionActive.load(std::memory_order_relaxed) == 0 && counter > 0) break;
        }
    }
    // A firmware update may have started while this caller waited for its turn (the
    // holder it waited for started it): the update thread's exchanges now own the
    // instruments, so the turn is given back at once.
    if (UpdateRunsOutsideReconnect()) {
        s.kzLibFunctionActive.store(0, std::memory_order_release);
        return kErrUpdateActive;
    }
    if (taken) *taken = true;
    Trace(kTraceGuard, "EndOfWait ");
    return kOk;
}

ErrorCode CallGuard::Enter() {
    // In normal mode the flag is neither tested nor taken, so there is nothing to free.
    return EnterCallGuard(&taken_);
}

ErrorCode CallGuard::EnterFor(unsigned slot) {
    const ErrorCode result = Enter();
    if (result == kOk) State().currentDevice = slot;
    return result;
}

void CallGuard::Release() {
    if (!taken_) return;
    State().kzLibFunctionActive.store(0, std::memory_order_release);
    taken_ = false;
}

}  // namespace norvak
