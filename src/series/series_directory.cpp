// The directory of the series stored in an instrument ("M?" with the byte 0).
#include <algorithm>
#include <cstring>

#include "NorvakLib.h"
#include "frame/session.h"
#include "link/exchange.h"
#include "series/series_common.h"
#include "series/series_state.h"

using namespace norvak;

namespace {

constexpr uint32_t kDirectoryTimeoutMs = 4000;

}  // namespace

uint32_t NORVAKLIB_CALL NorvakLib_GetNamesOfSeries(uint16_t slot, char* names, uint16_t size) {
    const ApiCall call("NorvakLib_GetNamesOfSeries");
    if (names == nullptr) return call.Finish(kErrParameter);
    ErrorCode result = CheckSeriesSlot(slot);
    if (result != kOk) return call.Finish(result);
    CallGuard guard;
    result = guard.EnterFor(slot);
    if (result != kOk) return call.Finish(result);
    const uint8_t command[] = {'M', '?', 0x00};
    int32_t length = CommandExchange(SetCommand(command, sizeof command), kDirectoryTimeoutMs, 0);
    if (length < 1) {
        result = kErrUsbCommunication;
    } else if (length > static_cast<int32_t>(size)) {
        result = kErrBufferSize;
        length = size;
    }
    if (result != kOk && result != kErrBufferSize) return call.Finish(result);

    // The reply length counts two bytes beyond the data; both lie inside the reply buffer.
    const uint8_t* reply = SeriesReply();
    const size_t count = static_cast<size_t>(length);
    // The slot's cache area holds the first 2500 bytes; names beyond it are not kept.
    std::memcpy(Series().nameCache[slot], reply, std::min<size_t>(count, kNameCacheSize));
    if (count > kSeriesNameSize) {
        // Each entry takes 13 bytes of the caller's buffer: only whole entries that fit
        // are written.
        const size_t named = (count - 1) / kSeriesNameSize;
        const size_t fit = std::min<size_t>(named, size / kSeriesEntrySize);
        for (size_t i = 0; i < fit; ++i) {
            char* entry = names + kSeriesEntrySize * i;
            const uint8_t* field = reply + kSeriesNameSize * i;
            std::memcpy(entry, field, kSeriesNameSize);
            // A series without a name is listed as a single blank.
            if (field[0] == 0) {
                entry[0] = ' ';
                entry[1] = '\0';
            }
            entry[kSeriesNameSize] = '\0';
        }
    }
    // Released only now: the reply buffer is read under the guard.
    guard.Release();
    return call.Finish(result);
}
