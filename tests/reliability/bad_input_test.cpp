// Bad caller input, as one table: null pointers, slots 6 to 65535, sizes 0 to 65535,
// masks with unconfigured bits, oversize texts and lengths. Each gives its documented
// code; output areas are exact-size heap blocks (the address sanitizer catches a write
// past them), and an output that is written only on success keeps its canary bytes.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"

namespace norvak::test {
namespace {

// A caller's output area of exactly `size` bytes on the heap, filled with a canary.
class Area {
public:
    explicit Area(size_t size) : size_(size), bytes_(new uint8_t[size ? size : 1]) {
        std::memset(bytes_.get(), 0xA5, size ? size : 1);
    }
    template <class T>
    T* As() {
        return reinterpret_cast<T*>(bytes_.get());
    }
    bool Untouched() const {
        for (size_t i = 0; i < (size_ ? size_ : 1); ++i)
            if (bytes_[i] != 0xA5) return false;
        return true;
    }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> bytes_;
};

struct Case {
    std::string what;
    std::function<uint32_t(Area&)> call;
    size_t areaSize;  // the output area handed to the call (0: none)
    uint32_t expected;
    bool areaUntouched;  // the description says the output is not written
};

class BadInputTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        inst_ = &Attach(0x93B0);
        ConnectAndIdentify();
    }
    void Run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Area area(c.areaSize);
            inst_->ClearCommands();
            EXPECT_EQ(c.call(area), c.expected);
            if (c.areaUntouched) {
                EXPECT_TRUE(area.Untouched());
            }
        }
    }
    sim::SimInstrument* inst_ = nullptr;
};

constexpr uint32_t kParameter = NORVAKLIB_E_PARAMETER;

