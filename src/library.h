// The one object that holds all process-wide state of the library, one part per
// subsystem. Nothing else in the library is a global.
#pragma once

#include "filters/filter_state.h"
#include "channels/channel_state.h"
#include "firmware/firmware_state.h"
#include "frame/session.h"
#include "instrument/device_table.h"
#include "link/capture.h"
#include "link/tcp_link.h"
#include "link/usb_link.h"
#include "online/online_state.h"
#include "platform/platform_state.h"
#include "memory/memory_state.h"
#include "series/series_state.h"

namespace norvak {

struct Library {
    LibraryState session;
    // Early, so that it goes late: the capture file stays open while anything that may
    // still call the platform goes away.
    CaptureState capture;
    LinkState link;
    TcpState tcp;
    InstrumentState instruments;
    PlatformState platform;
    FilterState filters;
    ChannelState channels;
    MemoryState memory;
    OnlineState online;
    SeriesState series;
    FirmwareState firmware;
};

}  // namespace norvak
