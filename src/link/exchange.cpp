#include "link/exchange.h"

#include <cstring>

namespace norvak {
namespace {
// Read attempts come more than this many milliseconds apart.
constexpr uint32_t kAttemptSpacingMs = 10;
}  // namespace

int32_t CommandExchange(uint32_t len, uint32_t timeoutMs, uint32_t pipe) {
    uint32_t start = Ticks();
    if (WriteCommand(len) == 0 && WriteCommand(len) == 0) return kExchangeNotWritten;
    SetRequestTimeout(timeoutMs);
    const uint32_t sent = Ticks();
    int32_t result = kExchangeNoReply;
    // A command that went out is always followed by at least one read attempt, even when
    // this thread was held up past the deadline before it got to the first one: a reply
    // left in the pipe would otherwise be taken by the next command as its own.
    bool attempted = false;
    // Tick differences are unsigned, so the wrap of the counter does no harm.
    for (;;) {
        const bool inTime = Ticks() - sent <= timeoutMs;
        if (!inTime && attempted) break;
        if (!inTime || Ticks() - start > kAttemptSpacingMs) {
            result = (pipe & 0xFF) != 0 ? ReadBulkReply() : ReadReply();
            attempted = true;
            if (result != kExchangeNoReply) return result;
            // An instrument that is gone will not answer: the exchange ends at once
            // instead of asking again until its time is up.
            if (Link().lastReadGone) return result;
            start = Ticks();
        } else {
            // Waiting for the next attempt: give the core away instead of spinning.
            SleepMs(1);
        }
    }
    return result;
}

int32_t ExchangeWithRetry(uint32_t len, uint32_t timeoutMs, uint32_t pipe, Retry when,
                          uint32_t pauseMs) {
    const int32_t first = CommandExchange(len, timeoutMs, pipe);
    const bool again = when == Retry::kIfNotPositive ? first <= 0 : first < 0;
    if (!again) return first;
    if (pauseMs != 0) SleepMs(pauseMs);
    return CommandExchange(len, timeoutMs, pipe);
}

uint32_t SetCommand(const void* bytes, uint32_t count) {
    std::memcpy(CommandBuffer(), bytes, count);
    return count;
}

}  // namespace norvak
