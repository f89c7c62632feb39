// The USB side of the tool where the library has its libusb platform.
#include <cstdio>
#include <string>
#include <vector>

#include "NorvakPlatform.h"
#include "args.h"
#include "cli.h"
#include "output.h"
#include "session.h"
#include "usb.h"

namespace norvak::cli {
namespace {

std::vector<NorvakUsbDevice> Scan(uint32_t& result) {
    uint32_t count = 0;
    result = NorvakLib_ScanUsbDevices(nullptr, 0, &count);
    std::vector<NorvakUsbDevice> devices(count);
    if (result == NORVAKLIB_OK && count > 0) {
        result = NorvakLib_ScanUsbDevices(devices.data(), count, &count);
        devices.resize(std::min<size_t>(count, devices.size()));
    }
    return devices;
}

}  // namespace

bool UsbPlatformBuilt() { return true; }

bool ListedUsbInstrumentPresent() {
    uint32_t result = 0;
    for (const NorvakUsbDevice& d : Scan(result))
        if (d.listed) return true;
    return false;
}

int RunUsbScan(Args& args, Session& session) {
    args.ExpectEnd();
    Io& io = session.io();
    uint32_t result = 0;
    const std::vector<NorvakUsbDevice> devices = Scan(result);
    if (result != NORVAKLIB_OK) return Fail(io, "scan", result);
    if (devices.empty()) {
        io.out << "no USB device with the instrument's endpoints (0x01, 0x81, 0x85) found\n";
        return kExitOk;
    }
    Table table({"path", "ids", "listed"});
    for (const NorvakUsbDevice& d : devices) {
        char ids[16];
        std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendorId, d.productId);
        table.Add({d.path, ids,
                   d.listed ? "yes" : "no (add it to NORVAKLIB_USB_IDS)"});
    }
    table.Print(io.out);
    return kExitOk;
}

}  // namespace norvak::cli
