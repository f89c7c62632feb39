// VirtualBench: a SimDriver with the chosen instrument models attached, as a host sees
// them (the norvak tool's --sim, the C entry of NorvakSim.h). Their recording memories
// run on the wall clock, as a real instrument's would: a clock thread moves their time
// on while the bench exists.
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

class VirtualBench {
public:
    // What the instruments' inputs measure: lifelike sensors that fit each channel (the
    // tool's and a host's instruments), or the models' test signals (the same sine of the
    // record number on every channel, so that two runs read the same values).
    enum class Signals { kLifelike, kTest };

    explicit VirtualBench(const std::vector<uint16_t>& types, Signals signals = Signals::kLifelike);
    ~VirtualBench();
    VirtualBench(const VirtualBench&) = delete;
    VirtualBench& operator=(const VirtualBench&) = delete;

    SimDriver& Driver() { return *driver_; }

    // The instrument types a bench models with their own family's behaviour.
    static bool Models(uint16_t type);
    // The bench a host gets when it names no types: one 7140 and one 93B0.
    static std::vector<uint16_t> DefaultTypes() { return {0x7140, 0x93B0}; }

private:
    void RunClock();
    void Advance(uint64_t us);

    std::unique_ptr<SimDriver> driver_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread clock_;
};

}  // namespace norvak::sim
