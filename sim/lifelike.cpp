#include "sim/lifelike.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "sim/series_model.h"

namespace norvak::sim {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint16_t kType7140 = 0x7140;
constexpr uint16_t kType71C0 = 0x71C0;
constexpr uint16_t kType93B0 = 0x93B0;
constexpr uint16_t kTypeA4D0 = 0xA4D0;
constexpr unsigned kMaxListed = 32;
constexpr uint32_t kNoSignal = 0x7FFFFFFF;
constexpr uint8_t kFeatureConvertsSeries = 0x08;
// The calibration entries the host keeps.
constexpr unsigned kHostCalibrationEntries = 8;
// The period tick of high-speed frequency readings.
constexpr double kTickOfFamily = 1.388889e-08;
constexpr double kTickOfOthers = 2e-08;

bool IsFamily(uint16_t typeCode) {
    return (typeCode & 0xFFF0) == 0x72A0;
}

// ---- noise: a fixed sequence of numbers per seed, joined smoothly -------------------

uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A number from -1 to 1, the same for the same seed and knot.
double Knot(uint32_t seed, uint64_t knot) {
    const uint64_t h = Mix((uint64_t{seed} << 40) ^ knot);
    return static_cast<double>(h >> 11) / static_cast<double>(uint64_t{1} << 52) - 1.0;
}

// Noise with knots every 50 ms, joined by straight lines.
double Noise(uint32_t seed, uint64_t us) {
    constexpr uint64_t kKnotUs = 50000;
    const uint64_t k = us / kKnotUs;
    const double f = static_cast<double>(us % kKnotUs) / kKnotUs;
    return Knot(seed, k) * (1.0 - f) + Knot(seed, k + 1) * f;
}

// ---- the channels of each family ------------------------------------------------------

const std::string kDegreeC =
    "\xB0"
    "C";

Sensor Wave(double middle, double amplitude, double periodS, double noise, uint32_t seed) {
    Sensor s;
    s.middle = middle;
    s.amplitude = amplitude;
    s.periodS = periodS;
    s.noise = noise;
    s.seed = seed;
    s.phase = 2.0 * kPi * Knot(seed, 0x5EED);
    return s;
}

// Builds the channel list of one family; `calibration` gives the counts of the zero
// points and full scales the analogue scaling is made for.
class Plan {
public:
    Plan(const Identity& id, const ChannelsModel& calibration) : id_(id), cal_(calibration) {}

    std::vector<LifelikeChannel> channels;

    // An analogue input on `signalType`, scaled from its range to the calibration counts.
    SimChannel Analogue(uint8_t signalType, const std::string& variable, const std::string& unit,
                        float low, float high, const std::string& description) const {
        const unsigned ch = Next();
        SimChannel c;
        c.sensorType = 1;
        c.signalType = signalType;
        c.measuringMethod = 1;
        c.variable = variable;
        c.unit = unit;
        c.description = description;
        c.rangeLow = low;
        c.rangeHigh = high;
        const unsigned input = std::min(ch, kSimCalibrationCount - 1);
        const bool current = signalType <= 2;
        const SimCalibration& k = (current ? cal_.aka : cal_.akv)[input];
        const double span = static_cast<double>(k.fullScale) - k.zeroPoint;
        if (IsFamily(id_.typeCode)) {
            // The family's host computes the scaling from the current calibration itself.
            const SimCalibration& a = cal_.aka[input];
            const double s = static_cast<double>(high) - low;
            const double fz = static_cast<double>(a.fullScale) - a.zeroPoint;
            c.offset = 0.0f;
            c.gain = static_cast<float>(s / fz);
            if (signalType == 2) {
                c.offset = static_cast<float>(fz * 0.2f);
                c.gain = static_cast<float>(s / (a.fullScale - static_cast<double>(c.offset)));
            }
        } else if (signalType == 4) {
            // Bipolar: its own gain below the zero point.
            c.gain = static_cast<float>(high / span);
            c.gainLow =
                static_cast<float>(-low / (static_cast<double>(k.zeroPoint) - k.negativeFullScale));
        } else {
            // A live zero (4-20 mA) starts the range a fifth of the way up.
            c.offset = signalType == 2 ? static_cast<float>(span * 0.2) : 0.0f;
            c.gain = static_cast<float>((static_cast<double>(high) - low) / (span - c.offset));
        }
        return c;
    }

