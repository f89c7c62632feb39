// The settings a channel had when a series was recorded ("MI" queries), as text items
// turned into a channel record.
#include <cstring>

#include "NorvakLib.h"
#include "channels/channel_read.h"
#include "frame/session.h"
#include "frame/text.h"
#include "link/exchange.h"
#include "series/series_common.h"
#include "series/series_internal.h"
#include "series/series_text.h"

namespace norvak {
namespace {

constexpr uint32_t kMaskTimeoutMs = 1000;
constexpr uint32_t kSettingsTimeoutMs = 800;
constexpr uint8_t kTableFollows = 0x01;

struct SignalText {
    const char* text;
    uint8_t signalType;
};

// The signal texts, tested in this order: the first that occurs anywhere in the text
// decides. The words for "with" come before those for "without".
constexpr SignalText kSignalTexts[] = {
    {"0-20 mA", 1},
    {"4-20 mA", 2},
    {"0-10 V", 3},
    {"\xB1"
     "10 V",
     4},
    {"0.5/4.5V", 5},
    {"\xB1"
     "48 VDC",
     6},
    {"\xB1"
     "2 ADC",
     7},
    {"1-5V", 8},
    {"MIT", 10},
    {"WITH", 10},
    {"MET", 10},
    {"AVEC", 10},
    {"MED", 10},
    {"CON", 10},
    {"OHNE", 11},
    {"NO", 11},
    {"SENZA", 11},
    {"UTAN", 11},
    {"SANS", 11},
    {"ZONDER", 11},
    {"BRAK", 11},
};

// One text item of at most a whole reply.
struct Item {
    char text[kMaxReplyBytes + 1];
};

// Reads the five points of one table text: first value, "/", second value, one blank.
void ParsePoints(const char* text, float (*points)[2]) {
    const char* p = text;
    for (unsigned i = 0; i < 5; ++i) {
        points[i][0] = static_cast<float>(DecimalFloat(p));
        const char* slash = std::strchr(p, '/');
        p = slash ? slash + 1 : p + std::strlen(p);
        points[i][1] = static_cast<float>(DecimalFloat(p));
        const char* blank = std::strchr(p, ' ');
        p = blank ? blank + 1 : p + std::strlen(p);
    }
}

}  // namespace

uint8_t SignalTypeOfText(const char* text, uint8_t current) {
    for (const SignalText& s : kSignalTexts)
        if (std::strstr(text, s.text) != nullptr) return s.signalType;
    return current;
}

void ParseSeriesChannelSettings(const uint8_t* reply, size_t size, uint8_t channelType,
                                ChannelParameters& p) {
    ReplyReader r(reply, size);
    Item item;
    char* t = item.text;
    const size_t n = sizeof item.text;
    p.ChannelType = channelType;
    if (!r.Text(t, n)) return;
    CopyText(p.Variable, sizeof p.Variable, t);
    if (!r.Text(t, n)) return;
    CopyText(p.Unit, sizeof p.Unit, t);
    if (!r.Text(t, n)) return;
    CopyText(p.Description, sizeof p.Description, t);
    if (!r.Text(t, n)) return;
    p.AuxValue = static_cast<uint8_t>(DecimalInt(t));
    uint8_t byte = 0;
    if (!r.Byte(byte)) return;
    p.ChannelByte = byte;
    if (!r.Byte(byte)) return;  // not used
    if (!r.Text(t, n)) return;
    p.SignalType = SignalTypeOfText(t, p.SignalType);
    if (r.PeekByte(byte) && byte == 0x01) r.Skip(1);
    if (!r.Text(t, n)) return;
    if (channelType == 1 || channelType == 2) {
        p.RangeLow = static_cast<float>(DecimalFloat(t));
        if (const char* slash = std::strchr(t, '/'))
            p.RangeHigh = static_cast<float>(DecimalFloat(slash + 1));
    } else if (channelType == 5) {
        p.RangeLow = static_cast<float>(DecimalFloat(t));
    }
    if (!r.Text(t, n)) return;
    p.ZeroCorrection = static_cast<float>(DecimalFloat(t));
    if (!r.Text(t, n)) return;  // not used
    if (!r.Byte(byte) || byte != kTableFollows) return;
    if (!r.Text(t, n)) return;
    if (char* open = std::strchr(t, '(')) {
        *open = '\0';
        char* unit = open + 1;
        if (char* close = std::strchr(unit, ')')) *close = '\0';
        CopyText(p.LinName, sizeof p.LinName, t);
        CopyText(p.LinUnit, sizeof p.LinUnit, unit);
    } else {
        CopyText(p.LinName, sizeof p.LinName, t);
    }
    // The points texts follow the name text's zero byte, also when its "(" has no ")".
    if (!r.Text(t, n)) return;
    ParsePoints(t, p.LinPoints);
    if (!r.Text(t, n)) return;
    ParsePoints(t, p.LinPoints + 5);
}

ErrorCode QuerySeriesChannel(uint16_t slot, uint16_t series, uint16_t channel,
                             ChannelParameters& params) {
    // That model's series channels are described by the header and the layout alone.
    if (DeviceTypeCode(slot) == kType7140) return kOk;
    CallGuard guard;
    const ErrorCode entered = guard.EnterFor(slot);
    if (entered != kOk) return entered;
    // The mask query names the series by its own number, the settings query by n + 1.
    const uint8_t maskQuery[] = {'M', 'I', static_cast<uint8_t>(series), 'S'};
    uint64_t mask = 0;
    const int32_t maskLength =
        CommandExchange(SetCommand(maskQuery, sizeof maskQuery), kMaskTimeoutMs, 0);
    if (maskLength > 0) {
        // Bytes the reply does not hold count as 0.
        const uint8_t* reply = SeriesReply();
        const uint32_t received = ReplyDataLength(maskLength);
        for (unsigned i = 0; i < 8 && i < received; ++i)
            mask |= static_cast<uint64_t>(reply[i]) << (8 * i);
    }
    // The channel number is the position of the (channel + 1)-th set bit; a mask with
    // fewer bits has none, and the record stays as it is.
    int number = -1;
    unsigned seen = 0;
    for (unsigned b = 0; b < 64 && number < 0; ++b) {
        if ((mask >> b) & 1) {
            if (seen == channel) number = static_cast<int>(b);
            ++seen;
        }
    }
    if (number < 0) return kOk;
    const uint8_t settingsQuery[] = {'M', 'I', static_cast<uint8_t>(series + 1), 'K',
                                     static_cast<uint8_t>(number)};
    const int32_t length =
        CommandExchange(SetCommand(settingsQuery, sizeof settingsQuery), kSettingsTimeoutMs, 0);
    if (length <= 0) return kOk;
    ParseSeriesChannelSettings(SeriesReply(), ReplyDataLength(length), ChannelTypeOf(slot, channel),
                               params);
    guard.Release();
    return kOk;
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_GetChannelParameterOfSeries(uint16_t slot, uint16_t series,
                                                              uint16_t channel,
                                                              ChannelParameters* params) {
    const ApiCall call("NorvakLib_GetChannelParameterOfSeries");
    if (params == nullptr) return call.Finish(kErrParameter);
    const ErrorCode result = CheckSeriesSlot(slot);
    if (result != kOk) return call.Finish(result);
    return QuerySeriesChannel(slot, series, channel, *params);
}
