// The transfer list fed by the caller (NorvakLib_PrepareOnline, NorvakLib_ThrowOnlineBuffer),
// the readers' results and counts, the raw reader, and the actual values.
#include <algorithm>
#include <atomic>

#include "online_support.h"

namespace norvak::test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// Packed normal values of value format 2 (sign, decimals, five digits): 1234.5, -0.5, 7.
const Bytes kPacked = {0x11, 0x23, 0x45, 0x90, 0x00, 0x05, 0x00, 0x00, 0x07};

Bytes Readings(const std::vector<uint32_t>& words) {
    Bytes b;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return b;
}

// Appends `bytes` and the one byte the threads append behind each transfer.
void Throw(const Bytes& bytes) {
    Bytes b = bytes;
    b.push_back(0);
    NorvakLib_ThrowOnlineBuffer(b.data(), static_cast<uint32_t>(b.size()), 0);
}

class ValuesTest : public OnlineTest {
protected:
    // A 0x93B0 (value format 2) whose channels 0 to 11 deliver float readings, with the
    // channel table loaded for them.
    void FloatChannels() {
        sim::SimInstrument& inst = Attach(0x93B0);
        Channels(inst, [](sim::ChannelsModel& m) {
            for (unsigned ch = 0; ch < 12; ++ch) m.channels[ch].sensorType = 0;
        });
        ConnectAndIdentify();
        ChannelParameters p;
        for (uint16_t ch = 0; ch < 12; ++ch)
            ASSERT_EQ(NorvakLib_GetChannelParameter2(0, ch, &p), NORVAKLIB_OK);
    }
};

TEST_F(ValuesTest, NormalRecordsAndTheBufferLimit) {
    FloatChannels();
    uint32_t flag = 0;
    ASSERT_EQ(NorvakLib_PrepareOnline(0x7, 4, &flag, 0), NORVAKLIB_OK);
    float v[4] = {-1, -1, -1, -1};
    uint16_t count = 9;
    EXPECT_EQ(NorvakLib_GetOnlineValues(0, v, sizeof v, &count), NORVAKLIB_E_NO_ONLINE_VALUES);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(v[0], -1.0f);
    struct Case {
        uint16_t bufferBytes;
        uint32_t result;
        unsigned values;
        uint16_t count;
    };
    for (const Case& k : {Case{12, NORVAKLIB_OK, 3, 1}, Case{8, NORVAKLIB_E_BUFFER_SIZE, 2, 0},
                          Case{3, NORVAKLIB_E_BUFFER_SIZE, 0, 0}}) {
        SCOPED_TRACE(k.bufferBytes);
        Throw(kPacked);
        EXPECT_EQ(flag, 1u);
        flag = 0;
        float out[4] = {-1, -1, -1, -1};
        EXPECT_EQ(NorvakLib_GetOnlineValues(0, out, k.bufferBytes, &count), k.result);
        EXPECT_EQ(count, k.count);
        const float expected[3] = {1234.5f, -0.5f, 7.0f};
        for (unsigned i = 0; i < 4; ++i) {
            if (i < k.values)
                EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
            else
                EXPECT_EQ(out[i], -1.0f) << i;
        }
        // The transfer is consumed, fitting or not.
        EXPECT_EQ(NorvakLib_GetOnlineValues(0, out, sizeof out, &count),
                  NORVAKLIB_E_NO_ONLINE_VALUES);
    }
}

