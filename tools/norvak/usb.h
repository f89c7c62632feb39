// The real USB instruments of a Linux build with the USB platform: whether one that the
// library would take is plugged in, and the usb-scan command. Builds without that
// platform have none.
#pragma once

#include <cstdint>
#include <ostream>

namespace norvak::cli {

class Args;
class Session;

// The library of this build has a USB platform of its own (Linux with libusb).
bool UsbPlatformBuilt();
// A device whose ids are in the library's id list and that has the instrument's
// endpoints is plugged in.
bool ListedUsbInstrumentPresent();
// After a connect on the real instruments failed with NORVAKLIB_E_NO_INSTRUMENT or
// NORVAKLIB_E_USB_INIT (`result`): why, on `err`. On the USB platform as far as the
// system tells (bad items of NORVAKLIB_USB_IDS, a listed device this user may not open or
// that another program has claimed, or no listed device at all); on Windows what to check
// (the instrument, its cable, the USBIO driver) and how to try the virtual instruments.
void ExplainUsbConnectFailure(uint32_t result, std::ostream& err);
// usb-scan: every USB device with the instrument's endpoints, its ids, whether this user
// may open it, who has claimed it and whether the library takes it; --udev prints the
// udev rule for the listed ids instead. Sends nothing to the devices.
int RunUsbScan(Args& args, Session& session);

}  // namespace norvak::cli
