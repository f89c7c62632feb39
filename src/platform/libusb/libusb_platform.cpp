// The built-in platform of the Linux build: the driver requests of the library mapped
// one to one onto libusb-1.0.
//
//   enumeration         the listed USB devices whose first interface has the three
//                       endpoints, in bus and address order; path "/dev/bus/usb/BBB/DDD"
//                       (a malformed NORVAKLIB_USB_IDS is traced, and ignored)
//   CreateFile          a handle on the device of that path; the three handles of a slot
//                       share one libusb device handle
//   set configuration   configuration 1 (the first), claim of interface 0 (a bound kernel
//                       driver is detached, and attached again when it is released)
//   unconfigure device  release of interface 0
//   bind / unbind pipe  which endpoint the handle serves
//   get descriptor      the raw string descriptor, language 0x0409
//   vendor IN / OUT     control transfers, request type vendor, recipient as given
//   device parameters   the timeout of the device's later transfers
//   ReadFile/WriteFile  a transfer of the bound endpoint's own type, with that timeout
//                       (reads of the bulk stream pipe 0x85 are read ahead: below)
//   reset pipe          clear halt of the bound endpoint
//   abort pipe          cancels the handle's transfers in flight at once
//
// Read-ahead of the stream pipe: a high-speed instrument sends as fast as the bus takes
// it, and the bus idles whenever no transfer is posted, so between two of the library's
// reads. Once a read of 0x85 has succeeded, the next keeps kReadAheadDepth bulk
// transfers of its size in flight on the pipe, and every read takes the oldest one, in
// the order they were submitted. A read whose buffer is smaller than what its transfer
// brought gets the first bytes, and the next read the rest: nothing is dropped, and a
// read never joins two transfers. The read waits as long as a transfer of its own would
// (the device's timeout): at the timeout it cancels the transfer it waits for, as
// libusb's timeout would, and fails with the timeout status unless the transfer completed
// meanwhile; the others stay in flight for the next read. What is read ahead belongs to
// the pipe as it was: abort pipe cancels it all at once (a waiting read gets the abort
// status) and drops what completed unread; reset pipe, binding and unbinding do the same
// except for a transfer a read already waits for; closing or releasing the handle drops
// it too. The first read after any of these (or after a failed read) is a single
// transfer again, so a read that follows an abort (the tail of the work the abort ended)
// leaves nothing in flight behind it.
//
// Every transfer is asynchronous and completed by the one event thread, so that abort
// pipe can end a read another thread waits in. The event thread and the libusb context
// exist while a device is open; a release (NorvakLib_Close) cancels what is in flight,
// closes every device and joins the thread. At process exit nothing of the library runs:
// the system ends the event thread with the process.
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NorvakPlatform.h"
#include "frame/byte_order.h"
#include "frame/result_codes.h"
#include "frame/session.h"
#include "platform/libusb/usb_ids.h"
#include "platform/libusb/usb_status.h"
#include "platform/linux/linux_services.h"
#include "platform/platform_state.h"