TEST_F(ValuesTest, HighSpeedRecordsWalkTheSelectedChannels) {
    FloatChannels();
    ASSERT_EQ(NorvakLib_PrepareOnline((1u << 0) | (1u << 2) | (1u << 5), 4, nullptr, 1),
              NORVAKLIB_OK);
    Throw(Readings({10, 11, 12, 13, 14, 15}));
    float v[8];
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetOnlineValues(0, v, sizeof v, &count), NORVAKLIB_OK);
    EXPECT_EQ(count, 2u);
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(BitsOf(v[i]), 10 + i);
    // Channels 8 and 9: channel 9 decodes the reading of channel 8 again, also the last
    // reading of the transfer, and a record has a value of each.
    struct PairCase {
        uint64_t mask;
        std::vector<uint32_t> readings;
        uint16_t bufferBytes;
        uint32_t result;
        uint16_t count;
        std::vector<float> values;
    };
    const PairCase pairs[] = {
        {0x300, {0x41200000, 0x41A00000}, sizeof v, NORVAKLIB_OK, 2, {10, 10, 20, 20}},
        // Channel 7 first, channel 10 after the pair.
        {0x780,
         {0x3F800000, 0x41200000, 0x40000000, 0x40400000, 0x41A00000, 0x40800000},
         sizeof v,
         NORVAKLIB_OK,
         2,
         {1, 10, 10, 2, 3, 20, 20, 4}},
        // No room for channel 9 of the last record: a value is missing.
        {0x300, {0x41200000, 0x41A00000}, 12, NORVAKLIB_E_BUFFER_SIZE, 1, {10, 10, 20}},
    };
    for (const PairCase& k : pairs) {
        SCOPED_TRACE(testing::Message() << "mask " << k.mask << " buffer " << k.bufferBytes);
        ASSERT_EQ(NorvakLib_PrepareOnline(k.mask, 4, nullptr, 1), NORVAKLIB_OK);
        Throw(Readings(k.readings));
        std::fill(std::begin(v), std::end(v), -1.0f);
        EXPECT_EQ(NorvakLib_GetOnlineValues(0, v, k.bufferBytes, &count), k.result);
        EXPECT_EQ(count, k.count);
        for (size_t i = 0; i < std::size(v); ++i)
            EXPECT_EQ(v[i], i < k.values.size() ? k.values[i] : -1.0f) << i;
    }
    // A reading cut short by the end of the transfer reads its missing bytes as 0.
    ASSERT_EQ(NorvakLib_PrepareOnline(0x1, 4, nullptr, 1), NORVAKLIB_OK);
    const Bytes cut = {0x01, 0x02, 0x03};
    NorvakLib_ThrowOnlineBuffer(cut.data(), 3, 0);
    ASSERT_EQ(NorvakLib_GetOnlineValues(0, v, sizeof v, &count), NORVAKLIB_OK);
    EXPECT_EQ(BitsOf(v[0]), 0x030201u);
}

TEST_F(ValuesTest, PreparedListNeedsNoInstrument) {
    uint32_t flag = 0;
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0018), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_PrepareOnline(0x3, 8, &flag, 0), NORVAKLIB_OK);
    // Skipping the first byte: the 9 bytes after it are the transfer.
    Bytes b = {0xEE};
    b.insert(b.end(), kPacked.begin(), kPacked.end());
    NorvakLib_ThrowOnlineBuffer(b.data(), 9, 1);
    EXPECT_EQ(flag, 1u);
    EXPECT_THAT(Trace(), Contains("NorvakLib_ThrowOnlineBuffer()"));
    float v[4];
    uint16_t count = 0;
    // Slot 4 holds no instrument, and none is attached at all.
    ASSERT_EQ(NorvakLib_GetOnlineValues(4, v, sizeof v, &count), NORVAKLIB_OK);
    EXPECT_EQ(count, 1u);  // three values of two channels
    EXPECT_FLOAT_EQ(v[0], 1234.5f);
    // A channel mask without a bit: nothing to walk, and the transfer stays.
    ASSERT_EQ(NorvakLib_PrepareOnline(0, 8, nullptr, 1), NORVAKLIB_OK);
    Throw(Readings({1}));
    EXPECT_EQ(NorvakLib_GetOnlineValues(4, v, sizeof v, &count), NORVAKLIB_E_ONLINE_CHANNEL);
    uint8_t raw[16];
    ASSERT_EQ(NorvakLib_GetRawOnlineValues(4, raw, sizeof raw, &count), NORVAKLIB_OK);
    EXPECT_EQ(count, 0u);  // 5 bytes of 8-byte records
    // Without the prepared state the slot is checked again.
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetOnlineValues(4, v, sizeof v, &count), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_GetRawOnlineValues(4, raw, sizeof raw, &count), NORVAKLIB_E_NO_SUCH_SLOT);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetOnlineValues(0, v, sizeof v, &count), NORVAKLIB_E_NOT_INITIALIZED);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetOnlineValues(0, nullptr, sizeof v, &count), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetOnlineValues(0, v, sizeof v, nullptr), NORVAKLIB_E_PARAMETER);
}

