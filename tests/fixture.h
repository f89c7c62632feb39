// The shared fixture: the library opened on a virtual instrument driver with the
// instruments a test asks for. At the end it checks that the library sent nothing the
// driver's request table does not allow, left no handle open and made no request on a
// handle after closing it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "sim/sim_driver.h"

namespace norvak::test {

using sim::Bytes;
using sim::Reaction;

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    sim::SimInstrument& Attach(uint16_t typeCode) { return sim_.Attach(typeCode); }
    // Connects in normal mode and expects success.
    void Connect(uint32_t mode = 0);
    // Connects and identifies every attached slot.
    void ConnectAndIdentify(uint32_t mode = 0);
    // Cancels a firmware update that still runs and waits for its end.
    static void EndAnyUpdate();
    std::vector<std::string> Trace() const { return sim_.TraceLines(); }
    // The codes of the driver requests sent since the last ClearRequests.
    std::vector<uint32_t> RequestCodes() const;

    sim::SimDriver sim_;
};

// A hold the test opens: a thread that comes to it stops there until the test (or a
// cancel, see FirmwareTest) opens it. Only the first thread to come is held.
class Gate {
public:
    // Called by the thread to be held: true the first time, and then once it was opened.
    bool Hold() {
        std::unique_lock<std::mutex> lock(mu_);
        if (held_) return false;
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        return true;
    }
    // Waits until a thread is held (or the gate was opened without one); fails after a
    // minute, which only a hang takes.
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_ || open_; });
    }
    void Open() {
        const std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    bool open_ = false;
};

// Milliseconds a callable takes.
template <typename F>
double MillisecondsOf(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace norvak::test
