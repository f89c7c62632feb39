// The vendor:product pairs the USB platform takes as instruments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvak::usb {

struct UsbId {
    uint16_t vendor;
    uint16_t product;
    bool operator==(const UsbId&) const = default;
};

// A list as written, "vvvv:pppp,vvvv:pppp,...": the ids it gives and the items that are
// not ids, with their text as written (blanks around it taken off).
struct ParsedIds {
    std::vector<UsbId> ids;
    std::vector<std::string> bad;
};

// Each comma-separated item is vendor:product, each 1 to 4 hexadecimal digits with an
// optional 0x; blanks around items and parts are taken, and so are empty items (a
// trailing comma). A bad item is named in `bad`; the others still count.
ParsedIds ParseUsbIds(const std::string& text);

// The library's own list of known instruments (empty until real ids are known), then the
// good ids of NORVAKLIB_USB_IDS (its bad items in `bad`), then `fromCode`.
ParsedIds EffectiveUsbIds(const std::vector<UsbId>& fromCode);

bool Listed(const std::vector<UsbId>& ids, uint16_t vendor, uint16_t product);

}  // namespace norvak::usb