namespace norvak {
namespace {

using usb::kStatusInvalidHandle;
using usb::kStatusInvalidParameter;

// The driver's device interface class {325DDF96-938C-11D3-9E34-0080C82727F4}, in Windows
// GUID memory layout: the class the library enumerates its instruments by.
constexpr unsigned char kInstrumentInterfaceClass[16] = {
    0x96, 0xDF, 0x5D, 0x32, 0x8C, 0x93, 0xD3, 0x11,
    0x9E, 0x34, 0x00, 0x80, 0xC8, 0x27, 0x27, 0xF4};

// I/O control codes of the driver requests.
constexpr uint32_t kIoctlGetDescriptor = 0x80942006;
constexpr uint32_t kIoctlSetConfiguration = 0x80942024;
constexpr uint32_t kIoctlUnconfigureDevice = 0x80942028;
constexpr uint32_t kIoctlVendorInRequest = 0x80942032;
constexpr uint32_t kIoctlVendorOutRequest = 0x80942035;
constexpr uint32_t kIoctlSetDeviceParameters = 0x80942040;
constexpr uint32_t kIoctlBindPipe = 0x80942078;
constexpr uint32_t kIoctlUnbindPipe = 0x8094207C;
constexpr uint32_t kIoctlResetPipe = 0x80942080;
constexpr uint32_t kIoctlAbortPipe = 0x80942084;

constexpr uint8_t kEndpointOut = 0x01, kEndpointIn = 0x81, kEndpointBulkIn = 0x85;
constexpr uint8_t kDescriptorString = 3;
// Until the library gives one, transfers wait as long as the virtual driver does.
constexpr uint32_t kDefaultTimeoutMs = 1000;
constexpr size_t kControlSetupSize = LIBUSB_CONTROL_SETUP_SIZE;
constexpr uint32_t kMaxControlData = 0xFFFF;
constexpr size_t kPathSize = sizeof(NorvakUsbDevice{}.path);
// Transfers kept in flight on the stream pipe while it is read: enough that the bus
// still has some to fill while the reading thread hands a block on.
constexpr size_t kReadAheadDepth = 8;

thread_local uint32_t tLastError = 0;

int Fail(uint32_t status) {
    tLastError = status;
    return 0;
}

std::string DevicePath(uint8_t bus, uint8_t address) {
    char path[kPathSize];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", bus, address);
    return path;
}

// The transfer type of each endpoint of interface 0 (0xFF where there is none), and
// whether the instrument's three endpoints are there.
struct EndpointTable {
    uint8_t type[256];
    EndpointTable() { std::memset(type, 0xFF, sizeof type); }
    bool HasInstrumentEndpoints() const {
        return type[kEndpointOut] != 0xFF && type[kEndpointIn] != 0xFF &&
               type[kEndpointBulkIn] == LIBUSB_TRANSFER_TYPE_BULK;
    }
};

EndpointTable EndpointsOf(libusb_device* device) {
    EndpointTable table;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) != 0) return table;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        for (uint8_t i = 0; i < alt.bNumEndpoints; ++i) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[i];
            table.type[ep.bEndpointAddress] = ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
        }
    }
    libusb_free_config_descriptor(config);
    return table;
}

struct Candidate {
    uint16_t vendor, product;
    uint8_t bus, address;
    bool hasEndpoints;
};

std::vector<Candidate> ListDevices(libusb_context* ctx) {
    std::vector<Candidate> found;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        found.push_back({d.idVendor, d.idProduct, libusb_get_bus_number(list[i]),
                         libusb_get_device_address(list[i]),
                         EndpointsOf(list[i]).HasInstrumentEndpoints()});
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
    });
    return found;
}

// One open USB device, shared by the handles opened on its path.
struct Device {
    std::string path;
    libusb_device_handle* handle = nullptr;
    EndpointTable endpoints;
    int refs = 0;
    uint32_t timeoutMs = kDefaultTimeoutMs;
    bool claimed = false;
    int droppedInFlight = 0;  // read-ahead transfers dropped but not yet ended (under mu_)
};

// A bulk transfer of the stream pipe submitted ahead of the read that takes it. Owned by
// its handle's queue until it is taken or dropped; a dropped one is freed by whoever sees
// it last: its completion, or the read that waited for it.
struct Ahead {
    libusb_transfer* transfer = nullptr;
    Device* device = nullptr;
    std::vector<uint8_t> data;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    uint32_t actual = 0;
    uint32_t taken = 0;    // bytes already given to a read
    bool done = false;     // completed
    bool claimed = false;  // a read waits for it
    bool dropped = false;  // no longer its handle's
};

// A transfer one caller waits for.
struct Pending {
    bool done = false;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int actual = 0;
};

struct Handle {
    Device* device = nullptr;  // one of the platform's devices, open while the handle is
    uint8_t endpoint = 0;                   // bound pipe, 0 when none
    std::vector<libusb_transfer*> inFlight;  // transfers a caller waits for
    std::deque<Ahead*> ahead;                // the stream pipe's read-ahead, oldest first
    bool streaming = false;                  // its last read succeeded
};

class UsbPlatform {
public:
    int OpenInterfaceList(const unsigned char* guid);
    int GetInterfacePath(uint32_t index, char* path, uint32_t size);
    NorvakHandle CreateFile(const char* path);
    int DeviceIoControl(NorvakHandle h, uint32_t code, const uint8_t* in, uint32_t inSize,
                        uint8_t* out, uint32_t outSize, uint32_t* returned);
    int Transfer(NorvakHandle h, bool in, uint8_t* buf, uint32_t size, uint32_t* done);
    int CloseHandle(NorvakHandle h);
    void Release();
    std::vector<Candidate> Scan();
    void SetIds(std::vector<usb::UsbId> ids) {
        std::lock_guard<std::mutex> lock(mu_);
        codeIds_ = std::move(ids);
    }
    void MarkListed(std::vector<NorvakUsbDevice>& devices) {
        std::vector<usb::UsbId> ids;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ids = usb::EffectiveUsbIds(codeIds_);
        }
        for (NorvakUsbDevice& d : devices) d.listed = usb::Listed(ids, d.vendorId, d.productId);
    }

