// stream, actual: live values of the online channels.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "commands.h"
#include "interrupt.h"
#include "online_channels.h"
#include "output.h"
#include "plot.h"

namespace norvak::cli {

namespace {

// How long the stream waits for values before it calls the instrument silent: the
// interval and this margin.
constexpr auto kSilenceMargin = std::chrono::seconds(5);
// The inputs whose actual values the family instruments report.
constexpr unsigned kFamilyActualInputs = 4;

// High-speed runs at 1, 2 and 3 ms carry at most 3 channels per millisecond of interval
// without a record count; with more, at most kHighSpeedValues / channels records.
constexpr uint32_t kHighSpeedValues = 2000000;
constexpr uint32_t kHighSpeedChannelsPerMs = 3;

// What a run refused for its record count could do instead.
void ExplainRecordLimit(Io& io, uint32_t interval, size_t channels, uint32_t records) {
    if (interval == 0 || interval > 3 || channels <= kHighSpeedChannelsPerMs * interval) return;
    const uint64_t most = kHighSpeedValues / channels;
    if (records == 0) {
        io.err << "norvak: a continuous run every " << interval << " ms takes at most "
               << kHighSpeedChannelsPerMs * interval << " channels (" << channels
               << " given): fewer channels or a longer interval, or --samples of at most " << most
               << "\n";
    } else {
        io.err << "norvak: a run every " << interval << " ms with " << channels
               << " channels takes at most " << most
               << " records: fewer samples, fewer channels or a longer interval\n";
    }
}

}  // namespace

int RunStream(Args& args, Session& session) {
    const uint16_t slot = ParseSlot(args.Next("SLOT"));
    const std::string names = args.TakeOption("--channels").value_or("all");
    const std::optional<std::string> intervalText = args.TakeOption("--interval");
    const std::optional<std::string> samplesText = args.TakeOption("--samples");
    const std::optional<std::string> timeText = args.TakeOption("--time");
    const bool continuous = args.TakeFlag("--continuous");
    const CsvOptions csv = TakeCsvOptions(args);
    const std::optional<std::string> plotPath = args.TakeOption("--plot");
    args.ExpectEnd();
    if ((samplesText ? 1 : 0) + (timeText ? 1 : 0) + (continuous ? 1 : 0) > 1)
        throw UsageError("give one of --samples, --time and --continuous");
    const uint32_t interval =
        intervalText ? static_cast<uint32_t>(ParseUnsigned(*intervalText, "interval", 600000))
                     : 100;
    if (interval == 0) throw UsageError("the interval must be at least 1 ms");
    uint64_t target = 10;  // records; 0: until Ctrl-C
    if (samplesText) target = ParseUnsigned(*samplesText, "sample count", 0xFFFFFFFFu);
    if (timeText) {
        const double seconds = ParseNumber(*timeText, "time");
        if (seconds <= 0 || seconds > 1e6)
            throw UsageError("the time must be above 0 and at most 1000000 s");
        target =
            std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(seconds * 1000.0 / interval)));
    }
    if (continuous) target = 0;
    if (samplesText && target == 0) throw UsageError("--samples must be at least 1");

    Io& io = session.io();
    DeviceParameterRecord record{};
    if (const int r = session.ConnectAndIdentify(slot, record); r != kExitOk) return r;
    std::vector<OnlineChannel> channels;
    if (const int r = ReadOnlineChannels(io, slot, channels); r != kExitOk) return r;
    const std::vector<OnlineChannel> selected = SelectChannels(channels, names);
    if (selected.empty()) {
        io.err << "norvak: the instrument has no online channels\n";
        return kExitFailure;
    }
    std::optional<Plot> plot;
    if (plotPath) {
        std::vector<std::string> plotNames, plotUnits;
        for (const auto& c : selected) plotNames.push_back(c.name), plotUnits.push_back(c.unit);
        plot.emplace(InstrumentText(record.DeviceName, sizeof record.DeviceName) + ", slot " +
                         std::to_string(slot) + ": online values every " +
                         std::to_string(interval) + " ms",
                     plotNames, plotUnits);
    }

    InterruptScope interrupt;  // before the start: a Ctrl-C from here on stops cleanly
    // A finite run tells the instrument its record count (high-speed runs need it); the
    // tool stops reading at the count in any case.
    const uint32_t records = target <= 0xFFFFFFFFu ? static_cast<uint32_t>(target) : 0;
    if (const uint32_t r = NorvakLib_StartOnlineModeEx(slot, MaskOf(selected), interval, records,
                                                       nullptr, nullptr);
        r != NORVAKLIB_OK) {
        NorvakLib_StopOnlineMode(slot);  // a refused high-speed start stays marked active
        Fail(io, "start online mode", r);
        if (r == NORVAKLIB_E_ONLINE_RECORDS)
            ExplainRecordLimit(io, interval, selected.size(), records);
        return kExitFailure;
    }
    // The header once the instrument runs: a refused start prints no table and leaves no
    // CSV file behind.
    std::vector<std::string> titles{"time [s]"};
    for (const auto& c : selected) titles.push_back(ColumnTitle(c));
    RowWriter sink(io, titles, csv);
    if (!sink.ok()) {
        NorvakLib_StopOnlineMode(slot);
        return kExitFailure;
    }

    std::vector<float> values(4096);
    const size_t perRecord = selected.size();
    uint64_t got = 0;
    int status = kExitOk;
    auto lastValues = std::chrono::steady_clock::now();
    while (target == 0 || got < target) {
        if (Interrupted()) break;
        uint16_t count = 0;
        const uint32_t r = NorvakLib_GetOnlineValues(
            slot, values.data(), static_cast<uint16_t>(values.size() * sizeof(float)), &count);
        if (r == NORVAKLIB_E_NO_ONLINE_VALUES) {
            // A replay that the run has left sends no more values; the end of the run
            // reports where it left it.
            if (session.ReplayDiverged()) {
                status = kExitFailure;
                break;
            }
            if (std::chrono::steady_clock::now() - lastValues >
                std::chrono::milliseconds(interval) + kSilenceMargin) {
                io.err << "norvak: no values from the instrument for "
                       << std::chrono::duration_cast<std::chrono::seconds>(kSilenceMargin).count()
                       << " s\n";
                status = kExitFailure;
                break;
            }
            SleepUnlessInterrupted(std::min<uint32_t>(interval, 20));
            continue;
        }
        if (r != NORVAKLIB_OK) {
            status = Fail(io, "online values", r);
            break;
        }
        lastValues = std::chrono::steady_clock::now();
        for (uint16_t k = 0; k < count && (target == 0 || got < target); ++k, ++got) {
            char t[32];
            std::snprintf(t, sizeof t, "%.3f", static_cast<double>(got) * interval / 1000.0);
            std::vector<std::string> fields{t};
            for (size_t i = 0; i < perRecord; ++i)
                fields.push_back(FloatText(values[k * perRecord + i]));
            sink.Row(fields);
            if (plot)
                plot->Add(static_cast<double>(got) * interval / 1000.0,
                          std::vector<float>(values.begin() + k * perRecord,
                                             values.begin() + (k + 1) * perRecord));
        }
    }
    const uint32_t stop = NorvakLib_StopOnlineMode(slot);
    bool written = sink.Finish();
    if (plot) written = WritePlot(io, *plot, *plotPath) && written;
    if (stop != NORVAKLIB_OK && status == kExitOk) status = Fail(io, "stop online mode", stop);
    const int end = session.End();
    if (Interrupted()) {
        io.err << "norvak: stopped after " << got << " records\n";
        return kExitInterrupted;
    }
    if (!written) return kExitFailure;
    return status != kExitOk ? status : end;
}

