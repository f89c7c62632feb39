#include "filters/filter_image.h"

#include <cstring>

#include "filters/filter_state.h"
#include "instrument/device_table.h"
#include "link/exchange.h"

namespace norvak {
namespace {
constexpr uint32_t kFilterTimeoutMs = 1000;
constexpr uint32_t kReplyPipe = 0;
constexpr uint32_t kMnemonicLength = 3;

uint16_t CurrentSlot() {
    return static_cast<uint16_t>(State().currentDevice.load());
}
}  // namespace

void FilterState::Clear() {
    std::memset(shortFilterImages, 0, sizeof shortFilterImages);
    std::memset(longFilterImages, 0, sizeof longFilterImages);
}

uint8_t* FilterImageOf(uint16_t slot, uint32_t* size) {
    slot %= kSlotCount;
    switch (DeviceRecordOf(slot).typeCode) {
        case kType93B0:
            *size = kShortFilterImageSize;
            return Filters().shortFilterImages[slot];
        case kTypeA4D0:
            *size = kLongFilterImageSize;
            return Filters().longFilterImages[slot];
        default:
            *size = 0;
            return nullptr;
    }
}

ErrorCode ReadFilterImage() {
    const int32_t n = ExchangeWithRetry(SetCommand("PGR", kMnemonicLength), kFilterTimeoutMs,
                                        kReplyPipe, Retry::kIfNotPositive);
    if (n < 1) return kErrUsbCommunication;
    uint32_t size = 0;
    uint8_t* image = FilterImageOf(CurrentSlot(), &size);
    if (image == nullptr) return kErrFunctionNotSupported;
    // The image is taken from the start of the reply data; the reply buffer always holds
    // more than the largest image, so a short reply cannot make the copy overrun it.
    static_assert(kLongFilterImageSize <= kMaxReplyBytes);
    std::memcpy(image, ReplyBuffer() + 1, size);
    return kOk;
}

ErrorCode WriteFilterImage() {
    uint32_t size = 0;
    const uint8_t* image = FilterImageOf(CurrentSlot(), &size);
    if (image == nullptr) return kErrFunctionNotSupported;
    static_assert(kMnemonicLength + kLongFilterImageSize <= kCommandBufferSize);
    SetCommand("PGW", kMnemonicLength);
    std::memcpy(CommandBuffer() + kMnemonicLength, image, size);
    const uint32_t length = kMnemonicLength + size;
    // An instrument that does not answer or refuses gets the image once more; the second
    // answer decides.
    int32_t n = CommandExchange(length, kFilterTimeoutMs, kReplyPipe);
    if (n < 1 || ReplyBuffer()[1] != 0) n = CommandExchange(length, kFilterTimeoutMs, kReplyPipe);
    if (n < 1) return kErrUsbCommunication;
    if (ReplyBuffer()[1] != 0) return kErrProgramFilter;
    return kOk;
}

}  // namespace norvak