    // A frequency or pulse input; `scale` is the factor its quantity is computed with.
    SimChannel Pulse(const std::string& variable, const std::string& unit, float scale,
                     const std::string& description) const {
        SimChannel c;
        c.sensorType = 3;
        c.signalType = 9;
        c.measuringMethod = 1;
        c.variable = variable;
        c.unit = unit;
        c.description = description;
        c.rangeLow = 0.0f;
        c.rangeHigh = scale;
        c.gain = 1.0f;
        return c;
    }

    void Add(const std::string& name, const std::string& unit, SimChannel settings, Sensor sensor) {
        if (channels.size() >= kMaxListed) return;
        settings.channelByte = static_cast<uint8_t>(Next());
        sensor.seed = sensor.seed != 0 ? sensor.seed : 0x4E000 + Next();
        channels.push_back({name, unit, std::move(settings), sensor});
    }

    // Kinds of input, each with values of its own for the `n`-th of its kind.
    // A temperature transmitter (a Pt100 and its converter) with a 0-10 V output, or
    // with a 4-20 mA output where the input takes only current signals.
    void Temperature(const std::string& name, unsigned n, bool loop = false) {
        Add(name, kDegreeC,
            Analogue(loop ? 2 : 3, "T", kDegreeC, -20.0f, 80.0f,
                     "Transmitter " + std::to_string(n + 1)),
            Wave(21.0 + 0.7 * n, 0.6 + 0.1 * n, 900.0 + 300.0 * n, 0.04, Seed()));
    }
    void Loop(const std::string& name, unsigned n) {
        Add(name, "mA", Analogue(2, "I", "mA", 4.0f, 20.0f, "Loop " + std::to_string(n + 1)),
            Wave(12.0 + 0.5 * n, 5.0 - 0.5 * n, 40.0 + 13.0 * n, 0.01, Seed()));
    }
    // A sine on a +-10 V input, or through a voltage transducer with a 4-20 mA output
    // (-10 V at 4 mA) where the input takes only current signals.
    void Voltage(const std::string& name, unsigned n, bool loop = false) {
        const double amplitude[] = {5.0, 2.5, 8.0, 1.2, 6.5, 3.3};
        const double period[] = {4.0, 10.0, 1.5, 0.8, 25.0, 6.0};
        Add(name, "V",
            Analogue(loop ? 2 : 4, "U", "V", -10.0f, 10.0f, "Sine " + std::to_string(n + 1)),
            Wave(0.0, amplitude[n % 6], period[n % 6], 0.0, Seed()));
    }
    // A pressure transducer with a 0-10 V output on channels 8 and 9, the input pair
    // that sends one reading for both in high-speed mode: channel 8 is the transducer's
    // voltage, channel 9 the same reading as a pressure of 0 to 16 bar.
    void Transducer(const std::string& voltage, const std::string& pressure) {
        constexpr double kBarPerVolt = 1.6;
        const Sensor v = Wave(4.2, 1.5, 90.0, 0.01, Seed());
        const SimChannel u = Analogue(3, "U", "V", 0.0f, 10.0f, "Transducer");
        Add(voltage, "V", u, v);
        Sensor p = v;
        p.middle *= kBarPerVolt;
        p.amplitude *= kBarPerVolt;
        p.noise *= kBarPerVolt;
        // Scaled over the same counts as the voltage.
        SimChannel b =
            Analogue(3, "p", "bar", 0.0f, static_cast<float>(10.0 * kBarPerVolt), "Pressure");
        b.gain = static_cast<float>(u.gain * kBarPerVolt);
        Add(pressure, "bar", b, p);
    }
    // The +-2 A input (channel 10) and the +-48 V input (channel 11).
    void Clamp(const std::string& name) {
        Add(name, "A", Analogue(7, "I", "A", -2.0f, 2.0f, "Current clamp"),
            Wave(0.0, 1.4, 0.02 * 25, 0.01, 0));
    }
    void Bus(const std::string& name) {
        Add(name, "V", Analogue(6, "U", "V", -48.0f, 48.0f, "DC bus"),
            Wave(24.1, 0.05, 3.0, 0.01, 0));
    }
    void Pressure(const std::string& name, unsigned n) {
        Add(name, "bar", Analogue(1, "p", "bar", 0.0f, 10.0f, "Pressure " + std::to_string(n + 1)),
            Wave(4.2 + 0.5 * n, 0.8, 120.0, 0.01, Seed()));
    }
    void Humidity(const std::string& name) {
        Add(name, "%", Analogue(3, "H", "%", 0.0f, 100.0f, "Humidity"),
            Wave(45.0, 3.0, 1800.0, 0.2, Seed()));
    }
    void Mains(const std::string& name) {
        Add(name, "Hz", Pulse("f", "Hz", 1.0f, "Mains"), Wave(50.0, 0.03, 60.0, 0.005, Seed()));
    }
    void Shaft(const std::string& name, double rpm) {
        // A pickup of 600 pulses per revolution.
        Add(name, "1/min", Pulse("n", "1/min", 600.0f, "Shaft"),
            Wave(rpm, rpm * 0.015, 25.0, rpm * 0.001, Seed()));
    }
    void Counter(const std::string& name) {
        Sensor s;
        s.kind = Sensor::Kind::kCounter;
        s.middle = 3.2;  // pulses per second
        Add(name, "cnt", Pulse("V", "cnt", 1.0f, "Counter"), s);
    }
    // A switch; `bit0` gives it the quantity "E", whose state the instrument sends in
    // bit 0 of the reading instead of bit 3 (two switches then share one reading).
    void Switch(const std::string& name, unsigned n, bool bit0 = false) {
        SimChannel c;
        c.sensorType = 2;
        c.signalType = 3;
        c.measuringMethod = 1;
        c.variable = bit0 ? "E" : "S";
        c.unit = "";
        c.description = "Switch " + std::to_string(n + 1);
        c.rangeLow = 0.0f;
        c.rangeHigh = 1.0f;
        c.gain = 1.0f;
        Sensor s;
        s.kind = Sensor::Kind::kSwitch;
        s.periodS = 2.0 + 1.5 * n;
        // A bit-0 switch is half a period apart from its neighbour, so that the two
        // switches of one reading differ at the start.
        s.phase = 0.37 * n + (bit0 ? s.periodS / 2.0 : 0.0);
        Add(name, "", c, s);
    }
    void Float(const std::string& name, const std::string& variable, const std::string& unit,
               double middle, double amplitude, double periodS, const std::string& text) {
        SimChannel c;
        c.sensorType = 0;
        c.signalType = 3;
        c.variable = variable;
        c.unit = unit;
        c.description = text;
        c.rangeLow = 0.0f;
        c.rangeHigh = static_cast<float>(2.0 * middle);
        c.gain = static_cast<float>(2.0 * middle / 4000.0);
        Add(name, unit, c, Wave(middle, amplitude, periodS, amplitude * 0.02, Seed()));
    }
    // A value cut out of the engine's CAN messages; the instrument sends it as a float.
    void Can(const std::string& name, unsigned n) {
        struct Value {
            const char* variable;
            const char* unit;
            const char* text;
            double middle, amplitude, periodS;
            float high;
        };
        static const Value kValues[] = {
            {"n", "1/min", "Engine speed", 1650.0, 450.0, 30.0, 4000.0f},
            {"T",
             "\xB0"
             "C",
             "Coolant", 86.0, 3.0, 300.0, 150.0f},
            {"v", "km/h", "Vehicle speed", 62.0, 18.0, 45.0, 200.0f},
            {"p", "bar", "Oil pressure", 3.4, 0.6, 30.0, 10.0f},
            {"U", "V", "Battery", 13.8, 0.15, 20.0, 32.0f},
            {"P", "%", "Throttle", 35.0, 20.0, 12.0, 100.0f},
            {"Q", "l/h", "Fuel rate", 14.0, 5.0, 30.0, 100.0f},
            {"T",
             "\xB0"
             "C",
             "Intake air", 31.0, 1.5, 200.0, 150.0f},
            {"p", "bar", "Boost", 1.2, 0.4, 15.0, 4.0f},
            {"M", "Nm", "Torque", 240.0, 80.0, 20.0, 800.0f},
            {"T",
             "\xB0"
             "C",
             "Oil", 95.0, 2.0, 400.0, 150.0f},
            {"L", "%", "Fuel level", 68.0, 0.5, 600.0, 100.0f},
            {"T",
             "\xB0"
             "C",
             "Exhaust", 420.0, 40.0, 25.0, 900.0f},
            {"A", "%", "Engine load", 48.0, 15.0, 18.0, 100.0f},
        };
        const Value& v = kValues[n % std::size(kValues)];
        SimChannel c;
        c.sensorType = 4;
        // The value comes off the bus; the record still names a signal type (the
        // host's channel write takes no record without one), the type's default.
        c.signalType = 3;
        c.measuringMethod = 3;
        c.variable = v.variable;
        c.unit = v.unit;
        c.description = v.text;
        c.rangeLow = 0.0f;
        c.rangeHigh = v.high;
        // Scaled over the voltage calibration too, for the types that record it as counts.
        const SimCalibration& k = cal_.akv[std::min(Next(), kSimCalibrationCount - 1)];
        c.gain = static_cast<float>(v.high / (static_cast<double>(k.fullScale) - k.zeroPoint));
        c.can.sensorName = v.text;
        c.can.dataSize = 2;
        Add(name, v.unit, c, Wave(v.middle, v.amplitude, v.periodS, v.amplitude * 0.01, Seed()));
    }

private:
    unsigned Next() const { return static_cast<unsigned>(channels.size()); }
    uint32_t Seed() const { return 0x4E000u + Next() + (uint32_t{id_.typeCode} << 8); }

