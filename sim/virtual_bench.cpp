#include "sim/virtual_bench.h"

#include <chrono>

#include "sim/lifelike.h"
#include "sim/memory_model.h"
#include "sim/sim_driver.h"

namespace norvak::sim {

VirtualBench::VirtualBench(const std::vector<uint16_t>& types, Signals signals)
    : driver_(std::make_unique<SimDriver>()) {
    for (uint16_t type : types) {
        // Lifelike instruments: each channel measures something that fits its unit.
        if (signals == Signals::kLifelike)
            driver_->Attach(MakeLifelikeInstrument(type));
        else
            driver_->Attach(type);
    }
    clock_ = std::thread([this] { RunClock(); });
}

VirtualBench::~VirtualBench() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    clock_.join();
}

bool VirtualBench::Models(uint16_t type) {
    switch (type) {
        case 0x7140:
        case 0x93B0:
        case 0xA4D0:
        case 0x5E0C:
        case 0x71C0:
            return true;
        default:
            return type >= 0x72A0 && type <= 0x72A6;
    }
}

void VirtualBench::Advance(uint64_t us) {
    for (size_t i = 0; i < driver_->InstrumentCount(); ++i) {
        SimInstrument& instrument = driver_->Instrument(i);
        instrument.Locked([&] {
            if (auto* memory = instrument.Feature<MemoryModel>()) memory->AdvanceTime(us);
        });
    }
}

void VirtualBench::RunClock() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(20));
        const Clock::time_point now = Clock::now();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
        last = now;
        lock.unlock();
        if (us > 0) Advance(static_cast<uint64_t>(us));
        lock.lock();
    }
}

}  // namespace norvak::sim
