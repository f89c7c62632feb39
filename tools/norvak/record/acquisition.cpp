#include "record/acquisition.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "NorvakLib.h"
#include "args.h"
#include "cli.h"
#include "online_channels.h"
#include "output.h"
#include "sim/sim_driver.h"

namespace norvak::record {

namespace {

int64_t HostUtcUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Wall : public RunClock {
public:
    Wall() : start_(std::chrono::steady_clock::now()) { utcStartUs_ = HostUtcUs(); }
    int64_t NowUs() const override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - start_)
            .count();
    }
    void SleepUntil(int64_t us, const std::atomic<bool>& stop) const override {
        // In steps, so that a stop is seen within a tenth of a second.
        while (!stop.load()) {
            const int64_t now = NowUs();
            if (now >= us) return;
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::min<int64_t>(us - now, 100000)));
        }
    }

private:
    std::chrono::steady_clock::time_point start_;
};

class Virtual : public RunClock {
public:
    explicit Virtual(const sim::SimDriver& driver) : driver_(driver), start_(driver.NowUs()) {
        utcStartUs_ = HostUtcUs();
    }
    int64_t NowUs() const override { return static_cast<int64_t>(driver_.NowUs() - start_); }
    void SleepUntil(int64_t us, const std::atomic<bool>& stop) const override {
        // In steps of the driver's clock that last some tens of milliseconds of real time,
        // grown on a fast clock: a stop is seen as soon as on a real-time one, and a long
        // wait does not cost thousands of short sleeps.
        while (!stop.load()) {
            const int64_t now = NowUs();
            if (now >= us) return;
            const uint32_t stepMs =
                static_cast<uint32_t>(std::clamp<int64_t>((us - now + 999) / 1000, 1, stepMs_));
            const auto before = std::chrono::steady_clock::now();
            driver_.SleepVirtual(stepMs);
            const auto took = std::chrono::steady_clock::now() - before;
            if (stepMs == stepMs_ && took < std::chrono::milliseconds(25) && stepMs_ < kMaxStepMs)
                stepMs_ *= 2;
            else if (took > std::chrono::milliseconds(200) && stepMs_ > 100)
                stepMs_ /= 2;
        }
    }

private:
    static constexpr uint32_t kMaxStepMs = 3600000;
    const sim::SimDriver& driver_;
    uint64_t start_;
    mutable uint32_t stepMs_ = 100;
};

std::string ErrorText(uint32_t code) {
    return std::string(NorvakLib_GetErrorText(code, 199)) + " (" + cli::Hex(code, 8) + ")";
}

// The inputs whose actual values the family instruments report.
constexpr unsigned kFamilyActualInputs = 4;
// How often instruments that went away are looked for: at least this, at least the interval.
constexpr int64_t kRescanUs = 2000000;

// A search for instruments plugged in for the first time: at least this far apart, and
// at least this many times its own cost.
constexpr int64_t kSearchUs = 10000000;
constexpr int64_t kSearchCostShare = 50;

// High-speed streams: transfers carry at most this many bytes of 4-byte readings, a
// reading may decode to two values (channels 8 and 9), and a stream silent for a full
// transfer's time and this long is taken for an instrument gone.
constexpr size_t kOnlineTransferBytes = 4000;
constexpr size_t kOnlineValueBufferBytes = 2 * kOnlineTransferBytes;
constexpr int64_t kSilenceUs = 2000000;
constexpr std::chrono::seconds kSilenceRealTime{1};
// Continuous high-speed runs at 1 to 3 ms carry at most this many channels per ms.
constexpr uint32_t kHighSpeedChannelsPerMs = 3;

// Rounds in a row without an answer after which an instrument counts as gone.
constexpr unsigned kMissesBeforeGone = 2;

// A signalling NaN with a payload of its own: no decoded value has these bits.
constexpr uint32_t kUnansweredBits = 0x7FA5A5A5u;
float Unanswered() {
    float f;
    std::memcpy(&f, &kUnansweredBits, sizeof f);
    return f;
}
bool IsUnanswered(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits == kUnansweredBits;
}

struct Tracked {
    unsigned misses = 0;
    InstrumentIdentity identity;
    int64_t id = 0;
    int slot = -1;  // -1: gone
    uint64_t mask = 0;
    std::vector<cli::OnlineChannel> channels;
    int64_t layout = 0;
    int64_t stream = 0;  // of the records in its present slot
};

