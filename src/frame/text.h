// Bounded text helpers: nothing is ever written past a destination's size.
#pragma once

#include <cstddef>
#include <cstring>

namespace norvak {

// Length of the zero-terminated text at `text`, looking at no more than `limit` bytes.
inline size_t BoundedLength(const char* text, size_t limit) {
    const void* end = std::memchr(text, '\0', limit);
    return end ? static_cast<size_t>(static_cast<const char*>(end) - text) : limit;
}

// Copies `source` into `dest` (`size` bytes), cut to size - 1 characters, terminated.
// Returns the number of characters copied.
inline size_t CopyText(char* dest, size_t size, const char* source) {
    if (size == 0) return 0;
    const size_t length = BoundedLength(source, size - 1);
    std::memcpy(dest, source, length);
    dest[length] = '\0';
    return length;
}

}  // namespace norvak
