// The online channel list of an instrument as the tool uses it: names, units and the
// mask bits of a selection by names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "cli.h"

namespace norvak::cli {

struct OnlineChannel {
    unsigned entry;    // entry of the list: bit `entry` of an online channel mask
    std::string name;  // UTF-8
    std::string unit;  // UTF-8
};

// The entries in use of `config`.
std::vector<OnlineChannel> ChannelsOf(const OnlineChannelConfiguration& config);

// Reads the slot's online channel list; prints the error and returns kExitFailure when
// the library refuses.
int ReadOnlineChannels(Io& io, uint16_t slot, std::vector<OnlineChannel>& channels);

// The channels named in `names` ("all", or comma-separated names, case as listed or
// not), in list order; UsageError for an unknown name.
std::vector<OnlineChannel> SelectChannels(const std::vector<OnlineChannel>& channels,
                                          const std::string& names);
uint64_t MaskOf(const std::vector<OnlineChannel>& selected);

// "A1 [mA]", or the name alone without a unit.
std::string ColumnTitle(const OnlineChannel& channel);

}  // namespace norvak::cli
