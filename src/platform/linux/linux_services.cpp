#include "platform/linux/linux_services.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace norvak::linux_port {

uint32_t GetTickCount(void*) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                        static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void Sleep(void*, uint32_t ms) {
    timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

void OutputDebugString(void*, const char* line) { std::fprintf(stderr, "%s\n", line); }

}  // namespace norvak::linux_port
