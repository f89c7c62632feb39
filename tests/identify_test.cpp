// Identification: the "V" reply layout, "PGSR" and "PCR", the device record and the
// functions that report it.
#include <cstring>

#include "fixture.h"

namespace norvak::test {
namespace {

using ::testing::IsEmpty;

using IdentifyTest = LibraryTest;

class FamilyTest : public LibraryTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(FamilyTest, RecordMirrorsTheIdentification) {
    sim::SimInstrument& inst = Attach(GetParam());
    Connect();
    const sim::Identity id = inst.identity();
    DeviceParameterRecord r;
    std::memset(&r, 0xCC, sizeof r);
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &r), NORVAKLIB_OK);
    EXPECT_EQ(r.RecordVersion, 1);
    EXPECT_EQ(r.DeviceIndex, 0);
    EXPECT_STREQ(r.DeviceName, id.name.c_str());
    EXPECT_EQ(r.TypeCode, id.typeCode);
    EXPECT_EQ(r.VariantCode, id.variantCode);
    EXPECT_EQ(r.PgsrValue, id.pgsrValue);
    EXPECT_EQ(r.FirmwareVersion, id.firmwareVersion);
    EXPECT_EQ(r.SeriesSupport, id.seriesSupport);
    EXPECT_EQ(r.ReceiveBufferSize, id.receiveBufferSize);
    EXPECT_EQ(r.SendBufferSize, id.sendBufferSize);
    EXPECT_EQ(r.ChannelCountA, id.channelCountA);
    EXPECT_EQ(r.ChannelCountB, id.channelCountB);
    EXPECT_EQ(r.ChannelCountC, id.channelCountC);
    EXPECT_EQ(r.ChannelCountD, id.channelCountD);
    EXPECT_EQ(r.reserved1, 0);
    EXPECT_EQ(r.AuxByte, id.auxByte);
    EXPECT_EQ(r.MinOnlineRate, id.minOnlineRate);
    EXPECT_EQ(r.reserved2, 0);
    // The rest of the name area is zero-filled.
    for (size_t i = id.name.size(); i < sizeof r.DeviceName; ++i) ASSERT_EQ(r.DeviceName[i], 0);
    float takt = 0;
    ASSERT_EQ(NorvakLib_GetDeviceTakt(0, &takt), NORVAKLIB_OK);
    EXPECT_EQ(std::memcmp(&takt, &id.takt, 4), 0);
    EXPECT_EQ(NorvakLib_GetDeviceMemorySize(), id.memorySize);
    // Identification sends "V", "PGSR" and "PCR" exactly as the instrument expects.
    std::vector<Bytes> sent;
    for (const sim::CommandRecord& c : inst.Commands())
        if (c.Mnemonic() != "W") sent.push_back(c.bytes);
    EXPECT_EQ(sent, (std::vector<Bytes>{{'V'}, Text("PGSR"), Text("PCR")}));
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyTest,
                         ::testing::Values(0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x72A0, 0x72A1, 0x72A5,
                                           0x72A2, 0x72A3, 0x72A6, 0x71C0));

// A "V" reply built byte by byte.
Bytes Reply(uint16_t type, const std::string& name, uint32_t memoryAt5) {
    Bytes b(27, 0);
    b[0] = static_cast<uint8_t>(type);
    b[1] = static_cast<uint8_t>(type >> 8);
    b[4] = 0x12;  // firmware, high byte first
    b[5] = 0x34;
    b[10] = 1;  // series support
    for (const char c : name) b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
    for (int i = 0; i < 4; ++i) b.push_back(0xEE);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(memoryAt5 >> (8 * i)));
    return b;
}

