// The library over its USB platform, libusb and usbfs, with the virtual instrument
// models behind the emulated kernel interface, against the same runs on the virtual
// driver: every run writes a transcript (results, records, values, the commands each
// instrument received and the trace lines) and the two transcripts must be identical.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "sim/channels_model.h"
#include "sim/firmware_model.h"
#include "sim/memory_model.h"
#include "sim/online_model.h"
#include "sim/series_model.h"
#include "usbfs/usbfs_bed.h"
#include "usbfs/usbfs_program_path.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace norvak::usbfs {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using sim::Bytes;
using sim::Reaction;

// Where a run takes place: the virtual driver, or the emulated devices behind usbfs.
class Harness {
public:
    virtual ~Harness() = default;
    virtual const char* Name() const = 0;
    virtual sim::SimInstrument& Attach(uint16_t typeCode) = 0;
    virtual const NorvakPlatform& Platform() = 0;
    virtual std::vector<std::string> Trace() = 0;
    virtual void ClearTrace() = 0;
    virtual void Unplug(size_t index) = 0;
    virtual sim::SimDriver& Models() = 0;
    // The library's waits pass `scale` times faster (transfer timeouts stay real).
    virtual void FastClock(uint32_t scale) = 0;
};

class VirtualHarness : public Harness {
public:
    const char* Name() const override { return "virtual driver"; }
    sim::SimInstrument& Attach(uint16_t typeCode) override { return sim_.Attach(typeCode); }
    const NorvakPlatform& Platform() override { return sim_.Platform(); }
    std::vector<std::string> Trace() override { return sim_.TraceLines(); }
    void ClearTrace() override { sim_.ClearTrace(); }
    void Unplug(size_t index) override { sim_.Instrument(index).SetPlugged(false); }
    sim::SimDriver& Models() override { return sim_; }
    void FastClock(uint32_t scale) override { sim_.SetClockScale(scale); }

private:
    sim::SimDriver sim_;
};

class UsbfsHarness : public Harness {
public:
    const char* Name() const override { return "usbfs"; }
    sim::SimInstrument& Attach(uint16_t typeCode) override { return bed_.Attach(typeCode); }
    const NorvakPlatform& Platform() override { return bed_.Platform(); }
    std::vector<std::string> Trace() override { return bed_.TraceLines(); }
    void ClearTrace() override { bed_.ClearTrace(); }
    void Unplug(size_t index) override { bed_.Unplug(index); }
    sim::SimDriver& Models() override { return bed_.Models(); }
    void FastClock(uint32_t scale) override {
        bed_.UseModelClock();
        bed_.Models().SetClockScale(scale);
    }
    UsbfsBed& Bed() { return bed_; }

private:
    UsbfsBed bed_{kPath};
};

using Transcript = std::vector<std::string>;

std::string Hex(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X", p[i]);
        s += t;
    }
    return s;
}

std::string Code(const char* what, uint32_t result) {
    char t[96];
    std::snprintf(t, sizeof t, "%s -> %08X", what, result);
    return t;
}

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

bool TraceHas(Harness& h, const std::string& line) {
    for (const std::string& l : h.Trace())
        if (l == line) return true;
    return false;
}

// Connects, identifies every slot and reads its online channel list.
void Identify(Harness&, Transcript& t) {
    t.push_back(Code("connect", NorvakLib_Connect(0)));
    uint16_t count = 0;
    const uint32_t counted = NorvakLib_GetNumberOfDevices(&count);
    t.push_back(Code("devices", counted) + " " + std::to_string(count));
    for (uint16_t slot = 0; slot < count; ++slot) {
        DeviceParameterRecord record;
        std::memset(&record, 0, sizeof record);
        const uint32_t identified = NorvakLib_GetDeviceParameter(slot, &record);
        t.push_back(Code("identify", identified) + " " + Hex(&record, sizeof record));
        OnlineChannelConfiguration config;
        std::memset(&config, 0, sizeof config);
        const uint32_t listed = NorvakLib_GetOnlineChannelConfiguration(slot, &config);
        t.push_back(Code("channel list", listed) + " " + Hex(&config, sizeof config));
    }
}

// One run of `scenario` on `h`: the library opened on its platform with the trace mask
// `mask`, the scenario's transcript, then what every instrument received and the trace.
Transcript Run(Harness& h, const std::vector<uint16_t>& types, uint32_t mask,
               const std::function<void(Harness&, Transcript&)>& setUp,
               const std::function<void(Harness&, Transcript&)>& scenario, bool withTrace = true) {
    Transcript t;
    for (uint16_t type : types) h.Attach(type);
    if (setUp) setUp(h, t);
    EXPECT_EQ(NorvakLib_SetPlatform(&h.Platform()), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_SetDebugMask(mask), NORVAKLIB_OK);
    scenario(h, t);
    t.push_back(Code("disconnect", NorvakLib_Disconnect()));
    t.push_back(Code("close", NorvakLib_Close()));
    EXPECT_EQ(NorvakLib_SetPlatform(nullptr), NORVAKLIB_OK);
    for (size_t i = 0; i < h.Models().InstrumentCount(); ++i) {
        for (const sim::CommandRecord& c : h.Models().Instrument(i).Commands()) {
            // The instrument's clock is set to the local date and time: only the command.
            const bool clock = c.Mnemonic() == "PD" || c.Mnemonic() == "PT";
            t.push_back("instrument " + std::to_string(i) +
                        (c.route == sim::Route::kCommandPipe ? " pipe " : " control ") +
                        (clock ? c.Mnemonic() : Hex(c.bytes.data(), c.bytes.size())));
        }
    }
    if (withTrace)
        for (const std::string& line : h.Trace()) t.push_back("trace " + line);
    EXPECT_THAT(h.Models().Violations(), IsEmpty()) << h.Name();
    return t;
}