    Identity id_;
    const ChannelsModel& cal_;
};

}  // namespace

double Sensor::At(uint64_t us) const {
    const double t = static_cast<double>(us) / 1e6;
    switch (kind) {
        case Kind::kCounter:
            return std::floor(middle * t);
        case Kind::kSwitch:
            return std::fmod(t + phase, periodS) < periodS / 2.0 ? 1.0 : 0.0;
        case Kind::kWave:
            break;
    }
    double v = middle + amplitude * std::sin(2.0 * kPi * t / periodS + phase);
    if (noise != 0.0) v += noise * Noise(seed, us);
    return v;
}

std::vector<LifelikeChannel> LifelikeChannels(const Identity& id, const ChannelsModel& cal) {
    Plan p(id, cal);
    if (id.typeCode == kType7140) {
        // Channels 0 to 2 and 5 to 7 take current signals, channel 3 is the frequency
        // input and channel 4 the CAN input of this type; 8 and 9 are an input pair, 10
        // the +-2 A input, 11 the +-48 V input, 12 to 15 frequency inputs, 16 to 19
        // switching inputs.
        p.Temperature("T1", 0, true);
        p.Loop("I1", 0);
        p.Voltage("U1", 0, true);
        p.Mains("F1");
        p.Can("CAN1", 0);
        p.Temperature("T2", 1, true);
        p.Loop("I2", 1);
        p.Voltage("U2", 1, true);
        p.Transducer("U3", "P1");
        p.Clamp("I3");
        p.Bus("UB");
        p.Shaft("F2", 1480.0);
        p.Counter("Z1");
        p.Shaft("F3", 2950.0);
        p.Shaft("F4", 1200.0);
        for (unsigned n = 0; n < 4; ++n) p.Switch("D" + std::to_string(n + 1), n);
    } else if (id.typeCode == kType93B0) {
        // Channels 6 and 7 are its frequency inputs, 10 to 23 its CAN channels.
        p.Temperature("T1", 0);
        p.Loop("I1", 0);
        p.Voltage("U1", 0);
        p.Voltage("U2", 3);
        p.Temperature("T2", 1);
        p.Loop("I2", 1);
        p.Mains("F1");
        p.Shaft("F2", 1480.0);
        // Channels 8 and 9 share one reading in high-speed mode: bit 3 and bit 0.
        p.Switch("D1", 0);
        p.Switch("D2", 1, true);
        for (unsigned n = 0; n < 14; ++n) p.Can("C" + std::to_string(n + 1), n);
    } else if (id.typeCode == kTypeA4D0) {
        // Inputs 0 to 11 analogue (8 and 9 an input pair), 12 to 15 frequency, 16 to 23
        // switching, 24 and 25 computed by the instrument, CAN channels from 26.
        for (unsigned n = 0; n < 3; ++n) {
            p.Temperature("T" + std::to_string(n + 1), n);
            p.Loop("I" + std::to_string(n + 1), n);
            if (n < 2) p.Voltage("U" + std::to_string(n + 1), n);
        }
        p.Transducer("U3", "P1");
        p.Clamp("I4");
        p.Bus("UB");
        p.Mains("F1");
        p.Shaft("F2", 1480.0);
        p.Counter("Z1");
        p.Shaft("F3", 2950.0);
        for (unsigned n = 0; n < 8; ++n) p.Switch("D" + std::to_string(n + 1), n);
        p.Float("TI", "T", kDegreeC, 34.5, 0.8, 600.0, "Internal");
        p.Float("PW", "P", "kW", 7.4, 1.1, 40.0, "Power");
        for (unsigned n = 0; n < 6; ++n) p.Can("C" + std::to_string(n + 1), n);
    } else if (IsFamily(id.typeCode)) {
        // Its first four inputs take current signals.
        p.Loop("I1", 0);
        p.Add("T1", kDegreeC, p.Analogue(2, "T", kDegreeC, -20.0f, 80.0f, "Transmitter"),
              Wave(21.5, 0.8, 1200.0, 0.04, 0));
        p.Pressure("P1", 0);
        p.Add("I2", "mA", p.Analogue(1, "I", "mA", 0.0f, 20.0f, "Loop 2"),
              Wave(9.0, 3.0, 55.0, 0.01, 0));
        p.Voltage("U1", 0);
        p.Temperature("T2", 1);
        p.Mains("F1");
        p.Shaft("F2", 1480.0);
        p.Switch("D1", 0);
        p.Switch("D2", 1);
        p.Counter("Z1");
    } else if (id.typeCode == kType71C0) {
        p.Temperature("T1", 0);
        p.Humidity("H1");
        p.Mains("F1");
        p.Switch("D1", 0);
    } else {
        // Any other type: its analogue inputs, then its frequency inputs.
        for (unsigned n = 0; n < id.channelCountA; ++n) {
            switch (n % 3) {
                case 0:
                    p.Temperature("T" + std::to_string(n / 3 + 1), n / 3);
                    break;
                case 1:
                    p.Loop("I" + std::to_string(n / 3 + 1), n / 3);
                    break;
                default:
                    p.Voltage("U" + std::to_string(n / 3 + 1), n / 3);
            }
        }
        for (unsigned n = 0; n < id.channelCountB; ++n) {
            if (n % 2 == 0)
                p.Mains("F" + std::to_string(n + 1));
            else
                p.Shaft("F" + std::to_string(n + 1), 1480.0);
        }
    }
    return p.channels;
}

