// Choosing the platform port at run time (real driver or virtual instruments).
#include <cstdlib>
#include <string>

#include "NorvakPlatform.h"
#include "frame/session.h"
#include "link/capture.h"
#include "link/capture/capture_replay.h"
#include "link/usb_link.h"

using namespace norvak;

namespace norvak {
namespace {

constexpr char kReplayVariable[] = "NORVAKLIB_REPLAY";

// The replay the environment asked for, installed in place of the built-in platform.
// Never destroyed: a thread leaving a call may still be inside it at the process end, and
// an earlier one stays for the handles it gave (the library closes them through it).
struct EnvironmentReplay {
    capture::Replay* replay = nullptr;
    std::string path;
};
EnvironmentReplay& Replayed() {
    static EnvironmentReplay* state = new EnvironmentReplay;
    return *state;
}

// The built-in platform's trace output, for the replay's lines.
void BuiltinTrace(void*, const char* line) {
    const NorvakPlatform p = BuiltinPlatform();
    p.OutputDebugString(p.context, line);
}

void SayReplay(const std::string& text) {
    constexpr size_t kPiece = kTraceLineSize - 1 - 18;  // after "NorvakLib replay: "
    for (size_t at = 0; at == 0 || at < text.size(); at += kPiece)
        BuiltinTrace(nullptr, ((at == 0 ? "NorvakLib replay: " : "NorvakLib replay+ ") +
                               text.substr(at, kPiece))
                                  .c_str());
}

}  // namespace

void StartReplayFromEnvironment() {
    const char* path = std::getenv(kReplayVariable);
    if (path == nullptr || *path == '\0') return;
    LibraryState& s = State();
    CaptureState& c = Capture();
    EnvironmentReplay& e = Replayed();
    // The platform in use, under a capture if one runs.
    const NorvakPlatform& current = c.active.load() != 0 ? c.inner : s.platform;
    const bool installed = c.active.load() != 0 ? c.innerInstalled != 0 : s.platformInstalled != 0;
    const bool ours = installed && e.replay != nullptr && current.context == e.replay;
    if (ours && e.path == path) return;  // replaying that file already
    // A platform the host installed wins over the variable.
    if (installed && !ours) return;
    std::string error;
    std::unique_ptr<capture::Replay> replay = capture::Replay::Load(path, &error);
    if (!replay) {
        SayReplay(std::string("cannot replay ") + path + ": " + error);
        return;
    }
    replay->SetTraceSink(BuiltinTrace, nullptr);
    SayReplay(std::string("replaying ") + path);
    e.replay = replay.release();
    e.path = path;
    const NorvakPlatform table = e.replay->Platform();
    if (!ReplaceCapturedPlatform(&table)) {
        s.platform = table;
        s.platformInstalled = 1;
    }
}

}  // namespace norvak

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
