// The input filter settings of the 0x93B0 and the 0xA4D0: the instrument's filter image
// turned into the caller's record, and checked caller values put back into it.
#include <cstring>

#include "NorvakLib.h"
#include "filters/filter_image.h"
#include "filters/filter_state.h"
#include "frame/byte_order.h"
#include "instrument/device_table.h"
#include "link/usb_link.h"

namespace norvak {
namespace {

// Offsets in the 100-byte image of the 0x93B0.
namespace short_image {
constexpr unsigned kHeader = 0;
constexpr unsigned kHardwareFilter = 15;
constexpr unsigned kChannelHardwareFilter = 16;  // 6 bytes
constexpr unsigned kAverageFilter = 28;          // 6 x u16
constexpr unsigned kFrequencyMode = 40;          // 2 x u16, the caller's mode minus 1
constexpr unsigned kGateTime = 44;               // 2 x u16
constexpr unsigned kInputs = 6;
constexpr unsigned kFrequencyInputs = 2;
constexpr uint16_t kMaxHardwareFilter = 3;
constexpr uint16_t kMinChannelHardwareFilter = 1;
constexpr uint16_t kMaxChannelHardwareFilter = 3;
constexpr uint16_t kMaxAverageFilter = 16;
constexpr uint16_t kMinFrequencyMode = 1;
constexpr uint16_t kMaxFrequencyMode = 4;
constexpr uint16_t kMaxGateTime = 9999;
}  // namespace short_image

// Offsets in the 198-byte image of the 0xA4D0.
namespace long_image {
constexpr unsigned kHeader = 0;
constexpr unsigned kFrequencyMode = 126;  // 4 x u16
constexpr unsigned kGateTime = 142;       // 4 x u16
constexpr unsigned kAverageFilter = 158;  // 20 x u16
constexpr unsigned kInputs = 20;
constexpr unsigned kFrequencyInputs = 4;
constexpr uint16_t kMaxAverageFilter = 256;
constexpr uint16_t kMaxFrequencyMode = 4;
constexpr uint16_t kMaxGateTime = 999;
// The 0xA4D0 reports its two inputs with the other hardware filter as code 1.
constexpr unsigned kFirstOtherFilterInput = 8;
constexpr unsigned kOtherFilterInputs = 2;
constexpr uint16_t kOtherFilterCode = 1;
}  // namespace long_image

// What the record reports for a hardware filter the instrument does not name.
constexpr uint16_t kDefaultChannelHardwareFilter = 2;

// The checks that every filter function makes before it touches the instrument, ending
// with a fresh read of the image under the guard, which `guard` then holds: the image is
// shared with other callers of the slot, so it is read out before the guard is freed.
ErrorCode EnterFilterCall(uint16_t slot, CallGuard& guard) {
    ErrorCode pending = kErrNotInitialized;
    if (State().libraryOpen.load() != 0) {
        pending = slot < CountAttachedDevices() && DeviceRecordCopy(slot).present != 0
                      ? kOk
                      : kErrNoSuchSlot;
    }
    // The 0x7140 has no filter settings at all; its record survives a close, so this
    // answer comes even on a closed session.
    if (slot < kSlotCount && DeviceTypeCode(slot) == kType7140) return kErrNoFilter;
    if (pending != kOk) return pending;
    const ErrorCode result = guard.EnterFor(slot);
    if (result != kOk) return result;
    return ReadFilterImage();
}

void FillFromShortImage(const uint8_t* image, FilterParameters& f) {
    using namespace short_image;
    f.FilterHeader = image[kHeader];
    f.HardwareFilter = image[kHardwareFilter];
    for (unsigned i = 0; i < kInputs; ++i) {
        f.ChannelHardwareFilter[i] = image[kChannelHardwareFilter + i];
        f.AverageFilter[i] = ReadU16(image + kAverageFilter + 2 * i);
    }
    for (unsigned k = 0; k < kFrequencyInputs; ++k) {
        f.FrequencyMode[k] = static_cast<uint16_t>(ReadU16(image + kFrequencyMode + 2 * k) + 1);
        f.GateTime[k] = ReadU16(image + kGateTime + 2 * k);
    }
}

void FillFromLongImage(const uint8_t* image, FilterParameters& f) {
    using namespace long_image;
    f.FilterHeader = image[kHeader];
    for (unsigned k = 0; k < kFrequencyInputs; ++k) {
        f.FrequencyMode[k] = ReadU16(image + kFrequencyMode + 2 * k);
        f.GateTime[k] = ReadU16(image + kGateTime + 2 * k);
    }
    for (unsigned i = 0; i < kInputs; ++i)
        f.AverageFilter[i] = ReadU16(image + kAverageFilter + 2 * i);
    for (unsigned i = 0; i < kOtherFilterInputs; ++i)
        f.ChannelHardwareFilter[kFirstOtherFilterInput + i] = kOtherFilterCode;
}

// Each value that passes its check goes into the image at once; each that fails makes
// its code the pending result, so the last failing check decides.
ErrorCode StoreIntoShortImage(const FilterParameters& f, uint8_t* image) {
    using namespace short_image;
    ErrorCode result = kOk;
    if (f.HardwareFilter <= kMaxHardwareFilter)
        image[kHardwareFilter] = static_cast<uint8_t>(f.HardwareFilter);
    else
        result = kErrHardwareFilter;
    for (unsigned i = 0; i < kInputs; ++i) {
        if (f.AverageFilter[i] <= kMaxAverageFilter)
            WriteU16(image + kAverageFilter + 2 * i, f.AverageFilter[i]);
        else
            result = kErrAverageFilter;
        const uint16_t code = f.ChannelHardwareFilter[i];
        if (code >= kMinChannelHardwareFilter && code <= kMaxChannelHardwareFilter)
            image[kChannelHardwareFilter + i] = static_cast<uint8_t>(code);
        else
            result = kErrHardwareFilter;
    }
    for (unsigned k = 0; k < kFrequencyInputs; ++k) {
        const uint16_t mode = f.FrequencyMode[k];
        if (mode >= kMinFrequencyMode && mode <= kMaxFrequencyMode)
            WriteU16(image + kFrequencyMode + 2 * k, static_cast<uint16_t>(mode - 1));
        else
            result = kErrFilterFrequency;
        if (f.GateTime[k] <= kMaxGateTime)
            WriteU16(image + kGateTime + 2 * k, f.GateTime[k]);
        else
            result = kErrGateTime;
    }
    return result;
}

ErrorCode StoreIntoLongImage(const FilterParameters& f, uint8_t* image) {
    using namespace long_image;
    ErrorCode result = kOk;
    for (unsigned i = 0; i < kInputs; ++i) {
        if (f.AverageFilter[i] <= kMaxAverageFilter)
            WriteU16(image + kAverageFilter + 2 * i, f.AverageFilter[i]);
        else
            result = kErrAverageFilter;
    }
    for (unsigned k = 0; k < kFrequencyInputs; ++k) {
        if (f.FrequencyMode[k] <= kMaxFrequencyMode)
            WriteU16(image + kFrequencyMode + 2 * k, f.FrequencyMode[k]);
        else
            result = kErrFilterFrequency;
        if (f.GateTime[k] <= kMaxGateTime)
            WriteU16(image + kGateTime + 2 * k, f.GateTime[k]);
        else
            result = kErrGateTime;
    }
    return result;
}

}  // namespace
}  // namespace norvak

