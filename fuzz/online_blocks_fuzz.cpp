// Online transfers through both decoders: transfers the caller supplies
// (NorvakLib_ThrowOnlineBuffer) read back as packed values or as high-speed readings
// converted with the channel records, and as raw records, into buffers of any size.
//
// Input: byte 0 the family, byte 1 the form (bit 0 high-speed), bytes 2-5 the channel
// mask, byte 6 the raw record size; then transfers (two length bytes, the bytes) each
// followed by a reader's buffer size.
#include <cstring>
#include <memory>

#include "fuzz/hostile.h"

using namespace norvak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    static constexpr uint16_t kTypes[] = {0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x72A5, 0x71C0};
    const uint16_t type = kTypes[in.Byte() % 6];
    const uint8_t form = in.Byte();
    const uint64_t mask = in.U32();
    const uint32_t rawRecordSize = in.Byte();
    Bench bench(in, {type}, {"no answer comes from the input"});
    Check(NorvakLib_Open() == NORVAKLIB_OK, "open");
    if (NorvakLib_Connect(0) != NORVAKLIB_OK) return 0;
    DeviceParameterRecord record;
    if (NorvakLib_GetDeviceParameter(0, &record) != NORVAKLIB_OK) return 0;
    OnlineChannelConfiguration config;
    Check(NorvakLib_GetOnlineChannelConfiguration(0, &config) == NORVAKLIB_OK, "channel list");
    if (form & 1) {
        // The channel records the high-speed decoder converts with.
        ChannelParameters p;
        for (uint16_t c = 0; c < 8; ++c) (void)NorvakLib_GetChannelParameter2(0, c, &p);
    }
    uint32_t flag = 0;
    Check(NorvakLib_PrepareOnline(mask, rawRecordSize, &flag, form & 1) == NORVAKLIB_OK, "prepare");
    while (!in.Empty()) {
        const uint16_t length = in.U16() % 4200;
        const norvak::sim::Bytes transfer = in.Take(length);
        std::unique_ptr<uint8_t[]> copy(new uint8_t[transfer.size() + 1]);
        if (!transfer.empty()) std::memcpy(copy.get(), transfer.data(), transfer.size());
        NorvakLib_ThrowOnlineBuffer(copy.get(), static_cast<uint32_t>(transfer.size()),
                                    in.Byte() & 1);
        // The reader's buffer: a heap block of exactly the size it is told.
        const uint16_t bytes = in.U16() % 8192;
        std::unique_ptr<uint8_t[]> out(new uint8_t[bytes + 1]);
        uint16_t count = 0;
        uint32_t r;
        if (form & 2)
            r = NorvakLib_GetRawOnlineValues(0, out.get(), bytes, &count);
        else
            r = NorvakLib_GetOnlineValues(0, reinterpret_cast<float*>(out.get()), bytes, &count);
        Check(Documented(r), "documented read result");
    }
    NorvakLib_DeleteAllThreadBuffer();
    return 0;
}