int RunActual(Args& args, Session& session) {
    const uint16_t slot = ParseSlot(args.Next("SLOT"));
    const std::string names = args.TakeOption("--channels").value_or("all");
    args.ExpectEnd();
    Io& io = session.io();
    DeviceParameterRecord record{};
    if (const int r = session.ConnectAndIdentify(slot, record); r != kExitOk) return r;
    std::vector<OnlineChannel> channels;
    if (const int r = ReadOnlineChannels(io, slot, channels); r != kExitOk) return r;
    const std::vector<OnlineChannel> selected = SelectChannels(channels, names);
    // The family instruments answer with the counts of their first four inputs, which the
    // library converts with the settings it last read of them: those are read first.
    // Their other channels have no actual value.
    size_t answered = selected.size();
    if ((record.TypeCode & 0xFFF0) == 0x72A0) {
        answered = 0;
        for (const OnlineChannel& c : selected) {
            if (c.entry >= kFamilyActualInputs) continue;
            ChannelParameters p{};
            if (const uint32_t r =
                    NorvakLib_GetChannelParameter2(slot, static_cast<uint16_t>(c.entry), &p);
                r != NORVAKLIB_OK && r != NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT)
                return Fail(io, "read channel " + std::to_string(c.entry), r);
            ++answered;
        }
    }
    std::vector<float> values(selected.size());
    if (const uint32_t r =
            NorvakLib_GetActualValues(slot, MaskOf(selected), values.data(),
                                      static_cast<uint16_t>(values.size() * sizeof(float)));
        r != NORVAKLIB_OK)
        return Fail(io, "actual values", r);
    Table table({"channel", "value", "unit"});
    for (size_t i = 0; i < selected.size(); ++i)
        table.Add({selected[i].name, i < answered ? FloatText(values[i]) : "-", selected[i].unit});
    table.Print(io.out);
    return session.End();
}

}  // namespace norvak::cli
