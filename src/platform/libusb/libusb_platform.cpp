// The built-in platform of the Linux build: the driver requests of the library mapped
// one to one onto libusb-1.0.
//
//   enumeration         the listed USB devices whose first interface has the three
//                       endpoints, in bus and address order; path "/dev/bus/usb/BBB/DDD"
//                       (a bad item of NORVAKLIB_USB_IDS is traced and skipped; why a
//                       device is not taken is traced at the driver error mask)
//   CreateFile          a handle on the device of that path; the three handles of a slot
//                       share one libusb device handle
//   set configuration   configuration 1 (the first), claim of interface 0 (a bound kernel
//                       driver is detached, and attached again when it is released)
//   unconfigure device  release of interface 0
//   bind / unbind pipe  which endpoint the handle serves
//   get descriptor      the raw string descriptor, language 0x0409; the device and
//                       configuration descriptors (a capture asks for them), from the
//                       device by a control transfer
//   vendor IN / OUT     control transfers, request type vendor, recipient as given
//   device parameters   the timeout of the device's later transfers
//   ReadFile/WriteFile  a transfer of the bound endpoint's own type, with that timeout
//                       (reads of the bulk stream pipe 0x85 are read ahead: below)
//   reset pipe          clear halt of the bound endpoint
//   abort pipe          cancels the handle's transfers on its bound pipe at once (a
//                       request on endpoint 0 of the same handle goes on)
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
// closes every device and joins the thread. The event thread backs off while
// libusb_handle_events fails. A request that blocks in the kernel (configuration, claim,
// release, clear halt) runs without the platform's lock, so one slow device holds up no
// other's transfers. At process exit nothing of the library runs:
// the system ends the event thread with the process.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "frame/result_codes.h"
#include "frame/session.h"
#include "platform/libusb/usb_platform.h"
#include "platform/linux/linux_services.h"
#include "platform/platform_state.h"

namespace norvak::libusb_port {

thread_local uint32_t tLastError = 0;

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
    unsigned failures = 0;  // libusb_handle_events failed this many times in a row
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            if (failures > 0) {
                // An error that lasts (the context's event sources broken) must not make
                // the thread spin: it backs off, up to 100 ms between tries, and a stop
                // still ends it at once.
                const unsigned ms = std::min(1u << std::min(failures, 7u), 100u);
                completed_.wait_for(lock, std::chrono::milliseconds(ms),
                                    [&] { return stopEvents_; });
            }
            if (stopEvents_) return;
        }
        const int r = libusb_handle_events(ctx_);
        if (r == 0 || r == LIBUSB_ERROR_INTERRUPTED) {
            failures = 0;
        } else if (++failures == 1) {
            Trace(kTraceDriverError, "USB event thread: %s: backing off", libusb_error_name(r));
        }
    }
}

void UsbPlatform::StopContextIfIdle() {
    if (ctx_ == nullptr || !devices_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopEvents_ = true;
        completed_.notify_all();  // an event thread that backs off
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

// ---- handles ---------------------------------------------------------------------------

NorvakHandle UsbPlatform::CreateFile(const char* path) {
    if (path == nullptr) return Fail(kStatusInvalidParameter), NORVAK_NO_HANDLE;
    unsigned bus = 0, address = 0;
    char tail = 0;
    if (std::sscanf(path, "/dev/bus/usb/%3u/%3u%c", &bus, &address, &tail) != 2)
        return Fail(kStatusFileNotFound), NORVAK_NO_HANDLE;
    const std::string canonical =
        DevicePath(static_cast<uint8_t>(bus), static_cast<uint8_t>(address));

    std::lock_guard<std::mutex> life(lifeMu_);
    Device* device = nullptr;
    for (auto& d : devices_)
        if (d->path == canonical) device = d.get();
    if (device == nullptr) {
        if (!StartContext()) return Fail(kStatusFileNotFound), NORVAK_NO_HANDLE;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        int result = LIBUSB_ERROR_NOT_FOUND;
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_bus_number(list[i]) != bus ||
                libusb_get_device_address(list[i]) != address)
                continue;
            auto made = std::make_unique<Device>();
            made->path = canonical;
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) == 0) {
                made->vendor = d.idVendor;
                made->product = d.idProduct;
            }
            made->endpoints = EndpointsOf(list[i]);
            result = libusb_open(list[i], &made->handle);
            if (result == 0) {
                device = made.get();
                devices_.push_back(std::move(made));
            } else {
                TraceRefusal(canonical, made->vendor, made->product, result);
            }
            break;
        }
        if (n >= 0) libusb_free_device_list(list, 1);
        if (device == nullptr) {
            if (result == LIBUSB_ERROR_NOT_FOUND) TraceRefusal(canonical, 0, 0, result);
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
        // The device's transfers end, and every caller that uses it with the lock let
        // go leaves, before it closes.
        completed_.wait(lock, [&] { return device->droppedInFlight == 0; });
        if (device->busy != 0) {
            TestPointCloseWaitsForUsers();
            completed_.wait(lock,
                            [&] { return device->droppedInFlight == 0 && device->busy == 0; });
        }
    }
    CloseDevice(*device);
    devices_.erase(
        std::find_if(devices_.begin(), devices_.end(),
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
        completed_.wait(lock, [&] {
            return inFlight_ == 0 &&
                   std::all_of(devices_.begin(), devices_.end(),
                               [](const std::unique_ptr<Device>& d) { return d->busy == 0; });
        });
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
    Device* device = handles_.find(key)->second.device;
    const int submitted = libusb_submit_transfer(t);
    if (submitted != 0) {
        libusb_free_transfer(t);
        NoteFailure(*device, usb::StatusOfError(submitted));
        return Fail(usb::StatusOfError(submitted));
    }
    ++inFlight_;
    if (auto it = handles_.find(key); it != handles_.end()) it->second.inFlight.push_back(t);
    completed_.wait(lock, [&] { return pending.done; });
    if (auto it = handles_.find(key); it != handles_.end()) {
        auto& list = it->second.inFlight;
        list.erase(std::remove(list.begin(), list.end(), t), list.end());
    }
    // The device is not closed while a transfer of it is counted in flight.
    if (pending.status != LIBUSB_TRANSFER_COMPLETED)
        NoteFailure(*device, usb::StatusOfTransfer(pending.status));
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
    if (t == nullptr) return Fail(kStatusNoMemory);
    if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
        libusb_fill_interrupt_transfer(t, handle.device->handle, ep, buf, static_cast<int>(size),
                                       nullptr, nullptr, handle.device->timeoutMs);
    } else {
        libusb_fill_bulk_transfer(t, handle.device->handle, ep, buf, static_cast<int>(size),
                                  nullptr, nullptr, handle.device->timeoutMs);
    }
    return Run(lock, h, t, done, 0);
}

}  // namespace norvak::libusb_port