TEST_F(BadInputTest, NullPointersAreRefusedWithTheParameterCode) {
    ChannelParameters channel{};
    MemoryParameters memory{};
    FilterParameters filters{};
    DeviceParameterRecord device{};
    uint16_t count = 0;
    uint32_t status = 0;
    uint16_t percent = 0;
    char version[64];
    uint8_t data[8] = {'V'};
    const std::vector<Case> cases = {
        {"GetNumberOfDevices", [](Area&) { return NorvakLib_GetNumberOfDevices(nullptr); }, 0,
         kParameter, false},
        {"GetVersion", [](Area&) { return NorvakLib_GetVersion(nullptr, 64); }, 0, kParameter,
         false},
        {"GetErrorTextE", [](Area&) { return NorvakLib_GetErrorTextE(0, nullptr, 64); }, 0,
         kParameter, false},
        {"SetInterface address",
         [](Area&) { return NorvakLib_SetInterface(0, nullptr, nullptr, "x"); }, 0, kParameter,
         false},
        {"SetInterface greeting",
         [](Area&) { return NorvakLib_SetInterface(0, nullptr, "1.2.3.4", nullptr); }, 0,
         kParameter, false},
        {"FloatToBuffer", [](Area&) { return NorvakLib_FloatToBuffer(nullptr, 1.0f); }, 0,
         kParameter, false},
        {"IoWrite", [](Area&) { return NorvakLib_IoWrite(0, nullptr, 1); }, 0, kParameter, false},
        {"IoWriteEP0", [](Area&) { return NorvakLib_IoWriteEP0(0, nullptr, 1); }, 0, kParameter,
         false},
        {"IoRead data", [&](Area&) { return NorvakLib_IoRead(0, nullptr, &count, 8); }, 0,
         kParameter, false},
        {"IoRead count", [&](Area& a) { return NorvakLib_IoRead(0, a.As<uint8_t>(), nullptr, 8); },
         8, kParameter, true},
        {"IoReadEP0 count",
         [&](Area& a) { return NorvakLib_IoReadEP0(0, a.As<uint8_t>(), nullptr, 8); }, 8,
         kParameter, true},
        {"GetDeviceParameter", [](Area&) { return NorvakLib_GetDeviceParameter(0, nullptr); }, 0,
         kParameter, false},
        {"GetDeviceParameterEx",
         [&](Area&) { return NorvakLib_GetDeviceParameterEx(0, nullptr, data); }, 0, kParameter,
         false},
        {"GetChannelParameter",
         [](Area& a) {
             return NorvakLib_GetChannelParameter(0, 1, nullptr, a.As<CanChannelParameters>());
         },
         sizeof(CanChannelParameters), kParameter, true},
        {"GetChannelParameter2",
         [](Area&) { return NorvakLib_GetChannelParameter2(0, 1, nullptr); }, 0, kParameter, false},
        {"SetChannelParameter",
         [](Area&) { return NorvakLib_SetChannelParameter(0, 1, nullptr, nullptr); }, 0, kParameter,
         false},
        {"SetChannelParameter2",
         [](Area&) { return NorvakLib_SetChannelParameter2(0, 1, nullptr); }, 0, kParameter, false},
        {"GetMemoryParameter", [](Area&) { return NorvakLib_GetMemoryParameter(0, nullptr); }, 0,
         kParameter, false},
        {"SetMemoryParameter", [](Area&) { return NorvakLib_SetMemoryParameter(0, nullptr); }, 0,
         kParameter, false},
        {"GetMemoryStatus", [](Area&) { return NorvakLib_GetMemoryStatus(0, nullptr); }, 0,
         kParameter, false},
        {"GetFilterParameter", [](Area&) { return NorvakLib_GetFilterParameter(0, nullptr); }, 0,
         kParameter, false},
        {"SetFilterParameter", [](Area&) { return NorvakLib_SetFilterParameter(0, nullptr); }, 0,
         kParameter, false},
        {"AXSR_Refresh", [](Area&) { return NorvakLib_AXSR_Refresh(0, nullptr); }, 0, kParameter,
         false},
        {"GetFirmwareVersionFromFile path",
         [&](Area&) { return NorvakLib_GetFirmwareVersionFromFile(nullptr, version); }, 0,
         kParameter, false},
        {"GetFirmwareVersionFromFile version",
         [](Area&) { return NorvakLib_GetFirmwareVersionFromFile("x.hex", nullptr); }, 0,
         kParameter, false},
        {"StartFirmwareUpdate", [](Area&) { return NorvakLib_StartFirmwareUpdate(0, nullptr, 1); },
         0, kParameter, false},
        {"GetFirmwareUpdateStatus status",
         [&](Area&) { return NorvakLib_GetFirmwareUpdateStatus(0, nullptr, &percent); }, 0,
         kParameter, false},
        {"GetFirmwareUpdateStatus percent",
         [&](Area&) { return NorvakLib_GetFirmwareUpdateStatus(0, &status, nullptr); }, 0,
         kParameter, false},
    };
    (void)channel;
    (void)memory;
    (void)filters;
    (void)device;
    Run(cases);
    EXPECT_EQ(NorvakLib_BufferToFloat(nullptr), 0.0f);
    // Nothing reached the instrument.
    EXPECT_THAT(inst_->Commands(), ::testing::IsEmpty());
}

