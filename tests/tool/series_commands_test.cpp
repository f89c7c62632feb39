// series and download: stored series listed, and downloaded as a table or CSV that holds
// the values the library returns.
#include <cstdlib>
#include <fstream>
#include <memory>

#include "output.h"
#include "sim/memory_model.h"
#include "sim/series_model.h"
#include "tool_fixture.h"

namespace norvak::test {
namespace {

using ::testing::HasSubstr;

class SeriesToolTest : public ToolTest {
protected:
    // Records `seconds` of channels `channels` every `intervalMs` with the tool's memory
    // commands; the virtual memory's time is moved on by the test.
    void Record(sim::SimInstrument& inst, const std::string& channels, unsigned intervalMs,
                unsigned seconds) {
        ASSERT_EQ(
            Tool({"memory", "0", "set", "channels=" + channels,
                  "interval=" + std::to_string(intervalMs) + "ms", "time=600s", "trigger1=off"})
                .exit,
            cli::kExitOk);
        ASSERT_EQ(Tool({"memory", "0", "start"}).exit, cli::kExitOk);
        inst.Locked(
            [&] { inst.Feature<sim::MemoryModel>()->AdvanceTime(uint64_t{seconds} * 1000000); });
        ASSERT_EQ(Tool({"memory", "0", "stop"}).exit, cli::kExitOk);
    }
};

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SeriesToolTest, SeriesListsNamesRecordCountsAndIntervals) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    Record(inst, "0-1", 100, 2);
    inst.Locked([&] { inst.Feature<sim::SeriesModel>()->recordedNames[1] = "RUN2"; });
    Record(inst, "0-2", 500, 3);
    const ToolResult r = Tool({"series", "0"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    Library lib(sim_);
    lib.Identify(0);
    char names[13 * 4] = {};
    ASSERT_EQ(NorvakLib_GetNamesOfSeries(0, names, sizeof names), NORVAKLIB_OK);
    auto p = std::make_unique<SeriesParameterRecord>();
    for (uint16_t n = 0; n < 2; ++n) {
        ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, n, p.get()), NORVAKLIB_OK);
        const std::vector<std::string> w = Words(lines[1 + n]);
        ASSERT_GE(w.size(), 5u) << lines[1 + n];
        EXPECT_EQ(w[0], std::to_string(n));
        EXPECT_EQ(w[2], std::to_string(p->RecordCount));
        EXPECT_EQ(w[3] + " " + w[4], n == 0 ? "100 ms" : "500 ms");
    }
    EXPECT_EQ(Words(lines[1])[1], "-");
    EXPECT_EQ(Words(lines[2])[1], "RUN2");
    EXPECT_EQ(std::string(names + 13), "RUN2");
}

