// Identification of the instrument of `CurrentDevice`.
#pragma once

#include <cstdint>

#include "frame/result_codes.h"

namespace norvak {

// Identifies the instrument of `CurrentDevice` into its device record: by "V" when
// `replyImage` is null, else from the image (data byte k at image byte k + 1); then
// asks for "PGSR" and "PCR". Runs no call guard.
ErrorCode IdentifyDevice(const uint8_t* replyImage);

}  // namespace norvak
