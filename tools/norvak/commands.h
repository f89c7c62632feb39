// The tool's commands. Each group lives in its own file (commands_<group>.cpp); the
// table in commands.cpp lists the ones the tool offers.
#pragma once

#include <vector>

#include "args.h"
#include "session.h"

namespace norvak::cli {

struct Command {
    const char* name;
    const char* synopsis;  // the arguments after the name
    const char* summary;   // one line for the command list
    const char* help;      // the details for `norvak NAME --help`
    // Parses its arguments (UsageError on a mistake) before it touches the library.
    // Null for `run`, which runs other commands.
    int (*run)(Args& args, Session& session);
};

const std::vector<Command>& AllCommands();

// Instruments (commands_instrument.cpp).
int RunList(Args& args, Session& session);
int RunInfo(Args& args, Session& session);
int RunVersion(Args& args, Session& session);

// Filters and refresh (commands_filters.cpp).
int RunFilters(Args& args, Session& session);
int RunRefresh(Args& args, Session& session);

// Channels (commands_channels.cpp).
int RunChannels(Args& args, Session& session);

// Recording memory (commands_memory.cpp).
int RunMemory(Args& args, Session& session);

// Firmware (commands_firmware.cpp).
int RunFirmware(Args& args, Session& session);

// Online values (commands_online.cpp).
int RunStream(Args& args, Session& session);
int RunActual(Args& args, Session& session);

// Stored series (commands_series.cpp).
int RunSeries(Args& args, Session& session);
int RunDownload(Args& args, Session& session);

// Unattended recording into a store, and the store read back (record/).
int RunRecord(Args& args, Session& session);
int RunExport(Args& args, Session& session);

// Scripts (commands.cpp).
int RunSleep(Args& args, Session& session);

}  // namespace norvak::cli
