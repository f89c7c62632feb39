// series, download: the stored series of measurement and their records.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "commands.h"
#include "interrupt.h"
#include "output.h"
#include "plot.h"

namespace norvak::cli {

namespace {

// Room for the names of 255 series, 13 bytes each.
constexpr uint16_t kNameBufferSize = 255 * 13;

int ReadNames(Io& io, uint16_t slot, std::vector<std::string>& names) {
    std::vector<char> buffer(kNameBufferSize, '\0');
    const uint32_t r = NorvakLib_GetNamesOfSeries(slot, buffer.data(), kNameBufferSize);
    if (r != NORVAKLIB_OK && r != NORVAKLIB_E_BUFFER_SIZE) return Fail(io, "series directory", r);
    names.clear();
    for (size_t n = 0; n * 13 + 13 <= buffer.size() && buffer[n * 13] != '\0'; ++n)
        names.push_back(InstrumentText(&buffer[n * 13], 13));
    return kExitOk;
}

// A series without a name is listed with a blank.
std::string DisplayName(const std::string& name) {
    return name == " " || name.empty() ? "-" : name;
}

std::string ChannelTitle(const ChannelParameters& c) {
    const std::string variable = InstrumentText(c.Variable, sizeof c.Variable);
    const std::string unit = InstrumentText(c.Unit, sizeof c.Unit);
    const std::string name = variable.empty() ? "channel " + std::to_string(c.ChannelNo) : variable;
    return unit.empty() ? name : name + " [" + unit + "]";
}

// The column titles of a series' channels; where two would read the same, each gets
// its position among the series' channels in front ("2:U [V]").
std::vector<std::string> ChannelTitles(const SeriesParameterRecord& p, unsigned channels) {
    std::vector<std::string> titles;
    for (unsigned i = 0; i < channels; ++i) titles.push_back(ChannelTitle(p.Channels[i]));
    std::vector<std::string> sorted = titles;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        for (unsigned i = 0; i < channels; ++i) titles[i] = std::to_string(i) + ":" + titles[i];
    return titles;
}

std::string IntervalText(uint32_t us) {
    char text[32];
    if (us % 1000000 == 0)
        std::snprintf(text, sizeof text, "%u s", static_cast<unsigned>(us / 1000000));
    else if (us % 1000 == 0)
        std::snprintf(text, sizeof text, "%u ms", static_cast<unsigned>(us / 1000));
    else
        std::snprintf(text, sizeof text, "%u us", static_cast<unsigned>(us));
    return text;
}

}  // namespace

int RunSeries(Args& args, Session& session) {
    const uint16_t slot = ParseSlot(args.Next("SLOT"));
    args.ExpectEnd();
    Io& io = session.io();
    DeviceParameterRecord record{};
    if (const int r = session.ConnectAndIdentify(slot, record); r != kExitOk) return r;
    std::vector<std::string> names;
    if (const int r = ReadNames(io, slot, names); r != kExitOk) return r;
    Table table({"series", "name", "records", "interval", "channels"});
    auto parameters = std::make_unique<SeriesParameterRecord>();
    for (uint16_t n = 0; n < names.size(); ++n) {
        const uint32_t r = NorvakLib_GetParameterOfSeries(slot, n, parameters.get());
        if (r == NORVAKLIB_E_SERIES_EMPTY) {
            table.Add({std::to_string(n), DisplayName(names[n]), "0", "-", "-"});
            continue;
        }
        if (r != NORVAKLIB_OK) return Fail(io, "series " + std::to_string(n), r);
        std::string channels;
        const unsigned count = std::min<unsigned>(parameters->SeriesChannelCount, 24);
        for (const std::string& t : ChannelTitles(*parameters, count))
            channels += (channels.empty() ? "" : ", ") + t;
        table.Add({std::to_string(n), DisplayName(names[n]),
                   std::to_string(parameters->RecordCount),
                   IntervalText(parameters->SampleInterval), channels});
    }
    if (names.empty())
        io.out << "no stored series\n";
    else
        table.Print(io.out);
    return session.End();
}

int RunDownload(Args& args, Session& session) {
    const uint16_t slot = ParseSlot(args.Next("SLOT"));
    const uint16_t series =
        static_cast<uint16_t>(ParseUnsigned(args.Next("SERIES"), "series number", 254));
    const CsvOptions csv = TakeCsvOptions(args);
    const std::optional<std::string> plotPath = args.TakeOption("--plot");
    args.ExpectEnd();
    Io& io = session.io();
    DeviceParameterRecord record{};
    if (const int r = session.ConnectAndIdentify(slot, record); r != kExitOk) return r;
    // The directory first: the series parameters take the name from it.
    std::vector<std::string> names;
    if (const int r = ReadNames(io, slot, names); r != kExitOk) return r;
    // A number beyond the directory is not asked for: what the instrument answers to it
    // is no clear reason.
    if (series >= names.size())
        return Fail(io,
                    "series " + std::to_string(series) + " (the instrument holds " +
                        std::to_string(names.size()) + ")",
                    NORVAKLIB_E_SERIES_NUMBER);
    auto parameters = std::make_unique<SeriesParameterRecord>();
    if (const uint32_t r = NorvakLib_GetParameterOfSeries(slot, series, parameters.get());
        r != NORVAKLIB_OK)
        return Fail(io, "series " + std::to_string(series), r);
    const unsigned channels = std::min<unsigned>(parameters->SeriesChannelCount, 24);
    const uint32_t total = parameters->RecordCount;
    if (channels == 0) {
        io.err << "norvak: series " << series << " has no channels\n";
        return kExitFailure;
    }
    std::vector<std::string> titles{"record", "time [s]"};
    for (const std::string& t : ChannelTitles(*parameters, channels)) titles.push_back(t);
    RowWriter rows(io, titles, csv);
    if (!rows.ok()) return kExitFailure;
    std::optional<Plot> plot;
    if (plotPath) {
        std::vector<std::string> plotNames, plotUnits;
        // The names of the table's columns, the unit apart.
        const std::vector<std::string> titles = ChannelTitles(*parameters, channels);
        for (unsigned i = 0; i < channels; ++i) {
            const ChannelParameters& c = parameters->Channels[i];
            const std::string unit = InstrumentText(c.Unit, sizeof c.Unit);
            const std::string& title = titles[i];
            plotNames.push_back(unit.empty() ? title
                                             : title.substr(0, title.size() - unit.size() - 3));
            plotUnits.push_back(unit);
        }
        const std::string name =
            DisplayName(InstrumentText(parameters->SeriesName, sizeof parameters->SeriesName));
        plot.emplace(InstrumentText(record.DeviceName, sizeof record.DeviceName) + ", series " +
                         std::to_string(series) + (name == "-" ? "" : " " + name) + ", " +
                         std::to_string(total) + " records every " +
                         IntervalText(parameters->SampleInterval),
                     plotNames, plotUnits);
    }

    // One request must stay within the instrument's send buffer and the size argument.
    const uint32_t bytesPerRecord = channels * 4u;
    const uint32_t limit = std::min<uint32_t>(record.SendBufferSize, 0xFFFF);
    const uint16_t chunk = static_cast<uint16_t>(
        std::max<uint32_t>(1, std::min<uint32_t>(limit / bytesPerRecord, 0xFFFF)));
    std::vector<float> values(static_cast<size_t>(chunk) * channels);
    ProgressBar bar(io, "download");
    InterruptScope interrupt;
    uint32_t done = 0;
    while (done < total && !Interrupted()) {
        const uint16_t count = static_cast<uint16_t>(std::min<uint32_t>(chunk, total - done));
        const uint32_t r = NorvakLib_GetRecordsOfSeries(
            slot, series, values.data(), static_cast<uint16_t>(count * bytesPerRecord), done + 1,
            count);
        if (r != NORVAKLIB_OK) {
            bar.Done();
            rows.Finish();
            return Fail(
                io, "records " + std::to_string(done + 1) + " to " + std::to_string(done + count),
                r);
        }
        for (uint16_t k = 0; k < count; ++k) {
            const uint32_t number = done + k + 1;
            char t[32];
            std::snprintf(t, sizeof t, "%.6f",
                          static_cast<double>(number - 1) * parameters->SampleInterval / 1e6);
            std::vector<std::string> fields{std::to_string(number), t};
            for (unsigned i = 0; i < channels; ++i)
                fields.push_back(FloatText(values[k * channels + i]));
            rows.Row(fields);
            if (plot)
                plot->Add(static_cast<double>(number - 1) * parameters->SampleInterval / 1e6,
                          std::vector<float>(values.begin() + k * channels,
                                             values.begin() + (k + 1) * channels));
        }
        done += count;
        bar.Show(static_cast<unsigned>(uint64_t{done} * 100 / total),
                 std::to_string(done) + " of " + std::to_string(total));
    }
    bar.Done();
    bool written = rows.Finish();
    if (plot && !Interrupted()) written = WritePlot(io, *plot, *plotPath) && written;
    if (Interrupted()) {
        io.err << "norvak: stopped after " << done << " of " << total << " records\n";
        session.End();
        return kExitInterrupted;
    }
    if (!written) return kExitFailure;
    return session.End();
}

}  // namespace norvak::cli
