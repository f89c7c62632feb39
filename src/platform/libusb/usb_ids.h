// The vendor:product pairs the USB platform takes as instruments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvak::usb {

struct UsbId {
    uint16_t vendor;
    uint16_t product;
    bool operator==(const UsbId&) const = default;
};

// Parses "vvvv:pppp,vvvv:pppp,..." (hexadecimal, 1 to 4 digits each, blanks around the
// items allowed, an empty text is an empty list); nullopt for anything else.
std::optional<std::vector<UsbId>> ParseUsbIds(const std::string& text);

// The library's own list of known instruments (empty until real ids are known), then the
// ids of NORVAKLIB_USB_IDS (ignored when malformed: then `malformed`, when given, is set),
// then `fromCode`.
std::vector<UsbId> EffectiveUsbIds(const std::vector<UsbId>& fromCode, bool* malformed = nullptr);

bool Listed(const std::vector<UsbId>& ids, uint16_t vendor, uint16_t product);

}  // namespace norvak::usb
