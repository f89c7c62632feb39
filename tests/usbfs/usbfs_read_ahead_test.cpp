// Read-ahead of the stream pipe 0x85: the USB platform's own calls against an emulated
// instrument whose bulk pipe sends the transfers a test queues, so every byte of every
// read is known. The same tests run with the test bed's URB requests over umockdev's
// socket (norvak_usbfs_tests) and answered in the calling thread
// (norvak_usbfs_inproc_tests, built with NORVAK_USBFS_IN_PROCESS).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "usbfs/usbfs_bed.h"
#include "usbfs/usbfs_program_path.h"

namespace norvak::usbfs {
namespace {

constexpr uint8_t kStream = 0x85;
// The platform's read-ahead depth.
constexpr size_t kDepth = 8;
constexpr const char* kPath0 = "/dev/bus/usb/001/002";

using sim::Bytes;

// A transfer's bytes, different for every `seed`.
Bytes Block(uint8_t seed, size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed * 37 + i * 11 + (i >> 8));
    return b;
}

Bytes Part(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + from, b.begin() + to);
}

struct ReadResult {
    bool ok = false;
    uint32_t status = 0;
    Bytes bytes;
};

class UsbfsReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsbfsBed::InMockEnvironment()) << "run this under umockdev-wrapper";
        NorvakLib_GetUsbPlatform(&p_);
    }
    void TearDown() override {
        for (NorvakHandle h : open_) p_.CloseHandle(p_.context, h);
        EXPECT_THAT(bed_.Unknown(), testing::IsEmpty());
        EXPECT_EQ(bed_.UrbsOnWrongPath(), 0u);
        EXPECT_THAT(bed_.Models().Violations(), testing::IsEmpty());
        // Every URB ended with its handles.
        EXPECT_TRUE(WaitFor([&] { return bed_.UrbsInFlight(kStream) == 0; }));
    }

public:
    bool Ioctl(NorvakHandle h, uint32_t code, const void* in, uint32_t size) {
        uint32_t returned = 0;
        return p_.DeviceIoControl(p_.context, h, code, in, size, nullptr, 0, &returned) != 0;
    }
    // A handle on the instrument configured as the library configures it, bound to the
    // stream pipe, with reads that time out after `timeoutMs`.
    NorvakHandle OpenStream(uint32_t timeoutMs, const char* path = kPath0) {
        const NorvakHandle h = p_.CreateFile(p_.context, path);
        EXPECT_NE(h, NORVAK_NO_HANDLE);
        open_.push_back(h);
        uint8_t config[260] = {};
        config[2] = 1;
        config[9] = 0x10;
        uint8_t timeout[8] = {};
        timeout[4] = static_cast<uint8_t>(timeoutMs);
        timeout[5] = static_cast<uint8_t>(timeoutMs >> 8);
        EXPECT_TRUE(Ioctl(h, kIoctlSetConfiguration, config, sizeof config));
        EXPECT_TRUE(Ioctl(h, kIoctlSetDeviceParameters, timeout, sizeof timeout));
        EXPECT_TRUE(Ioctl(h, kIoctlBindPipe, &kStream, 1));
        return h;
    }
    void Close(NorvakHandle h) {
        std::erase(open_, h);
        EXPECT_NE(p_.CloseHandle(p_.context, h), 0);
    }
    ReadResult Read(NorvakHandle h, uint32_t size) {
        ReadResult r;
        r.bytes.resize(size);
        uint32_t got = 0;
        r.ok = p_.ReadFile(p_.context, h, r.bytes.data(), size, &got) != 0;
        r.status = r.ok ? 0 : p_.GetLastError(p_.context);
        r.bytes.resize(r.ok ? got : 0);
        return r;
    }
    // The instrument sends `b` on the stream pipe.
    void Send(const Bytes& b, size_t instrument = 0) { bed_.Instrument(instrument).Send(b, true); }

    NorvakPlatform p_{};
    UsbfsBed bed_{kPath};
    std::vector<NorvakHandle> open_;
};