private:
    // With lifeMu_ held.
    bool StartContext();
    void StopContextIfIdle();
    // With mu_ held: submits `t` for handle `key` and waits for its end. Frees `t`.
    int Run(std::unique_lock<std::mutex>& lock, NorvakHandle key, libusb_transfer* t,
            uint32_t* done, size_t skip);
    // With mu_ held: a read of the stream pipe, through its read-ahead.
    int ReadStream(std::unique_lock<std::mutex>& lock, NorvakHandle key, Handle& handle,
                   uint8_t* buf, uint32_t size, uint32_t* done);
    Ahead* SubmitAhead(Handle& handle, uint32_t size, int& error);
    // Drops the handle's read-ahead (but what a read waits for when `keepClaimed`), and
    // waits until the dropped transfers have ended when `settle`.
    void DropAhead(std::unique_lock<std::mutex>& lock, Handle& handle, bool keepClaimed, bool settle);
    void FreeAhead(Ahead* a);
    static void LIBUSB_CALL AheadCompleted(libusb_transfer* t);
    int Control(std::unique_lock<std::mutex>& lock, NorvakHandle key, Handle& handle,
                uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                uint8_t* data, uint32_t size, uint32_t* returned);
    int SetConfiguration(Device& device, const uint8_t* in, uint32_t inSize);
    void CloseDevice(Device& device);
    static void LIBUSB_CALL Completed(libusb_transfer* t);
    void EventLoop();

    // lifeMu_ orders the context's life (open, close, enumeration, release); mu_ guards
    // the handles and the transfers in flight. lifeMu_ is always taken first.
    std::mutex lifeMu_;
    std::mutex mu_;
    std::condition_variable completed_;
    libusb_context* ctx_ = nullptr;
    std::thread events_;
    bool stopEvents_ = false;  // under mu_
    std::map<NorvakHandle, Handle> handles_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::string> interfaces_;  // paths of the last enumeration
    std::vector<usb::UsbId> codeIds_;
    NorvakHandle nextHandle_ = 0x1000;
    int inFlight_ = 0;  // transfers submitted and not yet freed
};

UsbPlatform& Usb() {
    std::atomic<void*>& slot = PlatformData().usb;
    void* p = slot.load(std::memory_order_acquire);
    if (p == nullptr) {
        auto* made = new UsbPlatform();
        if (slot.compare_exchange_strong(p, made, std::memory_order_acq_rel)) {
            p = made;
        } else {
            delete made;  // another thread was first
        }
    }
    return *static_cast<UsbPlatform*>(p);
}

// ---- context and event thread ----------------------------------------------------------

bool UsbPlatform::StartContext() {
    if (ctx_ != nullptr) return true;
    if (libusb_init(&ctx_) != 0) {
        ctx_ = nullptr;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopEvents_ = false;
    }
    events_ = std::thread([this] { EventLoop(); });
    return true;
}

void UsbPlatform::EventLoop() {
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopEvents_) return;
        }
        libusb_handle_events(ctx_);
    }
}

void UsbPlatform::StopContextIfIdle() {
    if (ctx_ == nullptr || !devices_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopEvents_ = true;
    }
    libusb_interrupt_event_handler(ctx_);
    if (events_.joinable()) events_.join();
    libusb_exit(ctx_);
    ctx_ = nullptr;
}

void LIBUSB_CALL UsbPlatform::Completed(libusb_transfer* t) {
    UsbPlatform& self = Usb();
    std::lock_guard<std::mutex> lock(self.mu_);
    auto* pending = static_cast<Pending*>(t->user_data);
    pending->status = t->status;
    pending->actual = t->actual_length;
    pending->done = true;
    self.completed_.notify_all();
}

void LIBUSB_CALL UsbPlatform::AheadCompleted(libusb_transfer* t) {
    UsbPlatform& self = Usb();
    std::lock_guard<std::mutex> lock(self.mu_);
    auto* a = static_cast<Ahead*>(t->user_data);
    a->status = t->status;
    a->actual = static_cast<uint32_t>(std::max(t->actual_length, 0));
    a->done = true;
    if (a->dropped) {
        --a->device->droppedInFlight;
        if (!a->claimed) self.FreeAhead(a);
    }
    self.completed_.notify_all();
}

// ---- enumeration -----------------------------------------------------------------------