// ---- encoders ---------------------------------------------------------------------------

SensorBank::SensorBank(const Identity& identity, std::vector<Sensor> sensors,
                       const ChannelsModel* channels, const uint8_t* arValue)
    : identity_(identity), sensors_(std::move(sensors)), channels_(channels), arValue_(arValue) {}

const SimChannel& SensorBank::Settings(unsigned channel) const {
    return channels_->channels[channel % kSimChannelCount];
}

uint8_t SensorBank::HostSensorType(unsigned channel) const {
    const uint16_t type = identity_.typeCode;
    if (type == kType7140) return channel == 3 ? 3 : channel == 4 ? 4 : 1;
    if (type == kType71C0) return 0;
    if (type == kTypeA4D0) {
        if (channel <= 11) return 1;
        if (channel <= 15) return 3;
        if (channel <= 23) return 2;
        return channel <= 25 ? 0 : 4;
    }
    if (IsFamily(type)) return Settings(channel).signalType <= 2 ? 1 : 3;
    return Settings(channel).sensorType;
}

// The counts that the host's linear scaling turns into `value`, at or above `zero`.
int32_t SensorBank::AnalogueCounts(unsigned channel, double value, int zero) const {
    const SimChannel& c = Settings(channel);
    const double x = (value - c.rangeLow + c.zeroCorrection) / c.gain + c.offset;
    return zero + static_cast<int32_t>(std::lround(std::max(0.0, x)));
}

