#include <cstdarg>
#include <cstdio>

#include "frame/session.h"

namespace norvak {
namespace {

void EmitV(const char* format, va_list args) {
    char line[kTraceLineSize];
    // vsnprintf never writes beyond the buffer: a longer line is cut.
    if (std::vsnprintf(line, sizeof line, format, args) < 0) return;
    const NorvakPlatform& p = Platform();
    p.OutputDebugString(p.context, line);
}

}  // namespace

void Trace(uint32_t bit, const char* format, ...) {
    if (!TraceEnabled(bit)) return;
    va_list args;
    va_start(args, format);
    EmitV(format, args);
    va_end(args);
}

void TraceAlways(const char* format, ...) {
    va_list args;
    va_start(args, format);
    EmitV(format, args);
    va_end(args);
}

ApiCall::ApiCall(const char* name, bool entryLine) : name_(name) {
    if (entryLine) Trace(kTraceEntry, "%s()", name_);
}

ErrorCode ApiCall::Finish(ErrorCode result) const {
    // The library's error line: "%0x" prints the code in hexadecimal, "08x" follows it.
    if (result != kOk) Trace(kTraceErrors, "%s(): %0x08x", name_, result);
    return result;
}

ErrorCode ApiCall::FinishWith(const char* errorFormat, ErrorCode result) const {
    if (result != kOk && TraceEnabled(kTraceErrors)) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
        Trace(kTraceErrors, errorFormat, static_cast<unsigned long>(result));
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    }
    return result;
}

}  // namespace norvak
