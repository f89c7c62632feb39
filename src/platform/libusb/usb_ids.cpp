#include "platform/libusb/usb_ids.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace norvak::usb {
namespace {

// Instruments whose ids are known to the library itself. None yet: the instruments'
// ids come from the environment or from the host (NorvakLib_SetUsbDeviceIds).
const std::vector<UsbId>& DefaultIds() {
    static const std::vector<UsbId> ids;
    return ids;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::optional<uint16_t> Hex16(std::string s) {
    s = Trim(s);
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
    if (s.empty() || s.size() > 4) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    return static_cast<uint16_t>(v);
}

}  // namespace

ParsedIds ParseUsbIds(const std::string& text) {
    ParsedIds parsed;
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = Trim(text.substr(at, comma - at));
        at = comma + 1;
        if (item.empty()) continue;
        const size_t colon = item.find(':');
        std::optional<uint16_t> vendor, product;
        if (colon != std::string::npos) {
            vendor = Hex16(item.substr(0, colon));
            product = Hex16(item.substr(colon + 1));
        }
        if (vendor && product) {
            parsed.ids.push_back({*vendor, *product});
        } else {
            parsed.bad.push_back(item);
        }
    }
    return parsed;
}

ParsedIds EffectiveUsbIds(const std::vector<UsbId>& fromCode) {
    ParsedIds effective;
    effective.ids = DefaultIds();
    if (const char* env = std::getenv("NORVAKLIB_USB_IDS")) {
        ParsedIds parsed = ParseUsbIds(env);
        effective.ids.insert(effective.ids.end(), parsed.ids.begin(), parsed.ids.end());
        effective.bad = std::move(parsed.bad);
    }
    effective.ids.insert(effective.ids.end(), fromCode.begin(), fromCode.end());
    return effective;
}

bool Listed(const std::vector<UsbId>& ids, uint16_t vendor, uint16_t product) {
    return std::find(ids.begin(), ids.end(), UsbId{vendor, product}) != ids.end();
}

}  // namespace norvak::usb
