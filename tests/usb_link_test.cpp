// The USB link: enumeration into slots, the exact driver requests, closing, and the
// control-request paths of instruments whose pipes could not be bound.
#include "fixture.h"
#include "usbio_codes.h"

namespace norvak::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

using sim::PipeRole;
using UsbLinkTest = LibraryTest;

struct Expected {
    uint32_t code;
    PipeRole role;
    Bytes input;
};

void ExpectRequests(const std::vector<sim::RequestRecord>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].code, want[i].code) << "request " << i;
        EXPECT_EQ(got[i].role, want[i].role) << "request " << i;
        EXPECT_EQ(got[i].input, want[i].input) << "request " << i;
    }
}

// What a disconnect sends after its online stop, which aborts the open pipes first.
std::vector<sim::RequestRecord> AfterOnlineStop(std::vector<sim::RequestRecord> requests) {
    size_t n = 0;
    while (n < requests.size() && requests[n].code == kIoctlAbortPipe) ++n;
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(n));
    return requests;
}
std::vector<std::string> AfterOnlineStop(std::vector<std::string> lines) {
    size_t n = 0;
    while (n < lines.size() && (lines[n] == "Abort all pipes" ||
                                lines[n].rfind("DeviceIoControl: IOCTL_USBIO_ABORT_PIPE", 0) == 0))
        ++n;
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(n));
    return lines;
}

Bytes ConfigurationInput() {
    Bytes b(260, 0);
    b[2] = 1;
    b[8] = 0x00;
    b[9] = 0x10;  // 4096
    return b;
}

TEST_F(UsbLinkTest, EnumerationSendsTheExactRequests) {
    Attach(0x7140);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0002), NORVAKLIB_OK);
    Connect();
    const auto requests = sim_.Requests();
    ASSERT_GE(requests.size(), 5u);
    ExpectRequests({requests.begin(), requests.begin() + 5},
                   {{kIoctlSetConfiguration, PipeRole::kEp5, ConfigurationInput()},
                    {kIoctlBindPipe, PipeRole::kEp1In, {0x81}},
                    {kIoctlBindPipe, PipeRole::kEp1Out, {0x01}},
                    {kIoctlBindPipe, PipeRole::kEp5, {0x85}},
                    {kIoctlGetDescriptor, PipeRole::kEp5, {0, 0, 0, 0, 3, 2, 0x09, 0x04}}});
    // The mode switch then sets the request timeout to 1000 ms.
    EXPECT_EQ(requests[5].code, kIoctlSetDeviceParameters);
    EXPECT_EQ(requests[5].input, (Bytes{0, 0, 0, 0, 0xE8, 0x03, 0, 0}));
    // Bit 0x0002 alone: no entry line, only the request lines, each after its request.
    const auto trace = Trace();
    ASSERT_GE(trace.size(), 5u);
    EXPECT_THAT(std::vector<std::string>(trace.begin(), trace.begin() + 5),
                ElementsAre("DeviceIoControl: IOCTL_USBIO_SET_CONFIGURATION",
                            "DeviceIoControl: IOCTL_USBIO_BIND_PIPE (IN EP1)",
                            "DeviceIoControl: IOCTL_USBIO_BIND_PIPE (OUT EP1)",
                            "DeviceIoControl: IOCTL_USBIO_BIND_PIPE (IN EP5)",
                            "DeviceIoControl: IOCTL_USBIO_GET_DESCRIPTOR (STRING_DESCRIPTOR)"));
}

TEST_F(UsbLinkTest, NoInstrumentLeavesEveryHandleClosed) {
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NO_INSTRUMENT);
    uint16_t count = 5;
    EXPECT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

TEST_F(UsbLinkTest, FailedInterfaceListIsAnInitialisationError) {
    Attach(0x7140);
    sim_.SetInterfaceListFails(true);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0004), NORVAKLIB_OK);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NO_INSTRUMENT);
    EXPECT_THAT(Trace(), Contains("NorvakLib_Connect(): e000000508x"));
}

TEST_F(UsbLinkTest, TwoInstrumentsFillSlotsZeroAndOne) {
    Attach(0x7140);
    Attach(0x93B0);
    Connect();
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(sim_.OpenHandleCount(), 6u);
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(1, &record), NORVAKLIB_OK);
    EXPECT_EQ(record.TypeCode, 0x93B0);
    EXPECT_EQ(NorvakLib_GetDeviceParameter(2, &record), NORVAKLIB_E_NO_SUCH_SLOT);
}

