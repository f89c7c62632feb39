// Choosing the platform port at run time (real driver or virtual instruments).
#include "NorvakPlatform.h"
#include "link/capture.h"
#include "link/usb_link.h"

using namespace norvak;

namespace {

bool Complete(const NorvakPlatform& p) {
    return p.OpenInterfaceList && p.GetInterfacePath && p.CreateFile && p.DeviceIoControl &&
           p.ReadFile && p.WriteFile && p.CloseHandle && p.GetLastError && p.GetTickCount &&
           p.Sleep && p.OutputDebugString;
}

}  // namespace

uint32_t NORVAKLIB_CALL NorvakLib_SetPlatform(const NorvakPlatform* platform) {
    LibraryState& s = State();
    if (platform != nullptr && !Complete(*platform)) return kErrParameter;
    // Refused before anything changes: running work keeps the platform it reads through.
    if (s.updateActive.load() != 0) return kErrUpdateActive;
    if (s.onlineActive.load() != 0) return kErrOnlineActive;
    // Handles belong to the platform that opened them: close them through it.
    CloseAllInstruments();
    // A running capture goes on, around the new platform.
    if (ReplaceCapturedPlatform(platform)) return kOk;
    if (platform == nullptr) {
        s.platformInstalled = 0;
    } else {
        s.platform = *platform;
        s.platformInstalled = 1;
    }
    return kOk;
}