struct Comparison {
    Transcript onVirtual, onUsbfs;
    std::vector<std::string> unknownRequests;
    uint64_t urbs = 0;
    uint64_t wrongPath = 0;
    size_t mostStreamUrbs = 0;  // URBs in flight at once on the stream pipe
};

Comparison Compare(const std::vector<uint16_t>& types, uint32_t mask,
                   const std::function<void(Harness&, Transcript&)>& setUp,
                   const std::function<void(Harness&, Transcript&)>& scenario,
                   bool withTrace = true) {
    Comparison c;
    {
        VirtualHarness v;
        c.onVirtual = Run(v, types, mask, setUp, scenario, withTrace);
    }
    {
        UsbfsHarness u;
        c.onUsbfs = Run(u, types, mask, setUp, scenario, withTrace);
        c.unknownRequests = u.Bed().Unknown();
        c.urbs = u.Bed().UrbsCompleted();
        c.wrongPath = u.Bed().UrbsOnWrongPath();
        c.mostStreamUrbs = u.Bed().MostUrbsInFlight(0x85);
    }
    return c;
}

void ExpectIdentical(const Comparison& c) {
    EXPECT_THAT(c.onUsbfs, ElementsAreArray(c.onVirtual));
    EXPECT_THAT(c.unknownRequests, IsEmpty());
    EXPECT_GT(c.urbs, 0u);  // the run really went through usbfs
    EXPECT_EQ(c.wrongPath, 0u);
}

UsbfsBed* BedOf(Harness& h) {
    auto* u = dynamic_cast<UsbfsHarness*>(&h);
    return u ? &u->Bed() : nullptr;
}

class UsbfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UsbfsBed::InMockEnvironment()) << "run this under umockdev-wrapper";
    }
};

// ---- connect and identify ----------------------------------------------------------

TEST_F(UsbfsTest, ConnectAndIdentifyOneToSixInstrumentsAsOnTheVirtualDriver) {
    const std::vector<std::vector<uint16_t>> sets = {
        {0x7140},
        {0x93B0, 0xA4D0},
        {0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x72A0, 0x71C0},
    };
    for (const auto& types : sets) {
        SCOPED_TRACE(testing::Message() << types.size() << " instruments");
        const Comparison c = Compare(types, 0x000F, nullptr, Identify);
        ExpectIdentical(c);
        // Every instrument was identified.
        size_t identified = 0;
        for (const std::string& line : c.onUsbfs)
            identified += line.rfind("identify -> 00000000", 0) == 0;
        EXPECT_EQ(identified, types.size());
    }
}

TEST_F(UsbfsTest, DevicesThatAreNotListedOrLackTheBulkPipeAreNotTaken) {
    UsbfsBed bed;
    bed.Attach(0x7140, 0x1d6b, 0x0001);                // not listed
    bed.Attach(0x7140, kBedVendor, kBedProduct, false);  // listed, no 0x85
    bed.Attach(0x93B0);                                  // the instrument
    NorvakUsbDevice found[8];
    uint32_t count = 0;
    ASSERT_EQ(NorvakLib_ScanUsbDevices(found, 8, &count), NORVAKLIB_OK);
    // The scan lists what has the three endpoints, listed or not.
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(found[0].vendorId, 0x1d6b);
    EXPECT_EQ(found[0].productId, 0x0001);
    EXPECT_EQ(found[0].listed, 0);
    EXPECT_STREQ(found[0].path, "/dev/bus/usb/001/002");
    EXPECT_EQ(found[1].productId, kBedProduct);
    EXPECT_EQ(found[1].listed, 1);
    EXPECT_STREQ(found[1].path, "/dev/bus/usb/001/004");
    EXPECT_EQ(NorvakLib_ScanUsbDevices(found, 1, &count), NORVAKLIB_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(NorvakLib_ScanUsbDevices(found, 1, nullptr), NORVAKLIB_E_PARAMETER);

    ASSERT_EQ(NorvakLib_SetPlatform(&bed.Platform()), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0002), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
    uint16_t devices = 0;
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&devices), NORVAKLIB_OK);
    EXPECT_EQ(devices, 1);
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    EXPECT_EQ(record.TypeCode, 0x93B0);
    EXPECT_THAT(bed.TraceLines(),
                testing::Contains("USB device 1d6b:4e56 at /dev/bus/usb/001/003 lacks the "
                                  "instrument's endpoints: skipped"));
    EXPECT_TRUE(bed.Instrument(0).Commands().empty());
    EXPECT_TRUE(bed.Instrument(1).Commands().empty());
    EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_SetPlatform(nullptr), NORVAKLIB_OK);
}