int SensorBank::HostZero(unsigned channel, bool current) const {
    // The host reads the calibration of the first inputs only (at most 8; the family
    // instruments have no voltage calibration); the inputs after them count from 0.
    const unsigned read = std::min<unsigned>(identity_.channelCountA, kHostCalibrationEntries);
    if (channel >= read) return 0;
    if (!current && IsFamily(identity_.typeCode)) return 0;
    return (current ? channels_->aka : channels_->akv)[channel].zeroPoint;
}

uint16_t SensorBank::Counts(unsigned channel, double value) const {
    const SimChannel& c = Settings(channel);
    int32_t n;
    if (c.signalType == 4) {
        // Bipolar: its own gain below the zero point, no range start. The host of a
        // type whose record has no such gain uses the one gain on both sides.
        const bool ownGainLow = identity_.typeCode == kType93B0 || identity_.typeCode == kTypeA4D0;
        const int zero = HostZero(channel, false);
        const double below = ownGainLow && c.gainLow != 0.0f ? c.gainLow : c.gain;
        const double g = value < 0.0 ? below : c.gain;
        n = zero + static_cast<int32_t>(std::lround(value / g + c.offset));
    } else {
        n = AnalogueCounts(channel, value, HostZero(channel, c.signalType <= 2));
    }
    return static_cast<uint16_t>(static_cast<int16_t>(std::clamp<int32_t>(n, -32768, 32767)));
}