std::vector<Candidate> UsbPlatform::Scan() {
    std::lock_guard<std::mutex> life(lifeMu_);
    const bool temporary = ctx_ == nullptr;
    libusb_context* ctx = ctx_;
    if (temporary && libusb_init(&ctx) != 0) return {};
    std::vector<Candidate> found = ListDevices(ctx);
    if (temporary) libusb_exit(ctx);
    return found;
}

int UsbPlatform::OpenInterfaceList(const unsigned char* guid) {
    std::vector<std::string> paths;
    if (std::memcmp(guid, kInstrumentInterfaceClass, sizeof kInstrumentInterfaceClass) == 0) {
        std::vector<usb::UsbId> ids;
        bool malformed = false;
        {
            std::lock_guard<std::mutex> lock(mu_);
            ids = usb::EffectiveUsbIds(codeIds_, &malformed);
        }
        // Said at every enumeration: a mistyped variable would otherwise only show as an
        // instrument that is not found.
        if (malformed)
            Trace(kTraceDriverRequests,
                  "NORVAKLIB_USB_IDS is not a list of vvvv:pppp ids (hexadecimal, comma-separated): ignored");
        for (const Candidate& c : Scan()) {
            if (!usb::Listed(ids, c.vendor, c.product)) continue;
            const std::string path = DevicePath(c.bus, c.address);
            if (!c.hasEndpoints) {
                Trace(kTraceDriverRequests,
                      "USB device %04x:%04x at %s lacks the instrument's endpoints: skipped",
                      c.vendor, c.product, path.c_str());
                continue;
            }
            paths.push_back(path);
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    interfaces_ = std::move(paths);
    return 1;
}

int UsbPlatform::GetInterfacePath(uint32_t index, char* path, uint32_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (index >= interfaces_.size()) return 0;
    const std::string& p = interfaces_[index];
    if (path == nullptr || p.size() + 1 > size) return -1;
    std::memcpy(path, p.c_str(), p.size() + 1);
    return 1;
}

// ---- handles ---------------------------------------------------------------------------

NorvakHandle UsbPlatform::CreateFile(const char* path) {
    if (path == nullptr) return Fail(kStatusInvalidParameter), NORVAK_NO_HANDLE;
    unsigned bus = 0, address = 0;
    char tail = 0;
    if (std::sscanf(path, "/dev/bus/usb/%3u/%3u%c", &bus, &address, &tail) != 2)
        return Fail(usb::kStatusFileNotFound), NORVAK_NO_HANDLE;
    const std::string canonical = DevicePath(static_cast<uint8_t>(bus), static_cast<uint8_t>(address));

    std::lock_guard<std::mutex> life(lifeMu_);
    Device* device = nullptr;
    for (auto& d : devices_)
        if (d->path == canonical) device = d.get();
    if (device == nullptr) {
        if (!StartContext()) return Fail(usb::kStatusFileNotFound), NORVAK_NO_HANDLE;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        int result = LIBUSB_ERROR_NOT_FOUND;
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_bus_number(list[i]) != bus || libusb_get_device_address(list[i]) != address)
                continue;
            auto made = std::make_unique<Device>();
            made->path = canonical;
            made->endpoints = EndpointsOf(list[i]);
            result = libusb_open(list[i], &made->handle);
            if (result == 0) {
                device = made.get();
                devices_.push_back(std::move(made));
            }
            break;
        }
        if (n >= 0) libusb_free_device_list(list, 1);
        if (device == nullptr) {
            StopContextIfIdle();
            return Fail(usb::StatusOfError(result)), NORVAK_NO_HANDLE;
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++device->refs;
    const NorvakHandle h = nextHandle_;
    nextHandle_ += 4;
    handles_[h].device = device;
    return h;
}

void UsbPlatform::CloseDevice(Device& device) {
    if (device.claimed) libusb_release_interface(device.handle, 0);
    device.claimed = false;
    libusb_close(device.handle);
    device.handle = nullptr;
}

int UsbPlatform::CloseHandle(NorvakHandle h) {
    std::lock_guard<std::mutex> life(lifeMu_);
    Device* device = nullptr;
    {
        std::unique_lock<std::mutex> lock(mu_);
        auto it = handles_.find(h);
        if (it == handles_.end()) return Fail(kStatusInvalidHandle);
        // A caller still waiting in a transfer of this handle gets it back cancelled.
        for (libusb_transfer* t : it->second.inFlight) libusb_cancel_transfer(t);
        DropAhead(lock, it->second, false, false);
        completed_.wait(lock, [&] { return it->second.inFlight.empty(); });
        device = it->second.device;
        handles_.erase(it);
        if (--device->refs > 0) return 1;
        // The device's transfers end before it closes.
        completed_.wait(lock, [&] { return device->droppedInFlight == 0; });
    }
    CloseDevice(*device);
    devices_.erase(std::find_if(devices_.begin(), devices_.end(),
                                [&](const std::unique_ptr<Device>& d) { return d.get() == device; }));
    StopContextIfIdle();
    return 1;
}

void UsbPlatform::Release() {
    std::lock_guard<std::mutex> life(lifeMu_);
    {
        std::unique_lock<std::mutex> lock(mu_);
        for (auto& [key, handle] : handles_) {
            for (libusb_transfer* t : handle.inFlight) libusb_cancel_transfer(t);
            DropAhead(lock, handle, false, false);
        }
        handles_.clear();  // callers still in a transfer find their handle gone
        completed_.wait(lock, [&] { return inFlight_ == 0; });
        interfaces_.clear();
    }
    for (auto& d : devices_) CloseDevice(*d);
    devices_.clear();
    StopContextIfIdle();
}

// ---- transfers -------------------------------------------------------------------------

int UsbPlatform::Run(std::unique_lock<std::mutex>& lock, NorvakHandle key, libusb_transfer* t,
                     uint32_t* done, size_t skip) {
    Pending pending;
    t->user_data = &pending;
    t->callback = Completed;
    const int submitted = libusb_submit_transfer(t);
    if (submitted != 0) {
        libusb_free_transfer(t);
        return Fail(usb::StatusOfError(submitted));
    }
    ++inFlight_;
    if (auto it = handles_.find(key); it != handles_.end()) it->second.inFlight.push_back(t);
    completed_.wait(lock, [&] { return pending.done; });
    if (auto it = handles_.find(key); it != handles_.end()) {
        auto& list = it->second.inFlight;
        list.erase(std::remove(list.begin(), list.end(), t), list.end());
    }
    --inFlight_;
    completed_.notify_all();
    libusb_free_transfer(t);
    if (pending.status != LIBUSB_TRANSFER_COMPLETED) {
        if (done) *done = 0;
        return Fail(usb::StatusOfTransfer(pending.status));
    }
    if (done) *done = static_cast<uint32_t>(pending.actual) - static_cast<uint32_t>(skip);
    return 1;
}

Ahead* UsbPlatform::SubmitAhead(Handle& handle, uint32_t size, int& error) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) {
        error = LIBUSB_ERROR_NO_MEM;
        return nullptr;
    }
    auto* a = new Ahead;
    a->transfer = t;
    a->device = handle.device;
    a->data.resize(size);
    // No timeout of its own: the read that takes it keeps the device's.
    libusb_fill_bulk_transfer(t, handle.device->handle, handle.endpoint, a->data.data(),
                              static_cast<int>(size), AheadCompleted, a, 0);
    error = libusb_submit_transfer(t);
    if (error != 0) {
        libusb_free_transfer(t);
        delete a;
        return nullptr;
    }
    ++inFlight_;
    handle.ahead.push_back(a);
    return a;
}

