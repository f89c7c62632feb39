// The command exchange: a command from the command buffer out, a reply back into the
// reply buffer (from position 1), within a deadline.
#pragma once

#include <cstdint>

#include "link/usb_link.h"

namespace norvak {

// Results besides n + 2 (n >= 2 reply bytes) and 2 (a transfer of 0 or 1 byte).
inline constexpr int32_t kExchangeNoReply = 0;
inline constexpr int32_t kExchangeStalled = -1;
inline constexpr int32_t kExchangeNotWritten = -99;

// Sends the first `len` bytes of the command buffer to `CurrentDevice` and waits up to
// `timeoutMs` for a reply on the reply pipe (low byte of `pipe` 0) or the bulk pipe.
int32_t CommandExchange(uint32_t len, uint32_t timeoutMs, uint32_t pipe);

// When the second exchange of the usual pattern is made.
enum class Retry {
    kIfNotPositive,  // no reply (0) or a failure (negative)
    kIfNegative,     // only a failure: a stalled pipe or a command that was not written
};

// The usual pattern: one exchange, and a second one with the same command (the command
// buffer still holds it) when the first `when`, after `pauseMs`. Returns the last result.
int32_t ExchangeWithRetry(uint32_t len, uint32_t timeoutMs, uint32_t pipe,
                          Retry when = Retry::kIfNotPositive, uint32_t pauseMs = 0);

// Places `bytes` at the start of the command buffer; returns their count.
uint32_t SetCommand(const void* bytes, uint32_t count);

}  // namespace norvak
