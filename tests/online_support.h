// Helpers of the online measurement tests: an instrument connected, identified and with
// its online channel list read, access to its online model, and waiting with a bound.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "sim/channels_model.h"
#include "sim/online_model.h"

namespace norvak::test {

class OnlineTest : public LibraryTest {
protected:
    // Attaches an instrument of `typeCode`, connects, identifies and reads the online
    // channel list of slot 0.
    sim::SimInstrument& Online(uint16_t typeCode) {
        sim::SimInstrument& inst = Attach(typeCode);
        ConnectAndIdentify();
        OnlineChannelConfiguration config;
        EXPECT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
        return inst;
    }

    static void Model(sim::SimInstrument& inst, const std::function<void(sim::OnlineFeature&)>& f) {
        inst.Locked([&] { f(*inst.Feature<sim::OnlineFeature>()); });
    }
    static void Channels(sim::SimInstrument& inst,
                         const std::function<void(sim::ChannelsModel&)>& f) {
        inst.Locked([&] { f(*inst.Feature<sim::ChannelsModel>()); });
    }

    // Waits until `done` holds, at most `seconds`.
    static bool WaitFor(const std::function<bool()>& done, double seconds = 10.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    bool TraceHas(const std::string& line) const {
        for (const std::string& l : Trace())
            if (l == line) return true;
        return false;
    }
    size_t TraceCount(const std::string& line) const {
        size_t n = 0;
        for (const std::string& l : Trace()) n += l == line;
        return n;
    }
};

inline uint32_t BitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline uint32_t U32At(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace norvak::test