TEST_F(IdentifyTest, ParsesEveryFieldOfTheReply) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    Bytes v = Reply(0x72A5, "LOGGER", 0x01020304);
    v[2] = 0x42;  // variant 0x0042
    v[6] = 0xE8;  // send buffer 1000
    v[7] = 0x03;
    v[8] = 0x40;  // receive buffer 64
    v[19] = 7;    // A
    v[20] = 0xFF; // unused
    v[21] = 5;    // B
    v[23] = 3;    // D
    v[24] = 2;    // C
    v[25] = 0x99;
    v[26] = 4;
    inst.Script("V", {Reaction::Reply(v)});
    DeviceParameterRecord r;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &r), NORVAKLIB_OK);
    EXPECT_EQ(r.TypeCode, 0x72A5);
    EXPECT_EQ(r.VariantCode, 0x42);
    EXPECT_EQ(r.FirmwareVersion, 0x1234);
    EXPECT_EQ(r.SendBufferSize, 1000);
    EXPECT_EQ(r.ReceiveBufferSize, 64);
    EXPECT_EQ(r.SeriesSupport, 1);
    EXPECT_EQ(r.ChannelCountA, 7);
    EXPECT_EQ(r.ChannelCountB, 5);
    EXPECT_EQ(r.ChannelCountC, 2);
    EXPECT_EQ(r.ChannelCountD, 3);
    EXPECT_EQ(r.AuxByte, 0x99);
    EXPECT_EQ(r.MinOnlineRate, 4);
    EXPECT_STREQ(r.DeviceName, "LOGGER");
    EXPECT_EQ(NorvakLib_GetDeviceMemorySize(), 0x01020304u);
}

TEST_F(IdentifyTest, LongNameIsCutToThirtyAndMemorySizeFollowsTheCut) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    const std::string name35 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678";
    Bytes v(27, 0);
    v[0] = 0x40;
    v[1] = 0x71;
    v.insert(v.end(), name35.begin(), name35.end());
    v.push_back(0);
    v.resize(80, 0);
    // Data byte 57 is the cut; memory size is read from data bytes 62 to 65.
    v[62] = 0x78;
    v[63] = 0x56;
    v[64] = 0x34;
    v[65] = 0x12;
    inst.Script("V", {Reaction::Reply(v)});
    DeviceParameterRecord r;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &r), NORVAKLIB_OK);
    EXPECT_EQ(std::string(r.DeviceName), name35.substr(0, 30));
    EXPECT_EQ(NorvakLib_GetDeviceMemorySize(), 0x12345678u);
}

TEST_F(IdentifyTest, EmptyNameTakesMemorySizeFromBytes32To35) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    inst.Script("V", {Reaction::Reply(Reply(0x7140, "", 0xCAFEF00D))});
    DeviceParameterRecord r;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &r), NORVAKLIB_OK);
    EXPECT_STREQ(r.DeviceName, "");
    EXPECT_EQ(NorvakLib_GetDeviceMemorySize(), 0xCAFEF00Du);
}

TEST_F(IdentifyTest, UnknownTypeIsRefusedButKeptWithDefaults) {
    sim::SimInstrument& inst = Attach(0x7140);
    ConnectAndIdentify();
    inst.Script("V", {Reaction::Reply(Reply(0x1234, "X", 1))});
    DeviceParameterRecord r;
    std::memset(&r, 0xCC, sizeof r);
    EXPECT_EQ(NorvakLib_GetDeviceParameter(0, &r), NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT);
    EXPECT_EQ(r.RecordVersion, 0xCCCC);  // not written
    float takt = 0;
    ASSERT_EQ(NorvakLib_GetDeviceTakt(0, &takt), NORVAKLIB_OK);
    uint32_t bits;
    std::memcpy(&bits, &takt, 4);
    EXPECT_EQ(bits, 0x358637BDu);  // the default clock period
    EXPECT_EQ(NorvakLib_GetDeviceMemorySize(), 0u);
}

TEST_F(IdentifyTest, ShortReplies) {
    sim::SimInstrument& inst = Attach(0x7140);
    ConnectAndIdentify();
    const Bytes full = inst.identity().IdentificationReply();
    DeviceParameterRecord r;
    // Seven data bytes are too few.
    inst.Script("V", {Reaction::Reply(Bytes(full.begin(), full.begin() + 7))});
    EXPECT_EQ(NorvakLib_GetDeviceParameter(0, &r), NORVAKLIB_E_NOT_SUPPORTED_INSTRUMENT);
    // Eight data bytes are enough; the rest of the layout is what the buffer held.
    Bytes nine(full.begin(), full.begin() + 9);
    nine[8] = 0x77;  // receive buffer low byte
    inst.Script("V", {Reaction::Reply(nine)});
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &r), NORVAKLIB_OK);
    EXPECT_EQ(r.ReceiveBufferSize & 0xFF, 0x77);
    EXPECT_EQ(r.TypeCode, 0x7140);
}

