// The USB platform under threads that start, end and replace its work at random: reads
// waiting on quiet reply pipes and on stream pipes that now and then get a transfer (so
// that their reads are read ahead), aborts and resets of them, handles closed and opened again, and
// releases of the whole platform (NorvakLib_Close), all at once on two emulated
// instruments. Every call must come back within its bound with one of the statuses it
// may give, every transfer read must be one the instrument sent, whole and once, and
// nothing may stay open at the end (ASan checks what is freed). The mix runs for three
// seconds, and on (up to thirty) until it has shown an abort, a timeout, a release, a reset
// and read-ahead, so that a loaded machine does not leave one out.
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
#include <map>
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

constexpr uint32_t kReadTimeoutMs = 40;

// A transfer the instrument sends on its stream pipe: its number, then bytes that follow
// from the number.
uint8_t BlockByte(uint32_t id, size_t i) {
    return static_cast<uint8_t>(id * 7 + i * 13);
}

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
    NorvakHandle Open(const std::string& path) const {
        return p_.CreateFile(p_.context, path.c_str());
    }
    bool Configure(NorvakHandle h, uint8_t endpoint) const {
        uint8_t config[260] = {};
        config[2] = 1;
        config[9] = 0x10;  // maximum transfer size 4096
        uint8_t timeout[8] = {0, 0, 0, 0, kReadTimeoutMs, 0, 0, 0};
        return Ioctl(h, kIoctlSetConfiguration, config, sizeof config) &&
               Ioctl(h, kIoctlSetDeviceParameters, timeout, sizeof timeout) &&
               Ioctl(h, kIoctlBindPipe, &endpoint, 1);
    }
    bool Ioctl(NorvakHandle h, uint32_t code, const void* in, uint32_t size) const {
        uint32_t returned = 0;
        return p_.DeviceIoControl(p_.context, h, code, in, size, nullptr, 0, &returned) != 0;
    }
    int Read(NorvakHandle h, uint8_t* buffer, uint32_t size, uint32_t* got = nullptr) const {
        uint32_t n = 0;
        return p_.ReadFile(p_.context, h, buffer, size, got ? got : &n);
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

    // Per instrument a reply pipe (quiet) and a stream pipe: pipes[2 * device + kind].
    constexpr size_t kPipes = 4;
    auto endpointOf = [](size_t i) { return i % 2 == 0 ? uint8_t{0x81} : uint8_t{0x85}; };
    Pipe pipes[kPipes];
    auto reopen = [&](size_t i) {
        std::lock_guard<std::mutex> lock(pipes[i].mu);
        if (pipes[i].handle != NORVAK_NO_HANDLE) platform.Close(pipes[i].handle);
        pipes[i].handle = platform.Open(paths[i / 2]);
        if (pipes[i].handle != NORVAK_NO_HANDLE &&
            !platform.Configure(pipes[i].handle, endpointOf(i))) {
            platform.Close(pipes[i].handle);
            pipes[i].handle = NORVAK_NO_HANDLE;
        }
    };
    auto current = [&](size_t i) {
        std::lock_guard<std::mutex> lock(pipes[i].mu);
        return pipes[i].handle;
    };
    for (size_t i = 0; i < kPipes; ++i) {
        reopen(i);
        ASSERT_NE(current(i), NORVAK_NO_HANDLE) << i;
    }

    std::atomic<bool> stop{false};
    std::mutex failuresMu;
    std::vector<std::string> failures;
    std::atomic<uint64_t> reads{0}, aborted{0}, timedOut{0}, releases{0}, delivered{0}, resets{0};
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failuresMu);
        failures.push_back(what);
    };
    // What the instruments sent on their stream pipes (number -> length), and what was read.
    std::mutex sentMu;
    std::map<uint32_t, uint32_t> sent;
    std::set<uint32_t> received;
    // A read ends by its timeout, an abort, a close or a release; its handle may have been
    // replaced (then it is unknown) while the thread picked it. A stream pipe's read may
    // also get a transfer.
    const std::set<uint32_t> readStatuses = {kStatusTimeout, kStatusAborted, kStatusInvalidHandle,
                                             kStatusNoDevice};
    auto check = [&](const uint8_t* b, uint32_t got) {
        if (got < 4) return fail("a transfer of " + std::to_string(got) + " bytes");
        const uint32_t id = static_cast<uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24));
        std::lock_guard<std::mutex> lock(sentMu);
        auto it = sent.find(id);
        if (it == sent.end()) return fail("a transfer that was not sent");
        if (it->second != got) return fail("transfer " + std::to_string(id) + " cut");
        for (uint32_t i = 4; i < got; ++i)
            if (b[i] != BlockByte(id, i))
                return fail("transfer " + std::to_string(id) + " changed");
        if (!received.insert(id).second) fail("transfer " + std::to_string(id) + " read twice");
    };

    std::vector<std::thread> threads;
    for (unsigned r = 0; r < 4; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937_64 rng(seed * 31 + r);
            uint8_t buffer[4000];
            while (!stop) {
                const size_t i = rng() % kPipes;
                const NorvakHandle h = current(i);
                if (h == NORVAK_NO_HANDLE) continue;
                const auto t0 = std::chrono::steady_clock::now();
                uint32_t got = 0;
                const int ok = platform.Read(h, buffer, sizeof buffer, &got);
                const uint32_t status = platform.LastError();
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
                ++reads;
                if (ok && endpointOf(i) == 0x81) {
                    fail("a read of a quiet pipe succeeded");
                } else if (ok) {
                    check(buffer, got);
                    ++delivered;
                } else if (!readStatuses.count(status)) {
                    fail("read status " + std::to_string(status));
                }
                if (!ok && status == kStatusAborted) ++aborted;
                if (!ok && status == kStatusTimeout) ++timedOut;
                // The timeout bounds every read (generously: the machine is shared).
                if (ms > 2000) fail("a read took " + std::to_string(ms) + " ms");
            }
        });
    }
    // The instruments send a transfer on their stream pipes now and then.
    threads.emplace_back([&] {
        std::mt19937_64 rng(seed * 31 + 9);
        for (uint32_t id = 1; !stop; ++id) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
            const uint32_t length = 4 + static_cast<uint32_t>(rng() % 3997);
            sim::Bytes b(length);
            for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(id >> (8 * k));
            for (uint32_t k = 4; k < length; ++k) b[k] = BlockByte(id, k);
            {
                std::lock_guard<std::mutex> lock(sentMu);
                sent[id] = length;
            }
            bed.Instrument(rng() % 2).Send(b, true);
        }
    });
    // Aborts of the pipes at random moments.
    threads.emplace_back([&] {
        std::mt19937_64 rng(seed * 31 + 10);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            const NorvakHandle h = current(rng() % kPipes);
            if (h != NORVAK_NO_HANDLE && !platform.Ioctl(h, kIoctlAbortPipe, nullptr, 0) &&
                platform.LastError() != kStatusInvalidHandle)
                fail("abort status " + std::to_string(platform.LastError()));
        }
    });
    // Resets of the pipes at random moments: a reset of a stream pipe waits for the
    // read-ahead it drops to end, while its handle may be closed or the platform released.
    threads.emplace_back([&] {
        std::mt19937_64 rng(seed * 31 + 13);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            const NorvakHandle h = current(rng() % kPipes);
            if (h == NORVAK_NO_HANDLE) continue;
            if (platform.Ioctl(h, kIoctlResetPipe, nullptr, 0)) {
                ++resets;
            } else if (platform.LastError() != kStatusInvalidHandle) {
                fail("reset status " + std::to_string(platform.LastError()));
            }
        }
    });
    // Handles closed and opened again (the replacement of a slot's handles).
    threads.emplace_back([&] {
        std::mt19937_64 rng(seed * 31 + 11);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
            reopen(rng() % kPipes);
        }
    });
    // Releases of the whole platform through the session's close, then all reopened.
    threads.emplace_back([&] {
        std::mt19937_64 rng(seed * 31 + 12);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(20000 + rng() % 60000));
            NorvakLib_Open();
            if (NorvakLib_Close() != NORVAKLIB_OK) fail("close refused");
            ++releases;
            for (size_t i = 0; i < kPipes; ++i) reopen(i);
        }
    });

    const auto started = std::chrono::steady_clock::now();
    auto everythingSeen = [&] {
        return aborted > 0 && timedOut > 0 && releases > 0 && resets > 0 &&
               bed.MostUrbsInFlight(0x85) > 1;
    };
    std::this_thread::sleep_for(std::chrono::seconds(3));
    while (!everythingSeen() &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < kPipes; ++i) {
        const NorvakHandle h = current(i);
        if (h != NORVAK_NO_HANDLE) {
            EXPECT_TRUE(platform.Ioctl(h, kIoctlUnconfigureDevice, nullptr, 0));
            platform.Close(h);
        }
    }
    std::printf(
        "seed %llu: %llu reads (%llu aborted, %llu timed out, %llu transfers), %llu releases, "
        "at most %zu URBs in flight on a stream pipe\n",
        static_cast<unsigned long long>(seed), static_cast<unsigned long long>(reads.load()),
        static_cast<unsigned long long>(aborted.load()),
        static_cast<unsigned long long>(timedOut.load()),
        static_cast<unsigned long long>(delivered.load()),
        static_cast<unsigned long long>(releases.load()), bed.MostUrbsInFlight(0x85));
    EXPECT_THAT(failures, testing::IsEmpty());
    EXPECT_GT(reads.load(), 20u);
    EXPECT_GT(aborted.load(), 0u);
    EXPECT_GT(timedOut.load(), 0u);
    EXPECT_GT(releases.load(), 0u);
    EXPECT_GT(resets.load(), 0u);
    EXPECT_GT(bed.MostUrbsInFlight(0x85), 1u);  // the stream pipes were read ahead
    EXPECT_THAT(bed.Unknown(), testing::IsEmpty());
    // Nothing is left open: a handle from before is unknown to the platform.
    uint8_t b[4];
    EXPECT_EQ(platform.Read(current(0), b, sizeof b), 0);
    EXPECT_EQ(platform.LastError(), kStatusInvalidHandle);
}

}  // namespace
}  // namespace norvak::usbfs
