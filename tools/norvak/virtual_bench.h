// The tool's own virtual instruments (--sim): a SimDriver with the chosen instrument
// models attached. Their recording memories run on the wall clock, as a real
// instrument's would: a clock thread moves their time on while the bench exists.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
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
    void RunClock();
    void Advance(uint64_t us);

    std::unique_ptr<sim::SimDriver> driver_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread clock_;
};

}  // namespace norvak::cli