TEST_F(UsbfsTest, IdListFromCodeIsCheckedAndReplaced) {
    UsbfsBed bed;
    bed.Attach(0x7140);
    ASSERT_EQ(NorvakLib_SetPlatform(&bed.Platform()), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    struct Case {
        const char* ids;
        uint32_t set;
        uint32_t connect;
    };
    const Case cases[] = {
        {"1d6b:4e56", NORVAKLIB_OK, NORVAKLIB_OK},
        {" 0001:0002 , 1D6B:4E56 ", NORVAKLIB_OK, NORVAKLIB_OK},
        {"", NORVAKLIB_OK, NORVAKLIB_E_NO_INSTRUMENT},
        {"1d6b:4e57", NORVAKLIB_OK, NORVAKLIB_E_NO_INSTRUMENT},
        {"1d6b4e56", NORVAKLIB_E_PARAMETER, NORVAKLIB_E_NO_INSTRUMENT},  // list unchanged
        {"0x1d6b:0X4E56", NORVAKLIB_OK, NORVAKLIB_OK},
        {"", NORVAKLIB_OK, NORVAKLIB_E_NO_INSTRUMENT},
        {"1d6b:4e56,", NORVAKLIB_OK, NORVAKLIB_OK},           // a trailing comma
        {"1d6b:14e56", NORVAKLIB_E_PARAMETER, NORVAKLIB_OK},  // unchanged
        {"1d6b:4e5g", NORVAKLIB_E_PARAMETER, NORVAKLIB_OK},
        {"0001:0002,1d6b", NORVAKLIB_E_PARAMETER, NORVAKLIB_OK},  // refused whole
        {"0001:0002", NORVAKLIB_OK, NORVAKLIB_E_NO_INSTRUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids);
        EXPECT_EQ(NorvakLib_SetUsbDeviceIds(c.ids), c.set);
        EXPECT_EQ(NorvakLib_Connect(0), c.connect);
        NorvakLib_Disconnect();
    }
    EXPECT_EQ(NorvakLib_SetUsbDeviceIds(nullptr), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NO_INSTRUMENT);
    // The environment adds its ids to the list.
    setenv("NORVAKLIB_USB_IDS", "0001:0001,1d6b:4e56", 1);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
    unsetenv("NORVAKLIB_USB_IDS");
    NorvakLib_Disconnect();
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_SetPlatform(nullptr), NORVAKLIB_OK);
}

TEST_F(UsbfsTest, BadItemsOfTheEnvironmentsIdsAreNamedAtTheErrorMaskAndTheGoodOnesCount) {
    UsbfsBed bed(kPath);
    bed.Attach(0x7140);
    ASSERT_EQ(NorvakLib_SetPlatform(&bed.Platform()), NORVAKLIB_OK);
    ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
    struct Case {
        const char* ids;  // nullptr: not set
        std::vector<std::string> bad;
        uint32_t connect;  // with no ids from the code
    };
    const Case cases[] = {
        {"1d6b4e56", {"1d6b4e56"}, NORVAKLIB_E_NO_INSTRUMENT},
        {"12345678", {"12345678"}, NORVAKLIB_E_NO_INSTRUMENT},
        {"1d6b:4e56,", {}, NORVAKLIB_OK},
        {"0x1d6b:0x4e56", {}, NORVAKLIB_OK},
        {" 0001:0002 , 1d6b : 4e56 ,, ", {}, NORVAKLIB_OK},
        {"1d6b:4e56;0001:0002", {"1d6b:4e56;0001:0002"}, NORVAKLIB_E_NO_INSTRUMENT},
        {"1234, a;b ,1d6b:4e56", {"1234", "a;b"}, NORVAKLIB_OK},
        {"1d6b:4e5g,1d6b:14e56", {"1d6b:4e5g", "1d6b:14e56"}, NORVAKLIB_E_NO_INSTRUMENT},
        {"", {}, NORVAKLIB_E_NO_INSTRUMENT},
        {nullptr, {}, NORVAKLIB_E_NO_INSTRUMENT},
    };
    auto named = [](const std::string& item) {
        return "NORVAKLIB_USB_IDS: \"" + item + "\" is not vvvv:pppp (hexadecimal): skipped";
    };
    for (uint32_t mask : {0x0001u, 0x0000u}) {
        ASSERT_EQ(NorvakLib_SetDebugMask(mask), NORVAKLIB_OK);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (c.ids ? c.ids : "(not set)") << " mask " << mask);
            if (c.ids)
                setenv("NORVAKLIB_USB_IDS", c.ids, 1);
            else
                unsetenv("NORVAKLIB_USB_IDS");
            // The ids from the code still count beside bad items.
            for (const char* fromCode : {"", kBedIds}) {
                ASSERT_EQ(NorvakLib_SetUsbDeviceIds(fromCode), NORVAKLIB_OK);
                bed.ClearTrace();
                EXPECT_EQ(NorvakLib_Connect(0), *fromCode ? NORVAKLIB_OK : c.connect);
                NorvakLib_Disconnect();
                std::vector<std::string> seen;
                for (const std::string& l : bed.TraceLines())
                    if (l.rfind("NORVAKLIB_USB_IDS", 0) == 0) seen.push_back(l);
                std::vector<std::string> expected;
                if (mask != 0)
                    for (const std::string& item : c.bad) expected.push_back(named(item));
                EXPECT_EQ(seen, expected);
            }
        }
    }
    unsetenv("NORVAKLIB_USB_IDS");
    EXPECT_EQ(NorvakLib_SetUsbDeviceIds(kBedIds), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_SetPlatform(nullptr), NORVAKLIB_OK);
}

