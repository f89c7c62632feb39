// The USB side of the tool where the library has no USB platform of its own: on
// Windows the instruments' driver finds them, and a Linux build without libusb has none.
#include "args.h"
#include "cli.h"
#include "session.h"
#include "usb.h"

namespace norvak::cli {

bool UsbPlatformBuilt() { return false; }

bool ListedUsbInstrumentPresent() { return false; }

int RunUsbScan(Args& args, Session& session) {
    args.ExpectEnd();
    session.io().err << "norvak usb-scan: this build has no USB platform of its own\n";
    return kExitFailure;
}

}  // namespace norvak::cli