TEST_F(UsbfsReadAheadTest, StreamPipeKeepsSeveralTransfersInFlightAndGivesEachWholeInOrder) {
    bed_.Attach(0x93B0);
    const NorvakHandle h = OpenStream(300);
    const Bytes b1 = Block(1, 4000), b2 = Block(2, 100), b3 = Block(3, 4000), b4 = Block(4, 4000),
                b5 = Block(5, 4000);
    Send(b1);
    EXPECT_EQ(Read(h, 4000).bytes, b1);
    // The first read after the bind is one transfer, as without read-ahead.
    EXPECT_EQ(bed_.MostUrbsInFlight(kStream), 1u);
    Send(b2);
    EXPECT_EQ(Read(h, 4000).bytes, b2);
    // The second fills the pipe: all but the one transfer the instrument could fill were
    // still in flight when the last was submitted, and never more than the depth.
    EXPECT_GE(bed_.MostUrbsInFlight(kStream), kDepth - 1);
    EXPECT_LE(bed_.MostUrbsInFlight(kStream), kDepth);

    // A read smaller than its transfer: the rest comes with the next read, on its own.
    Send(b3);
    Send(b4);
    EXPECT_EQ(Read(h, 1000).bytes, Part(b3, 0, 1000));
    EXPECT_EQ(Read(h, 4000).bytes, Part(b3, 1000, 4000));
    EXPECT_EQ(Read(h, 4000).bytes, b4);

    // Nothing sent: the read fails with the timeout status after its timeout.
    const auto t0 = std::chrono::steady_clock::now();
    const ReadResult quiet = Read(h, 4000);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(quiet.ok);
    EXPECT_EQ(quiet.status, kStatusTimeout);
    EXPECT_GE(ms, 299.0);
    // The transfers still in flight take what the instrument sends next.
    Send(b5);
    EXPECT_EQ(Read(h, 4000).bytes, b5);
    EXPECT_LE(bed_.MostUrbsInFlight(kStream), kDepth);
    // Reads of the stream pipe alone were read ahead.
    EXPECT_LE(bed_.MostUrbsInFlight(0x81), 1u);
}

TEST_F(UsbfsReadAheadTest, WhatWasReadAheadEndsWithAbortResetBindAndClose) {
    struct Case {
        const char* name;
        // Ends the reading of the stream on `h`; returns the handle to read next.
        std::function<NorvakHandle(UsbfsReadAheadTest&, NorvakHandle)> end;
    };
    const Case cases[] = {
        {"abort pipe",
         [](UsbfsReadAheadTest& t, NorvakHandle h) {
             EXPECT_TRUE(t.Ioctl(h, kIoctlAbortPipe, nullptr, 0));
             return h;
         }},
        {"reset pipe",
         [](UsbfsReadAheadTest& t, NorvakHandle h) {
             EXPECT_TRUE(t.Ioctl(h, kIoctlResetPipe, nullptr, 0));
             return h;
         }},
        {"bind again",
         [](UsbfsReadAheadTest& t, NorvakHandle h) {
             EXPECT_TRUE(t.Ioctl(h, kIoctlBindPipe, &kStream, 1));
             return h;
         }},
        {"close (the device stays open through another handle)",
         [](UsbfsReadAheadTest& t, NorvakHandle h) {
             const NorvakHandle next = t.OpenStream(300);
             t.Close(h);
             return next;
         }},
    };
    bed_.Attach(0x93B0);
    // A handle that keeps the device open from one case to the next.
    open_.push_back(p_.CreateFile(p_.context, kPath0));
    ASSERT_NE(open_.back(), NORVAK_NO_HANDLE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = bed_.StreamUrbsWithData();
        NorvakHandle h = OpenStream(300);
        const Bytes b1 = Block(11, 4000), b2 = Block(12, 4000), stale = Block(13, 4000),
                    fresh = Block(14, 4000);
        Send(b1);
        EXPECT_EQ(Read(h, 4000).bytes, b1);
        Send(b2);
        EXPECT_EQ(Read(h, 4000).bytes, b2);
        // A transfer the instrument sent into the read-ahead, and that no read took.
        Send(stale);
        ASSERT_TRUE(WaitFor([&] { return bed_.StreamUrbsWithData() == before + 3; }));
        h = c.end(*this, h);
        // Nothing read ahead is left in flight, and the next read gets what comes next.
        EXPECT_TRUE(WaitFor([&] { return bed_.UrbsInFlight(kStream) == 0; }));
        Send(fresh);
        EXPECT_EQ(Read(h, 4000).bytes, fresh);
        Close(h);
    }
}