TEST_F(UsbLinkTest, InterfaceWithoutDescriptorTakesNoSlot) {
    Attach(0x7140);
    sim::SimInstrument& mute = Attach(0x93B0);
    Attach(0xA4D0);
    sim::Faults f;
    f.noDescriptor = true;
    mute.SetFaults(f);
    Connect();
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 2u);
    // Its handles were released, and the next instrument took slot 1.
    EXPECT_EQ(sim_.OpenHandleCount(), 6u);
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(1, &record), NORVAKLIB_OK);
    EXPECT_EQ(record.TypeCode, 0xA4D0);
}

TEST_F(UsbLinkTest, ConfigurationStatusDecidesWhetherEnumerationGoesOn) {
    sim::SimInstrument& first = Attach(0x7140);
    sim::SimInstrument& second = Attach(0x93B0);
    sim::Faults accepted;
    accepted.configurationStatus = kStatusConfigurationAccepted;
    first.SetFaults(accepted);
    sim::Faults fatal;
    fatal.configurationStatus = 0xE0000001;
    second.SetFaults(fatal);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x8004), NORVAKLIB_OK);
    // The enumeration ends with an initialisation error, but the first instrument is
    // attached and the connect goes on with it.
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_OK);
    EXPECT_THAT(Trace(), Contains("Error: e0001005"));
    EXPECT_THAT(Trace(), Contains("Error: e0000001"));
    EXPECT_THAT(Trace(), Contains("NorvakLib_Connect(): e000000508x"));
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(sim_.OpenHandleCount(), 3u);
    EXPECT_EQ(first.Commands("W").size(), 1u);
}

TEST_F(UsbLinkTest, FailedOpenOfTheBulkHandleEndsEnumeration) {
    sim::SimInstrument& inst = Attach(0x7140);
    sim::Faults f;
    f.failOpenRole = 0;
    inst.SetFaults(f);
    EXPECT_EQ(NorvakLib_Connect(0), NORVAKLIB_E_NO_INSTRUMENT);
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

TEST_F(UsbLinkTest, SeventhInstrumentReplacesTheSixthAndItsHandlesAreClosed) {
    for (int i = 0; i < 6; ++i) Attach(0x7140);
    Attach(0x71C0);
    Connect();
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_GetNumberOfDevices(&count), NORVAKLIB_OK);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(sim_.OpenHandleCount(), 18u);
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(5, &record), NORVAKLIB_OK);
    EXPECT_EQ(record.TypeCode, 0x71C0);
}

TEST_F(UsbLinkTest, UnboundReplyPipeFetchesRepliesByControlRequest) {
    sim::SimInstrument& inst = Attach(0x7140);
    sim::Faults f;
    f.failBindEndpoint = 0x81;
    inst.SetFaults(f);
    ASSERT_EQ(NorvakLib_SetDebugMask(0x8000), NORVAKLIB_OK);
    Connect();
    EXPECT_THAT(Trace(), Contains("Error: e0000201"));
    EXPECT_EQ(sim_.OpenHandleCount(), 2u);
    sim_.ClearRequests();
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    EXPECT_EQ(record.TypeCode, 0x7140);
    // Commands still go out on the command pipe; replies come by vendor request 3.
    for (const sim::CommandRecord& c : inst.Commands())
        EXPECT_EQ(c.route, sim::Route::kCommandPipe);
    EXPECT_THAT(RequestCodes(), Contains(kIoctlVendorInRequest));
    for (const sim::RequestRecord& r : sim_.Requests()) {
        if (r.code == kIoctlVendorInRequest) {
            EXPECT_EQ(r.input, (Bytes{0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}));
        }
    }
}

