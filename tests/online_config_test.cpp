// The online channel list ("K", the Ex variant), the high-speed limits, and the checks
// and command layouts of the online starts.
#include "online_support.h"

namespace norvak::test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

Bytes Strings(const std::vector<std::string>& parts) {
    Bytes b;
    for (const std::string& s : parts) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    return b;
}

void ExpectEntry(const OnlineChannelConfiguration& c, unsigned i, const char* name,
                 const char* unit) {
    EXPECT_STREQ(c.Channels[i].Name, name) << "entry " << i;
    EXPECT_STREQ(c.Channels[i].Unit, unit) << "entry " << i;
    EXPECT_EQ(c.Channels[i].ChannelMask, uint64_t{1} << i) << "entry " << i;
}

void ExpectUnused(const OnlineChannelConfiguration& c, unsigned from) {
    const OnlineChannelEntry zero{};
    for (unsigned i = from; i < 40; ++i)
        EXPECT_EQ(std::memcmp(&c.Channels[i], &zero, sizeof zero), 0) << "entry " << i;
}

TEST_F(OnlineTest, ChannelListFromTheInstrumentsReply) {
    sim::SimInstrument& inst = Attach(0x7140);
    ConnectAndIdentify();
    inst.Script("K", {Reaction::Reply(Strings({"P1", "bar", "T1",
                                               "\xF8"
                                               "C"}))});
    OnlineChannelConfiguration c;
    std::memset(&c, 0xAA, sizeof c);
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &c), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("K").back().bytes, Text("K"));
    EXPECT_EQ(c.RecordVersion, 1);
    EXPECT_EQ(c.DeviceIndex, 0);
    EXPECT_EQ(c.reserved1, 0u);
    ExpectEntry(c, 0, "P1", "bar");
    ExpectEntry(c, 1, "T1",
                "\xB0"
                "C");
    ExpectUnused(c, 2);
}

struct ListCase {
    const char* what;
    Bytes reply;
    unsigned entries;
};

TEST_F(OnlineTest, ChannelListShapes) {
    std::vector<std::string> forty;
    for (int i = 0; i < 40; ++i) {
        forty.push_back("N" + std::to_string(i));
        forty.push_back("u");
    }
    Bytes unterminated = Strings({"P1", "bar"});
    const std::string tail = "LONGNAME";
    unterminated.insert(unterminated.end(), tail.begin(), tail.end());
    const std::vector<ListCase> cases = {
        {"40 pairs", Strings(forty), 32},
        {"a name without unit", Strings({"P1", "bar", "T1"}), 2},
        {"long texts are cut", Strings({"ABCDEFG", "0123456789ABCDEFGH"}), 1},
        {"a last name without its zero byte", unterminated, 2},
        {"no bytes", {}, 0},
    };
    sim::SimInstrument& inst = Attach(0x7140);
    ConnectAndIdentify();
    for (const ListCase& k : cases) {
        SCOPED_TRACE(k.what);
        inst.Script("K", {Reaction::Reply(k.reply)});
        OnlineChannelConfiguration c;
        ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &c), NORVAKLIB_OK);
        EXPECT_EQ(c.RecordVersion, 1);
        unsigned used = 0;
        while (used < 40 && c.Channels[used].ChannelMask != 0) ++used;
        EXPECT_EQ(used, k.entries);
        ExpectUnused(c, k.entries);
        // The Ex variant gives the same record from the same bytes behind a leading byte.
        Bytes image(1 + k.reply.size(), 0x55);
        std::copy(k.reply.begin(), k.reply.end(), image.begin() + 1);
        OnlineChannelConfiguration ex;
        ASSERT_EQ(NorvakLib_GetOnlineChannelConfigurationEx(
                      0, &ex, image.data(), static_cast<uint16_t>(k.reply.size() + 2)),
                  NORVAKLIB_OK);
        EXPECT_EQ(std::memcmp(&c, &ex, sizeof c), 0);
    }
    // The last cases in detail.
    inst.Script("K", {Reaction::Reply(Strings(forty))});
    OnlineChannelConfiguration c;
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &c), NORVAKLIB_OK);
    EXPECT_EQ(c.Channels[31].ChannelMask, 0x80000000u);
    EXPECT_STREQ(c.Channels[31].Name, "N31");
    inst.Script("K", {Reaction::Reply(Strings({"P1", "bar", "T1"}))});
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &c), NORVAKLIB_OK);
    ExpectEntry(c, 1, "T1", "");
    inst.Script("K", {Reaction::Reply(Strings({"ABCDEFG", "0123456789ABCDEFGH"}))});
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &c), NORVAKLIB_OK);
    ExpectEntry(c, 0, "ABCD", "0123456789ABCD");
    inst.Script("K", {Reaction::Reply(unterminated)});
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &c), NORVAKLIB_OK);
    ExpectEntry(c, 1, "LONG", "");
}

