// Online measurement of the virtual instruments: the online channel list ("K"), normal
// streaming ("S": records of 3-byte packed values on the reply pipe at the commanded
// interval), high-speed streaming ("O": records of 4-byte raw readings on the bulk pipe,
// a finite run ending with a short transfer), raw streaming ("AO"), the stop ("B") and
// the actual-value queries ("YRA", "AS").
//
// Streams are produced on demand: when the host reads, the instrument hands over the
// records that are due by then on the driver's clock (at most one transfer), or, in
// fast mode, a full transfer at once, as fast as the host reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_instrument.h"

namespace norvak::sim {

// One entry of the online channel list. The unit is in the instrument's character set
// (the degree sign is 0xF8).
struct OnlineChannel {
    std::string name;
    std::string unit;
};

// What a channel measures. Normal mode sends the value as a packed decimal in the
// instrument's value format; high-speed and raw mode send a 4-byte reading: the value
// rounded to a 32-bit integer (an analogue input's counts are its low 16 bits), or its
// float bits when `floatReading` is set.
struct Signal {
    enum class Kind { kConstant, kRamp, kSine, kSequence };
    Kind kind = Kind::kSine;
    double base = 0.0;        // the constant, the ramp's start, the sine's middle
    double step = 1.0;        // the ramp's change per record
    double amplitude = 10.0;  // the sine's
    double periodRecords = 200.0;
    bool floatReading = false;

    static Signal Constant(double value, bool floatReading = false);
    static Signal Ramp(double start, double step, bool floatReading = false);
    static Signal Sine(double amplitude, double periodRecords, double middle = 0.0);
    // The number of the value in the stream: 0, 1, 2, ... counted over every value the
    // instrument sends (all channels, all transfers). Normal mode sends it modulo the
    // largest number its value format holds (10000 or 100000), high-speed and raw mode
    // as a 32-bit reading. A test reads it back to prove that nothing was lost,
    // repeated or reordered.
    static Signal Sequence();

    // The value of record `record`.
    double ValueAt(uint64_t record) const;
};

class SensorBank;

enum class StreamMode { kIdle, kNormal, kHighSpeed, kRaw };

// The stream that runs (or ran last).
struct Stream {
    StreamMode mode = StreamMode::kIdle;
    uint64_t mask = 0;        // channels of a record, in ascending order
    uint64_t intervalUs = 0;  // between two records; 0: as fast as the host reads
    uint64_t records = 0;     // of the run; 0: until "B"
    uint64_t recordsSent = 0;
    uint64_t startUs = 0;
    uint64_t transfersSent = 0;
    bool ended = false;  // a finite high-speed run has sent its short transfer
    unsigned readingsPerRecord = 0;
};

class OnlineFeature : public SimFeature {
public:
    explicit OnlineFeature(std::vector<OnlineChannel> channels);

    std::optional<Reaction> OnCommand(SimInstrument& instrument, const Bytes& command) override;
    std::optional<Bytes> Produce(SimInstrument& instrument, bool bulk, uint64_t nowUs,
                                 uint64_t& readyUs) override;

    // State a test sets up or looks at (inside SimInstrument::Locked).
    std::vector<OnlineChannel> channels;
    // Signal of channel i (by channel bit); channels without one measure a sine.
    std::vector<Signal> signals;
    // Lifelike sensors (null: the signals above): the value of a channel that has a
    // sensor is its sensor's value at the instant of the record, encoded as the host
    // decodes that channel.
    std::shared_ptr<const SensorBank> sensors;
    // Transfers as fast as the host reads them, whatever the interval.
    bool fast = false;
    // Largest transfer; a transfer carries whole records only.
    uint32_t maxTransferBytes = 4000;
    Stream stream;
    // Values sent so far, the next number of a sequence signal.
    uint64_t sequence = 0;

    // The "K" reply: name and unit of each channel, each with its zero byte.
    Bytes ChannelListReply() const;
    // The signal of channel bit `channel`.
    const Signal& SignalOf(unsigned channel) const;

private:
    std::optional<Reaction> StartNormal(const SimInstrument& instrument, const Bytes& command);
    std::optional<Reaction> StartHighSpeed(const SimInstrument& instrument, const Bytes& command);
    std::optional<Reaction> StartRaw(const SimInstrument& instrument, const Bytes& command);
    // The 16-bit counts of analogue input `ch` now.
    uint16_t ActualCounts(unsigned ch, uint64_t nowUs) const;
    Reaction ActualFamilyReadings(const SimInstrument& instrument) const;
    Reaction ActualRawReadings(const SimInstrument& instrument) const;
    Bytes MakeTransfer(uint8_t valueFormat, uint64_t recordCount);
};

// The default online channel list of an instrument family: its inputs in channel order
// (analogue, frequency, switching, further channels), at most 32.
std::vector<OnlineChannel> DefaultOnlineChannels(const Identity& identity);

// Attaches the online feature to every instrument family.
void AttachOnlineFeature(SimInstrument& instrument);

}  // namespace norvak::sim