// What a program reads of an id list through the library: the good ids, the bad items as
// a zero-separated list of whole items, the sizes it needs; buffers never overrun.
TEST(UsbIdsTest, ReadUsbIdsGivesTheIdsAndTheBadItemsIntoTheCallersBuffers) {
    struct Case {
        const char* text;  // nullptr: NORVAKLIB_USB_IDS, set to `env`
        const char* env;   // nullptr: not set
        uint32_t capacity;
        uint32_t badSize;
        std::vector<uint16_t> ids;  // as written, capacity pairs at most
        uint32_t idCount;
        std::string bad;  // the bytes written, the closing zero included
        uint32_t badLength;
        uint32_t badCount;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"1d6b:4e56", nullptr, 4, 16, {0x1d6b, 0x4e56}, 1, "\0"s, 1, 0},
        {" 0x1D6B : 4e56 ,, 1:2,", nullptr, 4, 16, {0x1d6b, 0x4e56, 1, 2}, 2, "\0"s, 1, 0},
        {"1234, a;b ,1d6b:4e56", nullptr, 4, 16, {0x1d6b, 0x4e56}, 1, "1234\0a;b\0\0"s, 10, 2},
        {"", nullptr, 4, 16, {}, 0, "\0"s, 1, 0},
        // Only as many ids as there is room for; the count is all of them.
        {"1:2,3:4,5:6", nullptr, 2, 16, {1, 2, 3, 4}, 3, "\0"s, 1, 0},
        {"1:2,3:4", nullptr, 0, 0, {}, 2, ""s, 1, 0},
        // Whole items only, and the closing zero always fits.
        {"abc,defg", nullptr, 0, 9, {}, 0, "abc\0\0"s, 10, 2},
        {"abc,defg", nullptr, 0, 10, {}, 0, "abc\0defg\0\0"s, 10, 2},
        {"abc,defg", nullptr, 0, 4, {}, 0, "\0"s, 10, 2},
        {"abc,defg", nullptr, 0, 1, {}, 0, "\0"s, 10, 2},
        {"abc,de,f", nullptr, 0, 8, {}, 0, "abc\0de\0\0"s, 10, 3},
        // NULL: the environment as the next enumeration reads it.
        {nullptr, "12345678, 1d6b:4e56", 4, 32, {0x1d6b, 0x4e56}, 1, "12345678\0\0"s, 10, 1},
        {nullptr, nullptr, 4, 32, {}, 0, "\0"s, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.text ? c.text : "(environment)") << " / "
                                        << (c.env ? c.env : "(not set)") << " room " << c.capacity
                                        << "," << c.badSize);
        if (c.env)
            setenv("NORVAKLIB_USB_IDS", c.env, 1);
        else
            unsetenv("NORVAKLIB_USB_IDS");
        // Guard bytes after the room given show an overrun.
        std::vector<uint16_t> ids(2 * c.capacity + 2, 0xeeee);
        std::string bad(c.badSize + 2, '#');
        uint32_t idCount = 99, badLength = 99, badCount = 99;
        ASSERT_EQ(NorvakLib_ReadUsbIds(c.text, c.capacity ? ids.data() : nullptr, c.capacity,
                                       &idCount, c.badSize ? bad.data() : nullptr, c.badSize,
                                       &badLength, &badCount),
                  NORVAKLIB_OK);
        EXPECT_EQ(idCount, c.idCount);
        EXPECT_EQ(badLength, c.badLength);
        EXPECT_EQ(badCount, c.badCount);
        std::vector<uint16_t> expectedIds = c.ids;
        expectedIds.resize(ids.size(), 0xeeee);
        EXPECT_EQ(ids, expectedIds);
        std::string expectedBad = c.bad;
        expectedBad.resize(bad.size(), '#');
        EXPECT_EQ(bad, expectedBad);
    }
    unsetenv("NORVAKLIB_USB_IDS");
    uint16_t ids[2];
    char bad[4];
    uint32_t n = 0, length = 0, count = 0;
    const struct {
        uint16_t* ids;
        uint32_t capacity;
        uint32_t* idCount;
        char* bad;
        uint32_t badSize;
        uint32_t* badLength;
        uint32_t* badCount;
    } refused[] = {
        {ids, 1, nullptr, bad, 4, &length, &count}, {ids, 1, &n, bad, 4, nullptr, &count},
        {ids, 1, &n, bad, 4, &length, nullptr},     {nullptr, 1, &n, bad, 4, &length, &count},
        {ids, 1, &n, nullptr, 4, &length, &count},
    };
    for (const auto& r : refused)
        EXPECT_EQ(NorvakLib_ReadUsbIds("1:2", r.ids, r.capacity, r.idCount, r.bad, r.badSize,
                                       r.badLength, r.badCount),
                  NORVAKLIB_E_PARAMETER);
}