TEST_F(BadInputTest, SlotsSixAndAboveAreNoSlot) {
    const uint16_t slots[] = {6, 7, 15, 16, 255, 256, 1000, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
    for (uint16_t slot : slots) {
        const std::string s = " slot " + std::to_string(slot);
        const uint32_t none = NORVAKLIB_E_NO_SUCH_SLOT;
        const std::vector<Case> cases = {
            {"GetDeviceParameter" + s,
             [=](Area& a) {
                 return NorvakLib_GetDeviceParameter(slot, a.As<DeviceParameterRecord>());
             },
             sizeof(DeviceParameterRecord), none, true},
            {"GetChannelParameter" + s,
             [=](Area& a) {
                 return NorvakLib_GetChannelParameter2(slot, 1, a.As<ChannelParameters>());
             },
             sizeof(ChannelParameters), none, true},
            {"SetChannelParameter" + s,
             [=](Area& a) {
                 return NorvakLib_SetChannelParameter2(slot, 1, a.As<ChannelParameters>());
             },
             sizeof(ChannelParameters), none, true},
            {"GetMemoryParameter" + s,
             [=](Area& a) { return NorvakLib_GetMemoryParameter(slot, a.As<MemoryParameters>()); },
             sizeof(MemoryParameters), none, true},
            {"SetMemoryParameter" + s,
             [=](Area& a) { return NorvakLib_SetMemoryParameter(slot, a.As<MemoryParameters>()); },
             sizeof(MemoryParameters), none, true},
            {"StartMemory" + s, [=](Area&) { return NorvakLib_StartMemory(slot); }, 0, none, false},
            {"StopMemory" + s, [=](Area&) { return NorvakLib_StopMemory(slot); }, 0, none, false},
            {"TriggerMemory" + s, [=](Area&) { return NorvakLib_TriggerMemory(slot); }, 0, none,
             false},
            {"GetMemoryStatus" + s,
             [=](Area& a) { return NorvakLib_GetMemoryStatus(slot, a.As<uint16_t>()); }, 2, none,
             true},
            {"DeleteMemory" + s, [=](Area&) { return NorvakLib_DeleteMemory(slot, 0, 0); }, 0, none,
             false},
            {"GetFilterParameter" + s,
             [=](Area& a) { return NorvakLib_GetFilterParameter(slot, a.As<FilterParameters>()); },
             sizeof(FilterParameters), none, true},
            {"AXSR_Refresh" + s,
             [=](Area& a) { return NorvakLib_AXSR_Refresh(slot, a.As<uint64_t>()); }, 8, none,
             true},
            {"IoWrite" + s, [=](Area& a) { return NorvakLib_IoWrite(slot, a.As<uint8_t>(), 1); }, 1,
             none, true},
            {"IoRead" + s,
             [=](Area& a) {
                 uint16_t count = 0xA5A5;
                 return NorvakLib_IoRead(slot, a.As<uint8_t>(), &count, 8);
             },
             8, none, true},
        };
        Run(cases);
    }
    EXPECT_THAT(inst_->Commands(), ::testing::IsEmpty());
}

TEST_F(BadInputTest, EverySizeFromZeroTo65535) {
    // The version text and the error texts, into areas of every size.
    const std::string expectedVersion = "NorvakLibrary Version 3.11  Build 042";
    char full[200];
    ASSERT_EQ(NorvakLib_GetErrorTextE(NORVAKLIB_E_USB_COMMUNICATION, full, sizeof full),
              NORVAKLIB_OK);
    const size_t textLength = std::strlen(full);
    for (uint32_t size = 0; size <= 65535; ++size) {
        Area version(size);
        const uint32_t r = NorvakLib_GetVersion(version.As<char>(), static_cast<uint16_t>(size));
        if (size < expectedVersion.size() + 1) {
            ASSERT_EQ(r, NORVAKLIB_E_BUFFER_SIZE) << size;
            ASSERT_TRUE(version.Untouched()) << size;
        } else {
            ASSERT_EQ(r, NORVAKLIB_OK) << size;
            ASSERT_EQ(std::string(version.As<char>()), expectedVersion);
        }
        Area text(size);
        const uint32_t t = NorvakLib_GetErrorTextE(NORVAKLIB_E_USB_COMMUNICATION, text.As<char>(),
                                                   static_cast<uint16_t>(size));
        if (size == 0) {
            ASSERT_EQ(t, NORVAKLIB_E_BUFFER_SIZE);
            ASSERT_TRUE(text.Untouched());
        } else if (size <= textLength) {
            ASSERT_EQ(t, NORVAKLIB_E_BUFFER_SIZE) << size;
            ASSERT_EQ(std::string(text.As<char>()), std::string(full, size - 1));
        } else {
            ASSERT_EQ(t, NORVAKLIB_OK) << size;
            ASSERT_EQ(std::string(text.As<char>()), std::string(full));
        }
        const char* cut =
            NorvakLib_GetErrorText(NORVAKLIB_E_USB_COMMUNICATION, static_cast<uint16_t>(size));
        ASSERT_NE(cut, nullptr);
        ASSERT_EQ(std::strlen(cut), std::min<size_t>(size, textLength));
    }
}

TEST_F(BadInputTest, RawLengthsAndSizes) {
    const uint32_t lengths[] = {0, 1, 2, 999, 1000, 1001, 4000, 4096, 32767, 32768, 65535};
    for (uint32_t len : lengths) {
        SCOPED_TRACE("length " + std::to_string(len));
        std::vector<uint8_t> data(len ? len : 1, 'Q');
        inst_->ClearCommands();
        const uint32_t w = NorvakLib_IoWrite(0, data.data(), static_cast<uint16_t>(len));
        if (len > 1000) {
            EXPECT_EQ(w, NORVAKLIB_E_BUFFER_SIZE);
            EXPECT_THAT(inst_->Commands(), ::testing::IsEmpty());
        } else {
            EXPECT_TRUE(w == NORVAKLIB_OK || w == NORVAKLIB_E_USB_COMMUNICATION) << w;
        }
        // A reply bigger than the caller's area: only the area is written.
        inst_->Send(Bytes(300, 0x5A));
        Area area(len);
        uint16_t count = 0;
        const uint32_t r =
            NorvakLib_IoRead(0, area.As<uint8_t>(), &count, static_cast<uint16_t>(len));
        EXPECT_EQ(count, 302);
        EXPECT_EQ(r, len < 302 ? NORVAKLIB_E_BUFFER_SIZE : NORVAKLIB_OK);
    }
}

TEST_F(BadInputTest, ChannelNumbersAndMasksOutsideTheInstrument) {
    for (uint32_t channel : {40u, 41u, 63u, 64u, 255u, 1000u, 65535u}) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        Area params(sizeof(ChannelParameters));
        inst_->ClearCommands();
        EXPECT_EQ(NorvakLib_GetChannelParameter2(0, static_cast<uint16_t>(channel),
                                                 params.As<ChannelParameters>()),
                  kParameter);
        EXPECT_TRUE(params.Untouched());
        EXPECT_THAT(inst_->Commands(), ::testing::IsEmpty());
    }
    // A memory channel mask with bits of channels the 0x7140 does not record (it
    // records channels 0 to 4).
    ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    sim::SimInstrument& logger = Attach(0x7140);
    ConnectAndIdentify();
    MemoryParameters memory;
    ASSERT_EQ(NorvakLib_GetMemoryParameter(1, &memory), NORVAKLIB_OK);
    for (uint64_t bits : {uint64_t{1} << 5, uint64_t{1} << 23, uint64_t{0x00FFFFE0}}) {
        SCOPED_TRACE("mask bits " + std::to_string(bits));
        MemoryParameters bad = memory;
        bad.MemoryChannelMask |= static_cast<decltype(bad.MemoryChannelMask)>(bits);
        logger.ClearCommands();
        EXPECT_EQ(NorvakLib_SetMemoryParameter(1, &bad), NORVAKLIB_E_MEMORY_CHANNEL);
        EXPECT_THAT(logger.Commands("PSW"), ::testing::IsEmpty());
    }
    MemoryParameters none = memory;
    none.MemoryChannelMask = 0;
    EXPECT_EQ(NorvakLib_SetMemoryParameter(1, &none), NORVAKLIB_E_MEMORY_CHANNEL);
    EXPECT_THAT(logger.Commands("PSW"), ::testing::IsEmpty());
}

