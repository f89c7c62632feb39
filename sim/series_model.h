// The stored series of the virtual instruments as the series commands report them: the
// directory and the series header ("M?"), the channel mask and channel settings of a
// series ("MI"), its layout ("MU"), the channel offset of the zero-offset tables ("AR"),
// and its records, raw ("MR") or converted by the instrument itself ("MF").
//
// The series are those the recording memory recorded (MemoryModel::Series(), with the
// channel settings of the channels model) followed by series a test loads. The model
// keeps no copy of recorded series: every command looks at the memory as it is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/channels_model.h"
#include "sim/sim_instrument.h"

namespace norvak::sim {

// One measured channel of a stored series.
struct SimSeriesChannel {
    unsigned number = 0;     // instrument channel number, also its index in the layout
    SimChannel settings;     // the settings the channel had when the series was recorded
    bool frequency = false;  // stored as a tick count and a pulse count, else as counts
    // The layout's method code: 0 linear, 1 linearisation table, 6 counter value; -1:
    // the code that stands for settings.measuringMethod (1 linear, 2 table).
    int methodCode = -1;
    std::vector<int32_t> raw;     // per record: the counts, or the pulse count
    std::vector<uint32_t> ticks;  // per record the tick count (empty: the model's gate)
    bool floatValue = false;      // raw holds the bits of the value the instrument computed
    uint8_t MethodCode() const;
};

// A channel the instrument calculates from the measured ones.
struct SimCalculatedChannel {
    unsigned index = 0;     // its channel index, above the measured and further inputs
    uint8_t operation = 0;  // 1 to 11
    float zeroCorrection = 0.0f;
    std::string variable = "D";
    std::string unit = "V";
};

struct SimSeries {
    std::string name;  // up to 12 characters; empty: a series without a name
    std::string text;
    // Interval between records as the header and layout carry it.
    uint8_t timeUnitCode = 0;
    uint16_t rate = 1000;
    uint16_t headerWord = 0;
    uint8_t headerBytes[4] = {};
    uint32_t headerLong = 0;
    std::vector<SimSeriesChannel> channels;  // ascending numbers
    std::vector<SimCalculatedChannel> calculated;
    size_t RecordCount() const { return channels.empty() ? 0 : channels.front().raw.size(); }
    uint16_t DeliveredMask() const;
    uint16_t StoredMask() const;
};

class SeriesModel : public SimFeature {
public:
    std::optional<Reaction> OnCommand(SimInstrument& instrument, const Bytes& command) override;

    // State a test sets up (inside SimInstrument::Locked).
    std::vector<SimSeries> loaded;                 // listed after the recorded series
    std::map<size_t, std::string> recordedNames;   // names of recorded series by position
    std::vector<SimCalculatedChannel> calculated;  // added to every series it records
    std::map<size_t, std::string> recordedTexts;   // texts of recorded series by position
    uint32_t gateTicks = 200;  // tick count of the frequency values of recorded series
    uint8_t arValue = 0;       // answer to "AR"
    bool loading = false;      // "MF" from record 1 is not answered while it loads

    // The series as the instrument lists them.
    std::vector<SimSeries> AllSeries(SimInstrument& instrument) const;
    // The value the instrument measured on a measured channel at record `record` (from 0),
    // in the channel's unit, as the instrument itself converts it.
    double MeasuredValue(SimInstrument& instrument, const SimSeriesChannel& channel,
                         size_t record) const;

private:
    Bytes Directory(const std::vector<SimSeries>& all) const;
    Bytes Header(const Identity& id, const SimSeries& s) const;
    Bytes Settings(const SimSeries& s, unsigned number) const;
    Bytes Layout(const Identity& id, const SimSeries& s) const;
    std::optional<Bytes> RawRecords(const Identity& id, const SimSeries& s, uint32_t first,
                                    uint32_t count) const;
    std::optional<Bytes> FloatRecords(SimInstrument& instrument, const SimSeries& s, uint32_t first,
                                      uint32_t count) const;
};

// Gives `instrument` its series commands when its family has a recording memory.
void AttachSeries(SimInstrument& instrument);

}  // namespace norvak::sim