class Acquisition {
public:
    Acquisition(cli::Io& io, Store& store, const RunClock& clock, const AcquisitionOptions& options)
        : store_(store),
          clock_(clock),
          options_(options),
          ownLines_(io.err),
          lines_(options.lines ? *options.lines : ownLines_) {}

    ~Acquisition() {
        if (connected_) NorvakLib_Disconnect();
    }

    void Run(const std::atomic<bool>& stop, AcquisitionResult& result) {
        online_ = options_.intervalMs < kHighSpeedBelowMs;
        result.online = online_;
        Scan(true);
        if (tracked_.empty()) {
            if (options_.instrument.empty()) throw std::runtime_error("no instrument to record");
            throw std::runtime_error("no instrument " + options_.instrument + " to record (" +
                                     (others_.empty() ? "none attached" : "attached: " + others_) +
                                     ")");
        }
        if (online_) {
            if (tracked_.size() > 1) {
                std::string labels;
                for (const Tracked& t : tracked_)
                    labels += (labels.empty() ? "" : ", ") + t.identity.Label();
                throw std::runtime_error(
                    "an interval below " + std::to_string(kHighSpeedBelowMs) +
                    " ms streams one instrument in high-speed mode: choose one with "
                    "--instrument LABEL (" +
                    labels + ")");
            }
            RunOnline(stop, result);
            return;
        }
        const int64_t interval = int64_t{options_.intervalMs} * 1000;
        int64_t next = clock_.NowUs();
        const int64_t end = options_.durationUs > 0 ? next + options_.durationUs : INT64_MAX;
        int64_t nextRescan = 0;
        int64_t nextSearch = next + kSearchUs;
        while (!stop.load() && next < end) {
            clock_.SleepUntil(next, stop);
            if (stop.load()) break;
            bool anyGone = false;
            for (Tracked& t : tracked_) {
                if (t.slot < 0) {
                    anyGone = true;
                    continue;
                }
                // The library reports an instrument that does not answer as success and
                // leaves the values as they were: a value still holding the mark was not
                // answered.
                std::vector<float> values(t.channels.size(), Unanswered());
                const uint32_t r =
                    NorvakLib_GetActualValues(static_cast<uint16_t>(t.slot), t.mask, values.data(),
                                              static_cast<uint16_t>(values.size() * sizeof(float)));
                const int64_t at = clock_.NowUs();
                size_t answered = 0;
                for (float& v : values) {
                    if (IsUnanswered(v))
                        v = std::numeric_limits<float>::quiet_NaN();
                    else
                        ++answered;
                }
                if (r != NORVAKLIB_OK || answered == 0) {
                    // One round without an answer is a miss; the next one makes it gone.
                    if (++t.misses < kMissesBeforeGone) continue;
                    Gone(t, r != NORVAKLIB_OK ? ErrorText(r) : "no answer");
                    anyGone = true;
                    if (nextRescan < at) nextRescan = at + std::max(interval, kRescanUs);
                    continue;
                }
                t.misses = 0;
                store_.Add(t.stream, at, values);
                ++result.records;
            }
            store_.CommitIfDue();
            ++result.rounds;
            if (options_.afterRound) options_.afterRound(result.rounds);
            // A search for instruments that went away, and now and then one for
            // instruments plugged in for the first time. Each search reconnects and
            // identifies every slot; the next periodic one comes kSearchCostShare times
            // its cost later at the earliest, so it never takes more than a small share
            // of the time.
            const int64_t now = clock_.NowUs();
            if ((anyGone && now >= nextRescan) || now >= nextSearch) {
                Search(result);
                const int64_t after = clock_.NowUs();
                nextRescan = after + std::max(interval, kRescanUs);
                nextSearch = after + std::max(kSearchUs, kSearchCostShare * (after - now));
            }
            // The next round keeps the time base; a round that overran skips to the next
            // time on it rather than rush to catch up.
            next += interval;
            const int64_t late = clock_.NowUs();
            if (next < late) next += (late - next + interval - 1) / interval * interval;
        }
        store_.Commit();
    }

private:
    void Search(AcquisitionResult& result) {
        Scan(false);
        ++result.searches;
        if (options_.afterSearch) options_.afterSearch();
    }