// ---- a kernel driver on the interface -----------------------------------------------

TEST_F(UsbfsTest, BedAnswersForAKernelDriverAsUsbfsDoes) {
    UsbfsBed bed(kPath);
    bed.Attach(0x7140);
    bed.BindKernelDriver(0, "usbtest");
    const int fd = open("/dev/bus/usb/001/002", O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned int interface = 0;
    auto getDriver = [&] {
        usbdevfs_getdriver g{};
        return ioctl(fd, USBDEVFS_GETDRIVER, &g);
    };
    auto driverIoctl = [&](int code) {
        usbdevfs_ioctl c{};
        c.ifno = 0;
        c.ioctl_code = code;
        return ioctl(fd, USBDEVFS_IOCTL, &c);
    };
    auto disconnectClaim = [&](unsigned flags, const char* driver) {
        usbdevfs_disconnect_claim c{};
        c.interface = 0;
        c.flags = flags;
        std::snprintf(c.driver, sizeof c.driver, "%s", driver);
        return ioctl(fd, USBDEVFS_DISCONNECT_CLAIM, &c);
    };
    struct Step {
        const char* what;
        std::function<int()> call;
        int result;
        int error;
        const char* driverAfter;  // what get-driver gives then ("": ENODATA)
    };
    const Step steps[] = {
        {"get driver", getDriver, 0, 0, "usbtest"},
        {"claim while the driver is bound", [&] { return ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface); }, -1,
         EBUSY, "usbtest"},
        {"disconnect-claim only from another driver",
         [&] { return disconnectClaim(USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER, "other"); }, -1, EBUSY, "usbtest"},
        {"disconnect", [&] { return driverIoctl(USBDEVFS_DISCONNECT); }, 0, 0, ""},
        {"get driver of a free interface", getDriver, -1, ENODATA, ""},
        {"disconnect with none bound", [&] { return driverIoctl(USBDEVFS_DISCONNECT); }, -1, ENODATA, ""},
        {"claim", [&] { return ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface); }, 0, 0, "usbfs"},
        {"connect while claimed", [&] { return driverIoctl(USBDEVFS_CONNECT); }, -1, EBUSY, "usbfs"},
        {"release", [&] { return ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface); }, 0, 0, ""},
        {"connect: the driver binds", [&] { return driverIoctl(USBDEVFS_CONNECT); }, 1, 0, "usbtest"},
        {"disconnect-claim unless the driver is usbfs",
         [&] { return disconnectClaim(USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER, "usbfs"); }, 0, 0, "usbfs"},
        {"release again", [&] { return ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface); }, 0, 0, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        errno = 0;
        const int r = step.call();
        const int error = errno;
        EXPECT_EQ(r, step.result);
        EXPECT_EQ(r < 0 ? error : 0, step.error);
        EXPECT_EQ(bed.KernelDriver(0), step.driverAfter);
    }
    EXPECT_THAT(bed.KernelDriverLog(0),
                ElementsAreArray({"disconnect usbtest", "connect usbtest", "disconnect usbtest"}));
    close(fd);
    EXPECT_THAT(bed.Unknown(), IsEmpty());
}

TEST_F(UsbfsTest, KernelDriverIsDetachedAtConnectAndAttachedAgainWhenTheLibraryLetsGo) {
    UsbfsBed bed(kPath);
    bed.Attach(0x7140);
    bed.BindKernelDriver(0, "usbtest");
    ASSERT_EQ(NorvakLib_SetPlatform(&bed.Platform()), NORVAKLIB_OK);
    const char* const endings[] = {"disconnect", "close"};
    std::vector<std::string> log;
    for (const char* ending : endings) {
        SCOPED_TRACE(ending);
        ASSERT_EQ(NorvakLib_Open(), NORVAKLIB_OK);
        ASSERT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
        DeviceParameterRecord record;
        EXPECT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
        EXPECT_EQ(record.TypeCode, 0x7140);
        // The library holds the interface: the kernel driver was disconnected for it.
        EXPECT_EQ(bed.KernelDriver(0), "usbfs");
        log.push_back("disconnect usbtest");
        EXPECT_THAT(bed.KernelDriverLog(0), ElementsAreArray(log));
        if (std::string(ending) == "disconnect") {
            EXPECT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
        }
        EXPECT_EQ(NorvakLib_Close(), NORVAKLIB_OK);
        // Let go: the kernel driver has the interface again.
        EXPECT_EQ(bed.KernelDriver(0), "usbtest");
        log.push_back("connect usbtest");
        EXPECT_THAT(bed.KernelDriverLog(0), ElementsAreArray(log));
    }
    EXPECT_EQ(NorvakLib_SetPlatform(nullptr), NORVAKLIB_OK);
    EXPECT_THAT(bed.Unknown(), IsEmpty());
}

// ---- online measurement ------------------------------------------------------------

void FloatChannels(Harness& h, Transcript&) {
    sim::SimInstrument& inst = h.Models().Instrument(0);
    inst.Locked([&] {
        for (unsigned ch = 0; ch < 12; ++ch) inst.Feature<sim::ChannelsModel>()->channels[ch].sensorType = 0;
        return 0;
    });
}

