// The USB platform under threads that start, end and replace its work at random: reads
// waiting on quiet pipes, aborts of them, handles closed and opened again, and releases
// of the whole platform (NorvakLib_Close), all at once on two emulated instruments.
// Every call must come back within its bound with one of the statuses it may give, and
// nothing may stay open at the end (ASan checks what is freed).
//
// The seed comes from NORVAK_USBFS_SEED when set (a failure prints it), otherwise from
// the clock; each thread draws its operations from its own generator made from the seed,
// so a seed replays the same operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "usbfs/usbfs_bed.h"

namespace norvak::usbfs {
namespace {

constexpr uint32_t kIoctlSetConfiguration = 0x80942024;
constexpr uint32_t kIoctlUnconfigureDevice = 0x80942028;
constexpr uint32_t kIoctlSetDeviceParameters = 0x80942040;
constexpr uint32_t kIoctlBindPipe = 0x80942078;
constexpr uint32_t kIoctlAbortPipe = 0x80942084;

constexpr uint32_t kStatusInvalidHandle = 6;
constexpr uint32_t kStatusInvalidParameter = 87;
constexpr uint32_t kStatusAborted = 995;
constexpr uint32_t kStatusNoDevice = 1167;
constexpr uint32_t kStatusTimeout = 1460;
constexpr uint32_t kReadTimeoutMs = 40;

uint64_t SeedFromEnvironment() {
    if (const char* text = std::getenv("NORVAK_USBFS_SEED")) return std::strtoull(text, nullptr, 0);
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// One slot's worth of handles on a device, opened and configured as the library does.
struct Pipe {
    std::mutex mu;  // guards `handle` between the closer and the users
    NorvakHandle handle = NORVAK_NO_HANDLE;
};

class Platform {
public:
    Platform() { NorvakLib_GetUsbPlatform(&p_); }
    NorvakHandle Open(const std::string& path) const { return p_.CreateFile(p_.context, path.c_str()); }
    bool Configure(NorvakHandle h) const {
        uint8_t config[260] = {};
        config[2] = 1;
        config[9] = 0x10;  // maximum transfer size 4096
        uint8_t timeout[8] = {0, 0, 0, 0, kReadTimeoutMs, 0, 0, 0};
        const uint8_t in = 0x81;
        return Ioctl(h, kIoctlSetConfiguration, config, sizeof config) &&
               Ioctl(h, kIoctlSetDeviceParameters, timeout, sizeof timeout) &&
               Ioctl(h, kIoctlBindPipe, &in, 1);
    }
    bool Ioctl(NorvakHandle h, uint32_t code, const void* in, uint32_t size) const {
        uint32_t returned = 0;
        return p_.DeviceIoControl(p_.context, h, code, in, size, nullptr, 0, &returned) != 0;
    }
    int Read(NorvakHandle h, uint8_t* buffer, uint32_t size) const {
        uint32_t got = 0;
        return p_.ReadFile(p_.context, h, buffer, size, &got);
    }
    void Close(NorvakHandle h) const { p_.CloseHandle(p_.context, h); }
    uint32_t LastError() const { return p_.GetLastError(p_.context); }

private:
    NorvakPlatform p_{};
};

TEST(UsbfsConcurrencyTest, ReadsAbortsClosesAndReleasesAtRandom) {
    ASSERT_TRUE(UsbfsBed::InMockEnvironment()) << "run this under umockdev-wrapper";
    const uint64_t seed = SeedFromEnvironment();
    SCOPED_TRACE(testing::Message() << "NORVAK_USBFS_SEED=" << seed);
    UsbfsBed bed;
    bed.Attach(0x93B0);
    bed.Attach(0x93B0);
    const std::vector<std::string> paths = {"/dev/bus/usb/001/002", "/dev/bus/usb/001/003"};
    const Platform platform;

    Pipe pipes[2];
    auto reopen = [&](size_t i) {
        std::lock_guard<std::mutex> lock(pipes[i].mu);
        if (pipes[i].handle != NORVAK_NO_HANDLE) platform.Close(pipes[i].handle);
        pipes[i].handle = platform.Open(paths[i]);
        if (pipes[i].handle != NORVAK_NO_HANDLE && !platform.Configure(pipes[i].handle)) {
            platform.Close(pipes[i].handle);
            pipes[i].handle = NORVAK_NO_HANDLE;
        }
    };
    auto current = [&](size_t i) {
        std::lock_guard<std::mutex> lock(pipes[i].mu);
        return pipes[i].handle;
    };
    reopen(0);
    reopen(1);
    ASSERT_NE(current(0), NORVAK_NO_HANDLE);
    ASSERT_NE(current(1), NORVAK_NO_HANDLE);

    std::atomic<bool> stop{false};
    std::mutex failuresMu;
    std::vector<std::string> failures;
    std::atomic<uint64_t> reads{0}, aborted{0}, timedOut{0}, releases{0};
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failuresMu);
        failures.push_back(what);
    };
    // A read on a quiet pipe ends by its timeout, an abort, a close or a release; its
    // handle may have been replaced (then it is unknown) while the thread picked it.
    const std::set<uint32_t> readStatuses = {kStatusTimeout, kStatusAborted, kStatusInvalidHandle,
                                             kStatusNoDevice};