uint32_t SensorBank::PairReading(uint64_t us) const {
    const uint32_t first = Reading(8, Value(8, us));
    // Two switches: each in its own bit. Any other pair is one input (the instrument's
    // settings of channel 9 convert the same counts).
    if (Has(9) && HostSensorType(8) == 2 && HostSensorType(9) == 2)
        return first | Reading(9, Value(9, us));
    return first;
}

uint32_t SensorBank::Reading(unsigned channel, double value) const {
    const SimChannel& c = Settings(channel);
    const char q = c.variable.empty() ? '\0' : c.variable[0];
    switch (HostSensorType(channel)) {
        case 1:
            return Counts(channel, value);
        case 2: {
            const uint32_t bit = q == 'E' ? 1 : 8;
            return value >= 0.5 ? bit : 0;
        }
        case 3: {
            const double k = c.rangeHigh;
            if (q == 'N' || q == 'V' || q == 's') {
                // A pulse count scaled by k.
                const double count = c.unit.compare(0, 1, "l") == 0 ? value / 0.001 : value;
                return static_cast<uint32_t>(static_cast<int32_t>(std::lround(count / k)));
            }
            double f = value;  // the frequency in hertz behind the value
            if (q == 'n')
                f = value * k / 60.0;
            else if ((q == 'f' || q == 'v') && k != 0.0)
                f = value * k;
            const double tick = IsFamily(identity_.typeCode) ? kTickOfFamily : kTickOfOthers;
            if (f <= 0.0) return kNoSignal;
            return static_cast<uint32_t>(
                std::min<double>(std::llround(1.0 / (f * tick)), kNoSignal - 1));
        }
        default: {
            const float v = static_cast<float>(value);
            return std::bit_cast<uint32_t>(v);
        }
    }
}

StoredForm SensorBank::SeriesForm(unsigned channel) const {
    StoredForm form;
    if ((identity_.featureFlags & kFeatureConvertsSeries) != 0) {
        form.floatValue = true;
        return form;
    }
    const SimChannel& c = Settings(channel);
    const unsigned measured = unsigned{identity_.channelCountA} + identity_.channelCountB;
    form.frequency = c.sensorType == 3 && channel < measured;
    if (form.frequency && !c.variable.empty() && c.variable[0] == 'V') form.methodCode = 6;
    return form;
}

