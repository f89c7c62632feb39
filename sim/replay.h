// Replay: a platform that plays the instrument side of a capture file back. The library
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
// The first request that differs from the recording stops the replay: it and every
// later one fail as if the instrument was unplugged, and Mismatch() reports it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NorvakPlatform.h"
#include "capture_file.h"

namespace norvak::sim {

class Replay {
public:
    explicit Replay(capture::Contents contents);
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    // Reads a capture file. Null when nothing can be replayed from it (`error` says why).
    static std::unique_ptr<Replay> Load(const std::string& path, std::string* error);

    // The port table; its context is this replay.
    const NorvakPlatform& Platform() const { return platform_; }

    // Empty while every request matched the recording; else the report of the first
    // that did not: its record number, what was expected, what came and the first
    // differing byte.
    std::string Mismatch() const;
    // What the replay has to say besides a mismatch: a capture that was cut off, the
    // end of the recording reached while the library still asked.
    std::string Notes() const;
    // Recorded calls the library has not made (yet).
    size_t Remaining() const;
    size_t CallCount() const { return calls_.size(); }

    // `pace` 1 (the default): the recorded run's pace where the library waits; 0: no
    // waiting at all (the clock still shows the recorded times), for fuzzing.
    void SetPace(double pace);
    // How long a completion waits for the requests recorded before it (default 10 s).
    void SetWaitLimit(std::chrono::milliseconds limit);

    std::vector<std::string> TraceLines() const;
    // Echo trace lines to standard error as they arrive.
    void SetEchoTrace(bool echo);

private:
    enum class Use : uint8_t { kOpen, kTaken, kDropped };
    struct Incoming;

    static int OpenInterfaceList(void* ctx, const unsigned char* guid, uint32_t flags);
    static int GetInterfacePath(void* ctx, uint32_t index, char* path, uint32_t size);
    static NorvakHandle CreateFile(void* ctx, const char* path);
    static int DeviceIoControl(void* ctx, NorvakHandle h, uint32_t code, const void* in,
                               uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned);
    static int ReadFile(void* ctx, NorvakHandle h, void* buf, uint32_t size, uint32_t* got);
    static int WriteFile(void* ctx, NorvakHandle h, const void* buf, uint32_t size,
                         uint32_t* put);
    static int CloseHandle(void* ctx, NorvakHandle h);
    static uint32_t GetLastError(void* ctx);
    static uint32_t GetTickCount(void* ctx);
    static void Sleep(void* ctx, uint32_t ms);
    static void OutputDebugString(void* ctx, const char* line);

    // Matches `in` and waits until its completion may be given; returns the call's index,
    // or -1 when the request is refused (then the status is set).
    long Take(Incoming& in);

    // The next open call on `key` (a handle number, 0 for calls without a handle).
    long NextOn(uint32_t key) const;
    void DropStreamReads(size_t abortIndex);
    void MarkUsed(size_t index, Use use);
    void Diverge(std::unique_lock<std::mutex>& lock, std::string report);
    void MoveClockTo(uint32_t tick);
    uint32_t KeyOf(NorvakHandle h) const;
    std::string Describe(const capture::Call& call) const;

    NorvakPlatform platform_{};
    capture::Contents contents_;
    std::vector<capture::Call>& calls_;
    std::vector<Use> use_;
    std::vector<size_t> waitLimit_;              // calls that must have come first
    std::vector<std::vector<size_t>> byKey_;     // call indexes per handle number
    std::vector<size_t> cursor_;                 // first open position in byKey_
    std::vector<uint32_t> deviceOf_;             // handle number -> its CreateFile call
    std::vector<uint8_t> aborted_;               // handle number -> its stream was dropped
    size_t firstOpen_ = 0;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    uint32_t clock_ = 0;
    bool diverged_ = false;
    std::string mismatch_;
    std::string ended_;
    std::vector<std::string> trace_;
    bool echoTrace_ = false;
    double pace_ = 1.0;  // real milliseconds per tick of the recorded run
    std::vector<double> gapPace_;  // the same between a call and the next, -1 unknown
    size_t lastTaken_ = SIZE_MAX;  // the call answered last
    double paceFactor_ = 1.0;
    std::chrono::milliseconds waitTimeout_{10000};
};

}  // namespace norvak::sim