    std::vector<std::thread> threads;
    for (unsigned r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937_64 rng(seed * 31 + r);
            uint8_t buffer[4000];
            while (!stop) {
                const size_t i = rng() % 2;
                const NorvakHandle h = current(i);
                if (h == NORVAK_NO_HANDLE) continue;
                const auto t0 = std::chrono::steady_clock::now();
                const int ok = platform.Read(h, buffer, sizeof buffer);
                const uint32_t status = platform.LastError();
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                ++reads;
                if (ok) fail("a read of a quiet pipe succeeded");
                else if (!readStatuses.count(status)) fail("read status " + std::to_string(status));
                if (status == kStatusAborted) ++aborted;
                if (status == kStatusTimeout) ++timedOut;
                // The timeout bounds every read (generously: the machine is shared).
                if (ms > 2000) fail("a read took " + std::to_string(ms) + " ms");
            }
        });
    }
    // Aborts of the pipes at random moments.
    threads.emplace_back([&] {
        std::mt19937_64 rng(seed * 31 + 10);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            const NorvakHandle h = current(rng() % 2);
            if (h != NORVAK_NO_HANDLE && !platform.Ioctl(h, kIoctlAbortPipe, nullptr, 0) &&
                platform.LastError() != kStatusInvalidHandle)
                fail("abort status " + std::to_string(platform.LastError()));
        }
    });
    // Handles closed and opened again (the replacement of a slot's handles).
    threads.emplace_back([&] {
        std::mt19937_64 rng(seed * 31 + 11);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
            reopen(rng() % 2);
        }
    });
    // Releases of the whole platform through the session's close, then both reopened.
    threads.emplace_back([&] {
        std::mt19937_64 rng(seed * 31 + 12);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(20000 + rng() % 60000));
            NorvakLib_Open();
            if (NorvakLib_Close() != NORVAKLIB_OK) fail("close refused");
            ++releases;
            reopen(0);
            reopen(1);
        }
    });

    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < 2; ++i) {
        const NorvakHandle h = current(i);
        if (h != NORVAK_NO_HANDLE) {
            EXPECT_TRUE(platform.Ioctl(h, kIoctlUnconfigureDevice, nullptr, 0));
            platform.Close(h);
        }
    }
    std::printf("seed %llu: %llu reads (%llu aborted, %llu timed out), %llu releases\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(reads.load()),
                static_cast<unsigned long long>(aborted.load()),
                static_cast<unsigned long long>(timedOut.load()),
                static_cast<unsigned long long>(releases.load()));
    EXPECT_THAT(failures, testing::IsEmpty());
    EXPECT_GT(reads.load(), 20u);
    EXPECT_GT(aborted.load(), 0u);
    EXPECT_GT(timedOut.load(), 0u);
    EXPECT_GT(releases.load(), 0u);
    EXPECT_THAT(bed.Unknown(), testing::IsEmpty());
    // Nothing is left open: a handle from before is unknown to the platform.
    uint8_t b[4];
    EXPECT_EQ(platform.Read(current(0), b, sizeof b), 0);
    EXPECT_EQ(platform.LastError(), kStatusInvalidHandle);
}

}  // namespace
}  // namespace norvak::usbfs