    // The high-speed stream of the one instrument: every record the instrument sends is
    // stored, its time on the stream's clock (record k at k intervals). An instrument that
    // goes away ends the stream; it is looked for and streams anew when it is back.
    void RunOnline(const std::atomic<bool>& stop, AcquisitionResult& result) {
        Tracked& t = tracked_.front();
        const int64_t interval = int64_t{options_.intervalMs} * 1000;
        const int64_t end =
            options_.durationUs > 0 ? clock_.NowUs() + options_.durationUs : INT64_MAX;
        // Silence longer than this is an instrument gone: twice the time of a full
        // transfer's records, and some seconds more.
        const int64_t perTransfer =
            static_cast<int64_t>((kOnlineTransferBytes / 4 + t.channels.size() - 1) /
                                 std::max<size_t>(1, t.channels.size()));
        const int64_t silence = kSilenceUs + 2 * interval * perTransfer;
        std::vector<float> values(kOnlineValueBufferBytes / sizeof(float));
        bool first = true;
        while (!stop.load() && clock_.NowUs() < end) {
            if (t.slot < 0) {
                clock_.SleepUntil(std::min(end, clock_.NowUs() + kRescanUs), stop);
                if (stop.load() || clock_.NowUs() >= end) break;
                Search(result);
                continue;
            }
            const uint16_t slot = static_cast<uint16_t>(t.slot);
            const int64_t origin = clock_.NowUs();
            if (const uint32_t r = NorvakLib_StartOnlineModeEx(slot, t.mask, options_.intervalMs, 0,
                                                               nullptr, nullptr);
                r != NORVAKLIB_OK) {
                NorvakLib_StopOnlineMode(slot);  // a refused high-speed start stays marked
                if (first) {
                    std::string why = "start online mode: " + ErrorText(r);
                    if (r == NORVAKLIB_E_ONLINE_RECORDS)
                        why += "; a continuous high-speed run takes at most " +
                               std::to_string(kHighSpeedChannelsPerMs * options_.intervalMs) +
                               " channels at " + std::to_string(options_.intervalMs) + " ms (" +
                               std::to_string(t.channels.size()) +
                               " chosen): fewer channels or a longer interval";
                    throw std::runtime_error(why);
                }
                Gone(t, "start online mode: " + ErrorText(r));
                continue;
            }
            first = false;
            // Stopped on every way out, a full store's exception as well.
            struct Running {
                explicit Running(uint16_t s) : slot(s) {}
                Running(const Running&) = delete;
                Running& operator=(const Running&) = delete;
                ~Running() { NorvakLib_StopOnlineMode(slot); }
                uint16_t slot;
            };
            std::optional<Running> running;
            running.emplace(slot);
            t.stream = store_.Stream(t.id, slot, t.layout, clock_.UtcAt(origin),
                                     StreamMode::kOnline, interval);
            Line(lines_) << "norvak record: " << t.identity.Label() << " streams "
                         << t.channels.size() << " channels every " << options_.intervalMs
                         << " ms\n";
            int64_t k = 0;  // records of this stream
            int64_t lastValues = clock_.NowUs();
            auto lastValuesReal = std::chrono::steady_clock::now();
            std::string gone;
            bool ended = false;
            const size_t perRecord = t.channels.size();
            while (!stop.load() && !ended) {
                uint16_t count = 0;
                const uint32_t r = NorvakLib_GetOnlineValues(
                    slot, values.data(), static_cast<uint16_t>(values.size() * sizeof(float)),
                    &count);
                const int64_t now = clock_.NowUs();
                if (r == NORVAKLIB_E_NO_ONLINE_VALUES) {
                    store_.CommitIfDue();
                    // Past the end, the records still due never came: the run is over.
                    if (end != INT64_MAX && now - end >= silence) {
                        ended = true;
                        break;
                    }
                    // Silent on the run's clock and for a while of real time as well: a
                    // host too busy to read (the library's reading thread starved) makes a
                    // fast virtual clock run on without values, the instrument is no less
                    // there.
                    if (now - lastValues > silence &&
                        std::chrono::steady_clock::now() - lastValuesReal > kSilenceRealTime) {
                        gone = "no values for " + std::to_string((now - lastValues) / 1000) + " ms";
                        break;
                    }
                    clock_.SleepUntil(now + std::min<int64_t>(interval, 2000), stop);
                    continue;
                }
                if (r != NORVAKLIB_OK) {
                    // A transfer that did not fit is lost in part: say so, it is not a
                    // stream that holds every record any more.
                    gone = "online values: " + ErrorText(r);
                    break;
                }
                lastValues = now;
                lastValuesReal = std::chrono::steady_clock::now();
                for (uint16_t i = 0; i < count; ++i, ++k) {
                    if (origin + k * interval >= end) {
                        ended = true;
                        break;
                    }
                    store_.Add(t.stream, k * interval, values.data() + size_t{i} * perRecord,
                               perRecord);
                    ++result.records;
                }
                store_.CommitIfDue();
                ++result.rounds;
                if (options_.afterRound) options_.afterRound(result.rounds);
            }
            running.reset();
            store_.Commit();
            if (!gone.empty()) Gone(t, gone);
            if (ended) break;
        }
        store_.Commit();
    }