void Sequence(sim::SimInstrument& inst, unsigned channels, uint32_t maxBytes, bool fast) {
    inst.Locked([&] {
        sim::OnlineFeature& f = *inst.Feature<sim::OnlineFeature>();
        f.signals.assign(channels, sim::Signal::Sequence());
        f.maxTransferBytes = maxBytes;
        f.fast = fast;
        f.sequence = 0;
        return 0;
    });
}

TEST_F(UsbfsTest, NormalOnlineModeDeliversTheSameValues) {
    auto setUp = [](Harness& h, Transcript&) {
        sim::SimInstrument& inst = h.Models().Instrument(0);
        inst.Locked([&] {
            inst.Feature<sim::OnlineFeature>()->signals = {sim::Signal::Ramp(1.25, 0.5),
                                                           sim::Signal::Constant(-42.0)};
            return 0;
        });
    };
    auto scenario = [](Harness& h, Transcript& t) {
        Identify(h, t);
        uint32_t flag = 0;
        t.push_back(Code("start", NorvakLib_StartOnlineMode(0, 0x3, 10, &flag, nullptr)));
        std::vector<float> values;
        EXPECT_TRUE(WaitFor([&] {
            float v[1000];
            uint16_t count = 0;
            while (NorvakLib_GetOnlineValues(0, v, sizeof v, &count) == NORVAKLIB_OK)
                values.insert(values.end(), v, v + 2 * count);
            return values.size() >= 2 * 30;
        }));
        t.push_back(Code("stop", NorvakLib_StopOnlineMode(0)));
        for (size_t i = 0; i < 2 * 30 && i < values.size(); ++i)
            t.push_back("value " + std::to_string(Bits(values[i])));
    };
    // The transfers read depend on timing: the commands and values count, not the trace.
    ExpectIdentical(Compare({0x7140}, 0, setUp, scenario, false));
}

TEST_F(UsbfsTest, HighSpeedRunDeliversEveryRecordInOrder) {
    auto setUp = [](Harness& h, Transcript& t) {
        FloatChannels(h, t);
        Sequence(h.Models().Instrument(0), 3, 4000, false);
    };
    auto scenario = [](Harness& h, Transcript& t) {
        Identify(h, t);
        t.push_back(Code("start", NorvakLib_StartOnlineModeEx(0, 0x7, 1, 300, nullptr, nullptr)));
        EXPECT_TRUE(WaitFor([&] { return TraceHas(h, "Online Thread (Bulk) is ended"); }));
        float v[1000];
        uint16_t count = 0;
        uint32_t records = 0, next = 0;
        bool inOrder = true;
        while (NorvakLib_GetOnlineValues(0, v, sizeof v, &count) == NORVAKLIB_OK) {
            for (unsigned i = 0; i < 3u * count; ++i) inOrder = inOrder && Bits(v[i]) == next++;
            records += count;
        }
        t.push_back("records " + std::to_string(records) + (inOrder ? " in order" : " out of order"));
        t.push_back(Code("stop", NorvakLib_StopOnlineMode(0)));
    };
    const Comparison c = Compare({0x93B0}, 0x0010, setUp, scenario, false);
    ExpectIdentical(c);
    EXPECT_THAT(c.onUsbfs, testing::Contains("records 300 in order"));
}

TEST_F(UsbfsTest, StopWithTransfersReadAheadLeavesNothingOfTheRunForTheNext) {
    constexpr uint32_t kSecondRunFrom = 1u << 24;  // beyond anything the first run sends
    auto setUp = [](Harness& h, Transcript& t) {
        FloatChannels(h, t);
        Sequence(h.Models().Instrument(0), 3, 4000, true);
    };
    auto collect = [](size_t wanted) {
        std::vector<uint32_t> bits;
        EXPECT_TRUE(WaitFor([&] {
            float v[1000];
            uint16_t count = 0;
            while (bits.size() < wanted && NorvakLib_GetOnlineValues(0, v, sizeof v, &count) == NORVAKLIB_OK)
                for (unsigned i = 0; i < 3u * count; ++i) bits.push_back(Bits(v[i]));
            return bits.size() >= wanted;
        }));
        return bits;
    };
    auto scenario = [&](Harness& h, Transcript& t) {
        Identify(h, t);
        // The instrument sends as fast as it is read: when the stop comes, transfers with
        // values of the first run are in flight.
        t.push_back(Code("start", NorvakLib_StartOnlineModeEx(0, 0x7, 1, 1000000, nullptr, nullptr)));
        collect(3000);
        t.push_back(Code("stop", NorvakLib_StopOnlineMode(0)));
        sim::SimInstrument& inst = h.Models().Instrument(0);
        inst.Locked([&] {
            inst.Feature<sim::OnlineFeature>()->sequence = kSecondRunFrom;
            return 0;
        });
        t.push_back(Code("start again", NorvakLib_StartOnlineModeEx(0, 0x7, 1, 1000, nullptr, nullptr)));
        const std::vector<uint32_t> second = collect(3000);
        bool inOrder = !second.empty() && second[0] == kSecondRunFrom;
        for (size_t i = 1; i < second.size(); ++i) inOrder = inOrder && second[i] == second[i - 1] + 1;
        t.push_back(std::string("second run ") + (inOrder ? "from its first value, in order" : "not its own"));
        t.push_back(Code("stop", NorvakLib_StopOnlineMode(0)));
    };
    const Comparison c = Compare({0x93B0}, 0, setUp, scenario, false);
    ExpectIdentical(c);
    EXPECT_THAT(c.onUsbfs, testing::Contains("second run from its first value, in order"));
    EXPECT_GT(c.mostStreamUrbs, 1u);
}