TEST_F(UsbfsReadAheadTest, AbortEndsAReadThatWaitsOnTheReadAheadAndLeavesNothingStale) {
    bed_.Attach(0x93B0);
    const NorvakHandle h = OpenStream(20000);
    const Bytes b1 = Block(21, 4000), b2 = Block(22, 4000), fresh = Block(23, 4000);
    Send(b1);
    EXPECT_EQ(Read(h, 4000).bytes, b1);
    Send(b2);
    EXPECT_EQ(Read(h, 4000).bytes, b2);
    // A read waits on a quiet pipe with the read-ahead in flight.
    ReadResult blocked;
    std::thread reader([&] { blocked = Read(h, 4000); });
    ASSERT_TRUE(WaitFor([&] { return bed_.UrbsInFlight(kStream) >= kDepth - 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(Ioctl(h, kIoctlAbortPipe, nullptr, 0));
    reader.join();
    // The abort ended it, long before its 20 s timeout would have.
    EXPECT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.status, kStatusAborted);
    EXPECT_TRUE(WaitFor([&] { return bed_.UrbsInFlight(kStream) == 0; }));
    // The read after the abort is one transfer again, and gets what comes next.
    Send(fresh);
    EXPECT_EQ(Read(h, 4000).bytes, fresh);
    EXPECT_EQ(bed_.UrbsInFlight(kStream), 0u);
}

// NorvakLib_Close gives the platform back while a read waits on the read-ahead: the read
// ends with the abort status and the close returns once every transfer has ended, whichever
// of the two takes the last transfer's end first (many rounds, since either may).
TEST_F(UsbfsReadAheadTest, CloseWhileAReadWaitsOnTheReadAheadEndsBoth) {
    bed_.Attach(0x93B0);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const NorvakHandle h = OpenStream(20000);
        const Bytes b1 = Block(31, 4000), b2 = Block(32, 4000);
        Send(b1);
        ASSERT_EQ(Read(h, 4000).bytes, b1);
        Send(b2);
        ASSERT_EQ(Read(h, 4000).bytes, b2);
        ReadResult blocked;
        std::thread reader([&] { blocked = Read(h, 4000); });
        ASSERT_TRUE(WaitFor([&] { return bed_.UrbsInFlight(kStream) >= kDepth - 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the read waits by now
        ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
        reader.join();
        EXPECT_FALSE(blocked.ok);
        EXPECT_EQ(blocked.status, kStatusAborted);
        // The close took the handles with it.
        std::erase(open_, h);
        EXPECT_TRUE(WaitFor([&] { return bed_.UrbsInFlight(kStream) == 0; }));
    }
}

#ifndef NORVAK_USBFS_IN_PROCESS
TEST(UsbfsBedDeathTest, InProcessPathInAProgramWithoutItFailsSaying) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(UsbfsBed bed(UrbPath::kInProcess),
                 "the in-process URB path was asked for, but this program");
}
#endif

TEST_F(UsbfsReadAheadTest, InstrumentSlowToClearAHaltHoldsUpNoOtherInstrumentsStream) {
    // Over umockdev's socket the bed answers every other usbfs request on the thread the
    // held clear halt waits in; in process the URBs of the other instrument go on.
    if (kPath != UrbPath::kInProcess) GTEST_SKIP() << "needs the in-process URB path";
    bed_.Attach(0x93B0);
    bed_.Attach(0x93B0);
    const NorvakHandle slow = OpenStream(300);
    const NorvakHandle other = OpenStream(2000, "/dev/bus/usb/001/003");
    constexpr int kTransfers = 40;
    bed_.HoldClearHalt(0, true);
    std::thread reset([&] { EXPECT_TRUE(Ioctl(slow, kIoctlResetPipe, nullptr, 0)); });
    ASSERT_TRUE(WaitFor([&] { return bed_.ClearHaltsHeld() == 1; }));
    // While the first instrument holds its clear halt, the other's transfers all arrive.
    std::atomic<int> read{0};
    std::thread reader([&] {
        for (int i = 0; i < kTransfers; ++i) {
            const Bytes b = Block(static_cast<uint8_t>(i), 1000);
            Send(b, 1);
            const ReadResult r = Read(other, 1000);
            if (!r.ok || r.bytes != b) break;
            ++read;
        }
    });
    const bool allRead = WaitFor([&] { return read.load() == kTransfers; });
    EXPECT_EQ(bed_.ClearHaltsHeld(), 1u);
    EXPECT_TRUE(allRead) << read.load() << " of " << kTransfers
                         << " transfers read while the clear halt was held";
    bed_.HoldClearHalt(0, false);
    reset.join();
    reader.join();
    EXPECT_EQ(read.load(), kTransfers);
}

TEST_F(UsbfsReadAheadTest, AbortOfAPipeEndsItsOwnTransfersAndNotTheHandlesRequestsOnEndpointZero) {
    bed_.Attach(0x93B0);
    const NorvakHandle h = OpenStream(1500);
    constexpr uint8_t kReplyPipe = 0x81;
    ASSERT_TRUE(Ioctl(h, kIoctlBindPipe, &kReplyPipe, 1));
    // A vendor IN request that the instrument leaves unanswered, and a read of the pipe
    // that gets nothing, both in flight on the handle when the pipe is aborted.
    uint32_t requestStatus = 0;
    bool requestOk = true;
    std::thread request([&] {
        uint8_t in[18] = {};
        in[2] = 1;   // short transfers are fine
        in[4] = 2;   // vendor
        in[13] = 3;  // the instrument's reply request
        uint8_t out[4000];
        uint32_t returned = 0;
        requestOk = p_.DeviceIoControl(p_.context, h, kIoctlVendorInRequest, in, sizeof in, out,
                                       sizeof out, &returned) != 0;
        requestStatus = requestOk ? 0 : p_.GetLastError(p_.context);
    });
    ReadResult read;
    std::thread reader([&] { read = Read(h, 64); });
    // (Not asserted: the threads are joined whatever happens.)
    EXPECT_TRUE(
        WaitFor([&] { return bed_.UrbsInFlight(0) == 1 && bed_.UrbsInFlight(kReplyPipe) == 1; }));
    EXPECT_TRUE(Ioctl(h, kIoctlAbortPipe, nullptr, 0));
    reader.join();
    request.join();
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.status, kStatusAborted);
    // The request ran to its own end: the timeout, not the abort.
    EXPECT_FALSE(requestOk);
    EXPECT_EQ(requestStatus, kStatusTimeout);
}

TEST_F(UsbfsReadAheadTest, ResetOfTheStreamPipeRacingTheCloseOfItsLastHandleEndsBoth) {
    bed_.Attach(0x93B0);
    // The reset waits for the read-ahead it drops to end; the bed holds those ends back
    // until the close of the handle (the device's last) has started, so that both wait at
    // once. Either may see the handle first; neither may use the device after it is gone
    // (which of the two wakes first is the scheduler's: enough rounds that a reset that
    // reads a freed device shows under AddressSanitizer).
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const NorvakHandle h = OpenStream(2000);
        const Bytes b1 = Block(1, 100), b2 = Block(2, 100);
        Send(b1);
        ASSERT_EQ(Read(h, 100).bytes, b1);
        Send(b2);
        ASSERT_EQ(Read(h, 100).bytes, b2);  // and the rest of the read-ahead in flight
        ASSERT_TRUE(WaitFor([&] { return bed_.UrbsInFlight(kStream) == kDepth - 1; }));
        const uint64_t held = bed_.DiscardsHeld();
        bed_.HoldDiscards(0, true);
        bool resetOk = false;
        uint32_t resetStatus = 0;
        std::thread reset([&] {
            resetOk = Ioctl(h, kIoctlResetPipe, nullptr, 0);
            resetStatus = resetOk ? 0 : p_.GetLastError(p_.context);
        });
        EXPECT_TRUE(WaitFor([&] { return bed_.DiscardsHeld() == held + kDepth - 1; }));
        int closed = 0;
        std::thread close([&] { closed = p_.CloseHandle(p_.context, h); });
        bed_.HoldDiscards(0, false);
        close.join();
        reset.join();
        std::erase(open_, h);
        EXPECT_NE(closed, 0);
        if (!resetOk) {
            EXPECT_EQ(resetStatus, kStatusInvalidHandle);
        }
    }
    EXPECT_TRUE(WaitFor([&] { return bed_.UrbsInFlight(kStream) == 0; }));
}

#ifdef NORVAK_TEST_HOOKS
// The order the test sets for the reset and the close: while armed, a reset woken in its
// wait for the dropped read-ahead looks at the device again only once the close has
// returned or waits for the reset to leave the device.
struct SettleOrder {
    std::mutex mu;
    std::condition_variable changed;
    bool armed = false;
    bool resetHeld = false;  // a reset was held at its wake
    bool closeReturned = false;
    bool closeWaited = false;  // the close waited for the reset to leave the device
};
SettleOrder g_order;

}  // namespace
}  // namespace norvak::usbfs

