// The tool's own virtual instruments (--sim): a SimDriver with the chosen instrument
// models attached.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace norvak::sim {
class SimDriver;
}

namespace norvak::cli {

class VirtualBench {
public:
    explicit VirtualBench(const std::vector<uint16_t>& types);
    ~VirtualBench();
    VirtualBench(const VirtualBench&) = delete;
    VirtualBench& operator=(const VirtualBench&) = delete;

    sim::SimDriver& Driver() { return *driver_; }

private:
    std::unique_ptr<sim::SimDriver> driver_;
};

}  // namespace norvak::cli