TEST_F(UsbfsTest, StopWhileAReadBlocksEndsTheReadAtOnce) {
    for (uint32_t rate : {5u, 10u}) {
        SCOPED_TRACE(rate);
        double stopMs[2] = {0, 0};
        int run = 0;
        auto scenario = [&](Harness& h, Transcript& t) {
            Identify(h, t);
            t.push_back(Code("start", NorvakLib_StartOnlineMode(0, 0x3, rate, nullptr, nullptr)));
            sim::SimInstrument& inst = h.Models().Instrument(0);
            // Values come for a while (a high-speed thread's reads are read ahead by then).
            unsigned transfers = 0;
            EXPECT_TRUE(WaitFor([&] {
                float v[1000];
                uint16_t count = 0;
                while (NorvakLib_GetOnlineValues(0, v, sizeof v, &count) == NORVAKLIB_OK) ++transfers;
                return transfers >= 3;
            }));
            // The instrument goes quiet: the thread waits in its read.
            inst.Locked([&] {
                inst.Feature<sim::OnlineFeature>()->stream.mode = sim::StreamMode::kIdle;
                return 0;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto t0 = std::chrono::steady_clock::now();
            t.push_back(Code("stop", NorvakLib_StopOnlineMode(0)));
            stopMs[run++] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (UsbfsBed* bed = BedOf(h)) {
                // The stop's abort ended what was read ahead of the quiet pipe.
                EXPECT_TRUE(WaitFor([&] { return bed->UrbsInFlight(0x85) == 0; }));
            }
            std::set<std::string> lines;
            for (const std::string& l : h.Trace()) lines.insert(l);
            t.push_back(std::string("thread ended ") +
                        (lines.count(rate < 10 ? "Online Thread (Bulk) is ended" : "Online Thread is ended")
                             ? "yes"
                             : "no"));
        };
        auto setUp = [](Harness& h, Transcript& t) { FloatChannels(h, t); };
        const Comparison c = Compare({0x93B0}, 0x0010, setUp, scenario, false);
        ExpectIdentical(c);
        // The high-speed run's read waited with its read-ahead in flight.
        if (rate < 10) {
            EXPECT_GT(c.mostStreamUrbs, 1u);
        }
        // The read's timeout is 500 ms or more: the abort, not the timeout, ended it.
        EXPECT_LT(stopMs[1], 400.0) << "usbfs stop took " << stopMs[1] << " ms";
    }
}

// ---- series ------------------------------------------------------------------------

TEST_F(UsbfsTest, SeriesDownloadGivesTheSameRecords) {
    auto scenario = [](Harness& h, Transcript& t) {
        Identify(h, t);
        MemoryParameters p;
        std::memset(&p, 0, sizeof p);
        p.MemoryChannelMask = 0x3;
        p.ScanInterval = 100000;
        p.MemoryTime = 600;
        t.push_back(Code("memory parameters", NorvakLib_SetMemoryParameter(0, &p)));
        t.push_back(Code("start memory", NorvakLib_StartMemory(0)));
        sim::SimInstrument& inst = h.Models().Instrument(0);
        inst.Locked([&] {
            inst.Feature<sim::MemoryModel>()->AdvanceTime(30'000'000);
            return 0;
        });
        t.push_back(Code("stop memory", NorvakLib_StopMemory(0)));
        char names[4000] = {};
        const uint32_t named = NorvakLib_GetNamesOfSeries(0, names, sizeof names);
        t.push_back(Code("names", named) + " " + names);
        SeriesParameterRecord record;
        std::memset(&record, 0, sizeof record);
        const uint32_t described = NorvakLib_GetParameterOfSeries(0, 0, &record);
        t.push_back(Code("parameters", described) + " " + Hex(&record, sizeof record));
        EXPECT_GT(record.RecordCount, 100u);
        std::vector<float> block(2 * 100, -1.0f);
        for (uint32_t first = 1; first <= record.RecordCount; first += 100) {
            const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(100, record.RecordCount - first + 1));
            const uint32_t read = NorvakLib_GetRecordsOfSeries(
                0, 0, block.data(), static_cast<uint16_t>(block.size() * 4), first, n);
            t.push_back(Code("records", read) + " " + Hex(block.data(), size_t{n} * 2 * 4));
        }
    };
    const Comparison c = Compare({0x71C0}, 0x0007, nullptr, scenario);
    ExpectIdentical(c);
}

// ---- firmware update ---------------------------------------------------------------

Bytes Image(size_t size, const std::string& version) {
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    Bytes b(16, 3);
    for (const Bytes& part : {text("_QV_DeviceKennung:KR7140"), Bytes(8, 11), text("_QV_Version:"),
                              text(version), Bytes{0}})
        b.insert(b.end(), part.begin(), part.end());
    for (size_t i = b.size(); i < size; ++i) b.push_back(static_cast<uint8_t>(29 + 7 * i));
    return b;
}

TEST_F(UsbfsTest, FirmwareUpdateRunsTheSameWay) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("norvak_usbfs_fw_" + std::to_string(getpid()) + ".bin")).string();
    {
        const Bytes image = Image(1000, "2.10");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    auto setUp = [](Harness& h, Transcript&) {
        h.FastClock(50);
        sim::SimInstrument& inst = h.Models().Instrument(0);
        inst.Locked([&] {
            inst.Feature<sim::FirmwareModel>()->comeBackAfterMs = 18200;
            return 0;
        });
    };
    auto scenario = [&](Harness& h, Transcript& t) {
        Identify(h, t);
        t.push_back(Code("start update", NorvakLib_StartFirmwareUpdate(0, path.c_str(), 1)));
        std::vector<uint32_t> statuses;
        uint32_t result = NORVAKLIB_OK;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (result == NORVAKLIB_OK && std::chrono::steady_clock::now() < giveUp) {
            uint32_t status = 0;
            uint16_t percent = 0;
            result = NorvakLib_GetFirmwareUpdateStatus(0, &status, &percent);
            if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        t.push_back(Code("update ended", result));
        for (uint32_t s : statuses) t.push_back(Code("status", s));
        DeviceParameterRecord record;
        std::memset(&record, 0, sizeof record);
        const uint32_t identified = NorvakLib_GetDeviceParameter(0, &record);
        t.push_back(Code("identify", identified) + " firmware " + std::to_string(record.FirmwareVersion));
        (void)h;
    };
    // Connection attempts while the instrument restarts depend on timing: no trace.
    const Comparison c = Compare({0x7140}, 0, setUp, scenario, false);
    std::remove(path.c_str());
    EXPECT_THAT(c.onUsbfs, testing::Contains("identify -> 00000000 firmware 528"));
    ExpectIdentical(c);
}

// ---- faults ------------------------------------------------------------------------

TEST_F(UsbfsTest, StallTimeoutAndUnplugEndAsOnTheVirtualDriver) {
    struct Case {
        const char* name;
        std::function<void(Harness&, Transcript&)> scenario;
        bool withTrace;
    };
    const Case cases[] = {
        {"stalled reply pipe",
         [](Harness& h, Transcript& t) {
             Identify(h, t);
             h.Models().Instrument(0).Script("K", {Reaction::Stall()});
             OnlineChannelConfiguration config;
             t.push_back(Code("channel list", NorvakLib_GetOnlineChannelConfiguration(0, &config)));
         },
         true},
        {"vendor requests on endpoint 0, then a stall there",
         [](Harness& h, Transcript& t) {
             Identify(h, t);
             const uint8_t v[] = {'V'};
             uint8_t buffer[4100];
             uint16_t count = 0;
             t.push_back(Code("write EP0", NorvakLib_IoWriteEP0(0, v, 1)));
             uint32_t r = NorvakLib_IoReadEP0(0, buffer, &count, sizeof buffer);
             t.push_back(Code("read EP0", r) + " " + Hex(buffer, count));
             h.Models().Instrument(0).Script("V", {Reaction::Stall()});
             t.push_back(Code("write EP0", NorvakLib_IoWriteEP0(0, v, 1)));
             r = NorvakLib_IoReadEP0(0, buffer, &count, sizeof buffer);
             t.push_back(Code("read EP0", r) + " " + std::to_string(count));
         },
         true},
        {"instrument silent",
         [](Harness& h, Transcript& t) {
             Identify(h, t);
             h.Models().Instrument(0).Script("K", {Reaction::None(), Reaction::None()});
             OnlineChannelConfiguration config;
             t.push_back(Code("channel list", NorvakLib_GetOnlineChannelConfiguration(0, &config)));
         },
         true},
        {"unplugged mid-stream",
         [](Harness& h, Transcript& t) {
             Identify(h, t);
             uint32_t flag = 0;
             t.push_back(Code("start", NorvakLib_StartOnlineMode(0, 0x1, 10, &flag, nullptr)));
             EXPECT_TRUE(WaitFor([&] { return std::atomic_ref<uint32_t>(flag).load() == 1; }));
             h.Unplug(0);
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
             t.push_back(Code("stop", NorvakLib_StopOnlineMode(0)));
             DeviceParameterRecord record;
             t.push_back(Code("identify", NorvakLib_GetDeviceParameter(0, &record)));
             // Which reads failed, not how often (that depends on timing). The USB
             // platform's own word on the unplug has no counterpart on the virtual driver.
             std::set<std::string> lines;
             for (const std::string& l : h.Trace())
                 if (l.rfind("USB /dev/bus/usb/", 0) != 0) lines.insert(l);
             for (const std::string& l : lines) t.push_back("distinct trace " + l);
             h.ClearTrace();
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectIdentical(Compare({0x7140}, 0x0003, nullptr, c.scenario, c.withTrace));
    }
}

}  // namespace
}  // namespace norvak::usbfs