    void Gone(Tracked& t, const std::string& why) {
        Line(lines_) << "norvak record: " << t.identity.Label() << " (slot " << t.slot
                     << ") is gone: " << why << '\n';
        store_.MarkGone(t.id, clock_.UtcAt(clock_.NowUs()), why);
        t.slot = -1;
    }

    // The records of an instrument in a slot (again) are a stream of their own; their times
    // count on the run's clock.
    void NewStream(Tracked& t) {
        if (online_) return;  // each start of the online stream makes its own
        t.stream = store_.Stream(t.id, static_cast<uint16_t>(t.slot), t.layout, clock_.UtcAt(0),
                                 StreamMode::kActualValues, int64_t{options_.intervalMs} * 1000);
    }

    // Connects (again) and identifies every slot; instruments are matched to the ones
    // already recorded by their identity, whatever their slot is now.
    void Scan(bool first) {
        if (connected_) {
            NorvakLib_Disconnect();
            connected_ = false;
        }
        const uint32_t c = NorvakLib_Connect(0);
        std::vector<bool> seen(tracked_.size(), false);
        if (c == NORVAKLIB_OK) {
            connected_ = true;
            uint16_t count = 0;
            NorvakLib_GetNumberOfDevices(&count);
            std::vector<InstrumentIdentity> found;
            for (uint16_t slot = 0; slot < count; ++slot) {
                DeviceParameterRecord rec{};
                const uint32_t r = NorvakLib_GetDeviceParameter(slot, &rec);
                if (r != NORVAKLIB_OK) {
                    if (first)
                        Line(lines_) << "norvak record: slot " << slot
                                     << " not identified: " << ErrorText(r) << '\n';
                    continue;
                }
                InstrumentIdentity id;
                id.typeCode = rec.TypeCode;
                id.variantCode = rec.VariantCode;
                id.firmware = rec.FirmwareVersion;
                id.pgsr = rec.PgsrValue;
                id.name = cli::InstrumentText(rec.DeviceName, sizeof rec.DeviceName);
                for (const InstrumentIdentity& f : found)
                    if (f.typeCode == id.typeCode && f.variantCode == id.variantCode &&
                        f.pgsr == id.pgsr && f.name == id.name)
                        ++id.ordinal;
                found.push_back(id);
                auto it = std::find_if(tracked_.begin(), tracked_.end(), [&](const Tracked& t) {
                    return t.identity.Key() == id.Key();
                });
                if (it != tracked_.end()) {
                    seen[static_cast<size_t>(it - tracked_.begin())] = true;
                    // A connect clears the library's channel lists: read the slot's again,
                    // also for an instrument that was there all along (its slot may differ).
                    const bool wasGone = it->slot < 0;
                    if (!Prepare(*it, slot, rec, false)) {
                        if (!wasGone) Gone(*it, "its channels are not the ones recorded");
                        continue;
                    }
                    const bool moved = it->slot != slot;
                    it->slot = slot;
                    it->misses = 0;
                    if (wasGone) {
                        it->id = store_.Instrument(id, slot, clock_.UtcAt(clock_.NowUs()));
                        Line(lines_) << "norvak record: " << id.Label() << " is back in slot "
                                     << slot << '\n';
                    } else {
                        store_.Instrument(id, slot, clock_.UtcAt(clock_.NowUs()));
                    }
                    if (wasGone || moved) NewStream(*it);
                    continue;
                }
                if (!options_.instrument.empty() && id.Label() != options_.instrument) {
                    if (first) others_ += (others_.empty() ? "" : ", ") + id.Label();
                    continue;
                }
                Tracked t;
                t.identity = id;
                if (!Prepare(t, slot, rec, first)) continue;
                t.slot = slot;
                t.id = store_.Instrument(id, slot, clock_.UtcAt(clock_.NowUs()));
                std::vector<ChannelInfo> infos;
                for (const auto& ch : t.channels) infos.push_back({ch.entry, ch.name, ch.unit});
                t.layout = store_.Layout(t.id, infos);
                NewStream(t);
                Line(lines_) << "norvak record: slot " << slot << ": " << id.Label() << ", "
                             << t.channels.size() << " channels\n";
                tracked_.push_back(std::move(t));
                seen.push_back(true);
            }
        } else if (first) {
            throw std::runtime_error("connect: " + ErrorText(c));
        }
        for (size_t i = 0; i < tracked_.size(); ++i)
            if (!seen[i] && tracked_[i].slot >= 0) Gone(tracked_[i], "not found any more");
    }

