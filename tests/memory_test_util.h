// Helpers of the recording memory tests: parameter records, the sent parameter block,
// the virtual instrument's memory model.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "sim/memory_model.h"

namespace norvak::test::memory {

// A record that every instrument with a parameter layout accepts: channel 0 every
// second for a minute, no trigger.
inline MemoryParameters Params(uint64_t mask = 0x1, uint32_t intervalUs = 1000000,
                               uint32_t timeS = 60) {
    MemoryParameters p;
    std::memset(&p, 0, sizeof p);
    p.MemoryChannelMask = mask;
    p.ScanInterval = intervalUs;
    p.MemoryTime = timeS;
    return p;
}

inline MemoryTrigger Trigger(uint8_t status, uint8_t condition, uint16_t channel, uint32_t value) {
    MemoryTrigger t;
    t.Status = status;
    t.Condition = condition;
    t.Channel = channel;
    t.Value = value;
    return t;
}

// The parameter block of the last "PSW" the instrument received (without the mnemonic).
inline Bytes LastSentBlock(sim::SimInstrument& inst) {
    const std::vector<sim::CommandRecord> writes = inst.Commands("PSW");
    if (writes.empty()) return {};
    const Bytes& b = writes.back().bytes;
    return Bytes(b.begin() + 3, b.end());
}

// Runs `f` on the instrument's memory model with the driver's lock held.
template <class F>
auto WithModel(sim::SimInstrument& inst, F&& f) {
    return inst.Locked([&] {
        sim::MemoryModel* model = inst.Feature<sim::MemoryModel>();
        EXPECT_NE(model, nullptr);
        return f(*model);
    });
}

// The error line of `function` for `code`, as the library prints it.
inline std::string ErrorLine(const std::string& function, uint32_t code) {
    char line[100];
    std::snprintf(line, sizeof line, "%s(): %0x08x", function.c_str(), code);
    return line;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

}  // namespace norvak::test::memory
