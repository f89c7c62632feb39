// The norvak tool's text of 32-bit floats, which the Python package's float_text must
// equal: reads float bit patterns (hexadecimal, one a line) and prints the tool's text
// of each, one a line.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include "output.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const uint32_t bits = static_cast<uint32_t>(std::stoul(line, nullptr, 16));
        float value;
        std::memcpy(&value, &bits, sizeof value);
        std::cout << norvak::cli::FloatText(value) << '\n';
    }
    return 0;
}