TEST_F(OnlineTest, ExVariantEdges) {
    const Bytes image = {0, 'X', '1', 0, 'V', 0};
    OnlineChannelConfiguration c;
    // No session, no check, no trace: the list is built all the same.
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfigurationEx(3, &c, image.data(), 7), NORVAKLIB_OK);
    EXPECT_EQ(c.DeviceIndex, 3);
    ExpectEntry(c, 0, "X1", "V");
    for (uint16_t length : {0, 1, 2}) {
        ASSERT_EQ(NorvakLib_GetOnlineChannelConfigurationEx(3, &c, image.data(), length),
                  NORVAKLIB_OK);
        EXPECT_EQ(c.RecordVersion, 1);
        ExpectUnused(c, 0);
    }
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfigurationEx(2, &c, nullptr, 100), NORVAKLIB_OK);
    ExpectUnused(c, 0);
    // A slot the table does not have: nothing written.
    std::memset(&c, 0x77, sizeof c);
    EXPECT_EQ(NorvakLib_GetOnlineChannelConfigurationEx(6, &c, image.data(), 7),
              NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(c.RecordVersion, 0x7777);
    EXPECT_EQ(NorvakLib_GetOnlineChannelConfigurationEx(0, nullptr, image.data(), 7),
              NORVAKLIB_E_PARAMETER);
    EXPECT_THAT(Trace(), IsEmpty());
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

TEST_F(OnlineTest, FailedChannelListReadChangesNothing) {
    sim::SimInstrument& inst = Online(0x5E0C);
    inst.Script("K", {Reaction::None()});
    OnlineChannelConfiguration c;
    std::memset(&c, 0x33, sizeof c);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0004), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &c), NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_EQ(c.RecordVersion, 0x3333);
    EXPECT_THAT(Trace(), Contains("NorvakLib_GetOnlineChannelConfiguration(): e000004108x"));
    // The kept list is the one read before: channel 0 still starts.
    uint32_t flag = 0;
    EXPECT_EQ(NorvakLib_StartOnlineMode(0, 1, 10, &flag, nullptr), NORVAKLIB_OK);
    // While online mode runs the list is not read: the thread owns the reply pipe.
    EXPECT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &c), NORVAKLIB_E_ONLINE_ACTIVE);
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
}

TEST_F(OnlineTest, ChannelListFrameChecks) {
    OnlineChannelConfiguration c;
    EXPECT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, nullptr), NORVAKLIB_E_PARAMETER);
    EXPECT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &c), NORVAKLIB_E_NO_SUCH_SLOT);
    Attach(0x7140);
    Connect();
    EXPECT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &c), NORVAKLIB_E_NOT_IDENTIFIED);
    ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &c), NORVAKLIB_E_NOT_INITIALIZED);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

struct LimitCase {
    uint16_t type;
    uint64_t mask;
    uint32_t rate;
    uint32_t result;
    uint32_t records;
    uint16_t minutes;
};

