// The real USB instruments of a Linux build with the USB platform: whether one that the
// library would take is plugged in, and the usb-scan command. Builds without that
// platform have none.
#pragma once

namespace norvak::cli {

class Args;
class Session;

// The library of this build has a USB platform of its own (Linux with libusb).
bool UsbPlatformBuilt();
// A device whose ids are in the library's id list and that has the instrument's
// endpoints is plugged in.
bool ListedUsbInstrumentPresent();
// usb-scan: every USB device with the instrument's endpoints, its ids and whether the
// library takes it. Sends nothing to the devices.
int RunUsbScan(Args& args, Session& session);

}  // namespace norvak::cli