void UsbPlatform::FreeAhead(Ahead* a) {
    libusb_free_transfer(a->transfer);
    delete a;
    --inFlight_;
    // A release waits for the last transfer to be freed, and a read that waited for a
    // dropped one may be the one that frees it.
    completed_.notify_all();
}

void UsbPlatform::DropAhead(std::unique_lock<std::mutex>& lock, Handle& handle, bool keepClaimed,
                            bool settle) {
    handle.streaming = false;
    if (handle.ahead.empty()) return;
    std::deque<Ahead*> kept;
    for (Ahead* a : handle.ahead) {
        if (keepClaimed && a->claimed) {
            kept.push_back(a);
            continue;
        }
        a->dropped = true;
        if (!a->done) {
            ++a->device->droppedInFlight;
            libusb_cancel_transfer(a->transfer);
        } else if (!a->claimed) {
            FreeAhead(a);
        }
    }
    handle.ahead = std::move(kept);
    completed_.notify_all();  // reads waiting for a dropped transfer
    if (settle) {
        Device* device = handle.device;
        completed_.wait(lock, [&] { return device->droppedInFlight == 0; });
    }
}

int UsbPlatform::ReadStream(std::unique_lock<std::mutex>& lock, NorvakHandle key, Handle& handle,
                            uint8_t* buf, uint32_t size, uint32_t* done) {
    // The oldest transfer no other read waits for, and the pipe topped up.
    Ahead* a = nullptr;
    for (Ahead* q : handle.ahead) {
        if (!q->claimed) {
            a = q;
            break;
        }
    }
    const size_t depth = handle.streaming ? kReadAheadDepth : 1;
    while (a == nullptr || handle.ahead.size() < depth) {
        int error = 0;
        Ahead* made = SubmitAhead(handle, size, error);
        if (made == nullptr) {
            if (a == nullptr) {
                handle.streaming = false;
                return Fail(usb::StatusOfError(error));
            }
            break;  // the read takes what is in flight
        }
        if (a == nullptr) a = made;
    }
    a->claimed = true;
    const uint32_t timeoutMs = handle.device->timeoutMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    while (!a->done && !a->dropped) {
        if (timeoutMs == 0 || timedOut) {
            completed_.wait(lock);
        } else if (completed_.wait_until(lock, deadline) == std::cv_status::timeout &&
                   !a->done && !a->dropped) {
            // As libusb's own timeout ends a transfer: cancelled, then reported.
            libusb_cancel_transfer(a->transfer);
            timedOut = true;
        }
    }
    a->claimed = false;
    if (a->dropped) {
        // Aborted, or its handle closed or released, while the read waited.
        if (a->done) FreeAhead(a);
        return Fail(usb::kStatusAborted);
    }
    // Not dropped: the handle is still there.
    Handle& h = handles_.find(key)->second;
    auto& queue = h.ahead;
    if (a->status != LIBUSB_TRANSFER_COMPLETED) {
        queue.erase(std::find(queue.begin(), queue.end(), a));
        const libusb_transfer_status status =
            timedOut && a->status == LIBUSB_TRANSFER_CANCELLED ? LIBUSB_TRANSFER_TIMED_OUT : a->status;
        FreeAhead(a);
        h.streaming = false;
        return Fail(usb::StatusOfTransfer(status));
    }
    const uint32_t n = std::min(size, a->actual - a->taken);
    if (n > 0) std::memcpy(buf, a->data.data() + a->taken, n);
    a->taken += n;
    if (a->taken >= a->actual) {
        queue.erase(std::find(queue.begin(), queue.end(), a));
        FreeAhead(a);
    }
    h.streaming = true;
    if (done) *done = n;
    return 1;
}

