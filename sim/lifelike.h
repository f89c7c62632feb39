// Lifelike virtual instruments: what the inputs of each instrument family are connected
// to, and how the instrument turns what they measure into the bytes it sends.
//
// Every channel of a lifelike instrument has a sensor of its own that fits its quantity
// and unit: a temperature near room temperature drifting slowly with a little noise, a
// 4-20 mA loop, a voltage sine of its own period and amplitude, a frequency near the mains
// value, a shaft speed, a counter that counts, a switch that toggles, CAN values of a
// running engine. A sensor's value is a pure function of the instrument's clock (and of a
// fixed seed for its noise), so the same instant gives the same value whether it is read
// as an actual value, streamed online or recorded into a series.
//
// The channel settings the instrument reports (quantity, unit, signal, range, scaling)
// are made to fit the sensor, and the values travel in the instrument's own encodings:
// packed decimal digits in normal online mode, analogue counts through the channel's
// calibration and scaling, period ticks, pulse counts and switch bits in high-speed and
// raw mode and in stored series. Each encoder is the inverse of the conversion the host
// applies with the settings the instrument reported, so converting the bytes gives the
// sensor's value back within the resolution of the encoding.
//
// The models' own test signals (constant, ramp, sine, sequence numbers) stay what
// SimDriver::Attach gives; MakeLifelikeInstrument is what the tool and new users get.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/channels_model.h"
#include "sim/memory_model.h"
#include "sim/online_model.h"
#include "sim/sim_instrument.h"

namespace norvak::sim {

// What one input is connected to.
struct Sensor {
    enum class Kind {
        kWave,     // middle + amplitude * sin(2 pi t / period + phase) + noise
        kCounter,  // counts `middle` pulses per second from the instrument's clock 0
        kSwitch,   // 1 for the first half of each period, then 0
    };
    Kind kind = Kind::kWave;
    double middle = 0.0;
    double amplitude = 0.0;
    double periodS = 1.0;
    double phase = 0.0;  // radians for a wave, seconds for a switch
    double noise = 0.0;  // largest deviation of the noise
    uint32_t seed = 0;

    // The value at `us` microseconds of the instrument's clock.
    double At(uint64_t us) const;
};

// One channel of a lifelike instrument: its online list entry (the unit in the host's
// character set; the list sends the degree sign as 0xF8), its settings and its sensor.
struct LifelikeChannel {
    std::string name;
    std::string unit;
    SimChannel settings;
    Sensor sensor;
};

// The channels of the family of `identity`, in channel number order (the online list's
// order), at most 32. `calibration` gives the calibration counts the scaling is made for.
std::vector<LifelikeChannel> LifelikeChannels(const Identity& identity,
                                              const ChannelsModel& calibration);

// The sensors of one instrument and the encoders of its values. It reads the channel
// settings and calibration of the instrument's channels model as they are when it
// encodes, so a channel the host reprograms is encoded with its new settings. All calls
// run with the driver's lock held (from the instrument's features).
class SensorBank {
public:
    SensorBank(const Identity& identity, std::vector<Sensor> sensors, const ChannelsModel* channels,
               const uint8_t* arValue);

    bool Has(unsigned channel) const { return channel < sensors_.size(); }
    const Sensor& SensorOf(unsigned channel) const { return sensors_.at(channel); }
    double Value(unsigned channel, uint64_t us) const { return sensors_.at(channel).At(us); }

    // The 4-byte reading of high-speed and raw mode (analogue inputs: counts in the low
    // 16 bits), encoded the way the host decodes this channel.
    uint32_t Reading(unsigned channel, double value) const;
    // The 16-bit counts of an analogue input ("YRA", "AS").
    uint16_t Counts(unsigned channel, double value) const;
    // The one reading that high-speed records carry for channels 8 and 9 when both are
    // selected, at `us`: the host decodes both channels from it.
    uint32_t PairReading(uint64_t us) const;
    // The stored form of a recorded channel and the raw value of one sample.
    StoredForm SeriesForm(unsigned channel) const;
    int32_t SeriesSample(unsigned channel, double value, StoredForm& form) const;

    // The sensor type the host gives the channel when it reads the settings of this
    // instrument type (some types imply it by the channel number).
    uint8_t HostSensorType(unsigned channel) const;

private:
    const SimChannel& Settings(unsigned channel) const;
    // The zero point the host takes for `channel`'s counts: its calibration entry, 0
    // for an input without one.
    int HostZero(unsigned channel, bool current) const;
    int32_t AnalogueCounts(unsigned channel, double value, int zero) const;

    Identity identity_;
    std::vector<Sensor> sensors_;
    const ChannelsModel* channels_;
    const uint8_t* arValue_;  // the series model's channel offset of its zero-offset tables
};

// Gives `instrument` (a model of MakeInstrument) the lifelike channels of its family:
// the online list, the channel settings and the sensors behind streaming, actual values
// and recordings. Call before it is attached.
void MakeLifelike(SimInstrument& instrument);

// A model of the family of `typeCode` with lifelike channels.
std::unique_ptr<SimInstrument> MakeLifelikeInstrument(uint16_t typeCode);

}  // namespace norvak::sim
