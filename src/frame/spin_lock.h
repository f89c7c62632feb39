// A lock that can live in the constant-initialised library object (std::mutex cannot on
// every platform: the Windows runtime's is not constexpr-constructible). For the short,
// rare sections that need one; a waiter yields its time slice between tries.
#pragma once

#include <atomic>
#include <thread>

namespace norvak {

class SpinLock {
public:
    constexpr SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

}  // namespace norvak
