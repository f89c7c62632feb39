// The capture: a platform decorator that passes every call to the platform it wraps
// unchanged and writes the calls that reach instruments to a capture file (pcapng,
// USBPcap). It sits between the library and whatever platform is installed, so a host
// switches it on without changing its code: NORVAKLIB_CAPTURE=FILE at NorvakLib_Open, or
// NorvakLib_SetCapture.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NorvakPlatform.h"
#include "frame/result_codes.h"
#include "frame/spin_lock.h"
#include "link/capture/capture_file.h"

namespace norvak {

// What the capture knows of a handle the wrapped platform opened.
struct CapturedHandle {
    NorvakHandle handle = NORVAK_NO_HANDLE;
    uint32_t number = 0;     // in the file, from 1
    uint32_t interface = 0;  // of its device path
    uint8_t endpoint = 0;    // the pipe it was bound to, 0 before a bind
};

// One capture file being written.
struct CaptureSession {
    std::string requested;  // the path asked for
    std::string path;       // the file written (beside the one asked for when that exists)
    bool fromEnvironment = false;
    // A size limit (NORVAKLIB_CAPTURE_LIMIT): the capture goes on in a new file when the
    // current one reaches `partLimit` bytes, and the file before the previous one is
    // removed, so that the newest transfers stay within twice that. 0: no limit.
    uint64_t partLimit = 0;
    std::string previous;  // the file the current one continues
    capture::Writer writer;
    std::vector<CapturedHandle> handles;
    uint32_t nextHandle = 1;
    bool reported = false;  // the trace line about a failed write was given
    // Tells this session from one that replaced it while the capture asked a device for
    // its descriptors.
    uint64_t serial = 0;
};

struct CaptureState {
    // Serialises the records of all threads: short sections (one record written), and it
    // can live in the constant-initialised library object.
    SpinLock mu;
    // Owned; made by StartCapture, deleted by StopCapture or the next start. Left to the
    // process end otherwise (every record is on disk already), like all library state.
    CaptureSession* session = nullptr;
    NorvakPlatform inner{};           // the wrapped platform while capturing
    uint32_t innerInstalled = 0;      // 0: the wrapped one is the built-in platform
    std::atomic<uint32_t> active{0};  // the decorator is installed
};

CaptureState& Capture();

// Starts a capture into `path` (replacing a running one), wrapping the platform in use.
// An existing file is never replaced: the capture goes to a new name beside it, which
// the trace gives ("NorvakLib capture: writing NAME", whatever the trace mask).
// Refused with kErrUpdateActive while a firmware update runs, kErrOnlineActive while
// online mode runs. A file that cannot be created is reported once in the trace with
// the system's reason; the result is then kErrParameter and no capture runs.
ErrorCode StartCapture(const char* path, bool fromEnvironment);
// Ends the capture and puts the wrapped platform back in place; kErrParameter when the
// file could not be written whole (the trace said why).
ErrorCode StopCapture();
// Starts a capture into the file the environment variable NORVAKLIB_CAPTURE names,
// unless it is not set, the host started a capture of its own, or the variable's file is
// being captured into already.
void StartCaptureFromEnvironment();
// Installs a replay of the file the environment variable NORVAKLIB_REPLAY names in place
// of the built-in platform, unless it is not set, the host installed a platform of its
// own, or that file is being replayed already. A file that cannot be replayed is said in
// the trace, with the reason, and the built-in platform stays.
void StartReplayFromEnvironment();
// With a capture running, `platform` (or the built-in one when null) becomes the
// platform it wraps; returns false when no capture runs.
bool ReplaceCapturedPlatform(const NorvakPlatform* platform);

}  // namespace norvak
