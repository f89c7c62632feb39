// Pieces shared by the series functions: their entry checks and the reply bytes.
#pragma once

#include <cstdint>

#include "frame/result_codes.h"
#include "instrument/device_table.h"
#include "link/usb_link.h"

namespace norvak {

// The entry checks every series function runs before its own: session, slot, and an
// instrument with a recording memory (else 0xE0000035).
inline ErrorCode CheckSeriesSlot(uint16_t slot) {
    ErrorCode result = CheckSessionAndSlot(slot);
    if (result == kOk && DeviceRecordCopy(slot).seriesSupport == 0) result = kErrNoSeriesSupport;
    return result;
}

// Reply data byte 0 of the last exchange.
inline const uint8_t* SeriesReply() {
    return ReplyBuffer() + 1;
}

// The reply data bytes an exchange result stands for (a result of 2 or less: none).
inline uint32_t ReplyDataLength(int32_t exchangeResult) {
    if (exchangeResult <= 2) return 0;
    const uint32_t n = static_cast<uint32_t>(exchangeResult - 2);
    return n < kMaxReplyBytes ? n : kMaxReplyBytes;
}

}  // namespace norvak
