// The recording memory of the virtual instruments: the memory parameter block ("PSR",
// "PSW"), start, trigger and stop ("PSS", "PSB"), status ("PSZ") and deletion ("PSD"),
// and the series of measurement a recording leaves behind.
//
// Recording runs in simulated time, which only a test moves (AdvanceTime), so a test of
// an hour-long recording takes no time. While a recording runs nothing is sampled; when
// it ends (the stop key, or its memory time used up) the model makes the samples the
// recording would have taken: one per scan interval of the elapsed time, at most the
// records of the memory time and at most kMaxSamplesPerChannel, each the raw reading of
// the channel's signal at that sample. The stored series are kept in recording order;
// the series commands ("M?", "MU", "MI", "MR", "MF") answer from them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "sim/sim_instrument.h"

namespace norvak::sim {

// The parameter block layouts: A for the 0x71C0 and 0x7140 (62 bytes), B for the 0xA4D0
// (176 bytes), C for the 0x93B0 (48 bytes).
enum class MemoryLayout { kA, kB, kC, kNone };
MemoryLayout MemoryLayoutOf(uint16_t typeCode);
size_t MemoryBlockSize(MemoryLayout layout);

// A trigger as the library's record states it: status 0 off, 1 on the value of
// `channel`, 3 the trigger key; condition 0 or 1.
struct RecordingTrigger {
    uint8_t status = 0;
    uint8_t condition = 0;
    uint16_t channel = 0;
    uint32_t value = 0;
};

// The memory parameters in plain units, as the instrument understands its block.
// A unit code the instrument does not know gives 0 (and a block it refuses).
struct RecordingParameters {
    uint8_t header = 0;
    uint64_t channelMask = 0;
    uint64_t scanIntervalUs = 0;
    uint64_t memoryTimeS = 0;
    uint8_t pretrigger = 0;
    uint8_t link = 0;
    RecordingTrigger triggers[2];

    // The recording waits for the trigger key: trigger 1 on the key, or trigger 2 on the
    // key and linked to trigger 1.
    bool WaitsForTriggerKey() const;
    bool Valid() const { return channelMask != 0 && scanIntervalUs != 0 && memoryTimeS != 0; }
    // The records a full recording takes: memory time / scan interval.
    uint64_t RecordLimit() const;
};

// The block of `layout` as the instrument reads it. Layout C takes the unit codes one
// above the plain ones (time 3 seconds, 4 minutes, 5 hours; interval 1 microseconds,
// 2 milliseconds, 3 seconds, 4 minutes), as the library writes them.
RecordingParameters DecodeMemoryBlock(MemoryLayout layout, const Bytes& block);
// A block of `layout` holding `p`, each value in the largest unit that holds it exactly.
Bytes EncodeMemoryBlock(MemoryLayout layout, const RecordingParameters& p);

// The raw reading a channel gives at sample k: start + k * step (constant when step is 0).
struct ChannelSignal {
    int32_t start = 0;
    int32_t step = 0;
    int32_t At(uint64_t k) const {
        return static_cast<int32_t>(static_cast<int64_t>(start) + static_cast<int64_t>(k) * step);
    }
};

// How a channel of a stored series is kept when its instrument says so (lifelike
// instruments): as analogue counts, as a tick and a pulse count per record, as a counter
// value (method code 6), or as the float the instrument computed itself (instruments
// that convert their series).
struct StoredForm {
    bool byNumber = false;  // kept as the channel number says (the fields below unused)
    bool frequency = false;
    int methodCode = -1;  // -1: the code of the channel's settings
    bool floatValue = false;
    std::vector<uint32_t> ticks;  // per record, for frequency forms
};

class SensorBank;

// One series of measurement in the instrument's memory.
struct StoredSeries {
    RecordingParameters parameters;  // decoded from the block below
    Bytes parameterBlock;            // the block it was recorded with
    uint64_t channelMask = 0;
    uint64_t scanIntervalUs = 0;
    uint64_t startUs = 0;                       // simulated time of the first sample
    std::vector<unsigned> channels;             // recorded channel numbers, ascending
    std::vector<std::vector<int32_t>> samples;  // samples[i] are the raw readings of channels[i]
    std::vector<StoredForm> forms;  // forms[i] of channels[i]; empty: by the channel numbers
    size_t RecordCount() const { return samples.empty() ? 0 : samples.front().size(); }
};

inline constexpr uint64_t kMaxSamplesPerChannel = 100000;

class MemoryModel : public SimFeature {
public:
    enum class Recording { kIdle, kWaitingForTrigger, kRunning };

    explicit MemoryModel(MemoryLayout layout);
    std::optional<Reaction> OnCommand(SimInstrument& instrument, const Bytes& command) override;

    // All of the below with the driver's lock held (SimInstrument::Locked).
    MemoryLayout layout() const { return layout_; }
    void AdvanceTime(uint64_t us);
    uint64_t NowUs() const { return nowUs_; }

    // The block "PSR" answers and "PSW" replaces.
    const Bytes& ParameterBlock() const { return block_; }
    void SetParameterBlock(Bytes block) { block_ = std::move(block); }
    RecordingParameters Parameters() const { return DecodeMemoryBlock(layout_, block_); }

    // Lifelike sensors (null: the channel signals below): sample k of a channel is its
    // sensor's value at start + k * scan interval, encoded as the instrument stores it.
    std::shared_ptr<const SensorBank> sensors;

    // Channel signals; a channel without one gives 1000 * channel + k at sample k.
    void SetSignal(unsigned channel, ChannelSignal signal) { signals_[channel] = signal; }
    ChannelSignal Signal(unsigned channel) const;

    Recording recording() const { return recording_; }
    // The records a running recording has taken by now (0 while it waits or none runs).
    uint64_t RecordsSoFar() const;
    const std::vector<StoredSeries>& Series() const { return series_; }
    std::vector<StoredSeries>& MutableSeries() { return series_; }

private:
    // Command handling.
    Reaction OnWrite(const Bytes& command);
    Reaction OnStart(const Bytes& command);
    void OnKey();
    Reaction OnStatus();
    Reaction OnDelete(const Bytes& command);

    // The recording itself.
    void Begin();
    void Finish(uint64_t endUs);
    void EndIfMemoryTimeUsed();

    MemoryLayout layout_;
    Bytes block_;
    uint64_t nowUs_ = 0;
    std::map<unsigned, ChannelSignal> signals_;
    Recording recording_ = Recording::kIdle;
    RecordingParameters active_;  // of the recording that waits or runs
    Bytes activeBlock_;
    uint64_t startUs_ = 0;
    std::vector<StoredSeries> series_;
};

// Gives `instrument` a recording memory when its family has one.
void AttachMemory(SimInstrument& instrument);

}  // namespace norvak::sim