int32_t SensorBank::SeriesSample(unsigned channel, double value, StoredForm& form) const {
    if (form.floatValue) return std::bit_cast<int32_t>(static_cast<float>(value));
    const SimChannel& c = Settings(channel);
    if (!form.frequency) {
        // Counts above the zero offset of the series' zero-offset tables.
        const uint8_t ar = arValue_ != nullptr ? *arValue_ : 0;
        const unsigned input = channel - std::min<unsigned>(channel, ar);
        int zero = 0;
        if (input < kSimCalibrationCount)
            zero = (c.signalType == 3 ? channels_->akv : channels_->aka)[input].zeroPoint;
        return std::clamp<int32_t>(AnalogueCounts(channel, value, zero), 0, 0xFFFF);
    }
    const unsigned tickBytes = std::clamp<unsigned>(identity_.recordSizeCode >> 4, 1, 4);
    const unsigned pulseBytes = std::clamp<unsigned>(identity_.recordSizeCode & 0x0F, 1, 4);
    const uint64_t maxTicks = tickBytes >= 4 ? 0x7FFFFFFF : (uint64_t{1} << (8 * tickBytes)) - 1;
    const int64_t maxPulses = pulseBytes >= 2 ? 0x7FFF : 0x7F;
    if (form.methodCode == 6) {
        // A counter: the tick count holds its high part, the pulse count the low byte.
        const int64_t n = std::llround(std::max(0.0, value * c.rangeHigh));
        const uint64_t high = std::min<uint64_t>(static_cast<uint64_t>(n) / 256, maxTicks);
        form.ticks.push_back(static_cast<uint32_t>(high));
        return static_cast<int32_t>(n - static_cast<int64_t>(high) * 256);
    }
    // A frequency measured over whole pulses: as many as fit the tick counter.
    const char q = c.variable.empty() ? '\0' : c.variable[0];
    double f;
    if (q == 'n' || q == 'N')
        f = value * c.rangeHigh / 60.0;
    else if (q == 'v')
        f = value * c.rangeHigh;
    else
        f = value / (c.rangeHigh * 0.001);
    const double takt = identity_.takt;
    if (!(f > 0.0) || takt <= 0.0) {
        form.ticks.push_back(static_cast<uint32_t>(maxTicks));
        return 0;
    }
    const double ticksPerPulse = 1.0 / (f * takt);
    int64_t pulses = std::clamp<int64_t>(
        static_cast<int64_t>(static_cast<double>(maxTicks) / ticksPerPulse), 1, maxPulses);
    uint64_t ticks = static_cast<uint64_t>(std::llround(pulses * ticksPerPulse));
    if (ticks > maxTicks) {
        // Slower than one pulse per tick counter: no frequency.
        ticks = maxTicks;
        pulses = 0;
    }
    form.ticks.push_back(static_cast<uint32_t>(std::max<uint64_t>(ticks, 1)));
    return static_cast<int32_t>(pulses);
}

void MakeLifelike(SimInstrument& instrument) {
    instrument.Locked([&] {
        const Identity& id = instrument.IdentityLocked();
        auto* online = instrument.Feature<OnlineFeature>();
        auto* channels = instrument.Feature<ChannelsModel>();
        if (online == nullptr || channels == nullptr) return;
        auto* memory = instrument.Feature<MemoryModel>();
        auto* series = instrument.Feature<SeriesModel>();
        const std::vector<LifelikeChannel> plan = LifelikeChannels(id, *channels);
        online->channels.clear();
        std::vector<Sensor> sensors;
        for (size_t i = 0; i < plan.size(); ++i) {
            std::string unit = plan[i].unit;
            // The list sends the degree sign in the instrument's character set.
            std::replace(unit.begin(), unit.end(), '\xB0', '\xF8');
            online->channels.push_back({plan[i].name, unit});
            channels->channels[i] = plan[i].settings;
            sensors.push_back(plan[i].sensor);
        }
        auto bank = std::make_shared<const SensorBank>(
            id, std::move(sensors), channels, series != nullptr ? &series->arValue : nullptr);
        online->sensors = bank;
        if (memory != nullptr) memory->sensors = bank;
    });
}

std::unique_ptr<SimInstrument> MakeLifelikeInstrument(uint16_t typeCode) {
    std::unique_ptr<SimInstrument> instrument = MakeInstrument(typeCode);
    MakeLifelike(*instrument);
    return instrument;
}

}  // namespace norvak::sim