extern "C" void NorvakTestHook_SettleWoken() {
    auto& o = norvak::usbfs::g_order;
    std::unique_lock<std::mutex> lock(o.mu);
    if (!o.armed) return;
    o.armed = false;
    o.resetHeld = true;
    o.changed.wait(lock, [&] { return o.closeReturned || o.closeWaited; });
}

extern "C" void NorvakTestHook_CloseWaitsForUsers() {
    auto& o = norvak::usbfs::g_order;
    std::lock_guard<std::mutex> lock(o.mu);
    o.closeWaited = true;
    o.changed.notify_all();
}

namespace norvak::usbfs {
namespace {

TEST_F(UsbfsReadAheadTest, ResetWokenAfterTheCloseOfItsLastHandleBeganLeavesTheDeviceToTheClose) {
    bed_.Attach(0x93B0);
    // The order that freed the device under the reset: the dropped read-ahead ends, the
    // close of the device's last handle sees it first and would free the device, and only
    // then the reset looks at the device again. The reset is held at its wake until the
    // close has returned or waits for it.
    const NorvakHandle h = OpenStream(2000);
    const Bytes b1 = Block(1, 100), b2 = Block(2, 100);
    Send(b1);
    ASSERT_EQ(Read(h, 100).bytes, b1);
    Send(b2);
    ASSERT_EQ(Read(h, 100).bytes, b2);  // and the rest of the read-ahead in flight
    ASSERT_TRUE(WaitFor([&] { return bed_.UrbsInFlight(kStream) == kDepth - 1; }));
    const uint64_t held = bed_.DiscardsHeld();
    bed_.HoldDiscards(0, true);
    {
        std::lock_guard<std::mutex> lock(g_order.mu);
        g_order.resetHeld = g_order.closeReturned = g_order.closeWaited = false;
        g_order.armed = true;
    }
    bool resetOk = true;
    uint32_t resetStatus = 0;
    std::thread reset([&] {
        resetOk = Ioctl(h, kIoctlResetPipe, nullptr, 0);
        resetStatus = resetOk ? 0 : p_.GetLastError(p_.context);
    });
    ASSERT_TRUE(WaitFor([&] { return bed_.DiscardsHeld() == held + kDepth - 1; }));
    int closed = 0;
    std::thread close([&] {
        closed = p_.CloseHandle(p_.context, h);
        std::lock_guard<std::mutex> lock(g_order.mu);
        g_order.closeReturned = true;
        g_order.changed.notify_all();
    });
    bed_.HoldDiscards(0, false);
    close.join();
    reset.join();
    std::erase(open_, h);
    EXPECT_NE(closed, 0);
    std::lock_guard<std::mutex> lock(g_order.mu);
    g_order.armed = false;
    // The reset was held in the order sought, and the close waited for it to leave.
    EXPECT_TRUE(g_order.resetHeld);
    EXPECT_TRUE(g_order.closeWaited);
    // The close took the handle away under the reset's wait: the reset finds it gone.
    EXPECT_FALSE(resetOk);
    EXPECT_EQ(resetStatus, kStatusInvalidHandle);
    EXPECT_TRUE(WaitFor([&] { return bed_.UrbsInFlight(kStream) == 0; }));
}
#endif

TEST_F(UsbfsReadAheadTest, EventThreadBacksOffWhileHandlingEventsFailsAndGoesOnAfterwards) {
    // The polls of a device's file are the in-process path's to make fail.
    if (kPath != UrbPath::kInProcess) GTEST_SKIP() << "needs the in-process URB path";
    bed_.Attach(0x93B0);
    const NorvakHandle h = OpenStream(2000);
    const Bytes b1 = Block(1, 500), b2 = Block(2, 500);
    Send(b1);
    ASSERT_EQ(Read(h, 500).bytes, b1);
    UsbfsBed::FailDevicePolls(true);
    ASSERT_TRUE(WaitFor([] { return UsbfsBed::FailedDevicePolls() > 0; }));
    // Over at least half a second the event thread tries again a few times, not in a loop.
    const uint64_t before = UsbfsBed::FailedDevicePolls();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t tries = UsbfsBed::FailedDevicePolls() - before;
    UsbfsBed::FailDevicePolls(false);
    EXPECT_LE(tries, 15u);
    // Once the events can be handled again, transfers complete as before.
    Send(b2);
    const ReadResult r = Read(h, 500);
    EXPECT_TRUE(r.ok) << r.status;
    EXPECT_EQ(r.bytes, b2);
}

}  // namespace
}  // namespace norvak::usbfs
