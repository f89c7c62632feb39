// UTF-8 text cut into pieces.
#pragma once

#include <cstddef>
#include <string_view>

namespace norvak::cli {

// The length of the longest start of `bytes` that ends with a whole UTF-8 sequence: an
// incomplete sequence at the end (its lead byte and fewer continuation bytes than it
// announces) is left out, to be written with the bytes that complete it. Bytes that are
// no UTF-8 at all are not held back.
inline size_t CompleteUtf8Length(std::string_view bytes) {
    const size_t n = bytes.size();
    for (size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(bytes[n - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t needed = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return needed > back ? n - back : n;
    }
    return n;
}

}  // namespace norvak::cli
