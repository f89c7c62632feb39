#include "online_channels.h"

#include <algorithm>
#include <cctype>

#include "args.h"
#include "output.h"

namespace norvak::cli {

std::vector<OnlineChannel> ChannelsOf(const OnlineChannelConfiguration& config) {
    std::vector<OnlineChannel> channels;
    // Entries in use form a gapless run from entry 0; at most 32 are used.
    for (unsigned i = 0; i < 32; ++i) {
        const OnlineChannelEntry& e = config.Channels[i];
        if (e.ChannelMask == 0) break;
        channels.push_back(
            {i, InstrumentText(e.Name, sizeof e.Name), InstrumentText(e.Unit, sizeof e.Unit)});
    }
    return channels;
}

int ReadOnlineChannels(Io& io, uint16_t slot, std::vector<OnlineChannel>& channels) {
    OnlineChannelConfiguration config{};
    if (const uint32_t r = NorvakLib_GetOnlineChannelConfiguration(slot, &config);
        r != NORVAKLIB_OK)
        return Fail(io, "online channel list", r);
    channels = ChannelsOf(config);
    return kExitOk;
}

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::vector<OnlineChannel> SelectChannels(const std::vector<OnlineChannel>& channels,
                                          const std::string& names) {
    if (names == "all") return channels;
    std::vector<bool> chosen(channels.size(), false);
    size_t pos = 0;
    while (pos <= names.size()) {
        size_t comma = names.find(',', pos);
        if (comma == std::string::npos) comma = names.size();
        const std::string name = names.substr(pos, comma - pos);
        auto it = std::find_if(channels.begin(), channels.end(), [&](const OnlineChannel& c) {
            return Lower(c.name) == Lower(name);
        });
        if (it == channels.end()) {
            std::string known;
            for (const auto& c : channels) known += (known.empty() ? "" : ",") + c.name;
            throw UsageError("no online channel '" + name + "' (the instrument has " + known + ")");
        }
        chosen[static_cast<size_t>(it - channels.begin())] = true;
        pos = comma + 1;
    }
    std::vector<OnlineChannel> selected;
    for (size_t i = 0; i < channels.size(); ++i)
        if (chosen[i]) selected.push_back(channels[i]);
    return selected;
}

uint64_t MaskOf(const std::vector<OnlineChannel>& selected) {
    uint64_t mask = 0;
    for (const auto& c : selected) mask |= uint64_t{1} << c.entry;
    return mask;
}

std::string ColumnTitle(const OnlineChannel& channel) {
    return channel.unit.empty() ? channel.name : channel.name + " [" + channel.unit + "]";
}

}  // namespace norvak::cli
