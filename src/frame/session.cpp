// Opening and closing the session, the version text and the trace mask.
#include <cstring>

#include "NorvakLib.h"
#include "frame/session.h"

using namespace norvak;

namespace {
// Set on the firmware update's thread for its whole life.
thread_local bool tUpdateThread = false;
constexpr char kVersionText[] = "NorvakLibrary Version 3.11  Build 042";
// The text and its zero byte: a caller's buffer must hold all 38 bytes.
static_assert(sizeof kVersionText == 38, "37 characters and the zero byte");
}  // namespace

void norvak::MarkUpdateThread() { tUpdateThread = true; }
bool norvak::OnUpdateThread() { return tUpdateThread; }

const NorvakPlatform& norvak::Platform() {
    const LibraryState& s = State();
    return s.platformInstalled ? s.platform : BuiltinPlatform();
}

uint32_t NORVAKLIB_CALL NorvakLib_Open(void) {
    LibraryState& s = State();
    s.onlinePrepared = 0;
    if (s.libraryOpen.load() != 0) {
        // The tables, the mask and the mode stay as they are.
        return ApiCall("NorvakLib_Open", false).Finish(kErrNotInitialized);
    }
    ResetSessionTables();
    s.libraryOpen = 1;
    s.onlineActive = 0;
    s.updateActive = 0;
    s.updateReconnect = 0;
    s.interfaceKind = 0;
    s.threadSafeMode = 0;
    s.kzLibFunctionActive = 0;
    s.debugMask = 0;
    CaptureFromEnvironment();
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_OpenThreadSafe(void) {
    const ErrorCode result = NorvakLib_Open();
    State().threadSafeMode = 1;
    return result;
}

uint32_t NORVAKLIB_CALL NorvakLib_Close(void) {
    const ApiCall call("NorvakLib_Close");
    LibraryState& s = State();
    ErrorCode result = kOk;
    if (s.libraryOpen.load() == 0) {
        result = kErrNotOpen;
    } else if (s.updateActive.load() != 0) {
        // The update thread works on the session's instruments until it ends.
        result = kErrUpdateActive;
    } else if (s.onlineActive.load() != 0) {
        result = kErrOnlineActive;
    } else {
        // Threads that have ended are joined: once closed, nothing of the library runs,
        // and it may be unloaded.
        JoinEndedWorkers();
        s.libraryOpen = 0;
        // What the built-in platform holds of the system (device handles, its thread)
        // is given back too.
        ReleaseBuiltinPlatform();
    }
    return call.Finish(result);
}

uint32_t NORVAKLIB_CALL NorvakLib_GetVersion(char* text, uint16_t size) {
    const ApiCall call("NorvakLib_GetVersion");
    if (text == nullptr) return call.Finish(kErrParameter);
    ErrorCode result = State().libraryOpen.load() != 0 ? kOk : kErrNotInitialized;
    if (size < sizeof kVersionText) result = kErrBufferSize;
    if (result == kOk) std::memcpy(text, kVersionText, sizeof kVersionText);
    return call.Finish(result);
}

uint32_t NORVAKLIB_CALL NorvakLib_SetDebugMask(uint32_t mask) {
    const ApiCall call("NorvakLib_SetDebugMask");
    if (State().libraryOpen.load() == 0) return call.Finish(kErrNotInitialized);
    State().debugMask = mask;
    return kOk;
}