    // The channels of a slot to record; false when none can be (reported on the first
    // scan). A channel name the instrument does not have is a usage error at the start.
    bool Prepare(Tracked& t, uint16_t slot, const DeviceParameterRecord& rec, bool report) {
        OnlineChannelConfiguration config{};
        if (const uint32_t r = NorvakLib_GetOnlineChannelConfiguration(slot, &config);
            r != NORVAKLIB_OK) {
            if (report)
                Line(lines_) << "norvak record: slot " << slot
                             << ": online channel list: " << ErrorText(r) << '\n';
            return false;
        }
        std::vector<cli::OnlineChannel> all = cli::ChannelsOf(config);
        std::vector<cli::OnlineChannel> selected;
        if (options_.channels == "all") {
            selected = all;
        } else {
            // Names an instrument lacks are skipped when several instruments are recorded;
            // one that none has is refused below.
            for (const cli::OnlineChannel& c : all) {
                std::string names = "," + options_.channels + ",";
                std::string lower;
                for (char ch : names)
                    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string name;
                for (char ch : c.name)
                    name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (lower.find("," + name + ",") != std::string::npos) selected.push_back(c);
            }
        }
        // The family instruments answer with the counts of their first four inputs, which
        // the library converts with the settings it last read of them: those are read first.
        if (!online_ && (rec.TypeCode & 0xFFF0) == 0x72A0) {
            std::vector<cli::OnlineChannel> answered;
            for (const cli::OnlineChannel& c : selected) {
                if (c.entry >= kFamilyActualInputs) continue;
                ChannelParameters p{};
                const uint32_t r =
                    NorvakLib_GetChannelParameter2(slot, static_cast<uint16_t>(c.entry), &p);
                if (r != NORVAKLIB_OK && r != NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT) continue;
                answered.push_back(c);
            }
            selected = answered;
        }
        if (t.layout != 0) {
            // Back after being gone: the channels must be the ones recorded before.
            if (selected.size() != t.channels.size()) return false;
            for (size_t i = 0; i < selected.size(); ++i)
                if (selected[i].entry != t.channels[i].entry ||
                    selected[i].name != t.channels[i].name)
                    return false;
        }
        if (selected.empty()) {
            if (report)
                Line(lines_) << "norvak record: slot " << slot << ": no channel to record\n";
            return false;
        }
        t.channels = selected;
        t.mask = cli::MaskOf(selected);
        return true;
    }

    Store& store_;
    const RunClock& clock_;
    const AcquisitionOptions& options_;
    Lines ownLines_;
    Lines& lines_;
    std::vector<Tracked> tracked_;
    bool connected_ = false;
    bool online_ = false;
    std::string others_;  // labels of instruments not chosen
};

}  // namespace

std::unique_ptr<RunClock> WallClock() {
    return std::make_unique<Wall>();
}

std::unique_ptr<RunClock> VirtualClock(const sim::SimDriver& driver) {
    return std::make_unique<Virtual>(driver);
}

void Acquire(cli::Io& io, Store& store, const RunClock& clock, const AcquisitionOptions& options,
             const std::atomic<bool>& stop, AcquisitionResult& result) {
    Acquisition a(io, store, clock, options);
    a.Run(stop, result);
}

}  // namespace norvak::record
