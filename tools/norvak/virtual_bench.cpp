#include "virtual_bench.h"

#include "sim/sim_driver.h"

namespace norvak::cli {

VirtualBench::VirtualBench(const std::vector<uint16_t>& types)
    : driver_(std::make_unique<sim::SimDriver>()) {
    for (uint16_t type : types) driver_->Attach(type);
}

VirtualBench::~VirtualBench() = default;

}  // namespace norvak::cli
