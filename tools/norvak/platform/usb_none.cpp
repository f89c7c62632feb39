// The USB side of the tool where the library has no USB platform of its own: on
// Windows the instruments' driver finds them, and a Linux build without libusb has none.
#include "args.h"
#include "cli.h"
#include "session.h"
#include "usb.h"

namespace norvak::cli {

bool UsbPlatformBuilt() { return false; }

bool ListedUsbInstrumentPresent() { return false; }

void ExplainUsbConnectFailure(uint32_t, std::ostream&) {}

int RunUsbScan(Args& args, Session& session) {
    args.TakeFlag("--udev");
    args.ExpectEnd();
#ifdef _WIN32
    session.io().err << "norvak usb-scan: on Windows the instruments' USBIO driver finds "
                        "them (usb-scan is for Linux); `norvak list` lists those it finds\n";
#else
    session.io().err << "norvak usb-scan: this build has no USB platform (it was built "
                        "without libusb-1.0-0-dev)\n";
#endif
    return kExitFailure;
}

}  // namespace norvak::cli
