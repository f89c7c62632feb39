#include "link/usb_link.h"

#include <cstring>

#include "frame/byte_order.h"
#include "frame/text.h"

namespace norvak {
namespace {

constexpr uint32_t kStringDescriptorSize = 260;
constexpr uint32_t kConfigurationRequestSize = 260;
constexpr uint32_t kVendorRequestSize = 18;
constexpr uint32_t kMaxTransferSize = 4096;
constexpr uint8_t kVendorRequestIn = 3;
constexpr uint8_t kVendorRequestOut = 1;
constexpr uint32_t kStallRecoveryMs = 50;
constexpr uint32_t kMaxInterfaces = 127;
// Device paths are far shorter; a longer one counts as a failed detail fetch.
constexpr uint32_t kDevicePathSize = 1024;

struct DriverResult {
    bool ok;
    uint32_t status;  // the system's last-error value after a failure
};

uint32_t FetchLastError() {
    const NorvakPlatform& p = Platform();
    return p.GetLastError(p.context);
}

// One driver request. A handle that is not open never reaches the driver.
DriverResult Request(NorvakHandle h, uint32_t code, const void* in, uint32_t inSize, void* out,
                     uint32_t outSize) {
    LinkState& link = Link();
    if (h == NORVAK_NO_HANDLE) {
        link.bytesReturned = 0;
        return {false, kStatusInvalidHandle};
    }
    const NorvakPlatform& p = Platform();
    uint32_t returned = 0;
    const int ok = p.DeviceIoControl(p.context, h, code, in, inSize, out, outSize, &returned);
    link.bytesReturned = returned;
    if (ok) return {true, 0};
    return {false, FetchLastError()};
}

void TraceDriverError(const DriverResult& r) {
    if (!r.ok) Trace(kTraceDriverError, "USBIO-ERROR: %08lx", static_cast<unsigned long>(r.status));
}

SlotHandles& Current() {
    return Link().slots[State().currentDevice.load() % kSlotCount];
}

DriverResult PipeRequest(PipeHandle& pipe, uint32_t code) {
    return Request(pipe.handle, code, nullptr, 0, nullptr, 0);
}

DriverResult BindOrUnbind(PipeHandle& pipe, uint32_t code, uint8_t address) {
    return Request(pipe.handle, code, &address, 1, nullptr, 0);
}

void ClosePipe(PipeHandle& pipe) {
    const NorvakPlatform& p = Platform();
    p.CloseHandle(p.context, pipe.handle);
    pipe.handle = NORVAK_NO_HANDLE;
    delete[] pipe.path;
    pipe.path = nullptr;
}

// Releases and closes one slot's handles.
void CloseSlot(SlotHandles& slot) {
    PipeHandle& ep5 = slot[Pipe::kEp5];
    PipeHandle& out = slot[Pipe::kEp1Out];
    PipeHandle& in = slot[Pipe::kEp1In];
    if (ep5.IsOpen()) {
        BindOrUnbind(ep5, kIoctlUnbindPipe, 0x85);
        Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_UNBIND_PIPE EP5");
        const DriverResult r = PipeRequest(ep5, kIoctlUnconfigureDevice);
        Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_UNCONFIGURE_DEVICE");
        TraceDriverError(r);
        ClosePipe(ep5);
    }
    if (out.IsOpen()) {
        DriverResult last = BindOrUnbind(out, kIoctlUnbindPipe, 0x01);
        Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_UNBIND_PIPE EP1 OUT");
        if (!in.IsOpen()) last = PipeRequest(out, kIoctlUnconfigureDevice);
        Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_UNCONFIGURE_DEVICE EP1 OUT");
        TraceDriverError(last);
        ClosePipe(out);
    }
    if (in.IsOpen()) {
        BindOrUnbind(in, kIoctlUnbindPipe, 0x81);
        Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_UNBIND_PIPE EP1 IN");
        const DriverResult r = PipeRequest(in, kIoctlUnconfigureDevice);
        Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_UNCONFIGURE_DEVICE EP1 IN");
        TraceDriverError(r);
        ClosePipe(in);
    }
}

// Fetches the device path of interface `index` into a new record: 1, 0 (no such
// interface) or -1 (the detail could not be fetched).
int FetchPath(uint32_t index, std::unique_ptr<char[]>& path) {
    const NorvakPlatform& p = Platform();
    path.reset(new char[kDevicePathSize]);
    const int r = p.GetInterfacePath(p.context, index, path.get(), kDevicePathSize);
    if (r == 1) {
        path[kDevicePathSize - 1] = '\0';
    } else {
        path.reset();
    }
    return r;
}

// Opens `pipe` on its own copy of the path of interface `index`. False when the path
// could not be fetched (the caller leaves its loop); a failed open leaves it not open.
bool OpenPipe(uint32_t index, PipeHandle& pipe) {
    std::unique_ptr<char[]> path;
    if (FetchPath(index, path) != 1) return false;
    const NorvakPlatform& p = Platform();
    const NorvakHandle h = p.CreateFile(p.context, path.get());
    if (h != NORVAK_NO_HANDLE) {
        pipe.handle = h;
        pipe.path = path.release();
    }
    return true;
}

DriverResult SetConfiguration(PipeHandle& ep5) {
    uint8_t request[kConfigurationRequestSize] = {};
    WriteU16(request + 0, 0);  // configuration index
    WriteU16(request + 2, 1);  // number of interfaces
    // First interface entry: index 0, alternate setting 0, maximum transfer size.
    WriteU16(request + 4, 0);
    WriteU16(request + 6, 0);
    WriteU32(request + 8, kMaxTransferSize);
    const DriverResult r =
        Request(ep5.handle, kIoctlSetConfiguration, request, sizeof request, nullptr, 0);
    Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_SET_CONFIGURATION");
    return r;
}

// Binds a reply or command pipe; a failed bind leaves that handle closed.
void BindPipe(PipeHandle& pipe, uint8_t address, const char* line) {
    const DriverResult r = BindOrUnbind(pipe, kIoctlBindPipe, address);
    Trace(kTraceDriverRequests, "%s", line);
    if (!r.ok) {
        Trace(kTraceTransfers, "Error: %lx", static_cast<unsigned long>(r.status));
        ClosePipe(pipe);
    }
}

void VendorRequest(uint8_t* request, uint8_t code) {
    std::memset(request, 0, kVendorRequestSize);
    WriteU32(request + 0, 0x00010000);  // flags
    WriteU32(request + 4, 2);           // request type: vendor
    WriteU32(request + 8, 0);           // recipient: device
    request[12] = 0;                    // reserved type bits
    request[13] = code;
    WriteU16(request + 14, 0);  // value
    WriteU16(request + 16, 0);  // index
}

// Resets a stalled pipe and gives the instrument time to recover.
int32_t RecoverFromStall(PipeHandle& pipe) {
    Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_RESET_PIPE");
    PipeRequest(pipe, kIoctlResetPipe);
    SleepMs(kStallRecoveryMs);
    return -1;
}

int32_t FailedRead(PipeHandle& resetPipe, uint32_t status) {
    Link().lastReadGone = status == kStatusNoDevice;
    Trace(kTraceDriverError, "USBIO-ERROR: %08lx", static_cast<unsigned long>(status));
    if (status == kStatusPipeStalled) return RecoverFromStall(resetPipe);
    return 0;
}

// One ReadFile of up to 4000 bytes into the reply buffer from position 1.
bool ReadPipe(PipeHandle& pipe, uint32_t& got, uint32_t& status) {
    const NorvakPlatform& p = Platform();
    got = 0;
    const int ok = p.ReadFile(p.context, pipe.handle, ReplyBuffer() + 1, kMaxReplyBytes, &got);
    if (got > kMaxReplyBytes) got = kMaxReplyBytes;  // a driver never reports more
    Link().bytesReturned = got;
    status = ok ? 0 : FetchLastError();
    return ok != 0;
}

// kEndOfList: no further interface, nothing touched. kStopped: the interface's detail
// could not be fetched again after its first handle was opened.
enum class SetUp { kAnswered, kNotAnswered, kEndOfList, kStopped, kFailed };

// Opens, configures and binds interface `index` in `slot` and asks for its string
// descriptor 2; only an interface that answers it takes the slot.
SetUp SetUpInterface(uint32_t index, SlotHandles& slot) {
    std::unique_ptr<char[]> path;
    if (FetchPath(index, path) != 1) return SetUp::kEndOfList;
    // With every slot taken, a further instrument replaces the one in the last slot;
    // the replaced instrument's handles are released, not left open.
    CloseSlot(slot);
    const NorvakPlatform& p = Platform();
    const NorvakHandle ep5 = p.CreateFile(p.context, path.get());
    if (ep5 == NORVAK_NO_HANDLE) return SetUp::kFailed;
    slot[Pipe::kEp5].handle = ep5;
    slot[Pipe::kEp5].path = path.release();

    if (!OpenPipe(index, slot[Pipe::kEp1In])) return SetUp::kStopped;
    if (!OpenPipe(index, slot[Pipe::kEp1Out])) return SetUp::kStopped;

    const DriverResult config = SetConfiguration(slot[Pipe::kEp5]);
    if (!config.ok) {
        Trace(kTraceTransfers, "Error: %lx", static_cast<unsigned long>(config.status));
        if (config.status != kStatusConfigurationAccepted) return SetUp::kFailed;
    }
    if (slot[Pipe::kEp1In].IsOpen())
        BindPipe(slot[Pipe::kEp1In], 0x81, "DeviceIoControl: IOCTL_USBIO_BIND_PIPE (IN EP1)");
    if (slot[Pipe::kEp1Out].IsOpen())
        BindPipe(slot[Pipe::kEp1Out], 0x01, "DeviceIoControl: IOCTL_USBIO_BIND_PIPE (OUT EP1)");
    BindOrUnbind(slot[Pipe::kEp5], kIoctlBindPipe, 0x85);
    Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_BIND_PIPE (IN EP5)");

    uint8_t descriptor[kStringDescriptorSize];
    ReadStringDescriptor(2, descriptor);
    return Link().bytesReturned > 2 ? SetUp::kAnswered : SetUp::kNotAnswered;
}

}  // namespace

bool SlotAttached(unsigned slot) {
    return slot < kSlotCount && Link().slots[slot][Pipe::kEp5].IsOpen();
}

unsigned CountAttachedDevices() {
    unsigned count = 0;
    while (count < kSlotCount && SlotAttached(count)) ++count;
    return count;
}

ErrorCode EnumerateInstruments(ClaimSlotFn claimSlot) {
    LibraryState& s = State();
    LinkState& link = Link();
    s.currentDevice = 0;
    CloseAllInstruments();

    const NorvakPlatform& p = Platform();
    if (!p.OpenInterfaceList(p.context, kUsbioInterfaceClass, kInterfaceListFlags))
        return kErrUsbInit;

    for (uint32_t i = 0; i < kMaxInterfaces; ++i) {
        const unsigned current = s.currentDevice.load();
        SlotHandles& slot = link.slots[current];
        const SetUp outcome = SetUpInterface(i, slot);
        if (outcome == SetUp::kAnswered) {
            if (claimSlot) claimSlot(current);
            if (current < kSlotCount - 1) s.currentDevice = current + 1;
            continue;
        }
        if (outcome == SetUp::kEndOfList) break;
        // An interface that did not come up as an instrument takes no slot and keeps
        // no handle; the next one is set up in the same slot.
        CloseSlot(slot);
        if (outcome == SetUp::kFailed) return kErrUsbInit;
        if (outcome == SetUp::kStopped) break;
    }

    if (!link.slots[0][Pipe::kEp5].IsOpen()) return kErrNoInstrument;
    s.currentDevice = 0;
    return kOk;
}

void CloseAllInstruments() {
    for (SlotHandles& slot : Link().slots) CloseSlot(slot);
}

void ReadStringDescriptor(uint8_t index, uint8_t* buffer) {
    uint8_t request[8];
    WriteU32(request + 0, 0);  // recipient: device
    request[4] = 3;            // descriptor type: string
    request[5] = index;
    WriteU16(request + 6, 0x0409);
    Request(Current()[Pipe::kEp5].handle, kIoctlGetDescriptor, request, sizeof request, buffer,
            kStringDescriptorSize);
    Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_GET_DESCRIPTOR (STRING_DESCRIPTOR)");
}

uint32_t WriteCommand(uint32_t len) {
    SlotHandles& slot = Current();
    LinkState& link = Link();
    PipeHandle& out = slot[Pipe::kEp1Out];
    if (out.IsOpen()) {
        Trace(kTraceTransfers, "Send OUT to EP1");
        Trace(kTraceTransfers, "hex: 0x%X  char:%c", link.commandBuffer[0], link.commandBuffer[0]);
        const NorvakPlatform& p = Platform();
        uint32_t put = 0;
        const int ok = p.WriteFile(p.context, out.handle, link.commandBuffer, len, &put);
        link.bytesWritten = put;
        Trace(kTraceTransfers, "OUT to EP1 completed");
        if (ok) return link.bytesWritten;
        Trace(kTraceDriverError, "USBIO-ERROR: %08lx",
              static_cast<unsigned long>(FetchLastError()));
        return 0;
    }
    return WriteControl(len);
}

uint32_t WriteControl(uint32_t len) {
    uint8_t request[kVendorRequestSize];
    VendorRequest(request, kVendorRequestOut);
    const DriverResult r = Request(Current()[Pipe::kEp5].handle, kIoctlVendorOutRequest, request,
                                   sizeof request, CommandBuffer(), len);
    Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_CLASS_OR_VENDOR_OUT_REQUEST");
    if (r.ok) return Link().bytesReturned;
    TraceDriverError(r);
    return 0;
}

int32_t ReadControl() {
    Link().lastReadGone = false;
    uint8_t request[kVendorRequestSize];
    VendorRequest(request, kVendorRequestIn);
    PipeHandle& ep5 = Current()[Pipe::kEp5];
    const DriverResult r = Request(ep5.handle, kIoctlVendorInRequest, request, sizeof request,
                                   ReplyBuffer() + 1, kMaxReplyBytes);
    Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_CLASS_OR_VENDOR_IN_REQUEST");
    if (!r.ok) return FailedRead(ep5, r.status);
    const uint32_t n = Link().bytesReturned;
    return n >= 2 ? static_cast<int32_t>(n + 2) : 0;
}

int32_t ReadReply() {
    Link().lastReadGone = false;
    PipeHandle& in = Current()[Pipe::kEp1In];
    if (!in.IsOpen()) return ReadControl();
    Trace(kTraceTransfers, "Send IN to EP1");
    uint32_t got = 0;
    uint32_t status = 0;
    const bool ok = ReadPipe(in, got, status);
    Trace(kTraceTransfers, "IN to EP1 completed");
    if (!ok) return FailedRead(in, status);
    if (got >= 2) {
        Trace(kTraceTransfers, "Received: %d bytes", static_cast<int>(got));
        return static_cast<int32_t>(got + 2);
    }
    Trace(kTraceDriverRequests, "No values from Endpoint 1");
    return 2;
}

int32_t ReadBulkReply() {
    Link().lastReadGone = false;
    PipeHandle& ep5 = Current()[Pipe::kEp5];
    Trace(kTraceDriverRequests, "Send IN to EP5");
    uint32_t got = 0;
    uint32_t status = 0;
    bool ok = false;
    if (ep5.IsOpen()) {
        ok = ReadPipe(ep5, got, status);
    } else {
        status = kStatusInvalidHandle;
    }
    Trace(kTraceDriverRequests, "Bulk transfer from Endpoint 5");
    if (!ok) return FailedRead(ep5, status);
    if (got >= 2) return static_cast<int32_t>(got + 2);
    Trace(kTraceDriverRequests, "No values from Endpoint 5");
    return 2;
}

void SetRequestTimeout(uint32_t ms) {
    uint8_t request[8];
    WriteU32(request + 0, 0);  // options
    WriteU32(request + 4, ms);
    Request(Current()[Pipe::kEp5].handle, kIoctlSetDeviceParameters, request, sizeof request,
            nullptr, 0);
}

uint32_t AbortAllPipes() {
    static constexpr const char* kLines[kPipeCount] = {
        "DeviceIoControl: IOCTL_USBIO_ABORT_PIPE EP5",
        "DeviceIoControl: IOCTL_USBIO_ABORT_PIPE EP1 IN",
        "DeviceIoControl: IOCTL_USBIO_ABORT_PIPE EP1 OUT"};
    Trace(kTraceDriverRequests, "Abort all pipes");
    SlotHandles& slot = Current();
    for (unsigned i = 0; i < kPipeCount; ++i) {
        PipeHandle& pipe = slot.pipes[i];
        if (!pipe.IsOpen()) continue;
        Trace(kTraceDriverRequests, "%s", kLines[i]);
        TraceDriverError(PipeRequest(pipe, kIoctlAbortPipe));
    }
    return 0;
}

namespace {

// A driver request that leaves the link's shared counters alone.
DriverResult QuietRequest(NorvakHandle h, uint32_t code, const void* in, uint32_t inSize, void* out,
                          uint32_t outSize, uint32_t& returned) {
    returned = 0;
    if (h == NORVAK_NO_HANDLE) return {false, kStatusInvalidHandle};
    const NorvakPlatform& p = Platform();
    if (p.DeviceIoControl(p.context, h, code, in, inSize, out, outSize, &returned))
        return {true, 0};
    return {false, FetchLastError()};
}

int32_t QuietFailedRead(NorvakHandle resetHandle, uint32_t status) {
    Trace(kTraceDriverError, "USBIO-ERROR: %08lx", static_cast<unsigned long>(status));
    if (status != kStatusPipeStalled) return 0;
    Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_RESET_PIPE");
    uint32_t returned = 0;
    QuietRequest(resetHandle, kIoctlResetPipe, nullptr, 0, nullptr, 0, returned);
    SleepMs(kStallRecoveryMs);
    return -1;
}

bool QuietRead(NorvakHandle h, uint8_t* buffer, uint32_t& got, uint32_t& status) {
    const NorvakPlatform& p = Platform();
    got = 0;
    const int ok = p.ReadFile(p.context, h, buffer + 1, kMaxReplyBytes, &got);
    if (got > kMaxReplyBytes) got = kMaxReplyBytes;
    buffer[1 + got] = 0;
    status = ok ? 0 : FetchLastError();
    return ok != 0;
}

}  // namespace

int32_t ReadReplyOf(unsigned slot, uint8_t* buffer, bool* gone) {
    if (gone) *gone = false;
    const SlotHandles& handles = Link().slots[slot % kSlotCount];
    const NorvakHandle in = handles[Pipe::kEp1In].handle;
    const NorvakHandle ep5 = handles[Pipe::kEp5].handle;
    if (in == NORVAK_NO_HANDLE) {
        uint8_t request[kVendorRequestSize];
        VendorRequest(request, kVendorRequestIn);
        uint32_t returned = 0;
        const DriverResult r = QuietRequest(ep5, kIoctlVendorInRequest, request, sizeof request,
                                            buffer + 1, kMaxReplyBytes, returned);
        Trace(kTraceDriverRequests, "DeviceIoControl: IOCTL_USBIO_CLASS_OR_VENDOR_IN_REQUEST");
        if (!r.ok) {
            if (gone) *gone = r.status == kStatusNoDevice;
            return QuietFailedRead(ep5, r.status);
        }
        if (returned > kMaxReplyBytes) returned = kMaxReplyBytes;
        buffer[1 + returned] = 0;
        return returned >= 2 ? static_cast<int32_t>(returned + 2) : 0;
    }
    Trace(kTraceTransfers, "Send IN to EP1");
    uint32_t got = 0;
    uint32_t status = 0;
    const bool ok = QuietRead(in, buffer, got, status);
    Trace(kTraceTransfers, "IN to EP1 completed");
    if (!ok) {
        if (gone) *gone = status == kStatusNoDevice;
        return QuietFailedRead(in, status);
    }
    if (got >= 2) {
        Trace(kTraceTransfers, "Received: %d bytes", static_cast<int>(got));
        return static_cast<int32_t>(got + 2);
    }
    Trace(kTraceDriverRequests, "No values from Endpoint 1");
    return 2;
}

int32_t ReadBulkReplyOf(unsigned slot, uint8_t* buffer, bool* gone) {
    if (gone) *gone = false;
    const NorvakHandle ep5 = Link().slots[slot % kSlotCount][Pipe::kEp5].handle;
    Trace(kTraceDriverRequests, "Send IN to EP5");
    uint32_t got = 0;
    uint32_t status = kStatusInvalidHandle;
    const bool ok = ep5 != NORVAK_NO_HANDLE && QuietRead(ep5, buffer, got, status);
    Trace(kTraceDriverRequests, "Bulk transfer from Endpoint 5");
    if (!ok) {
        if (gone) *gone = status == kStatusNoDevice;
        return QuietFailedRead(ep5, status);
    }
    if (got >= 2) return static_cast<int32_t>(got + 2);
    Trace(kTraceDriverRequests, "No values from Endpoint 5");
    return 2;
}

}  // namespace norvak