TEST_F(UsbLinkTest, UnboundCommandPipeSendsCommandsByControlRequest) {
    sim::SimInstrument& inst = Attach(0x7140);
    sim::Faults f;
    f.failBindEndpoint = 0x01;
    inst.SetFaults(f);
    Connect();
    DeviceParameterRecord record;
    ASSERT_EQ(NorvakLib_GetDeviceParameter(0, &record), NORVAKLIB_OK);
    for (const sim::CommandRecord& c : inst.Commands())
        EXPECT_EQ(c.route, sim::Route::kControlRequest);
    bool sawVendorOut = false;
    for (const sim::RequestRecord& r : sim_.Requests()) {
        if (r.code != kIoctlVendorOutRequest) continue;
        sawVendorOut = true;
        EXPECT_EQ(r.input, (Bytes{0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
    }
    EXPECT_TRUE(sawVendorOut);
}

TEST_F(UsbLinkTest, ClosingReleasesEveryPipeInOrder) {
    Attach(0x7140);
    Connect();
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0002), NORVAKLIB_OK);
    sim_.ClearRequests();
    sim_.ClearTrace();
    ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    ExpectRequests(AfterOnlineStop(sim_.Requests()),
                   {{kIoctlUnbindPipe, PipeRole::kEp5, {0x85}},
                    {kIoctlUnconfigureDevice, PipeRole::kEp5, {}},
                    {kIoctlUnbindPipe, PipeRole::kEp1Out, {0x01}},
                    {kIoctlUnbindPipe, PipeRole::kEp1In, {0x81}},
                    {kIoctlUnconfigureDevice, PipeRole::kEp1In, {}}});
    EXPECT_THAT(AfterOnlineStop(Trace()),
                ElementsAre("DeviceIoControl: IOCTL_USBIO_UNBIND_PIPE EP5",
                            "DeviceIoControl: IOCTL_USBIO_UNCONFIGURE_DEVICE",
                            "DeviceIoControl: IOCTL_USBIO_UNBIND_PIPE EP1 OUT",
                            "DeviceIoControl: IOCTL_USBIO_UNCONFIGURE_DEVICE EP1 OUT",
                            "DeviceIoControl: IOCTL_USBIO_UNBIND_PIPE EP1 IN",
                            "DeviceIoControl: IOCTL_USBIO_UNCONFIGURE_DEVICE EP1 IN"));
    EXPECT_EQ(sim_.OpenHandleCount(), 0u);
}

TEST_F(UsbLinkTest, CommandPipeUnconfiguresWhenThereIsNoReplyPipe) {
    sim::SimInstrument& inst = Attach(0x7140);
    sim::Faults f;
    f.failOpenRole = 1;
    inst.SetFaults(f);
    Connect();
    sim_.ClearRequests();
    ASSERT_EQ(NorvakLib_Disconnect(), NORVAKLIB_OK);
    ExpectRequests(AfterOnlineStop(sim_.Requests()),
                   {{kIoctlUnbindPipe, PipeRole::kEp5, {0x85}},
                    {kIoctlUnconfigureDevice, PipeRole::kEp5, {}},
                    {kIoctlUnbindPipe, PipeRole::kEp1Out, {0x01}},
                    {kIoctlUnconfigureDevice, PipeRole::kEp1Out, {}}});
}

TEST_F(UsbLinkTest, TransferDetailLines) {
    Attach(0x7140);
    Connect();
    ASSERT_EQ(NorvakLib_SetDebugMask(0x8000), NORVAKLIB_OK);
    sim_.ClearTrace();
    const uint8_t v[] = {'V'};
    ASSERT_EQ(NorvakLib_IoWrite(0, v, 1), NORVAKLIB_OK);
    uint8_t data[100];
    uint16_t count = 0;
    ASSERT_EQ(NorvakLib_IoRead(0, data, &count, sizeof data), NORVAKLIB_OK);
    const size_t n = sim_.Instrument(0).identity().IdentificationReply().size();
    EXPECT_THAT(Trace(), ElementsAre("Send OUT to EP1", "hex: 0x56  char:V", "OUT to EP1 completed",
                                     "Send IN to EP1", "IN to EP1 completed",
                                     "Received: " + std::to_string(n) + " bytes"));
}

TEST_F(UsbLinkTest, EmptyTransferOnEachReadPath) {
    sim::SimInstrument& inst = Attach(0x7140);
    Connect();
    ASSERT_EQ(NorvakLib_SetDebugMask(0x0002), NORVAKLIB_OK);
    uint8_t data[8];
    uint16_t count = 0;
    inst.Send({});
    sim_.ClearTrace();
    ASSERT_EQ(NorvakLib_IoRead(0, data, &count, sizeof data), NORVAKLIB_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_THAT(Trace(), ElementsAre("No values from Endpoint 1"));
    inst.Send({});
    ASSERT_EQ(NorvakLib_IoReadEP0(0, data, &count, sizeof data), NORVAKLIB_OK);
    EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace norvak::test
