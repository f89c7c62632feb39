// The one object that holds all process-wide state of the library, one part per
// subsystem. Nothing else in the library is a global.
#pragma once

#include "frame/session.h"
#include "instrument/device_table.h"
#include "link/tcp_link.h"
#include "link/usb_link.h"

namespace norvak {

struct Library {
    LibraryState session;
    LinkState link;
    TcpState tcp;
    InstrumentState instruments;
};

}  // namespace norvak