TEST_F(ValuesTest, DeletingTheList) {
    ASSERT_EQ(NorvakLib_PrepareOnline(0x1, 4, nullptr, 1), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0008), NORVAKLIB_OK);
    NorvakLib_DeleteAllThreadBuffer();
    EXPECT_EQ(TraceCount("Handle pRead list"), 1u);
    EXPECT_EQ(TraceCount("Delete Readpointer"), 0u);
    sim_.ClearTrace();
    Throw(Readings({1}));
    Throw(Readings({2}));
    NorvakLib_DeleteAllThreadBuffer();
    // Three blocks (two transfers and the empty tail); the first belongs to the library.
    EXPECT_EQ(TraceCount("Handle pRead list"), 3u);
    EXPECT_EQ(TraceCount("Delete Readpointer"), 2u);
    float v[4];
    uint16_t count = 0;
    EXPECT_EQ(NorvakLib_GetOnlineValues(0, v, sizeof v, &count), NORVAKLIB_E_NO_ONLINE_VALUES);
}

TEST_F(ValuesTest, RawReaderCopiesAtMostTheCallersBuffer) {
    ASSERT_EQ(NorvakLib_PrepareOnline(0xF, 8, nullptr, 1), NORVAKLIB_OK);
    Bytes transfer(40);
    for (size_t i = 0; i < transfer.size(); ++i) transfer[i] = static_cast<uint8_t>(i + 1);
    Throw(transfer);
    uint8_t buffer[64];
    std::memset(buffer, 0xCC, sizeof buffer);
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetRawOnlineValues(0, buffer, sizeof buffer, &count), NORVAKLIB_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::memcmp(buffer, transfer.data(), 40), 0);
    EXPECT_EQ(buffer[40], 0);     // the byte behind the transfer
    EXPECT_EQ(buffer[41], 0xCC);  // nothing beyond the block's 41 bytes
    // A buffer of 20 bytes: what fits, its whole records, and the block is gone.
    Throw(transfer);
    std::memset(buffer, 0xCC, sizeof buffer);
    EXPECT_EQ(NorvakLib_GetRawOnlineValues(0, buffer, 20, &count), NORVAKLIB_E_BUFFER_SIZE);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buffer[19], 20);
    EXPECT_EQ(buffer[20], 0xCC);
    EXPECT_EQ(NorvakLib_GetRawOnlineValues(0, buffer, sizeof buffer, &count),
              NORVAKLIB_E_NO_ONLINE_VALUES);
    EXPECT_EQ(count, 0u);
    // A transfer longer than a block is cut to the block's 4002 bytes.
    Bytes big(5000, 0x5A);
    NorvakLib_ThrowOnlineBuffer(big.data(), static_cast<uint32_t>(big.size()), 0);
    std::vector<uint8_t> out(6000, 0);
    ASSERT_EQ(
        NorvakLib_GetRawOnlineValues(0, out.data(), static_cast<uint32_t>(out.size()), &count),
        NORVAKLIB_OK);
    EXPECT_EQ(count, 4002u / 8);
    EXPECT_EQ(out[4001], 0x5A);
    EXPECT_EQ(out[4002], 0);
    // Nothing to append: no block, no flag.
    uint32_t flag = 0;
    ASSERT_EQ(NorvakLib_PrepareOnline(0xF, 8, &flag, 1), NORVAKLIB_OK);
    NorvakLib_ThrowOnlineBuffer(nullptr, 10, 0);
    NorvakLib_ThrowOnlineBuffer(big.data(), 0, 0);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(NorvakLib_GetRawOnlineValues(0, buffer, sizeof buffer, &count),
              NORVAKLIB_E_NO_ONLINE_VALUES);
}

