// Replay: a platform that plays the instrument side of a capture file back. Part of the
// capture file module (standard library only): the virtual instruments offer it to hosts
// (NorvakSim_InstallReplay), and the library itself installs it for NORVAKLIB_REPLAY. The library
// sends its requests as it would to real instruments; each is checked against the one
// the capture recorded (kind, handle, I/O control code, endpoint, bytes) and answered
// with the recorded completion (data, byte count, result, status), so the same session
// runs again without hardware.
//
// Order: the requests on one handle must come in the recorded order; requests on
// different handles may interleave differently (the library's threads do not keep a
// fixed order between them). A completion is given once every request the capture
// recorded before it has come, so a read that waited for another thread's request
// (an abort, a command) waits for it again. Reads of an online stream that the recorded
// run still made before its stop are dropped when the stop's abort comes.
//
// Time: the clock shows the recorded ticks. It moves on to each request's and
// completion's recorded time, and by the length of each pause, so the library sees the
// times it waited on as they were recorded. Where the library waits, the replay keeps
// the recorded run's pace: a call answers after as much real time as it took then, and
// a pause lasts as long as the pauses between the same two calls lasted then (a virtual
// instrument whose clock ran faster than real time gave shorter pauses).
//
// Bytes: compared exactly, except the date and time the instrument's clock commands
// ("PD", "PT") carry: they are the host's time of day, which a replay cannot give back.
//
// Descriptors: a capture written over the replay (a replayed run captured again) asks each
// device for its device and configuration descriptors itself. Those requests are not
// calls of the recorded run: they are answered from the descriptors the file holds for
// the device (the capture of the recorded run asked for them too), or refused when it
// holds none, and never compared with the recording.
//
// The first request that differs from the recording stops the replay: it and every
// later one fail as if the instrument was unplugged, and Mismatch() reports it.
//
// Memory: the file is read as the library asks, into a window that holds the calls from
// the first one not yet made to the furthest one a request had to look ahead to; calls
// made are let go. An hour-long capture replays in about the memory of a short one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "NorvakPlatform.h"
#include "capture_file.h"

namespace norvak::capture {

class Replay {
public:
    // Replays what `reader` reads, as the library asks for it.
    explicit Replay(std::unique_ptr<Reader> reader);
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    // Reads a capture file. Null when it cannot be replayed (`error` says why: not a
    // capture, no calls of the library, no connect at its start).
    static std::unique_ptr<Replay> Load(const std::string& path, std::string* error);

    // The port table; its context is this replay.
    const NorvakPlatform& Platform() const { return platform_; }

    // Empty while every request matched the recording; else the report of the first
    // that did not: its record number, what was expected, what came and the first
    // differing byte.
    std::string Mismatch() const;
    // True when the mismatch is only that the run went on past the capture's last call
    // (a capture cut by packet range, or a run that asked for more than was recorded):
    // everything before it matched, so what the run did up to there is the recorded run's.
    bool WentPastTheEnd() const;
    // What the replay has to say besides a mismatch: a capture that was cut off, the
    // end of the recording reached while the library still asked.
    std::string Notes() const;
    // Recorded calls the library has not made. Reads the rest of the file: for the end
    // of a run.
    size_t Remaining();

    // `pace` 1 (the default): the recorded run's pace where the library waits; 0: no
    // waiting at all (the clock still shows the recorded times), for fuzzing.
    void SetPace(double pace);
    // How long a completion waits for the requests recorded before it (default 10 s).
    void SetWaitLimit(std::chrono::milliseconds limit);

    std::vector<std::string> TraceLines() const;
    // Echo trace lines to standard error as they arrive.
    void SetEchoTrace(bool echo);
    // Hand trace lines on to `sink` as they arrive (a platform's trace output), and the
    // first mismatch too, as lines that begin "NorvakLib replay: " (a longer report goes on
    // in lines that begin "NorvakLib replay+ ").
    void SetTraceSink(void (*sink)(void*, const char*), void* context);

    // The most calls and bytes the window has held at once.
    size_t PeakWindowCalls() const;
    size_t PeakWindowBytes() const;

private:
    enum class Use : uint8_t { kOpen, kTaken, kDropped };
    struct Incoming;
    struct Slot {
        Call call;
        Use use = Use::kOpen;
        uint64_t waitLimit = 0;  // the calls that must have come before its completion
    };

