#include "platform/libusb/usb_ids.h"

#include <algorithm>
#include <cstdlib>

namespace norvak::usb {
namespace {

// Instruments whose ids are known to the library itself. None yet: the instruments'
// ids come from the environment or from the host (NorvakLib_SetUsbDeviceIds).
const std::vector<UsbId>& DefaultIds() {
    static const std::vector<UsbId> ids;
    return ids;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::optional<uint16_t> Hex16(const std::string& s) {
    if (s.empty() || s.size() > 4) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<std::vector<UsbId>> ParseUsbIds(const std::string& text) {
    std::vector<UsbId> ids;
    if (Trim(text).empty()) return ids;
    size_t at = 0;
    while (true) {
        const size_t comma = text.find(',', at);
        const std::string item =
            Trim(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        const size_t colon = item.find(':');
        if (colon == std::string::npos) return std::nullopt;
        const auto vendor = Hex16(item.substr(0, colon));
        const auto product = Hex16(item.substr(colon + 1));
        if (!vendor || !product) return std::nullopt;
        ids.push_back({*vendor, *product});
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return ids;
}

std::vector<UsbId> EffectiveUsbIds(const std::vector<UsbId>& fromCode, bool* malformed) {
    std::vector<UsbId> ids = DefaultIds();
    if (malformed) *malformed = false;
    if (const char* env = std::getenv("NORVAKLIB_USB_IDS")) {
        if (auto parsed = ParseUsbIds(env)) {
            ids.insert(ids.end(), parsed->begin(), parsed->end());
        } else if (malformed) {
            *malformed = true;
        }
    }
    ids.insert(ids.end(), fromCode.begin(), fromCode.end());
    return ids;
}

bool Listed(const std::vector<UsbId>& ids, uint16_t vendor, uint16_t product) {
    return std::find(ids.begin(), ids.end(), UsbId{vendor, product}) != ids.end();
}

}  // namespace norvak::usb
