// The Linux build's USB platform over libusb-1.0: what its parts share. The platform is
// split by job: usb_enumeration.cpp (the device list, the interface list and why a
// device cannot be used), usb_requests.cpp (the driver requests), usb_read_ahead.cpp
// (the stream pipe's read-ahead) and libusb_platform.cpp (the context, the event
// thread, handles, transfers and the port table). How each driver request maps onto
// libusb is said in libusb_platform.cpp.
#pragma once

#include <libusb.h>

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
#include "link/usb_link.h"
#include "platform/libusb/usb_ids.h"
#include "platform/libusb/usb_status.h"

namespace norvak::libusb_port {

inline constexpr uint8_t kEndpointOut = 0x01, kEndpointIn = 0x81, kEndpointBulkIn = 0x85;
inline constexpr uint8_t kDescriptorString = 3;
// Until the library gives one, transfers wait as long as the virtual driver does.
inline constexpr uint32_t kDefaultTimeoutMs = 1000;
inline constexpr size_t kControlSetupSize = LIBUSB_CONTROL_SETUP_SIZE;
inline constexpr uint32_t kMaxControlData = 0xFFFF;
inline constexpr size_t kPathSize = sizeof(NorvakUsbDevice{}.path);
// Transfers kept in flight on the stream pipe while it is read: enough that the bus
// still has some to fill while the reading thread hands a block on.
inline constexpr size_t kReadAheadDepth = 8;

// The status of the calling thread's last failed request (the port's GetLastError).
extern thread_local uint32_t tLastError;

inline int Fail(uint32_t status) {
    tLastError = status;
    return 0;
}

inline std::string DevicePath(uint8_t bus, uint8_t address) {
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

EndpointTable EndpointsOf(libusb_device* device);

struct Candidate {
    uint16_t vendor, product;
    uint8_t bus, address;
    bool hasEndpoints;
};

// Every USB device of `ctx`, in bus and address order.
std::vector<Candidate> ListDevices(libusb_context* ctx);

// One open USB device, shared by the handles opened on its path.
struct Device {
    std::string path;
    uint16_t vendor = 0, product = 0;
    libusb_device_handle* handle = nullptr;
    EndpointTable endpoints;
    int refs = 0;
    uint32_t timeoutMs = kDefaultTimeoutMs;
    int droppedInFlight = 0;  // read-ahead transfers dropped but not yet ended (under mu_)
    // Callers that use the device with mu_ let go (a blocking libusb call, a wait for the
    // read-ahead to settle): the device is not closed or freed while any does (under mu_).
    int busy = 0;
    bool goneTraced = false;  // its unplug was traced (under mu_)
    // Orders the device's blocking calls (configuration, claim, release, clear halt);
    // `claimed` is read and written under it, or once `busy` is 0 and no handle is left.
    std::mutex opMu;
    bool claimed = false;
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
    uint8_t endpoint = 0;      // bound pipe, 0 when none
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
            ids = usb::EffectiveUsbIds(codeIds_).ids;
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
    // waits until the dropped transfers have ended when `settle` (the wait lets go of
    // mu_: the caller looks its handle up again).
    void DropAhead(std::unique_lock<std::mutex>& lock, Handle& handle, bool keepClaimed,
                   bool settle);
    void FreeAhead(Ahead* a);
    static void LIBUSB_CALL AheadCompleted(libusb_transfer* t);
    int Control(std::unique_lock<std::mutex>& lock, NorvakHandle key, Handle& handle,
                uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                uint32_t size, uint32_t* returned);
    // Without mu_, under the device's opMu.
    int SetConfiguration(Device& device, const uint8_t* in, uint32_t inSize);
    // With mu_ held: runs `call` (a blocking libusb call on `device`) with mu_ let go and
    // the device's opMu held, so that one slow device holds up no other's transfers.
    template <typename Call>
    int Blocking(std::unique_lock<std::mutex>& lock, Device& device, Call call);
    void CloseDevice(Device& device);
    // With mu_ held: what a failed request of `device` says about it (its unplug is
    // traced once).
    void NoteFailure(Device& device, uint32_t status);
    // Why `path` could not be opened or claimed, traced at the driver error mask.
    static void TraceRefusal(const std::string& path, uint16_t vendor, uint16_t product, int error);
    static void LIBUSB_CALL Completed(libusb_transfer* t);
    void EventLoop();

    // lifeMu_ orders the context's life (open, close, enumeration, release); mu_ guards
    // the handles and the transfers in flight. lifeMu_ is always taken first, and a
    // device's opMu only with mu_ let go.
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

// The platform, made at its first use.
UsbPlatform& Usb();

// Points where a test program orders the platform's threads; compiled in only for the
// tests (NORVAK_TEST_HOOKS). A program that defines the functions (and exports them) has
// them called; elsewhere they are absent and nothing is called.
//   SettleWoken: a reset of the stream pipe that waits for its dropped read-ahead was
//     woken, and is about to look at the device again; called without mu_.
//   CloseWaitsForUsers: the close of a device's last handle found its transfers ended
//     and another caller still using the device, and waits for it; called with mu_ held.
#ifdef NORVAK_TEST_HOOKS
extern "C" __attribute__((weak)) void NorvakTestHook_SettleWoken();
extern "C" __attribute__((weak)) void NorvakTestHook_CloseWaitsForUsers();
#endif

inline void TestPointSettleWoken(std::unique_lock<std::mutex>& lock) {
#ifdef NORVAK_TEST_HOOKS
    if (NorvakTestHook_SettleWoken != nullptr) {
        lock.unlock();
        NorvakTestHook_SettleWoken();
        lock.lock();
    }
#else
    (void)lock;
#endif
}

inline void TestPointCloseWaitsForUsers() {
#ifdef NORVAK_TEST_HOOKS
    if (NorvakTestHook_CloseWaitsForUsers != nullptr) NorvakTestHook_CloseWaitsForUsers();
#endif
}

template <typename Call>
int UsbPlatform::Blocking(std::unique_lock<std::mutex>& lock, Device& device, Call call) {
    ++device.busy;
    lock.unlock();
    int result;
    {
        std::lock_guard<std::mutex> op(device.opMu);
        result = call();
    }
    lock.lock();
    --device.busy;
    completed_.notify_all();
    return result;
}

}  // namespace norvak::libusb_port
