// The USB devices the platform lists as instruments, and why one cannot be used: each
// cause a user can mend (an id not listed, no access to the device node, a device in use
// by another program, a device gone) is traced at the driver error mask with the device
// path, its ids and what to do.
#include <algorithm>

#include "frame/session.h"
#include "platform/libusb/usb_platform.h"

namespace norvak::libusb_port {

EndpointTable EndpointsOf(libusb_device* device) {
    EndpointTable table;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) != 0) return table;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        for (uint8_t i = 0; i < alt.bNumEndpoints; ++i) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[i];
            table.type[ep.bEndpointAddress] = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        }
    }
    libusb_free_config_descriptor(config);
    return table;
}

std::vector<Candidate> ListDevices(libusb_context* ctx) {
    std::vector<Candidate> found;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        found.push_back({d.idVendor, d.idProduct, libusb_get_bus_number(list[i]),
                         libusb_get_device_address(list[i]),
                         EndpointsOf(list[i]).HasInstrumentEndpoints()});
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
    });
    return found;
}

std::vector<Candidate> UsbPlatform::Scan() {
    std::lock_guard<std::mutex> life(lifeMu_);
    const bool temporary = ctx_ == nullptr;
    libusb_context* ctx = ctx_;
    if (temporary && libusb_init(&ctx) != 0) return {};
    std::vector<Candidate> found = ListDevices(ctx);
    if (temporary) libusb_exit(ctx);
    return found;
}

int UsbPlatform::OpenInterfaceList(const unsigned char* guid) {
    std::vector<std::string> paths;
    if (std::memcmp(guid, kUsbioInterfaceClass, sizeof kUsbioInterfaceClass) == 0) {
        usb::ParsedIds ids;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ids = usb::EffectiveUsbIds(codeIds_);
        }
        // Said at every enumeration: a mistyped item would otherwise only show as an
        // instrument that is not found.
        for (const std::string& item : ids.bad)
            Trace(kTraceDriverError,
                  "NORVAKLIB_USB_IDS: \"%.40s\" is not vvvv:pppp (hexadecimal): skipped",
                  item.c_str());
        bool anyWithEndpoints = false;
        for (const Candidate& c : Scan()) {
            const std::string path = DevicePath(c.bus, c.address);
            anyWithEndpoints = anyWithEndpoints || c.hasEndpoints;
            if (!usb::Listed(ids.ids, c.vendor, c.product)) {
                if (c.hasEndpoints)
                    Trace(kTraceDriverError,
                          "USB %s (%04x:%04x): not in NORVAKLIB_USB_IDS: skipped", path.c_str(),
                          c.vendor, c.product);
                continue;
            }
            if (!c.hasEndpoints) {
                Trace(kTraceDriverRequests,
                      "USB device %04x:%04x at %s lacks the instrument's endpoints: skipped",
                      c.vendor, c.product, path.c_str());
                continue;
            }
            paths.push_back(path);
        }
        if (!anyWithEndpoints)
            Trace(kTraceDriverError,
                  "USB: no device with the instrument's endpoints is plugged in");
    }
    std::lock_guard<std::mutex> lock(mu_);
    interfaces_ = std::move(paths);
    return 1;
}

int UsbPlatform::GetInterfacePath(uint32_t index, char* path, uint32_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (index >= interfaces_.size()) return 0;
    const std::string& p = interfaces_[index];
    if (path == nullptr || p.size() + 1 > size) return -1;
    std::memcpy(path, p.c_str(), p.size() + 1);
    return 1;
}

void UsbPlatform::TraceRefusal(const std::string& path, uint16_t vendor, uint16_t product,
                               int error) {
    const char* p = path.c_str();
    switch (error) {
        case LIBUSB_ERROR_ACCESS:
            Trace(kTraceDriverError,
                  "USB %s (%04x:%04x): no access: install the udev rule 60-norvaklib.rules", p,
                  vendor, product);
            break;
        case LIBUSB_ERROR_BUSY:
            Trace(kTraceDriverError,
                  "USB %s (%04x:%04x): in use: another program or driver has claimed it", p, vendor,
                  product);
            break;
        case LIBUSB_ERROR_NO_DEVICE:
            Trace(kTraceDriverError, "USB %s (%04x:%04x): gone: plug it in and connect again", p,
                  vendor, product);
            break;
        case LIBUSB_ERROR_NOT_FOUND:
            Trace(kTraceDriverError, "USB %s: no such device: plug it in and connect again", p);
            break;
        default:
            Trace(kTraceDriverError, "USB %s (%04x:%04x): %s", p, vendor, product,
                  libusb_error_name(error));
            break;
    }
}

void UsbPlatform::NoteFailure(Device& device, uint32_t status) {
    if (status != kStatusNoDevice || device.goneTraced) return;
    device.goneTraced = true;
    TraceRefusal(device.path, device.vendor, device.product, LIBUSB_ERROR_NO_DEVICE);
}

}  // namespace norvak::libusb_port
