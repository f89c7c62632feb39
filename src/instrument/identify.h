// Identification of the instrument of `CurrentDevice`.
#pragma once

#include <cstdint>

#include "frame/result_codes.h"

namespace norvak {
struct DeviceRecord;
}

namespace norvak {

// Identifies the instrument of `CurrentDevice` into its device record: by "V" when
// `replyImage` is null, else from the image (data byte k at image byte k + 1); then
// asks for "PGSR" and "PCR". The record is built aside and published whole; a copy of
// it goes to `identified` when that is not null. Runs no call guard.
ErrorCode IdentifyDevice(const uint8_t* replyImage, DeviceRecord* identified = nullptr);

}  // namespace norvak
