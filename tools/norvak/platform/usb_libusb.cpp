// The USB side of the tool where the library has its libusb platform: what the system
// tells of each device (may this user open it, has another program claimed it), so that
// a connect that finds no instrument says why.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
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

// NORVAKLIB_USB_IDS as the library reads it: the ids it takes and the items it skips.
struct IdList {
    std::vector<std::pair<uint16_t, uint16_t>> ids;
    std::vector<std::string> bad;
};

IdList ReadIdList() {
    IdList list;
    uint32_t idCount = 0, badLength = 0, badCount = 0;
    if (NorvakLib_ReadUsbIds(nullptr, nullptr, 0, &idCount, nullptr, 0, &badLength, &badCount) !=
        NORVAKLIB_OK)
        return list;
    // The variable is read again by the second call: ask for what it gives then.
    std::vector<uint16_t> ids(2 * static_cast<size_t>(idCount));
    std::vector<char> bad(badLength);
    const uint32_t capacity = idCount;
    if (NorvakLib_ReadUsbIds(nullptr, ids.data(), capacity, &idCount, bad.data(),
                             static_cast<uint32_t>(bad.size()), &badLength,
                             &badCount) != NORVAKLIB_OK)
        return list;
    for (uint32_t i = 0; i < idCount && i < capacity; ++i)
        list.ids.emplace_back(ids[2 * i], ids[2 * i + 1]);
    for (size_t at = 0; at < bad.size() && bad[at] != '\0';) {
        const size_t length = strnlen(&bad[at], bad.size() - at);
        list.bad.emplace_back(&bad[at], length);
        at += length + 1;
    }
    return list;
}

std::string Ids(uint16_t vendor, uint16_t product) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, product);
    return ids;
}

std::string Ids(const NorvakUsbDevice& d) {
    return Ids(d.vendorId, d.productId);
}

// This user may open the device node for reading and writing, as the library must.
bool MayOpen(const char* path) {
    return access(path, R_OK | W_OK) == 0;
}

// Who holds interface 0, as usbfs tells: "usbfs" when a program has claimed it, the name
// of a kernel driver that is bound to it, or "" (none, or the node cannot be opened).
std::string HolderOf(const char* path) {
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return {};
    usbdevfs_getdriver g{};
    g.interface = 0;
    std::string name;
    if (ioctl(fd, USBDEVFS_GETDRIVER, &g) == 0)
        name.assign(g.driver, strnlen(g.driver, sizeof g.driver));
    close(fd);
    return name;
}

// usbfs is the driver of a program's claim; a kernel driver the library detaches itself.
bool ClaimedByAProgram(const std::string& holder) {
    return holder == "usbfs";
}

void NameBadIds(std::ostream& err) {
    for (const std::string& item : ReadIdList().bad)
        err << "norvak: NORVAKLIB_USB_IDS: \"" << item
            << "\" is not vvvv:pppp (hexadecimal): skipped\n";
}

constexpr const char* kUdevHint = "install the udev rule (`norvak usb-scan --udev`)";

int PrintUdevRule(Io& io) {
    const std::vector<std::pair<uint16_t, uint16_t>> ids = ReadIdList().ids;
    if (ids.empty()) {
        io.err << "norvak: no ids listed: set NORVAKLIB_USB_IDS=vvvv:pppp,... (`norvak usb-scan` "
                  "lists the devices and their ids)\n";
        return kExitFailure;
    }
    io.out << "# /etc/udev/rules.d/60-norvaklib.rules: the user at the seat may open the\n"
              "# instruments (uaccess, systemd-logind). Where there is no logind, or for users\n"
              "# not at the seat, give a group of theirs as well: GROUP=\"<group>\" after MODE.\n"
              "# Then: sudo udevadm control --reload-rules && sudo udevadm trigger, and plug\n"
              "# the instrument in again.\n";
    for (const auto& [vendor, product] : ids) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"%04x\", "
                      "ATTR{idProduct}==\"%04x\", MODE=\"0660\", TAG+=\"uaccess\"\n",
                      vendor, product);
        io.out << line;
    }
    return kExitOk;
}

}  // namespace

bool UsbPlatformBuilt() {
    return true;
}

bool ListedUsbInstrumentPresent() {
    uint32_t result = 0;
    for (const NorvakUsbDevice& d : Scan(result))
        if (d.listed) return true;
    return false;
}

void ExplainUsbConnectFailure(uint32_t result, std::ostream& err) {
    NameBadIds(err);
    uint32_t scanned = 0;
    bool listed = false, explained = false;
    for (const NorvakUsbDevice& d : Scan(scanned)) {
        if (!d.listed) continue;
        listed = true;
        if (!MayOpen(d.path)) {
            err << "norvak: no access to " << d.path << " (" << Ids(d)
                << ") for this user: " << kUdevHint << "\n";
            explained = true;
            continue;
        }
        const std::string holder = HolderOf(d.path);
        if (ClaimedByAProgram(holder)) {
            err << "norvak: " << d.path << " (" << Ids(d)
                << ") is in use: another program has claimed it\n";
            explained = true;
        }
    }
    // The library takes only the USB devices whose ids it knows, and its own list of them
    // is empty: an instrument plugged in is not found without them.
    if (!listed && !explained && result == NORVAKLIB_E_NO_INSTRUMENT)
        err << "norvak: no USB instrument that the library takes; `norvak usb-scan` "
               "lists the devices with the instrument's endpoints and their ids, "
               "which go in NORVAKLIB_USB_IDS (vvvv:pppp,...)\n";
}

int RunUsbScan(Args& args, Session& session) {
    const bool udev = args.TakeFlag("--udev");
    args.ExpectEnd();
    Io& io = session.io();
    if (udev) return PrintUdevRule(io);
    NameBadIds(io.err);
    uint32_t result = 0;
    const std::vector<NorvakUsbDevice> devices = Scan(result);
    if (result != NORVAKLIB_OK) return Fail(io, "scan", result);
    if (devices.empty()) {
        io.out << "no USB device with the instrument's endpoints (0x01, 0x81, 0x85) found\n";
        return kExitOk;
    }
    Table table({"path", "ids", "access", "claimed by", "listed"});
    for (const NorvakUsbDevice& d : devices) {
        const std::string holder = HolderOf(d.path);
        table.Add({d.path, Ids(d), MayOpen(d.path) ? "yes" : "no (see --udev)",
                   holder.empty()              ? "none"
                   : ClaimedByAProgram(holder) ? "another program"
                                               : holder + " (kernel driver)",
                   d.listed ? "yes" : "no (add it to NORVAKLIB_USB_IDS)"});
    }
    table.Print(io.out);
    return kExitOk;
}

}  // namespace norvak::cli
