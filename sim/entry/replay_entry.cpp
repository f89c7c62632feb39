// The C entry of the replay (NorvakSim.h): a capture file played back as NorvakLib's
// platform, for host developers' regression tests without instruments.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "NorvakPlatform.h"
#include "NorvakSim.h"
#include "sim/replay.h"

namespace norvak::sim {
namespace {

// The installed replay. Like the installed bench, never destroyed by the process end:
// NorvakLib may still reach it from its own teardown.
struct ReplayEntryState {
    std::mutex mu;
    std::unique_ptr<Replay> replay;
    std::string refused;  // why the last file could not be installed
};

ReplayEntryState& ReplayState() {
    static ReplayEntryState* state = new ReplayEntryState;
    return *state;
}

// Copies `text` into the caller's buffer, cut to its size, always zero-terminated.
void CopyText(const std::string& text, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace
}  // namespace norvak::sim

extern "C" NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_InstallReplay(const char* path) {
    using namespace norvak::sim;
    ReplayEntryState& state = ReplayState();
    std::lock_guard<std::mutex> lock(state.mu);
    if (path == nullptr) {
        if (!state.replay) return NORVAKLIB_OK;
        const NorvakErrorCode result = NorvakLib_SetPlatform(nullptr);
        if (result != NORVAKLIB_OK) return result;
        state.replay.reset();
        return NORVAKLIB_OK;
    }
    std::string error;
    std::unique_ptr<Replay> replay = Replay::Load(path, &error);
    if (!replay) {
        state.refused = std::string("cannot replay ") + path + ": " + error;
        return NORVAKLIB_E_PARAMETER;
    }
    state.refused.clear();
    // Trace lines on standard error, as the built-in platform writes them.
    replay->SetEchoTrace(true);
    // The earlier replay stays alive through the switch: the library closes the handles
    // it opened there through it.
    const NorvakErrorCode result = NorvakLib_SetPlatform(&replay->Platform());
    if (result != NORVAKLIB_OK) return result;
    state.replay = std::move(replay);
    return NORVAKLIB_OK;
}

extern "C" NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_GetReplayReport(char* report,
                                                                                  uint32_t size) {
    using namespace norvak::sim;
    ReplayEntryState& state = ReplayState();
    std::lock_guard<std::mutex> lock(state.mu);
    if (!state.replay) {
        // Why the last file was refused, if it was.
        CopyText(state.refused, report, size);
        return NORVAKLIB_E_NO_INSTRUMENT;
    }
    const std::string mismatch = state.replay->Mismatch();
    CopyText(mismatch.empty() ? state.replay->Notes() : mismatch, report, size);
    return mismatch.empty() ? NORVAKLIB_OK : NORVAKLIB_E_USB_COMMUNICATION;
}