int UsbPlatform::Control(std::unique_lock<std::mutex>& lock, NorvakHandle key, Handle& handle,
                         uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint8_t* data, uint32_t size, uint32_t* returned) {
    if (size > kMaxControlData) size = kMaxControlData;
    const bool in = (requestType & LIBUSB_ENDPOINT_IN) != 0;
    std::vector<uint8_t> buffer(kControlSetupSize + size);
    libusb_fill_control_setup(buffer.data(), requestType, request, value, index,
                              static_cast<uint16_t>(size));
    if (!in && size > 0) std::memcpy(buffer.data() + kControlSetupSize, data, size);
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return Fail(usb::kStatusNoMemory);
    libusb_fill_control_transfer(t, handle.device->handle, buffer.data(), nullptr, nullptr,
                                 handle.device->timeoutMs);
    uint32_t got = 0;
    const int ok = Run(lock, key, t, &got, 0);
    if (returned) *returned = ok ? got : 0;
    if (ok && in && got > 0) std::memcpy(data, buffer.data() + kControlSetupSize, got);
    return ok;
}

int UsbPlatform::Transfer(NorvakHandle h, bool in, uint8_t* buf, uint32_t size, uint32_t* done) {
    if (done) *done = 0;
    std::unique_lock<std::mutex> lock(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return Fail(kStatusInvalidHandle);
    Handle& handle = it->second;
    const uint8_t ep = handle.endpoint;
    if (ep == 0 || ((ep & LIBUSB_ENDPOINT_IN) != 0) != in || (size > 0 && buf == nullptr))
        return Fail(kStatusInvalidParameter);
    const uint8_t type = handle.device->endpoints.type[ep];
    if (ep == kEndpointBulkIn && type == LIBUSB_TRANSFER_TYPE_BULK && size > 0)
        return ReadStream(lock, h, handle, buf, size, done);
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) return Fail(usb::kStatusNoMemory);
    if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
        libusb_fill_interrupt_transfer(t, handle.device->handle, ep, buf, static_cast<int>(size),
                                       nullptr, nullptr, handle.device->timeoutMs);
    } else {
        libusb_fill_bulk_transfer(t, handle.device->handle, ep, buf, static_cast<int>(size),
                                  nullptr, nullptr, handle.device->timeoutMs);
    }
    return Run(lock, h, t, done, 0);
}

// ---- driver requests -------------------------------------------------------------------

