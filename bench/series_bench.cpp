// Conversion of a full 4000-byte raw series reply ("MR") into measured values: time per
// reply (counter reply_us) beside the exchange's own minimum time of 10 ms (exchange_us,
// a fixed figure),
// and the one as a share of the other (percent_of_10ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "instrument/device_table.h"
#include "series/series_internal.h"
#include "series/series_state.h"

namespace {

using namespace norvak;

// Six analogue inputs (two through tables), two frequency inputs of four bytes (one
// through a table, in l/h) and two calculated channels: 20 bytes per record, 200 records.
constexpr uint16_t kRecords = 200;
constexpr size_t kReplyBytes = 4000;
constexpr double kExchangeMinimumSeconds = 0.010;

void SetUpSeries() {
    DeviceRecord& d = DeviceRecordOf(0);
    d = DeviceRecord{};
    d.typeCode = kType72A0;
    d.channelCountA = 6;
    d.channelCountB = 2;
    d.channelCountC = 0;
    d.channelCountD = 2;
    d.recordSizeCode = 0x22;
    d.takt = 1e-6f;
    SeriesLayout& l = Series().layout;
    l = SeriesLayout{};
    l.header[0] = 0xFF;  // delivered: 0 to 9
    l.header[1] = 0x03;
    l.header[2] = 0xFF;  // stored: 0 to 7
    l.header[8] = 100;
    for (unsigned k = 0; k < 8; ++k) {
        ChannelDescriptor& c = l.descriptors[k];
        c.valueKind = k >= 6 ? 1 : 0;
        c.signalCode = static_cast<uint8_t>(k % 3);
        c.methodCode = (k == 1 || k == 4 || k == 7) ? 1 : 0;
        c.rangeLow = -1.0f;
        c.rangeHigh = 2.5f;
        c.offset = 12.0f;
        c.gain = 0.0049f;
        c.zeroCorrection = 0.01f;
        std::strcpy(c.variable, k >= 6 ? "Q" : "U");
        std::strcpy(c.unit, k == 7 ? "l/h" : "V");
        for (unsigned i = 0; i < kLinPointCount; ++i) {
            c.linPoints[i][0] = static_cast<float>(10 * (i + 1));
            c.linPoints[i][1] = static_cast<float>(i * i);
        }
        l.akaOffsets[k] = static_cast<int16_t>(400 + k);
        l.akvOffsets[k] = static_cast<int16_t>(20 + k);
    }
    l.descriptors[8].valueKind = 1;  // a difference
    l.descriptors[9].valueKind = 6;  // a rate of change
    l.recordSize = RecordSizeOf(l, 0);
}

std::vector<uint8_t> Reply() {
    std::vector<uint8_t> b(kReplyBytes);
    uint32_t x = 0x12345678;
    for (uint8_t& byte : b) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

void BM_ConvertRawSeriesReply(benchmark::State& state) {
    SetUpSeries();
    if (static_cast<size_t>(Series().layout.recordSize) * kRecords != kReplyBytes) {
        state.SkipWithError("layout does not fill the reply");
        return;
    }
    const std::vector<uint8_t> reply = Reply();
    std::vector<float> out(size_t{10} * kRecords);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ConvertStoredRecords(reply.data(), kRecords, 0, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kReplyBytes);
    // Time per reply over 10 ms, in percent (the loop's wall time, per iteration).
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double perReply = seconds / static_cast<double>(state.iterations());
    state.counters["reply_us"] = perReply * 1e6;
    state.counters["exchange_us"] = kExchangeMinimumSeconds * 1e6;
    state.counters["percent_of_10ms"] = perReply / kExchangeMinimumSeconds * 100.0;
}
BENCHMARK(BM_ConvertRawSeriesReply)->Unit(benchmark::kMicrosecond);

}  // namespace
