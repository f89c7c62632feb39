// The process-wide session state, the platform in use, tracing and the call guard.
#pragma once

#include <atomic>
#include <cstdint>

#include "NorvakPlatform.h"
#include "frame/result_codes.h"

namespace norvak {

// Bits of the trace mask.
inline constexpr uint32_t kTraceDriverError = 0x0001;
inline constexpr uint32_t kTraceDriverRequests = 0x0002;
inline constexpr uint32_t kTraceErrors = 0x0004;
inline constexpr uint32_t kTraceEntry = 0x0008;
inline constexpr uint32_t kTraceOnline = 0x0010;
inline constexpr uint32_t kTraceGuard = 0x0080;
inline constexpr uint32_t kTraceTransfers = 0x8000;

inline constexpr unsigned kSlotCount = 6;
// A trace line is formatted into this many characters, its zero byte included.
inline constexpr unsigned kTraceLineSize = 100;

// Session flags. Worker threads read and write several of them, so every field is an
// atomic; each is still a plain 32-bit value read and written whole.
struct LibraryState {
    std::atomic<uint32_t> libraryOpen{0};
    std::atomic<uint32_t> threadSafeMode{0};
    std::atomic<uint32_t> kzLibFunctionActive{0};
    std::atomic<uint32_t> onlineActive{0};
    std::atomic<uint32_t> updateActive{0};
    std::atomic<uint32_t> updateReconnect{0};
    std::atomic<uint32_t> interfaceKind{0};
    std::atomic<uint32_t> onlinePrepared{0};
    std::atomic<uint32_t> connectMode{0};
    std::atomic<uint32_t> currentDevice{0};
    std::atomic<uint32_t> debugMask{0};

    // The installed platform; the built-in one while `platformInstalled` is 0.
    NorvakPlatform platform{};
    uint32_t platformInstalled = 0;
};

LibraryState& State();

// Clears the tables that a successful open clears (every subsystem's session data).
void ResetSessionTables();
// Clears the tables that a connect clears once instruments were found.
void ResetConnectionTables();
// Ends online mode wherever it runs, as NorvakLib_StopOnlineMode on its slot would: a
// lifecycle call does this before it closes the handles the acquisition thread reads.
void EndOnlineMode();
// Joins the worker threads that have ended (an update's, a finished online run's), so
// that no thread of the library is left once the session is closed.
void JoinEndedWorkers();
// The update thread marks itself, so that its own reconnect is told apart from a call
// that another thread makes meanwhile.
void MarkUpdateThread();
bool OnUpdateThread();
// A firmware update runs and this is not its own reconnect: the lifecycle calls refuse.
inline bool UpdateRunsOutsideReconnect() {
    const LibraryState& s = State();
    return s.updateActive.load() != 0 && !(s.updateReconnect.load() != 0 && OnUpdateThread());
}
// Starts the capture the environment asks for (NORVAKLIB_CAPTURE), at each open.
void CaptureFromEnvironment();

// The platform port in use.
const NorvakPlatform& Platform();
// The platform of this build when none is installed.
const NorvakPlatform& BuiltinPlatform();
// Gives back what the built-in platform holds of the system (device handles, threads):
// at NorvakLib_Close. Handles it had opened are unknown to it afterwards.
void ReleaseBuiltinPlatform();

inline uint32_t Ticks() {
    const NorvakPlatform& p = Platform();
    return p.GetTickCount(p.context);
}
inline void SleepMs(uint32_t ms) {
    const NorvakPlatform& p = Platform();
    p.Sleep(p.context, ms);
}

inline bool TraceEnabled(uint32_t bit) {
    return (State().debugMask.load(std::memory_order_relaxed) & bit) != 0;
}

// Formats one line (printf rules) into the 100-character line buffer, cut if longer,
// and hands it to the platform's trace sink when `bit` is set in the trace mask.
void Trace(uint32_t bit, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
// The same, whatever the trace mask holds.
void TraceAlways(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The entry and exit of an exported function: the entry line "<name>()" (bit 0x0008)
// on construction, the error line "<name>(): %0x08x" (bit 0x0004) on a non-zero result.
class ApiCall {
public:
    explicit ApiCall(const char* name, bool entryLine = true);
    // Traces the error line for a non-zero `result` and returns `result`.
    ErrorCode Finish(ErrorCode result) const;
    // The same with a function's own error-line format (one %-conversion of the code).
    ErrorCode FinishWith(const char* errorFormat, ErrorCode result) const;
    const char* Name() const { return name_; }

private:
    const char* name_;
};

// EnterCallGuard: 0 when the caller may talk to an instrument. `taken` (may be null)
// tells whether the busy flag was taken (thread-safe mode) and must be freed.
ErrorCode EnterCallGuard(bool* taken = nullptr);

// Holds the call guard for one exported call; released at the latest when it goes out
// of scope, so every path releases what it took and nothing it did not take.
class CallGuard {
public:
    CallGuard() = default;
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    ~CallGuard() { Release(); }

    ErrorCode Enter();
    // Enter, and once the guard is held `slot` becomes the current device: the slot the
    // call's exchanges go to.
    ErrorCode EnterFor(unsigned slot);
    void Release();

private:
    bool taken_ = false;
};

}  // namespace norvak