int UsbPlatform::SetConfiguration(Device& device, const uint8_t* in, uint32_t inSize) {
    // u16 configuration index, u16 interface count, then per interface: u16 interface,
    // u16 alternate setting, u32 maximum transfer size. The instruments have one
    // configuration with one interface.
    if (inSize < 12 || ReadU16(in) != 0 || ReadU16(in + 2) != 1 || ReadU16(in + 4) != 0)
        return Fail(kStatusInvalidParameter);
    const uint16_t alternate = ReadU16(in + 6);
    libusb_device* dev = libusb_get_device(device.handle);
    libusb_config_descriptor* config = nullptr;
    int r = libusb_get_config_descriptor(dev, 0, &config);
    if (r != 0) return Fail(usb::StatusOfError(r));
    const int wanted = config->bConfigurationValue;
    libusb_free_config_descriptor(config);
    int current = -1;
    r = libusb_get_configuration(device.handle, &current);
    if (r == 0 && current != wanted) {
        if (device.claimed) libusb_release_interface(device.handle, 0);
        device.claimed = false;
        r = libusb_set_configuration(device.handle, wanted);
    }
    if (r != 0) return Fail(usb::StatusOfError(r));
    if (!device.claimed) {
        libusb_set_auto_detach_kernel_driver(device.handle, 1);  // not on every system
        r = libusb_claim_interface(device.handle, 0);
        if (r != 0) return Fail(usb::StatusOfError(r));
        device.claimed = true;
    }
    if (alternate != 0) {
        r = libusb_set_interface_alt_setting(device.handle, 0, alternate);
        if (r != 0) return Fail(usb::StatusOfError(r));
    }
    return 1;
}

int UsbPlatform::DeviceIoControl(NorvakHandle h, uint32_t code, const uint8_t* in,
                                 uint32_t inSize, uint8_t* out, uint32_t outSize,
                                 uint32_t* returned) {
    if (returned) *returned = 0;
    if ((inSize > 0 && in == nullptr) || (outSize > 0 && out == nullptr))
        return Fail(kStatusInvalidParameter);
    std::unique_lock<std::mutex> lock(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return Fail(kStatusInvalidHandle);
    Handle& handle = it->second;
    Device& device = *handle.device;
    switch (code) {
        case kIoctlGetDescriptor: {
            // u32 recipient, u8 descriptor type, u8 index, u16 language
            if (inSize < 8 || in[4] != kDescriptorString) return Fail(kStatusInvalidParameter);
            const uint32_t size = std::min<uint32_t>(outSize, 255);  // a descriptor's length is one byte
            return Control(lock, h, handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                           static_cast<uint16_t>((kDescriptorString << 8) | in[5]),
                           ReadU16(in + 6), out, size, returned);
        }
        case kIoctlVendorInRequest:
        case kIoctlVendorOutRequest: {
            // u32 flags, u32 request type (1 class, 2 vendor), u32 recipient (0 device,
            // 1 interface, 2 endpoint, 3 other), u8 reserved bits, u8 request, u16 value,
            // u16 index
            if (inSize < 18) return Fail(kStatusInvalidParameter);
            const uint32_t type = ReadU32(in + 4), recipient = ReadU32(in + 8);
            if (type < 1 || type > 2 || recipient > 3) return Fail(kStatusInvalidParameter);
            const bool isIn = code == kIoctlVendorInRequest;
            const uint8_t requestType = static_cast<uint8_t>(
                (isIn ? LIBUSB_ENDPOINT_IN : LIBUSB_ENDPOINT_OUT) | (type << 5) | recipient);
            return Control(lock, h, handle, requestType, in[13], ReadU16(in + 14),
                           ReadU16(in + 16), out, outSize, returned);
        }
        case kIoctlSetDeviceParameters:
            // u32 options, u32 request timeout in milliseconds (0: none)
            if (inSize < 8) return Fail(kStatusInvalidParameter);
            device.timeoutMs = ReadU32(in + 4);
            return 1;
        case kIoctlSetConfiguration:
            return SetConfiguration(device, in, inSize);
        case kIoctlUnconfigureDevice:
            if (device.claimed) {
                const int r = libusb_release_interface(device.handle, 0);
                device.claimed = false;
                if (r != 0 && r != LIBUSB_ERROR_NOT_FOUND) return Fail(usb::StatusOfError(r));
            }
            return 1;
        case kIoctlBindPipe:
            if (inSize < 1 || device.endpoints.type[in[0]] == 0xFF)
                return Fail(kStatusInvalidParameter);
            DropAhead(lock, handle, true, false);
            handle.endpoint = in[0];
            return 1;
        case kIoctlUnbindPipe:
            DropAhead(lock, handle, true, false);
            handle.endpoint = 0;
            return 1;
        case kIoctlResetPipe: {
            if (handle.endpoint == 0) return Fail(kStatusInvalidParameter);
            // What was read ahead of a halted pipe ends before the halt is cleared (the
            // wait lets go of the lock: the handle is looked up again).
            const uint8_t endpoint = handle.endpoint;
            DropAhead(lock, handle, true, true);
            if (handles_.find(h) == handles_.end()) return Fail(kStatusInvalidHandle);
            const int r = libusb_clear_halt(device.handle, endpoint);
            return r == 0 ? 1 : Fail(usb::StatusOfError(r));
        }
        case kIoctlAbortPipe:
            for (libusb_transfer* t : handle.inFlight) libusb_cancel_transfer(t);
            DropAhead(lock, handle, false, false);
            return 1;
        default:
            return Fail(kStatusInvalidParameter);
    }
}

// ---- the port table --------------------------------------------------------------------

int PortOpenInterfaceList(void*, const unsigned char* guid, uint32_t) {
    return guid == nullptr ? 0 : Usb().OpenInterfaceList(guid);
}
int PortGetInterfacePath(void*, uint32_t index, char* path, uint32_t size) {
    return Usb().GetInterfacePath(index, path, size);
}
NorvakHandle PortCreateFile(void*, const char* path) { return Usb().CreateFile(path); }
int PortDeviceIoControl(void*, NorvakHandle h, uint32_t code, const void* in, uint32_t inSize,
                        void* out, uint32_t outSize, uint32_t* returned) {
    return Usb().DeviceIoControl(h, code, static_cast<const uint8_t*>(in), inSize,
                                 static_cast<uint8_t*>(out), outSize, returned);
}
int PortReadFile(void*, NorvakHandle h, void* buf, uint32_t size, uint32_t* got) {
    return Usb().Transfer(h, true, static_cast<uint8_t*>(buf), size, got);
}
int PortWriteFile(void*, NorvakHandle h, const void* buf, uint32_t size, uint32_t* put) {
    // An OUT transfer only reads its buffer.
    return Usb().Transfer(h, false, static_cast<uint8_t*>(const_cast<void*>(buf)), size, put);
}
int PortCloseHandle(void*, NorvakHandle h) { return Usb().CloseHandle(h); }
uint32_t PortGetLastError(void*) { return tLastError; }

constexpr NorvakPlatform kUsbPlatform = {
    nullptr,          PortOpenInterfaceList, PortGetInterfacePath,    PortCreateFile,
    PortDeviceIoControl, PortReadFile,       PortWriteFile,           PortCloseHandle,
    PortGetLastError, linux_port::GetTickCount, linux_port::Sleep, linux_port::OutputDebugString};

}  // namespace