TEST_F(SeriesToolTest, SeriesWithoutStoredSeries) {
    sim_.Attach(0x7140);
    const ToolResult r = Tool({"series", "0"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    EXPECT_EQ(r.out, "no stored series\n");
}

// --excel: the same rows, but a UTF-8 byte-order mark first and CRLF line ends, so that
// Excel reads the degree sign of the units right; the bytes are the same on every system.
TEST_F(SeriesToolTest, DownloadCsvForExcel) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    Record(inst, "0-2", 100, 2);
    const std::string plainPath = ScratchPath("norvak_plain.csv");
    const std::string excelPath = ScratchPath("norvak_excel.csv");
    ASSERT_EQ(Tool({"download", "0", "0", "--csv", plainPath}).exit, cli::kExitOk);
    const ToolResult r = Tool({"download", "0", "0", "--csv", excelPath, "--excel"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    const std::string plain = FileText(plainPath);
    const std::string excel = FileText(excelPath);
    ASSERT_GT(plain.size(), 100u);
    EXPECT_EQ(plain.find('\r'), std::string::npos);
    ASSERT_EQ(excel.substr(0, 3), "\xEF\xBB\xBF");
    std::string expected = "\xEF\xBB\xBF";
    for (const char c : plain) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(excel, expected);
}

// The units of a stream for Excel: the degree sign in UTF-8 behind the byte-order mark,
// every line ended by CRLF.
TEST_F(SeriesToolTest, StreamCsvForExcel) {
    sim_.Attach(0x7140);
    const std::string path = ScratchPath("norvak_stream_excel.csv");
    const ToolResult r = Tool({"stream", "0", "--samples", "3", "--csv", path, "--excel"});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    const std::string text = FileText(path);
    ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    const size_t headerEnd = text.find("\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_THAT(text.substr(3, headerEnd - 3), HasSubstr(",A3 [\xC2\xB0"
                                                         "C],"));
    size_t lines = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') continue;
        EXPECT_EQ(text[i - 1], '\r') << "line " << lines;
        ++lines;
    }
    EXPECT_EQ(lines, 4u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

// --excel needs a file: standard output is a text stream that may make line ends of its own.
TEST_F(SeriesToolTest, ExcelNeedsACsvFile) {
    sim_.Attach(0x7140);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"download", "0", "0", "--excel"},
          std::vector<std::string>{"download", "0", "0", "--csv", "-", "--excel"},
          std::vector<std::string>{"stream", "0", "--excel"}}) {
        const ToolResult r = Tool(args);
        EXPECT_EQ(r.exit, cli::kExitUsage) << args.back();
        EXPECT_THAT(r.err, HasSubstr("--excel goes with --csv FILE (a file, not standard output)"));
        EXPECT_EQ(r.out, "");
    }
}

// export takes --excel as stream and download do: the rows of the plain export behind a
// byte-order mark, with CRLF line ends; without a file it is the same usage error.
TEST_F(SeriesToolTest, ExportCsvForExcel) {
    sim_.Attach(0x7140);
    const std::string store = ScratchPath("norvak_export_excel.db");
    const ToolResult rec = Tool({"record", "--store", store, "--interval", "100", "--for", "1s",
                                 "--clock-scale", "50", "--host", "bench"});
    if (rec.exit != cli::kExitOk && rec.err.find("has no recorder") != std::string::npos)
        GTEST_SKIP() << "this build of the tool has no recorder";
    ASSERT_EQ(rec.exit, cli::kExitOk) << rec.err;
    const std::string plainPath = ScratchPath("norvak_export_plain.csv");
    const std::string excelPath = ScratchPath("norvak_export_excel.csv");
    ASSERT_EQ(Tool({"export", "--store", store, "--csv", plainPath}).exit, cli::kExitOk);
    const ToolResult r = Tool({"export", "--store", store, "--excel", "--csv", excelPath});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    const std::string plain = FileText(plainPath);
    ASSERT_THAT(plain, HasSubstr("\n1,"));  // the header and at least one record
    EXPECT_EQ(plain.find('\r'), std::string::npos);
    std::string expected = "\xEF\xBB\xBF";
    for (const char c : plain) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(FileText(excelPath), expected);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"export", "--store", store, "--excel"},
          std::vector<std::string>{"export", "--store", store, "--csv", "-", "--excel"}}) {
        const ToolResult usage = Tool(args);
        EXPECT_EQ(usage.exit, cli::kExitUsage) << args.back();
        EXPECT_THAT(usage.err,
                    HasSubstr("--excel goes with --csv FILE (a file, not standard output)"));
        EXPECT_EQ(usage.out, "");
    }
    for (const std::string& p : {store, plainPath, excelPath}) std::remove(p.c_str());
}