TEST_F(OnlineTest, HighSpeedLimits) {
    const std::vector<LimitCase> cases = {
        {0xA4D0, 0xF, 1, NORVAKLIB_OK, 2000000, 33},
        {0x93B0, 0xF, 1, NORVAKLIB_OK, 500000, 8},
        {0x93B0, 0xFF, 2, NORVAKLIB_OK, 250000, 8},
        {0xA4D0, 0x7, 1, NORVAKLIB_OK, 0, 0},
        {0xA4D0, 0x7F, 2, NORVAKLIB_OK, 1142857, 38},
        {0xA4D0, 0x7F, 3, NORVAKLIB_OK, 0, 0},
        {0xA4D0, 0x3FF, 3, NORVAKLIB_OK, 800000, 40},
        {0xA4D0, 0xFFFF, 4, NORVAKLIB_OK, 0, 0},
        {0x7140, 0xFF, 1, NORVAKLIB_OK, 0, 0},  // no capacity known
        {0xA4D0, 0xF, 15, NORVAKLIB_E_ONLINE_RATE, 0, 0},
        {0xA4D0, 0xF, 20, NORVAKLIB_OK, 0, 0},
        {0xA4D0, 0xF, 0, NORVAKLIB_E_ONLINE_RATE, 0, 0},  // below MinOnlineRate 1
        {0xA4D0, 0, 1, NORVAKLIB_E_ONLINE_CHANNEL, 0, 0},
    };
    Attach(0xA4D0);
    Attach(0x93B0);
    Attach(0x7140);
    ConnectAndIdentify();
    auto slotOf = [](uint16_t type) -> uint16_t {
        return type == 0xA4D0 ? 0 : type == 0x93B0 ? 1 : 2;
    };
    for (const LimitCase& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << k.type << " mask " << k.mask << std::dec << " rate " << k.rate);
        uint32_t records = 99;
        uint16_t minutes = 99;
        EXPECT_EQ(NorvakLib_GetMaxOnlineRecords(slotOf(k.type), k.mask, k.rate, &records),
                  k.result);
        EXPECT_EQ(NorvakLib_GetMaxOnlineTime(slotOf(k.type), k.mask, k.rate, &minutes), k.result);
        EXPECT_EQ(records, k.records);
        EXPECT_EQ(minutes, k.minutes);
    }
    uint32_t records = 99;
    uint16_t minutes = 99;
    EXPECT_EQ(NorvakLib_GetMaxOnlineRecords(3, 0xF, 1, &records), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(records, 0u);
    ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    records = 99;
    EXPECT_EQ(NorvakLib_GetMaxOnlineRecords(0, 0xF, 1, &records), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_EQ(NorvakLib_GetMaxOnlineTime(0, 0xF, 1, &minutes), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_EQ(records, 0u);
    EXPECT_EQ(minutes, 0u);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

void NORVAKLIB_CALL IgnoreValues(uint16_t, const float*) {}

TEST_F(OnlineTest, StartChecksInTheirOrder) {
    sim::SimInstrument& inst = Attach(0x5E0C);  // MinOnlineRate 10, six channels
    Connect();
    uint32_t flag = 0;
    // Not identified yet.
    EXPECT_EQ(NorvakLib_StartOnlineMode(0, 1, 10, &flag, nullptr), NORVAKLIB_E_NOT_IDENTIFIED);
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    // Identified, but no channel list read since connecting.
    EXPECT_EQ(NorvakLib_StartOnlineMode(0, 1, 10, &flag, nullptr), NORVAKLIB_E_ONLINE_CHANNEL);
    OnlineChannelConfiguration config;
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    struct Case {
        uint16_t slot;
        uint64_t mask;
        uint32_t rate;
        bool flag, handler;
        uint32_t result;
    };
    const std::vector<Case> cases = {
        {1, 1, 10, true, false, NORVAKLIB_E_NO_SUCH_SLOT},
        {0, 1, 5, true, false, NORVAKLIB_E_ONLINE_RATE},   // below MinOnlineRate
        {0, 1, 25, true, false, NORVAKLIB_E_ONLINE_RATE},  // not a multiple of 10
        {0, 0, 25, true, true, NORVAKLIB_E_ONLINE_RATE},   // the rate is tested first
        {0, 0, 20, true, true, NORVAKLIB_E_EVENT_FLAG_AND_HANDLER},
        {0, 0, 20, true, false, NORVAKLIB_E_ONLINE_CHANNEL},
        {0, 1u << 6, 20, false, false, NORVAKLIB_E_ONLINE_CHANNEL},  // six channels listed
        {0, uint64_t{1} << 40, 20, false, false, NORVAKLIB_E_ONLINE_CHANNEL},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "slot " << k.slot << " mask " << k.mask << " rate " << k.rate);
        EXPECT_EQ(NorvakLib_StartOnlineModeEx(k.slot, k.mask, k.rate, 0, k.flag ? &flag : nullptr,
                                              k.handler ? IgnoreValues : nullptr),
                  k.result);
    }
    EXPECT_THAT(inst.Commands("S"), IsEmpty());
    // Running: a second start is refused and does not disturb it.
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 20, nullptr, nullptr), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 30, nullptr, nullptr), NORVAKLIB_E_ONLINE_ACTIVE);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_E_ONLINE_ACTIVE);
    EXPECT_EQ(inst.Commands("S").size(), 1u);
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    // Closed library.
    ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StartOnlineMode(0, 1, 10, nullptr, nullptr), NORVAKLIB_E_NOT_INITIALIZED);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