namespace norvak {
namespace {

using namespace libusb_port;

// ---- the port table --------------------------------------------------------------------

int PortOpenInterfaceList(void*, const unsigned char* guid, uint32_t) {
    return guid == nullptr ? 0 : Usb().OpenInterfaceList(guid);
}
int PortGetInterfacePath(void*, uint32_t index, char* path, uint32_t size) {
    return Usb().GetInterfacePath(index, path, size);
}
NorvakHandle PortCreateFile(void*, const char* path) {
    return Usb().CreateFile(path);
}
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
int PortCloseHandle(void*, NorvakHandle h) {
    return Usb().CloseHandle(h);
}
uint32_t PortGetLastError(void*) {
    return tLastError;
}

constexpr NorvakPlatform kUsbPlatform = {nullptr,
                                         PortOpenInterfaceList,
                                         PortGetInterfacePath,
                                         PortCreateFile,
                                         PortDeviceIoControl,
                                         PortReadFile,
                                         PortWriteFile,
                                         PortCloseHandle,
                                         PortGetLastError,
                                         linux_port::GetTickCount,
                                         linux_port::Sleep,
                                         linux_port::OutputDebugString};

}  // namespace

const NorvakPlatform& BuiltinPlatform() {
    return kUsbPlatform;
}

void ReleaseBuiltinPlatform() {
    // Nothing to give back when the platform was never used.
    if (PlatformData().usb.load(std::memory_order_acquire) != nullptr) Usb().Release();
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_SetUsbDeviceIds(const char* ids) {
    // A host's own list is refused whole when an item is not an id: the host hears of
    // it at once, by the result.
    usb::ParsedIds parsed = usb::ParseUsbIds(ids == nullptr ? "" : ids);
    if (!parsed.bad.empty()) return kErrParameter;
    Usb().SetIds(std::move(parsed.ids));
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

uint32_t NORVAKLIB_CALL NorvakLib_ReadUsbIds(const char* text, uint16_t* ids, uint32_t capacity,
                                             uint32_t* idCount, char* bad, uint32_t badSize,
                                             uint32_t* badLength, uint32_t* badCount) {
    if (idCount == nullptr || badLength == nullptr || badCount == nullptr) return kErrParameter;
    if ((capacity > 0 && ids == nullptr) || (badSize > 0 && bad == nullptr)) return kErrParameter;
    const usb::ParsedIds parsed =
        text == nullptr ? usb::EffectiveUsbIds({}) : usb::ParseUsbIds(text);
    const size_t n = parsed.ids.size();
    for (size_t i = 0; i < n && i < capacity; ++i) {
        ids[2 * i] = parsed.ids[i].vendor;
        ids[2 * i + 1] = parsed.ids[i].product;
    }
    *idCount = static_cast<uint32_t>(n);
    // Whole items only, and always room for the closing zero.
    size_t needed = 1, written = 0;
    bool fits = badSize > 0;
    for (const std::string& item : parsed.bad) {
        needed += item.size() + 1;
        if (fits && written + item.size() + 1 < badSize) {
            std::memcpy(bad + written, item.c_str(), item.size() + 1);
            written += item.size() + 1;
        } else {
            fits = false;
        }
    }
    if (badSize > 0) bad[written] = '\0';
    *badLength = static_cast<uint32_t>(std::min<size_t>(needed, UINT32_MAX));
    *badCount = static_cast<uint32_t>(parsed.bad.size());
    return kOk;
}

uint32_t NORVAKLIB_CALL NorvakLib_GetUsbPlatform(NorvakPlatform* platform) {
    if (platform == nullptr) return kErrParameter;
    *platform = kUsbPlatform;
    return kOk;
}