TEST_F(SeriesToolTest, DownloadCsvHoldsTheValuesTheLibraryReturns) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    Record(inst, "0-2", 10, 30);  // 3000 records of 3 channels: many requests
    const std::string path = ScratchPath("norvak_download.csv");
    const ToolResult r = Tool({"download", "0", "0", "--csv", path});
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // no progress bar without a terminal
    const std::vector<std::string> lines = Lines(FileText(path));

    Library lib(sim_);
    const DeviceParameterRecord dev = lib.Identify(0);
    char names[13 * 4] = {};
    ASSERT_EQ(NorvakLib_GetNamesOfSeries(0, names, sizeof names), NORVAKLIB_OK);
    auto p = std::make_unique<SeriesParameterRecord>();
    ASSERT_EQ(NorvakLib_GetParameterOfSeries(0, 0, p.get()), NORVAKLIB_OK);
    const unsigned channels = p->SeriesChannelCount;
    ASSERT_EQ(channels, 3u);
    ASSERT_EQ(p->RecordCount, 3000u);
    ASSERT_EQ(lines.size(), 1u + p->RecordCount);
    std::vector<std::string> header{"record", "time [s]"};
    for (unsigned i = 0; i < channels; ++i)
        header.push_back(std::to_string(i) + ":" + p->Channels[i].Variable + " [" +
                         p->Channels[i].Unit + "]");
    EXPECT_EQ(cli::SplitCsvRow(lines[0]), header);

    const uint16_t chunk = static_cast<uint16_t>(dev.SendBufferSize / (channels * 4));
    std::vector<float> values(chunk * channels);
    for (uint32_t first = 1; first <= p->RecordCount; first += chunk) {
        const uint16_t count =
            static_cast<uint16_t>(std::min<uint32_t>(chunk, p->RecordCount - first + 1));
        ASSERT_EQ(
            NorvakLib_GetRecordsOfSeries(0, 0, values.data(), count * channels * 4, first, count),
            NORVAKLIB_OK);
        for (uint16_t k = 0; k < count; ++k) {
            const std::vector<std::string> row = cli::SplitCsvRow(lines[first + k]);
            ASSERT_EQ(row.size(), 2u + channels);
            EXPECT_EQ(row[0], std::to_string(first + k));
            EXPECT_DOUBLE_EQ(std::strtod(row[1].c_str(), nullptr),
                             (first + k - 1) * p->SampleInterval / 1e6);
            for (unsigned i = 0; i < channels; ++i)
                ASSERT_EQ(std::strtof(row[2 + i].c_str(), nullptr), values[k * channels + i])
                    << "record " << first + k << " channel " << i;
        }
    }
}

TEST_F(SeriesToolTest, DownloadTableAndProgressBar) {
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    Record(inst, "1", 100, 5);
    const ToolResult r = Tool({"download", "0", "0"}, /*progress=*/true);
    ASSERT_EQ(r.exit, cli::kExitOk) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 51u);
    const std::vector<std::string> head = Words(lines[0]);
    ASSERT_EQ(head.size(), 5u);
    EXPECT_EQ(head[0], "record");
    EXPECT_EQ(Words(lines[50])[0], "50");
    EXPECT_EQ(Words(lines[50])[1], "4.900000");
    EXPECT_THAT(r.err, HasSubstr("\rdownload ["));
    EXPECT_THAT(r.err, HasSubstr("100%  50 of 50"));
}

TEST_F(SeriesToolTest, DownloadOfAMissingSeriesNamesHowManyThereAre) {
    // Beyond the stored series, and on an instrument that holds none (as a new virtual
    // one): the invalid series number with the library's text, not whatever the
    // instrument answers to a series it does not have.
    sim::SimInstrument& inst = sim_.Attach(0x7140);
    const std::string text = NorvakLib_GetErrorText(NORVAKLIB_E_SERIES_NUMBER, 199);
    ToolResult r = Tool({"download", "0", "0"});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "norvak: series 0 (the instrument holds 0): " + text + " (0xE0000031)\n");
    Record(inst, "0", 100, 1);
    r = Tool({"download", "0", "3"});
    EXPECT_EQ(r.exit, cli::kExitFailure);
    EXPECT_EQ(r.err, "norvak: series 3 (the instrument holds 1): " + text + " (0xE0000031)\n");
    // The one that is there still downloads.
    r = Tool({"download", "0", "0"});
    EXPECT_EQ(r.exit, cli::kExitOk) << r.err;
}

}  // namespace
}  // namespace norvak::test
