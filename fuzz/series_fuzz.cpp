// Stored series: the directory and series header ("M?"), the layout and calibration
// ("MU", "AR", "AKA", "AKV"), the channel settings text ("MI") and the record replies
// ("MR", "MF") answered with fuzz bytes; identification is the model's.
//
// Input: byte 0 the family, byte 1 the series, byte 2 the channel, bytes 3-4 the first
// record, byte 5 the record count, bytes 6-7 the value buffer size; the rest answers the
// commands.
#include <cstring>
#include <memory>

#include "fuzz/hostile.h"

using namespace norvak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    static constexpr uint16_t kTypes[] = {0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x72A5, 0x71C0};
    const uint16_t type = kTypes[in.Byte() % 6];
    const uint16_t series = in.Byte() % 8;
    const uint16_t channel = in.Byte() % 48;
    const uint32_t first = in.U16();
    const uint16_t count = in.Byte();
    const uint16_t bytes = in.U16();
    Bench bench(in, {type}, {"M?", "MU", "AR", "AKA", "AKV", "MI", "MR", "MF"});
    Check(NorvakLib_Open() == NORVAKLIB_OK, "open");
    if (NorvakLib_Connect(0) != NORVAKLIB_OK) return 0;
    DeviceParameterRecord record;
    if (NorvakLib_GetDeviceParameter(0, &record) != NORVAKLIB_OK) return 0;
    // Every output in a heap block of exactly its size.
    std::unique_ptr<char[]> names(new char[bytes + 1]);
    Check(Documented(NorvakLib_GetNamesOfSeries(0, names.get(), bytes)), "names");
    std::unique_ptr<SeriesParameterRecord> params(new SeriesParameterRecord);
    const uint32_t p = NorvakLib_GetParameterOfSeries(0, series, params.get());
    Check(Documented(p), "parameters");
    std::unique_ptr<ChannelParameters> channelParams(new ChannelParameters);
    Check(
        Documented(NorvakLib_GetChannelParameterOfSeries(0, series, channel, channelParams.get())),
        "channel settings");
    std::unique_ptr<float[]> values(new float[bytes / 4 + 1]);
    Check(Documented(NorvakLib_GetRecordsOfSeries(0, series, values.get(), bytes, first, count)),
          "records");
    if (p == NORVAKLIB_OK)
        Check(Documented(NorvakLib_GetRecordsOfSeries(0, series, values.get(), bytes, 1, 1)),
              "first record");
    return 0;
}
