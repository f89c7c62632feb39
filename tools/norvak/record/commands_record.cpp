// record and export: unattended acquisition into a store (and to an MQTT broker), and
// the store read back as CSV or a chart.
#include <atomic>
#include <climits>
#include <csignal>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "NorvakLib.h"
#include "commands.h"
#include "output.h"
#include "platform/host.h"
#include "plot.h"
#include "record/acquisition.h"
#include "record/lines.h"
#include "record/publisher.h"
#include "record/store.h"
#include "sim/sim_driver.h"

namespace norvak::cli {

namespace {

using record::Store;
using record::StoreError;
using record::StoreReader;

// How long a stopping recorder waits for the broker to take what is not yet acknowledged.
constexpr unsigned kDrainMs = 10000;

// Ctrl-C and SIGTERM both end a recording the way --for does: the batch is committed and
// the broker told the recorder stopped.
std::atomic<bool> gStop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) {
    gStop.store(true);
}

class StopScope {
public:
    StopScope() {
        gStop.store(false);
        int_ = std::signal(SIGINT, OnStopSignal);
        term_ = std::signal(SIGTERM, OnStopSignal);
    }
    ~StopScope() {
        std::signal(SIGINT, int_ == SIG_ERR ? SIG_DFL : int_);
        std::signal(SIGTERM, term_ == SIG_ERR ? SIG_DFL : term_);
    }

private:
    void (*int_)(int);
    void (*term_)(int);
};

// 90s, 15min, 2h, 7d; a bare number is seconds.
int64_t ParseDurationUs(const std::string& text) {
    size_t digits = 0;
    while (digits < text.size() &&
           ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.'))
        ++digits;
    const std::string unit = text.substr(digits);
    double scale = 0;
    if (unit.empty() || unit == "s")
        scale = 1;
    else if (unit == "ms")
        scale = 0.001;
    else if (unit == "min")
        scale = 60;
    else if (unit == "h")
        scale = 3600;
    else if (unit == "d")
        scale = 86400;
    if (digits == 0 || scale == 0)
        throw UsageError("invalid duration '" + text + "' (e.g. 90s, 15min, 2h, 7d)");
    const double seconds = ParseNumber(text.substr(0, digits), "duration") * scale;
    if (seconds <= 0 || seconds > 366.0 * 86400)
        throw UsageError("the duration must be above 0 and at most 366d");
    return static_cast<int64_t>(seconds * 1e6);
}

// 500k, 20M, 1G; bare: bytes.
uint64_t ParseSize(const std::string& text) {
    uint64_t scale = 1;
    std::string digits = text;
    if (!text.empty()) {
        const char last = text.back();
        if (last == 'k' || last == 'K') scale = 1024;
        if (last == 'M') scale = 1024 * 1024;
        if (last == 'G') scale = 1024ull * 1024 * 1024;
        if (scale != 1) digits.pop_back();
    }
    const uint64_t n = ParseUnsigned(digits, "size", (1ull << 50) / scale);
    if (n == 0) throw UsageError("the size must be above 0");
    return n * scale;
}

}  // namespace

int RunRecord(Args& args, Session& session) {
    const std::optional<std::string> storePath = args.TakeOption("--store");
    const std::optional<std::string> mqttUrl = args.TakeOption("--mqtt");
    const std::optional<std::string> mqttConfig = args.TakeOption("--mqtt-config");
    const std::string channels = args.TakeOption("--channels").value_or("all");
    const std::optional<std::string> intervalText = args.TakeOption("--interval");
    const std::optional<std::string> forText = args.TakeOption("--for");
    const std::optional<std::string> limitText = args.TakeOption("--store-limit");
    const std::optional<std::string> scaleText = args.TakeOption("--clock-scale");
    const std::optional<std::string> hostText = args.TakeOption("--host");
    const std::optional<std::string> instrument = args.TakeOption("--instrument");
    const std::optional<std::string> payload = args.TakeOption("--mqtt-payload");
    args.ExpectEnd();
    if (payload && *payload != "json" && *payload != "binary")
        throw UsageError("--mqtt-payload is json or binary");
    if (!storePath || storePath->empty()) throw UsageError("missing --store FILE");
    record::AcquisitionOptions options;
    options.channels = channels;
    if (instrument) {
        if (instrument->empty()) throw UsageError("--instrument needs a LABEL");
        options.instrument = *instrument;
    }
    if (intervalText) {
        options.intervalMs =
            static_cast<uint32_t>(ParseUnsigned(*intervalText, "interval", 86400000));
        if (options.intervalMs < 1) throw UsageError("the interval must be at least 1 ms");
    }
    if (forText) options.durationUs = ParseDurationUs(*forText);
    const uint64_t limit = limitText ? ParseSize(*limitText) : 0;
    uint32_t scale = 1;
    if (scaleText) {
        scale = static_cast<uint32_t>(ParseUnsigned(*scaleText, "clock scale", 1000000));
        if (scale == 0) throw UsageError("the clock scale must be at least 1");
    }
    std::optional<record::MqttTarget> target;
    try {
        if (mqttUrl) target = record::ParseMqttUrl(*mqttUrl);
        if (mqttConfig) {
            if (!target) target.emplace();
            record::ReadMqttConfig(*mqttConfig, *target);
            if (target->host.empty()) throw UsageError(*mqttConfig + " gives no url");
        }
        if (payload) {
            if (!target) throw UsageError("--mqtt-payload needs --mqtt or --mqtt-config");
            target->binary = *payload == "binary";
        }
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    const std::string host = hostText ? *hostText : HostName();

    Io& io = session.io();
    record::Lines lines(io.err);  // the acquisition's messages and the publisher's
    options.lines = &lines;
    StopScope stopScope;
    std::unique_ptr<Store> store;
    try {
        store = std::make_unique<Store>(*storePath, limit);
    } catch (const StoreError& e) {
        io.err << "norvak record: " << e.what() << '\n';
        return kExitFailure;
    }
    if (const int r = session.Open(); r != kExitOk) return r;
    if (scaleText) {
        if (!session.Virtual()) throw UsageError("--clock-scale is for virtual instruments only");
        session.Sim()->SetClockScale(scale);
    }
    std::unique_ptr<record::RunClock> clock =
        session.Virtual() ? record::VirtualClock(*session.Sim()) : record::WallClock();

    int status = kExitOk;
    record::AcquisitionResult result;
    std::unique_ptr<record::Publisher> publisher;
    try {
        store->BeginRun(host, clock->UtcAt(clock->NowUs()));
        if (target) {
            lines.Say("norvak record: publishing to " + target->Shown() + " under " +
                      target->prefix + "/" + record::TopicLevel(host) + "/\n");
            publisher = std::make_unique<record::Publisher>(
                *target, host, *store, [&lines](const std::string& text) { lines.Say(text); });
        }
        record::Acquire(io, *store, *clock, options, gStop, result);
    } catch (const StoreError& e) {
        // The publisher may still be speaking: through the shared lines.
        lines.Say(std::string("norvak record: ") + e.what() +
                  "; the recording stops, every record committed before is kept\n");
        status = kExitFailure;
    } catch (const std::runtime_error& e) {
        lines.Say(std::string("norvak record: ") + e.what() + "\n");
        status = kExitFailure;
    }
    const std::string how = status != kExitOk ? "failed" : gStop.load() ? "stopped" : "done";
    try {
        store->EndRun(clock->UtcAt(clock->NowUs()), how);
    } catch (const StoreError&) {
        // A full disk has been reported; the run's end stays open in the store.
    }
    int64_t left = 0;
    if (publisher) {
        left = publisher->Stop(kDrainMs);
        try {
            store->Commit();  // the publisher's last mark
        } catch (const StoreError&) {
        }
        if (left > 0)
            io.err << "norvak record: the broker has not acknowledged " << left
                   << " records; they are sent when the recorder runs again on this store\n";
    }
    NorvakLib_Disconnect();  // already disconnected by the acquisition; harmless
    session.End();
    if (result.online)
        io.out << "recorded " << store->CommittedCount()
               << " records of the high-speed stream into " << *storePath << '\n';
    else
        io.out << "recorded " << store->CommittedCount() << " records in " << result.rounds
               << " rounds into " << *storePath << '\n';
    if (publisher)
        io.out << "published " << publisher->Acknowledged() << " records to " << target->Shown()
               << " (acknowledged by the broker); " << left << " left in the store's outbox\n";
    return status;
}

int RunExport(Args& args, Session& session) {
    const std::optional<std::string> storePath = args.TakeOption("--store");
    const CsvOptions csvOptions = TakeCsvOptions(args);
    const std::optional<std::string>& csvPath = csvOptions.path;
    const std::optional<std::string> plotPath = args.TakeOption("--plot");
    const std::optional<std::string> only = args.TakeOption("--instrument");
    args.ExpectEnd();
    if (!storePath || storePath->empty()) throw UsageError("missing --store FILE");
    if (!csvPath && !plotPath) throw UsageError("give --csv FILE and/or --plot FILE.svg");
    Io& io = session.io();
    try {
        StoreReader reader(*storePath);
        std::vector<record::StoredInstrument> instruments = reader.Instruments();
        if (only) {
            std::vector<record::StoredInstrument> chosen;
            std::string known;
            for (const auto& i : instruments) {
                if (i.label == *only) chosen.push_back(i);
                known += (known.empty() ? "" : ", ") + i.label;
            }
            if (chosen.empty())
                throw UsageError("no instrument '" + *only + "' in the store (it has " +
                                 (known.empty() ? std::string("none") : known) + ")");
            instruments = chosen;
        }
        if (plotPath && instruments.size() > 1)
            throw UsageError(
                "the store holds several instruments: choose one for the plot with "
                "--instrument LABEL");
        std::map<int64_t, std::string> labels;
        for (const auto& i : instruments) labels[i.id] = i.label;
        // The columns: one per instrument and channel, in the order met.
        struct Column {
            int64_t instrument;
            std::string name, unit;
        };
        std::vector<Column> columns;
        auto columnOf = [&](int64_t instrument, const record::ChannelInfo& c) {
            for (size_t k = 0; k < columns.size(); ++k)
                if (columns[k].instrument == instrument && columns[k].name == c.name &&
                    columns[k].unit == c.unit)
                    return k;
            columns.push_back({instrument, c.name, c.unit});
            return columns.size() - 1;
        };
        // The column of each channel of a record, worked out once per instrument and layout.
        std::map<std::pair<int64_t, int64_t>, std::vector<size_t>> layoutColumns;
        auto columnsOf = [&](const record::StoredRecord& r) -> const std::vector<size_t>& {
            auto [it, fresh] = layoutColumns.try_emplace({r.instrument, r.layout});
            if (fresh)
                for (const auto& c : reader.LayoutChannels(r.layout))
                    it->second.push_back(columnOf(r.instrument, c));
            return it->second;
        };
        std::vector<record::StoredRecord> records;
        for (int64_t after = 0;;) {
            std::vector<record::StoredRecord> chunk = reader.Records(after, INT64_MAX, 10000);
            if (chunk.empty()) break;
            after = chunk.back().id;
            for (auto& r : chunk)
                if (labels.count(r.instrument)) {
                    columnsOf(r);
                    records.push_back(std::move(r));
                }
        }
        bool written = true;
        if (csvPath) {
            CsvFile csv(io, *csvPath, csvOptions.style);
            if (!csv.ok()) return kExitFailure;
            std::vector<std::string> header{"record", "utc", "clock_ms", "instrument", "slot"};
            for (const Column& c : columns) {
                std::string title = (labels.size() > 1 ? labels[c.instrument] + " " : "") + c.name;
                if (!c.unit.empty()) title += " [" + c.unit + "]";
                header.push_back(title);
            }
            csv.Write(header);
            for (const auto& r : records) {
                std::vector<std::string> row{std::to_string(r.id), record::UtcText(r.utcUs),
                                             std::to_string(r.instrumentMs), labels[r.instrument],
                                             std::to_string(r.slot)};
                row.resize(5 + columns.size());
                const std::vector<size_t>& cols = columnsOf(r);
                for (size_t k = 0; k < cols.size() && k < r.values.size(); ++k)
                    row[5 + cols[k]] = FloatText(r.values[k]);
                csv.Write(row);
            }
            written = csv.Finish(io);
        }
        if (plotPath) {
            std::vector<std::string> names, units;
            for (const Column& c : columns) names.push_back(c.name), units.push_back(c.unit);
            Plot plot((instruments.empty() ? std::string("no instrument") : instruments[0].label) +
                          ": recorded values",
                      names, units);
            const int64_t first = records.empty() ? 0 : records.front().utcUs;
            for (const auto& r : records) {
                std::vector<float> values(columns.size(), std::numeric_limits<float>::quiet_NaN());
                const std::vector<size_t>& cols = columnsOf(r);
                for (size_t k = 0; k < cols.size() && k < r.values.size(); ++k)
                    values[cols[k]] = r.values[k];
                plot.Add(static_cast<double>(r.utcUs - first) / 1e6, values);
            }
            written = WritePlot(io, plot, *plotPath) && written;
        }
        return written ? kExitOk : kExitFailure;
    } catch (const StoreError& e) {
        io.err << "norvak export: " << e.what() << '\n';
        return kExitFailure;
    }
}

}  // namespace norvak::cli