TEST_F(ValuesTest, RawStartChecks) {
    sim::SimInstrument& inst = Online(0x7140);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x000C), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_PrepareOnline(0xF, 8, nullptr, 1), NORVAKLIB_OK);
    sim_.ClearTrace();
    EXPECT_EQ(NorvakLib_StartRawOnlineMode(0, 1, 1, 0, nullptr, nullptr),
              NORVAKLIB_E_HIGHSPEED_START);
    // No error line, and the record size of the prepare is kept.
    EXPECT_THAT(Trace(), Not(Contains(testing::HasSubstr("e000002608x"))));
    Throw(Bytes(40, 1));
    uint8_t buffer[64];
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetRawOnlineValues(0, buffer, sizeof buffer, &count), NORVAKLIB_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_THAT(inst.Commands("AO"), IsEmpty());
    // Refused by the instrument: online mode stays off.
    inst.Script("AO", {Reaction::Reply({0, 3})});
    EXPECT_EQ(NorvakLib_StartRawOnlineMode(0, 1, 8, 2, nullptr, nullptr),
              NORVAKLIB_E_HIGHSPEED_START);
    EXPECT_EQ(NorvakLib_StartRawOnlineMode(3, 1, 8, 2, nullptr, nullptr), NORVAKLIB_E_NO_SUCH_SLOT);
    // While normal mode runs.
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 1, 10, nullptr, nullptr), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StartRawOnlineMode(0, 1, 8, 2, nullptr, nullptr),
              NORVAKLIB_E_ONLINE_ACTIVE);
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("AO").size(), 1u);
}

TEST_F(ValuesTest, RawTransfersAndShortOnes) {
    sim::SimInstrument& inst = Online(0x7140);
    // Records of ten 4-byte readings, one 40-byte transfer each, one every 5 ms.
    Model(inst, [](sim::OnlineFeature& f) { f.maxTransferBytes = 40; });
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0010), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StartRawOnlineMode(0, 10, 8, 5, nullptr, nullptr), NORVAKLIB_OK);
    EXPECT_TRUE(WaitFor([&] { return TraceHas("RawOnline Thread (Bulk) is started"); }));
    uint8_t buffer[100];
    uint16_t count = 0;
    ASSERT_TRUE(WaitFor([&] {
        return NorvakLib_GetRawOnlineValues(0, buffer, sizeof buffer, &count) == NORVAKLIB_OK;
    }));
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(TraceHas("RawOnline-Thread (Bulk): 40 Bytes "));
    // The instrument goes quiet and sends a transfer of 2 bytes: no block for it.
    Model(inst, [](sim::OnlineFeature& f) { f.stream.mode = sim::StreamMode::kIdle; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (NorvakLib_GetRawOnlineValues(0, buffer, sizeof buffer, &count) == NORVAKLIB_OK) {
    }
    sim_.ClearTrace();
    const int reads = inst.ReadAttempts();
    inst.Send({1, 2});
    ASSERT_TRUE(
        WaitFor([&] { return TraceHas("Buffer empty") && inst.ReadAttempts() > reads + 1; }));
    EXPECT_EQ(NorvakLib_GetRawOnlineValues(0, buffer, sizeof buffer, &count),
              NORVAKLIB_E_NO_ONLINE_VALUES);
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    EXPECT_TRUE(TraceHas("RawOnline Thread (Bulk) is ended"));
}

void NORVAKLIB_CALL CountRawValues(uint16_t count, const float* values);
std::atomic<unsigned> gRawCalls{0};
std::atomic<uint32_t> gRawFirst{0};
void NORVAKLIB_CALL CountRawValues(uint16_t count, const float* values) {
    if (gRawCalls++ == 0) gRawFirst = count == 0 ? 0xFFFFFFFF : BitsOf(values[0]);
}

TEST_F(ValuesTest, RawEventHandlerGetsHighSpeedValuesOfFourChannels) {
    sim::SimInstrument& inst = Attach(0x93B0);
    Channels(inst, [](sim::ChannelsModel& m) {
        for (unsigned ch = 0; ch < 4; ++ch) m.channels[ch].sensorType = 0;
    });
    ConnectAndIdentify();
    ChannelParameters p;
    for (uint16_t ch = 0; ch < 4; ++ch)
        ASSERT_EQ(NorvakLib_GetChannelParameter2(0, ch, &p), NORVAKLIB_OK);
    Model(inst, [](sim::OnlineFeature& f) { f.signals.assign(4, sim::Signal::Sequence()); });
    gRawCalls = 0;
    ASSERT_EQ(NorvakLib_StartRawOnlineMode(0, 4, 16, 2, nullptr, CountRawValues), NORVAKLIB_OK);
    ASSERT_TRUE(WaitFor([] { return gRawCalls.load() >= 2; }));
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    EXPECT_EQ(gRawFirst.load(), 0u);
}

TEST_F(ValuesTest, ActualValuesOfTheFamilyFromYra) {
    sim::SimInstrument& inst = Attach(0x72A1);
    // Current inputs (the family's analogue inputs: 2-byte readings).
    Channels(inst, [](sim::ChannelsModel& m) {
        m.channels[1].wireCode = 0;
        m.channels[3].wireCode = 1;
    });
    ConnectAndIdentify();
    OnlineChannelConfiguration config;
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    ChannelParameters p;
    ASSERT_EQ(NorvakLib_GetChannelParameter2(0, 1, &p), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetChannelParameter2(0, 3, &p), NORVAKLIB_OK);
    inst.Script("YRA", {Reaction::Reply({0x10, 0x01, 0x20, 0x03})});
    float v[3] = {-1, -1, -1};
    ASSERT_EQ(NorvakLib_GetActualValues(0, 0xA, v, sizeof v), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("YRA").back().bytes, Text("YRA"));
    EXPECT_EQ(v[2], -1.0f);
    // The same readings through the high-speed decoder: channel 1 from reply bytes 0 and
    // 1, channel 3 from bytes 2 and 3.
    ASSERT_EQ(NorvakLib_PrepareOnline(0xA, 4, nullptr, 1), NORVAKLIB_OK);
    Throw(Readings({0x0110, 0x0320}));
    float hs[2];
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetOnlineValues(0, hs, sizeof hs, &count), NORVAKLIB_OK);
    EXPECT_EQ(BitsOf(v[0]), BitsOf(hs[0]));
    EXPECT_EQ(BitsOf(v[1]), BitsOf(hs[1]));
    EXPECT_NE(BitsOf(hs[0]), BitsOf(hs[1]));
}

