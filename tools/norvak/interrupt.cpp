#include "interrupt.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

namespace norvak::cli {

namespace {

volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int) { gInterrupted = 1; }

}  // namespace

InterruptScope::InterruptScope() {
    gInterrupted = 0;
    previous_ = std::signal(SIGINT, OnInterrupt);
}

InterruptScope::~InterruptScope() {
    std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_);
}

bool Interrupted() { return gInterrupted != 0; }

bool SleepUnlessInterrupted(unsigned ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Interrupted()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(10)));
    }
    return false;
}

}  // namespace norvak::cli
