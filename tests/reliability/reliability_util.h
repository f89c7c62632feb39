// Helpers of the reliability tests: sizes from the environment and the instrument
// families of the virtual instrument.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace norvak::test {

// The value of the environment variable `name` as a count, or `fallback`. The build's
// test run uses the small fallbacks; `make soak` sets the full sizes.
inline uint32_t SizeFromEnvironment(const char* name, uint32_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    const unsigned long value = std::strtoul(text, nullptr, 10);
    return value == 0 ? fallback : static_cast<uint32_t>(value);
}

// One instrument of each family.
inline constexpr uint16_t kFamilies[] = {0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x72A5, 0x71C0};

}  // namespace norvak::test