const NorvakPlatform& BuiltinPlatform() { return kUsbPlatform; }

void ReleaseBuiltinPlatform() {
    // Nothing to give back when the platform was never used.
    if (PlatformData().usb.load(std::memory_order_acquire) != nullptr) Usb().Release();
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_SetUsbDeviceIds(const char* ids) {
    auto parsed = usb::ParseUsbIds(ids == nullptr ? "" : ids);
    if (!parsed) return kErrParameter;
    Usb().SetIds(std::move(*parsed));
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_ScanUsbDevices(NorvakUsbDevice* devices, uint32_t capacity,
                                                 uint32_t* count) {
    if (count == nullptr || (capacity > 0 && devices == nullptr)) return kErrParameter;
    const std::vector<Candidate> found = Usb().Scan();
    std::vector<NorvakUsbDevice> matching;
    for (const Candidate& c : found) {
        if (!c.hasEndpoints) continue;
        NorvakUsbDevice d{};
        d.vendorId = c.vendor;
        d.productId = c.product;
        d.bus = c.bus;
        d.address = c.address;
        const std::string path = DevicePath(c.bus, c.address);
        std::memcpy(d.path, path.c_str(), std::min(path.size() + 1, sizeof d.path - 1));
        matching.push_back(d);
    }
    Usb().MarkListed(matching);
    const uint32_t n = static_cast<uint32_t>(matching.size());
    for (uint32_t i = 0; i < n && i < capacity; ++i) devices[i] = matching[i];
    *count = n;
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_GetUsbPlatform(NorvakPlatform* platform) {
    if (platform == nullptr) return kErrParameter;
    *platform = kUsbPlatform;
    return kOk;
}
