// The USB side of the tool where the library has no USB platform of its own: on
// Windows the instruments' driver finds them (a connect that finds none says what to
// check), and a Linux build without libusb has none.
#include "NorvakLib.h"
#include "args.h"
#include "cli.h"
#include "session.h"
#include "usb.h"

namespace norvak::cli {

bool UsbPlatformBuilt() {
    return false;
}

bool ListedUsbInstrumentPresent() {
    return false;
}

void ExplainUsbConnectFailure(uint32_t result, std::ostream& err) {
#ifdef _WIN32
    // The instruments' USBIO driver finds them: there is no id list to name, only what to
    // check, and the virtual instruments to try the tool on.
    if (result == NORVAKLIB_E_NO_INSTRUMENT)
        err << "norvak: no instrument found: check that it is switched on, that its USB cable "
               "is plugged in, and that the instruments' USBIO driver is installed (Device "
               "Manager shows the instrument under it)\n";
    else
        err << "norvak: the instrument's USB interface could not be set up: check that the "
               "instruments' USBIO driver is installed and that no other program has the "
               "instrument open\n";
    err << "norvak: to try the tool without an instrument, `norvak --sim list` runs it on "
           "virtual instruments (--sim=TYPES chooses them, e.g. --sim=7140,93B0)\n";
#else
    // A build without a USB platform has no real instruments to explain.
    (void)result;
    (void)err;
#endif
}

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
