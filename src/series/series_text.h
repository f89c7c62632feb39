// Reading a series reply text by text, never beyond the bytes received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace norvak {

class ReplyReader {
public:
    ReplyReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool AtEnd() const { return pos_ >= size_; }
    size_t Position() const { return pos_; }

    // The next byte, or nothing when the reply has ended.
    bool Byte(uint8_t& out) {
        if (AtEnd()) return false;
        out = data_[pos_++];
        return true;
    }
    bool PeekByte(uint8_t& out) const {
        if (AtEnd()) return false;
        out = data_[pos_];
        return true;
    }
    bool Skip(size_t n) {
        if (pos_ > size_ || size_ - pos_ < n) return false;
        pos_ += n;
        return true;
    }
    // Little-endian number of `n` bytes (up to 4).
    bool Number(size_t n, uint32_t& out) {
        if (pos_ > size_ || size_ - pos_ < n) return false;
        out = 0;
        for (size_t i = 0; i < n; ++i) out |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
        pos_ += n;
        return true;
    }
    // The next text up to its zero byte (or the end of the reply), copied into `text`
    // (`size` bytes, always terminated); the position moves past the zero byte. Returns
    // false when the reply has ended before the text.
    bool Text(char* text, size_t size, size_t* length = nullptr) {
        if (AtEnd()) return false;
        const uint8_t* start = data_ + pos_;
        const void* zero = std::memchr(start, 0, size_ - pos_);
        const size_t n =
            zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - start) : size_ - pos_;
        const size_t copy = size == 0 ? 0 : (n < size - 1 ? n : size - 1);
        if (size != 0) {
            std::memcpy(text, start, copy);
            text[copy] = '\0';
        }
        if (length != nullptr) *length = n;
        pos_ += n + (zero ? 1 : 0);
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Decimal conversions of the instrument's number texts (the standard atoi and atof).
inline int DecimalInt(const char* text) {
    return std::atoi(text);
}
inline double DecimalFloat(const char* text) {
    return std::atof(text);
}

}  // namespace norvak
