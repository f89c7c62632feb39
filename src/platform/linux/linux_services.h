// The services every Linux platform of the library shares: the monotonic clock, the
// pause and the trace sink on standard error.
#pragma once

#include <cstdint>

namespace norvak::linux_port {

uint32_t GetTickCount(void* ctx);
void Sleep(void* ctx, uint32_t ms);
void OutputDebugString(void* ctx, const char* line);

}  // namespace norvak::linux_port