    static int OpenInterfaceList(void* ctx, const unsigned char* guid, uint32_t flags);
    static int GetInterfacePath(void* ctx, uint32_t index, char* path, uint32_t size);
    static NorvakHandle CreateFile(void* ctx, const char* path);
    static int DeviceIoControl(void* ctx, NorvakHandle h, uint32_t code, const void* in,
                               uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned);
    static int ReadFile(void* ctx, NorvakHandle h, void* buf, uint32_t size, uint32_t* got);
    static int WriteFile(void* ctx, NorvakHandle h, const void* buf, uint32_t size, uint32_t* put);
    static int CloseHandle(void* ctx, NorvakHandle h);
    static uint32_t GetLastError(void* ctx);
    static uint32_t GetTickCount(void* ctx);
    static void Sleep(void* ctx, uint32_t ms);
    static void OutputDebugString(void* ctx, const char* line);

    // A request for a device or configuration descriptor that is not the next call the
    // recording holds on its handle: answered from the file's descriptors (true, with
    // `result`), else false for Take to match.
    bool OwnDescriptor(NorvakHandle h, const Bytes& input, uint8_t* out, uint32_t outSize,
                       uint32_t* returned, int& result);
    // Matches `in` and waits until its completion may be given; fills `answer` with the
    // recorded call and returns true, or false when the request is refused (then the
    // status is set).
    bool Take(Incoming& in, Call& answer);

    // Reads the next record into the window; false at the end of the file or when the
    // window is full.
    bool LoadOne();
    Slot& At(uint64_t index) { return window_[static_cast<size_t>(index - base_)]; }
    // The next open call on `key` (a handle number, 0 for calls without a handle) that
    // is loaded; NextOn reads ahead for it.
    long long NextLoaded(uint32_t key);
    long long NextOn(uint32_t key);
    void DropStreamReads(uint64_t abortIndex);
    void MarkUsed(uint64_t index, Use use);
    void Trim();
    void Diverge(std::string report);
    void MoveClockTo(uint32_t tick);
    uint32_t KeyOf(NorvakHandle h) const;
    std::string Describe(const Call& call) const;
    bool CaptureCut() const;

    NorvakPlatform platform_{};
    std::unique_ptr<Reader> reader_;
    std::deque<Slot> window_;
    uint64_t base_ = 0;    // the number of the window's first call
    uint64_t loaded_ = 0;  // calls read so far
    bool readerDone_ = false;
    size_t windowBytes_ = 0;
    size_t peakCalls_ = 0;
    size_t peakBytes_ = 0;
    std::unordered_map<uint32_t, std::deque<uint64_t>> byKey_;  // loaded calls per handle
    std::unordered_map<uint32_t, Bytes> pathOf_;                // handle number -> its device path
    std::unordered_map<uint32_t, bool> aborted_;  // handle number -> its stream was dropped
    // Device path -> the descriptors the file holds for it, the longest answer of each type
    // and index.
    std::unordered_map<std::string, std::vector<Descriptor>> descriptors_;
    size_t descriptorBytes_ = 0;
    uint32_t maxHandle_ = 0;
    uint64_t firstOpen_ = 0;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    uint32_t clock_ = 0;
    bool diverged_ = false;
    std::string mismatch_;
    bool pastTheEnd_ = false;  // under mu_: the mismatch is the run going past the end
    std::string ended_;
    std::vector<std::string> trace_;
    bool echoTrace_ = false;
    void (*sink_)(void*, const char*) = nullptr;
    void* sinkContext_ = nullptr;
    // The pace of the recorded run: real milliseconds per tick of its platform's clock,
    // from its first call to the last completion read.
    double pace_ = 1.0;
    bool haveFirst_ = false;
    uint32_t firstTick_ = 0;
    uint64_t firstMicros_ = 0;
    uint64_t lastMicros_ = 0;
    double lastGap_ = -1;  // the same between the call answered last and the next, -1 unknown
    double paceFactor_ = 1.0;
    std::chrono::milliseconds waitTimeout_{10000};
};

}  // namespace norvak::capture