using namespace norvak;

// Neither filter function traces an error line, only its entry line.
uint32_t NORVAKLIB_CALL NorvakLib_GetFilterParameter(uint16_t slot, FilterParameters* filters) {
    const ApiCall call("NorvakLib_GetFilterParameter");
    if (filters == nullptr) return kErrParameter;
    CallGuard guard;
    const ErrorCode result = EnterFilterCall(slot, guard);
    if (result != kOk) return result;
    FilterParameters f;
    std::memset(&f, 0, sizeof f);
    for (uint16_t& code : f.ChannelHardwareFilter) code = kDefaultChannelHardwareFilter;
    uint32_t size = 0;
    const uint8_t* image = FilterImageOf(slot, &size);
    // The read succeeded for this slot's type, so the image exists; the test only keeps
    // a record changed in the meantime by another caller from being followed.
    if (image == nullptr) return kErrFunctionNotSupported;
    if (size == kShortFilterImageSize)
        FillFromShortImage(image, f);
    else
        FillFromLongImage(image, f);
    *filters = f;
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_SetFilterParameter(uint16_t slot,
                                                     const FilterParameters* filters) {
    const ApiCall call("NorvakLib_SetFilterParameter");
    if (filters == nullptr) return kErrParameter;
    ErrorCode result;
    {
        CallGuard readGuard;
        result = EnterFilterCall(slot, readGuard);
        if (result != kOk) return result;
    }
    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return result;
    // The image is shared with the other callers of the slot: the settings go into it
    // while the guard is held. Another caller may have had the guard since the read (and
    // read the image anew); the image goes to this slot.
    uint32_t size = 0;
    uint8_t* image = FilterImageOf(slot, &size);
    if (image == nullptr) return kErrFunctionNotSupported;
    result = size == kShortFilterImageSize ? StoreIntoShortImage(*filters, image)
                                           : StoreIntoLongImage(*filters, image);
    if (result != kOk) return result;
    result = WriteFilterImage();
    guard.Release();
    return result;
}
