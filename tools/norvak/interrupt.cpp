#include "interrupt.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace norvak::cli {

namespace {

// Atomic rather than a volatile sig_atomic_t: the process's signal may be handled on any
// of its threads (the library's acquisition thread, say), not only on the one that polls.
// A lock-free atomic may be used in a signal handler.
std::atomic<int> gInterrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    gInterrupted.store(1);
}

}  // namespace

InterruptScope::InterruptScope() {
    gInterrupted.store(0);
    previous_ = std::signal(SIGINT, OnInterrupt);
}

InterruptScope::~InterruptScope() {
    std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_);
}

bool Interrupted() {
    return gInterrupted.load() != 0;
}

bool SleepUnlessInterrupted(unsigned ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Interrupted()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(10)));
    }
    return false;
}

}  // namespace norvak::cli