TEST_F(BadInputTest, OnlineCallsWithBadArguments) {
    OnlineChannelConfiguration config;
    ASSERT_EQ(NorvakLib_GetOnlineChannelConfiguration(0, &config), NORVAKLIB_OK);
    uint64_t configured = 0;
    for (const OnlineChannelEntry& e : config.Channels) configured |= e.ChannelMask;
    ASSERT_NE(configured, 0u);
    ASSERT_NE(~configured, 0u);
    const uint64_t unconfigured = ~configured & (0 - ~configured);  // lowest bit not in the list
    uint32_t flag = 0;
    uint16_t count = 0;
    const std::vector<Case> cases = {
        {"GetOnlineChannelConfiguration null",
         [](Area&) { return NorvakLib_GetOnlineChannelConfiguration(0, nullptr); }, 0, kParameter,
         false},
        {"GetOnlineChannelConfiguration slot 6",
         [](Area& a) {
             return NorvakLib_GetOnlineChannelConfiguration(6, a.As<OnlineChannelConfiguration>());
         },
         sizeof(OnlineChannelConfiguration), NORVAKLIB_E_NO_SUCH_SLOT, true},
        {"GetOnlineChannelConfigurationEx slot 65535",
         [](Area& a) {
             const uint8_t image[4] = {};
             return NorvakLib_GetOnlineChannelConfigurationEx(
                 65535, a.As<OnlineChannelConfiguration>(), image, sizeof image);
         },
         sizeof(OnlineChannelConfiguration), NORVAKLIB_E_NO_SUCH_SLOT, true},
        {"StartOnlineMode mask 0",
         [&](Area&) { return NorvakLib_StartOnlineMode(0, 0, 100, &flag, nullptr); }, 0,
         NORVAKLIB_E_ONLINE_CHANNEL, false},
        {"StartOnlineMode unconfigured bit",
         [&](Area&) { return NorvakLib_StartOnlineMode(0, 1 | unconfigured, 100, &flag, nullptr); },
         0, NORVAKLIB_E_ONLINE_CHANNEL, false},
        {"StartOnlineMode bit 63",
         [&](Area&) {
             return NorvakLib_StartOnlineMode(0, uint64_t{1} << 63, 100, &flag, nullptr);
         },
         0, NORVAKLIB_E_ONLINE_CHANNEL, false},
        {"StartOnlineMode slot 6",
         [&](Area&) { return NorvakLib_StartOnlineMode(6, 1, 100, &flag, nullptr); }, 0,
         NORVAKLIB_E_NO_SUCH_SLOT, false},
        {"GetActualValues unconfigured bit",
         [&](Area& a) { return NorvakLib_GetActualValues(0, unconfigured, a.As<float>(), 4); }, 4,
         NORVAKLIB_E_CHANNEL_PARAMETER_UNKNOWN, true},
        {"GetActualValues null", [&](Area&) { return NorvakLib_GetActualValues(0, 1, nullptr, 4); },
         0, kParameter, false},
        {"GetActualValues buffer too small",
         [&](Area& a) { return NorvakLib_GetActualValues(0, 0x3, a.As<float>(), 7); }, 7,
         NORVAKLIB_E_BUFFER_SIZE, true},
        {"GetOnlineValues null values",
         [&](Area&) { return NorvakLib_GetOnlineValues(0, nullptr, 64, &count); }, 0, kParameter,
         false},
        {"GetOnlineValues null count",
         [&](Area& a) { return NorvakLib_GetOnlineValues(0, a.As<float>(), 64, nullptr); }, 64,
         kParameter, true},
        {"GetMaxOnlineTime null",
         [&](Area&) { return NorvakLib_GetMaxOnlineTime(0, 1, 1, nullptr); }, 0, kParameter, false},
        {"GetMaxOnlineRecords null",
         [&](Area&) { return NorvakLib_GetMaxOnlineRecords(0, 1, 1, nullptr); }, 0, kParameter,
         false},
    };
    Run(cases);
    // None of them started online mode.
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
}

TEST_F(BadInputTest, OversizeTexts) {
    const std::string longText(5000, '7');
    EXPECT_EQ(NorvakLib_SetInterface(0, nullptr, longText.c_str(), longText.c_str()), NORVAKLIB_OK);
    Area version(64);
    EXPECT_EQ(NorvakLib_GetFirmwareVersionFromFile(longText.c_str(), version.As<char>()),
              NORVAKLIB_E_FIRMWARE_FILE_ACCESS);
    EXPECT_TRUE(version.Untouched());
    EXPECT_EQ(NorvakLib_StartFirmwareUpdate(0, longText.c_str(), 1),
              NORVAKLIB_E_UPDATE_NOT_SUPPORTED);  // the 0x93B0 cannot be updated
}

}  // namespace
}  // namespace norvak::test
