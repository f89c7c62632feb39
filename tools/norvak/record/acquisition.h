// The acquisition of `norvak record`. Two ways to serve the instruments:
//  - at an interval of 10 ms or more, every attached instrument is asked for the actual
//    values of its chosen online channels in turn, once per interval, and each answer
//    goes into the store as one record. The library streams online mode from one
//    instrument at a time, so several instruments are served by polling them round-robin
//    on one time base; an instrument that stops answering is marked gone and looked for
//    again, by its identity, while the others go on, and instruments plugged in for the
//    first time are taken up by a periodic search;
//  - below 10 ms, one instrument (the only one, or the one chosen) streams in high-speed
//    online mode and every record of its stream goes into the store. When it goes away
//    the stream ends; it is looked for, and streams again when it is back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "record/lines.h"
#include "record/store.h"

namespace norvak::sim {
class SimDriver;
}

namespace norvak::cli {
struct Io;
}

namespace norvak::record {

// The recorder's time: a monotonic clock for the pace and the UTC time of the host for
// the records. On virtual instruments it is the instruments' clock, which may run
// faster than real time.
class RunClock {
public:
    virtual ~RunClock() = default;
    // Microseconds since the clock was made.
    virtual int64_t NowUs() const = 0;
    // Sleeps until NowUs() reaches `us` or `stop` is set.
    virtual void SleepUntil(int64_t us, const std::atomic<bool>& stop) const = 0;
    // The UTC time (microseconds since 1970) at NowUs() == `us`.
    int64_t UtcAt(int64_t us) const { return utcStartUs_ + us; }

protected:
    int64_t utcStartUs_ = 0;
};

// The host's clocks.
std::unique_ptr<RunClock> WallClock();
// The clock of virtual instruments (SimDriver::SetClockScale speeds it up); UTC starts
// at the host's time when it is made.
std::unique_ptr<RunClock> VirtualClock(const sim::SimDriver& driver);

// Intervals below this stream one instrument in high-speed online mode.
inline constexpr uint32_t kHighSpeedBelowMs = 10;

struct AcquisitionOptions {
    std::string channels = "all";  // names as `norvak channels` lists them, or "all"
    std::string instrument;        // the label of the one instrument to record; "": all
    uint32_t intervalMs = 1000;
    int64_t durationUs = 0;  // 0: until stopped
    // Called on the acquisition's thread after each round (round numbers from 1), with
    // the round's records added, or in high-speed mode after each transfer stored;
    // tests unplug instruments here.
    std::function<void(uint64_t round)> afterRound;
    // Called on the acquisition's thread after each search for instruments.
    std::function<void()> afterSearch;
    // Where messages go when the publisher shares the error stream (null: io.err alone).
    Lines* lines = nullptr;
};

struct AcquisitionResult {
    uint64_t rounds = 0;  // high-speed: transfers
    uint64_t records = 0;
    uint64_t searches = 0;
    bool online = false;  // the high-speed stream of one instrument
};

// Runs the acquisition on an open library session (not yet connected) until `stop` is
// set or the duration has passed. Progress and instruments found and gone are reported
// on `io.err`. Throws StoreError when the store cannot take a record, and
// std::runtime_error when no instrument can be recorded at the start or a channel name
// is unknown.
// `result` counts as it goes, so it holds what was done also when Acquire throws.
void Acquire(cli::Io& io, Store& store, const RunClock& clock, const AcquisitionOptions& options,
             const std::atomic<bool>& stop, AcquisitionResult& result);

}  // namespace norvak::record