TEST_F(IdentifyTest, PgsrEmptyTransferReadsTheStaleReply) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    inst.Script("PGSR", {Reaction::Reply({})});
    DeviceParameterRecord r;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &r), NORVAKLIB_OK);
    const Bytes v = inst.identity().IdentificationReply();
    EXPECT_EQ(r.PgsrValue, static_cast<uint32_t>(v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24));
}

TEST_F(IdentifyTest, PgsrWithoutReplyIsZeroAndPcrAnyLengthIsSafe) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    inst.Script("PGSR", {Reaction::None()});
    inst.Script("PCR", {Reaction::Reply(Bytes(3999, 'p'))});
    DeviceParameterRecord r;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &r), NORVAKLIB_OK);
    EXPECT_EQ(r.PgsrValue, 0u);
    // Neither query is repeated.
    EXPECT_EQ(inst.Commands("PGSR").size(), 1u);
    EXPECT_EQ(inst.Commands("PCR").size(), 1u);
}

TEST_F(IdentifyTest, SlotChecks) {
    Attach(0x7140);
    Connect();
    DeviceParameterRecord r;
    EXPECT_EQ(NorvakLib_GetDeviceParameter(1, &r), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(NorvakLib_GetDeviceParameter(0xFFFF, &r), NORVAKLIB_E_NO_SUCH_SLOT);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x000C), NORVAKLIB_OK);
    sim_.ClearTrace();
    EXPECT_EQ(NorvakLib_GetDeviceParameter(3, &r), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_THAT(Trace(), ::testing::ElementsAre("NorvakLib_GetDeviceParameter()",
                                                "NorvakLib_GetDeviceParameter(): e000001308x"));
}

TEST_F(IdentifyTest, ExWithAnImageAndNoInstrument) {
    Bytes image = {0xFF};  // the first image byte is skipped
    const Bytes v = Reply(0x93B0, "IMAGE", 0x00100000);
    image.insert(image.end(), v.begin(), v.end());
    DeviceParameterRecord r;
    ASSERT_EQ(NorvakLib_GetDeviceParameterEx(4, &r, image.data()), NORVAKLIB_OK);
    EXPECT_EQ(r.DeviceIndex, 4);
    EXPECT_EQ(r.TypeCode, 0x93B0);
    EXPECT_STREQ(r.DeviceName, "IMAGE");
    EXPECT_EQ(r.PgsrValue, 0u);
    EXPECT_EQ(NorvakLib_GetDeviceMemorySize(), 0x00100000u);
    EXPECT_THAT(sim_.Requests(), IsEmpty());
}

TEST_F(IdentifyTest, MemorySizeFollowsTheSelectedSlot) {
    Attach(0x7140);
    Attach(0xA4D0);
    ConnectAndIdentify();
    DeviceParameterRecord r;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &r), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetDeviceMemorySize(), sim_.Instrument(0).identity().memorySize);
    ASSERT_EQ(NorvakLib_GetDeviceParameter(1, &r), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetDeviceMemorySize(), sim_.Instrument(1).identity().memorySize);
}

TEST_F(IdentifyTest, TaktOfAnUnattachedSlot) {
    Attach(0x7140);
    ConnectAndIdentify();
    float takt = 5.0f;
    EXPECT_EQ(NorvakLib_GetDeviceTakt(2, &takt), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(takt, 0.0f);  // that record's value, cleared by the open
    takt = 5.0f;
    EXPECT_EQ(NorvakLib_GetDeviceTakt(6, &takt), NORVAKLIB_E_NO_SUCH_SLOT);
    EXPECT_EQ(takt, 5.0f);  // no such record: nothing written
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_GetDeviceTakt(0, &takt), NORVAKLIB_E_NOT_INITIALIZED);
    EXPECT_EQ(takt, 1e-6f);
}

}  // namespace
}  // namespace norvak::test