TEST_F(ValuesTest, ActualValuesFromAOneRecordStart) {
    sim::SimInstrument& inst = Online(0xA4D0);  // 40 channels, value format 2
    inst.Script("S", {Reaction::Reply(kPacked)});
    float v[4] = {-1, -1, -1, -1};
    ASSERT_EQ(NorvakLib_GetActualValues(0, 0x7, v, 12), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("S").back().bytes,
              (Bytes{'S', 7, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 'A', 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_FLOAT_EQ(v[0], 1234.5f);
    EXPECT_FLOAT_EQ(v[1], -0.5f);
    EXPECT_FLOAT_EQ(v[2], 7.0f);
    EXPECT_EQ(v[3], -1.0f);
    // Through the instrument's own one-record stream.
    Model(inst, [](sim::OnlineFeature& f) {
        f.signals = {sim::Signal::Constant(3.25), sim::Signal::Constant(-8)};
    });
    ASSERT_EQ(NorvakLib_GetActualValues(0, 0x3, v, 8), NORVAKLIB_OK);
    EXPECT_FLOAT_EQ(v[0], 3.25f);
    EXPECT_FLOAT_EQ(v[1], -8.0f);
}

TEST_F(ValuesTest, ActualValuesChecks) {
    sim::SimInstrument& inst = Online(0x5E0C);  // six channels
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0004), NORVAKLIB_OK);
    float v[4] = {-1, -1, -1, -1};
    // A channel the list does not know: no exchange and no error line.
    EXPECT_EQ(NorvakLib_GetActualValues(0, 1u << 6, v, sizeof v),
              NORVAKLIB_E_CHANNEL_PARAMETER_UNKNOWN);
    EXPECT_THAT(Trace(), IsEmpty());
    EXPECT_EQ(NorvakLib_GetActualValues(0, 0x7, v, 8), NORVAKLIB_E_BUFFER_SIZE);
    EXPECT_THAT(Trace(), Contains("NorvakLib_GetActualValues(): e000000108x"));
    EXPECT_THAT(inst.Commands("S"), IsEmpty());
    EXPECT_EQ(NorvakLib_GetActualValues(1, 0x1, v, sizeof v), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_GetActualValues(0, 0x1, nullptr, sizeof v), NORVAKLIB_E_PARAMETER);
    // An instrument that does not answer: success, nothing written.
    inst.Script("S", {Reaction::None()});
    EXPECT_EQ(NorvakLib_GetActualValues(0, 0x3, v, sizeof v), NORVAKLIB_OK);
    EXPECT_EQ(v[0], -1.0f);
    EXPECT_EQ(inst.Commands("S").back().bytes,
              (Bytes{'S', 3, 0, 10, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The online channel masks select entries of the channel list the library keeps, so
// every call that checks a mask refuses it until the list has been read for the slot,
// without sending anything; once read, the same call reaches the instrument.
TEST_F(ValuesTest, MaskCallsNeedTheChannelListFirst) {
    struct Case {
        const char* name;
        const char* mnemonic;
        std::function<uint32_t()> call;
        uint32_t before;
    };
    float v[4] = {};
    const std::vector<Case> cases = {
        {"GetActualValues", "S", [&] { return NorvakLib_GetActualValues(0, 0x3, v, sizeof v); },
         NORVAKLIB_E_CHANNEL_PARAMETER_UNKNOWN},
        {"StartOnlineMode", "S",
         [] { return NorvakLib_StartOnlineMode(0, 0x3, 100, nullptr, nullptr); },
         NORVAKLIB_E_ONLINE_CHANNEL},
        {"StartOnlineModeEx", "S",
         [] { return NorvakLib_StartOnlineModeEx(0, 0x3, 100, 5, nullptr, nullptr); },
         NORVAKLIB_E_ONLINE_CHANNEL},
    };
    sim::SimInstrument& inst = Attach(0x5E0C);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Connecting again forgets the list read before.
        NorvakLib_Disconnect();
        ConnectAndIdentify();
        inst.ClearCommands();
        EXPECT_EQ(k.call(), k.before);
        EXPECT_THAT(inst.Commands(k.mnemonic), IsEmpty());
        OnlineChannelConfiguration config;
        ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
        EXPECT_EQ(k.call(), NORVAKLIB_OK);
        EXPECT_EQ(inst.Commands(k.mnemonic).size(), 1u);
        NorvakLib_StopOnlineMode(0);
    }
}

TEST_F(ValuesTest, ActualRawValues) {
    sim::SimInstrument& inst = Online(0x5E0C);
    uint8_t buffer[100];
    uint16_t count = 9;
    // The instrument's own reply: a status word and four inputs.
    ASSERT_EQ(NorvakLib_GetActualRawValues(0, buffer, sizeof buffer, &count), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("AS").back().bytes, Text("AS"));
    EXPECT_EQ(count, 6u);
    const Bytes reply = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    inst.Script("AS", {Reaction::Reply(reply)});
    ASSERT_EQ(NorvakLib_GetActualRawValues(0, buffer, sizeof buffer, &count), NORVAKLIB_OK);
    EXPECT_EQ(count, 6u);  // the 10 bytes and the 2 behind them
    EXPECT_EQ(std::memcmp(buffer, reply.data(), 10), 0);
    inst.Script("AS", {Reaction::Reply(reply)});
    std::memset(buffer, 0xCC, sizeof buffer);
    EXPECT_EQ(NorvakLib_GetActualRawValues(0, buffer, 8, &count), NORVAKLIB_E_BUFFER_SIZE);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(buffer[8], 0xCC);
    // A refusal first: asked again, and the second answer is delivered.
    inst.ClearCommands();
    inst.Script("AS", {Reaction::Reply({1, 0, 0, 0}), Reaction::Reply(reply)});
    ASSERT_EQ(NorvakLib_GetActualRawValues(0, buffer, sizeof buffer, &count), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("AS").size(), 2u);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(buffer[9], 9);
}

TEST_F(ValuesTest, ActualRawValuesOnlyOnTheOneType) {
    Online(0x7140);
    uint8_t buffer[16];
    uint16_t count = 9;
    EXPECT_EQ(NorvakLib_GetActualRawValues(0, buffer, sizeof buffer, &count),
              NORVAKLIB_E_NOT_SUPPORTED_FUNCTION);
    EXPECT_EQ(count, 0u);
    count = 9;
    EXPECT_EQ(NorvakLib_GetActualRawValues(2, buffer, sizeof buffer, &count),
              NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(NorvakLib_GetActualRawValues(0, nullptr, sizeof buffer, &count),
              NORVAKLIB_E_PARAMETER);
}

}  // namespace
}  // namespace norvak::test
