// What the acquisition threads and the raw reader share with the readers of the
// transfer list.
#pragma once

#include <cstdint>

#include "frame/result_codes.h"

namespace norvak {

// Tells the caller about a new transfer: 1 through the event flag (with the line
// "Address Flag: %ld" when `traceFlag`), else the event handler with the values of the
// oldest transfer, else nothing.
void SignalTransfer(bool traceFlag);

// The raw reader: copies the oldest transfer (at most `bufferBytes` bytes) to `buffer`
// and releases it; `records` is the number of whole raw records copied.
ErrorCode ReadRawBlock(uint16_t slot, uint8_t* buffer, uint32_t bufferBytes, uint16_t& records);

}  // namespace norvak