struct NormalLayoutCase {
    uint16_t type;
    int channelCountD;  // -1: the model's own
    uint32_t rate;
    uint32_t records;
    uint8_t identified;
    Bytes expected;
};

TEST_F(OnlineTest, NormalStartCommandLayouts) {
    const uint64_t mask = 0x00030005;
    const std::vector<NormalLayoutCase> cases = {
        // 0x5E0C with 16 and with 17 channels: 2 mask bytes, then 4.
        {0x5E0C, 10, 20, 0, 1, {'S', 0x05, 0x00, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x5E0C, 11, 20, 7, 1, {'S', 0x05, 0x00, 0x03, 0x00, 20, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // 0xA4D0: 4 bytes each and the letter A behind the record count.
        {0xA4D0, -1, 30, 0x12345, 1, {'S',  0x05, 0x00, 0x03, 0x00, 30, 0, 0, 0, 0x45, 0x23,
                                      0x01, 0,    'A',  0,    0,    0,  0, 0, 0, 0,    0}},
        // A type the identification did not accept: the interval is sent in tens of
        // milliseconds.
        {0x1234, -1, 120, 0, 0, {'S', 0x05, 0x00, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const NormalLayoutCase& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.type);
        sim::SimInstrument& inst = sim_.Attach(k.type);
        if (k.channelCountD >= 0) {
            sim::Identity id = inst.identity();
            id.channelCountA = 4;
            id.channelCountB = 2;
            id.channelCountC = 0;
            id.channelCountD = static_cast<uint8_t>(k.channelCountD);
            inst.SetIdentity(id);
        }
        Connect();
        DeviceParameterRecord record;
        if (k.identified) {
            ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
        } else {
            ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record),
                      NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT);
        }
        std::vector<std::string> list;
        for (int i = 0; i < 18; ++i) {
            list.push_back("C" + std::to_string(i));
            list.push_back("u");
        }
        inst.Script("K", {Reaction::Reply(Strings(list))});
        OnlineChannelConfiguration config;
        ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
        inst.ClearCommands();
        ASSERT_EQ(NorvakLib_StartOnlineModeEx(0, mask, k.rate, k.records, nullptr, nullptr),
                  NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
        const auto starts = inst.Commands("S");
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].bytes, k.expected);
        EXPECT_EQ(inst.Commands("B").size(), 1u);
        ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
        inst.SetPlugged(false);
    }
}

TEST_F(OnlineTest, NormalStartIsWrittenTwiceWhenTheFirstWriteFails) {
    sim::SimInstrument& inst = Online(0x5E0C);
    sim::Faults f;
    f.failWrites = 1;
    inst.SetFaults(f);
    ASSERT_EQ(NorvakLib_StartOnlineMode(0, 1, 10, nullptr, nullptr), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    EXPECT_EQ(inst.Commands("S").size(), 1u);
    EXPECT_EQ(inst.WriteAttempts() >= 3, true);  // S failed, S, B
}

TEST_F(OnlineTest, HighSpeedStartCommandAndRecordLimits) {
    sim::SimInstrument& inst = Online(0x93B0);
    struct Case {
        uint64_t mask;
        uint32_t rate;
        uint32_t records;
        uint32_t result;
    };
    const std::vector<Case> cases = {
        {0xF, 1, 0, NORVAKLIB_E_ONLINE_RECORDS},
        {0xF, 1, 500001, NORVAKLIB_E_ONLINE_RECORDS},
        {0xF, 1, 500000, NORVAKLIB_OK},
        {0x7F, 2, 285714, NORVAKLIB_OK},
        {0x7F, 2, 285715, NORVAKLIB_E_ONLINE_RECORDS},
        {0x3FF, 3, 0, NORVAKLIB_E_ONLINE_RECORDS},
        {0x7, 1, 0, NORVAKLIB_OK},      // three channels: no limit
        {0xFFFFF, 4, 0, NORVAKLIB_OK},  // rates 4 to 9: no limit
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mask " << k.mask << " rate " << k.rate << " records " << k.records);
        inst.ClearCommands();
        EXPECT_EQ(NorvakLib_StartOnlineModeEx(0, k.mask, k.rate, k.records, nullptr, nullptr),
                  k.result);
        // A refused start leaves online mode off: a start is possible again.
        EXPECT_EQ(inst.Commands("O").size(), k.result == NORVAKLIB_OK ? 1u : 0u);
        EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    }
    inst.ClearCommands();
    ASSERT_EQ(
        NorvakLib_StartOnlineModeEx(0, 0x0000000100000203ull, 5, 0x01020304, nullptr, nullptr),
        NORVAKLIB_E_ONLINE_CHANNEL);  // bit 32 is never listed
    ASSERT_EQ(NorvakLib_StartOnlineModeEx(0, 0x00800203u, 5, 0x01020304, nullptr, nullptr),
              NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    const auto o = inst.Commands("O");
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].bytes, (Bytes{'O', 0x03, 0x02, 0x80, 0x00, 0, 0, 0, 0, 0x88, 0x13, 0, 0, 0x04,
                                 0x03, 0x02, 0x01, 0}));
    // The start read the records of the selected channels first.
    EXPECT_EQ(inst.Commands("PKR").size(), 4u);
}

TEST_F(OnlineTest, RefusedOrFailedHighSpeedStartLeavesOnlineModeOff) {
    sim::SimInstrument& inst = Online(0x93B0);
    inst.Script("O", {Reaction::Reply({0, 1})});
    EXPECT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 2, nullptr, nullptr), NORVAKLIB_E_HIGHSPEED_START);
    EXPECT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 2, nullptr, nullptr), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
    inst.Script("O", {Reaction::Stall()});
    EXPECT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 2, nullptr, nullptr),
              NORVAKLIB_E_USB_COMMUNICATION);
    // Nothing runs, and the session can close.
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

TEST_F(OnlineTest, HighSpeedStartFailsWithTheChannelLoad) {
    sim::SimInstrument& inst = Online(0x93B0);
    inst.Script("AKA", {Reaction::None()});
    EXPECT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 2, nullptr, nullptr),
              NORVAKLIB_E_USB_COMMUNICATION);
    EXPECT_THAT(inst.Commands("O"), IsEmpty());
    EXPECT_EQ(NorvakLib_StartOnlineMode(0, 0x3, 2, nullptr, nullptr), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_StopOnlineMode(0), NORVAKLIB_OK);
}

}  // namespace
}  // namespace norvak::test
