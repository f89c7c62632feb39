#include "usbfs/usbfs_bed.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <shared_mutex>
#include <thread>

namespace norvak::usbfs {
namespace {

// The models' own wait for a transfer. A read that is still waiting after it is asked
// again, until its URB is discarded (libusb's timeout, an abort): so a read ends only as
// on real hardware, and a discard that comes just before the model starts to wait is not
// lost.
constexpr uint32_t kModelWaitMs = 20;
constexpr uint32_t kDescriptorBufferSize = 260;
constexpr uint8_t kEndpoints[] = {0x00, 0x01, 0x81, 0x85};  // 0: control
// The longest a reap waits for a URB in flight to complete (it blocks every other ioctl),
// and how long after its last URB a device counts as idle.
constexpr int kReapWaitUs = 1000;
constexpr auto kIdleAfter = std::chrono::milliseconds(20);

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X", p[i]);
        s += t;
    }
    return s;
}

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The descriptors sysfs presents for a device: the device descriptor, then its
// configuration (those of the virtual instrument it stands for).
std::vector<uint8_t> Descriptors(uint16_t vendor, uint16_t product, bool instrumentEndpoints) {
    std::vector<uint8_t> d = sim::UsbDeviceDescriptor(vendor, product);
    const std::vector<uint8_t> config = sim::UsbConfigurationDescriptor(instrumentEndpoints);
    d.insert(d.end(), config.begin(), config.end());
    return d;
}

// A model read that ended without an answer and is asked again unless its URB was
// discarded: its own wait ran out, or the instrument's reads were aborted for a discard
// of another URB (a model's abort ends every read of the instrument; the kernel discards
// one URB only).
bool Waiting(uint32_t status) {
    return status == kStatusTimeout || status == kStatusAborted;
}

// A model status as the URB status the kernel would report.
int UrbStatusOf(uint32_t status) {
    switch (status) {
        case kStatusPipeStalled:
            return -EPIPE;
        case kStatusAborted:
            return -ENOENT;
        case kStatusNoDevice:
            return -ESHUTDOWN;
        default:
            return -EPROTO;
    }
}

}  // namespace

struct EmulatedDevice {
    // A URB from either path: over umockdev's socket `data` holds the bed's copy of the
    // client's usbdevfs_urb (kept for the reap, which copies it back); in the calling
    // thread `u` is the client's own usbdevfs_urb, read at the submit and written at the
    // reap, and `buffer` the bed's copy of the client's buffer, whose data for the host
    // goes back at the reap, as the kernel does it. Either way the workers never touch the
    // client's memory: libusb may free a URB the device has not ended (its disconnect path
    // ends those itself).
    struct Urb {
        UMockdevIoctlData* data = nullptr;
        usbdevfs_urb* u = nullptr;
        uint8_t* buffer = nullptr;
        int length = 0;                   // of the buffer
        std::vector<uint8_t> copy;        // in the calling thread: the buffer's copy
        uint8_t* clientBuffer = nullptr;  // and the client's buffer
        unsigned long address = 0;        // the URB's address in the client
        uint8_t endpoint = 0;
        bool discarded = false;
        int status = 0;  // written into the URB when it is reaped
        int actual = 0;
        // Over the socket: false until the submit has been answered, since the answer
        // copies the URB's memory back to the client; no worker touches it before.
        bool answered = true;
    };

    UsbfsBed* bed = nullptr;
    int index = 0;  // the model's index in the bed's SimDriver
    std::string node;
    UMockdevIoctlBase* handler = nullptr;
    // What sysfs presents: the device descriptor, then the configuration.
    std::vector<uint8_t> descriptors;

    std::mutex mu;
    std::condition_variable changed;
    bool open = false;  // usbfs has the device open
    bool holdClearHalt = false;
    bool holdDiscards = false;
    std::vector<unsigned long> heldDiscards;  // URB addresses whose discard waits
    bool claimed = false;
    bool stop = false;
    std::atomic<bool> gone{false};
    NorvakHandle pipes[3] = {NORVAK_NO_HANDLE, NORVAK_NO_HANDLE,
                             NORVAK_NO_HANDLE};  // EP5, EP1 IN, EP1 OUT
    std::map<uint8_t, std::deque<Urb*>> queued;
    std::map<uint8_t, Urb*> running;
    std::deque<Urb*> done;
    std::vector<std::thread> workers;
    std::chrono::steady_clock::time_point lastUse{};  // of the last URB submitted or reaped

    const NorvakPlatform& Models() const { return bed->models_->Platform(); }
    int Request(NorvakHandle h, uint32_t code, const void* in, uint32_t inSize, void* out = nullptr,
                uint32_t outSize = 0, uint32_t* returned = nullptr) {
        uint32_t r = 0;
        const NorvakPlatform& p = Models();
        return p.DeviceIoControl(p.context, h, code, in, inSize, out, outSize,
                                 returned ? returned : &r);
    }
    NorvakHandle PipeOf(uint8_t endpoint) const {
        switch (endpoint) {
            case 0x81:
                return pipes[1];
            case 0x01:
                return pipes[2];
            default:
                return pipes[0];
        }
    }

    void Opened();
    void Closed();
    bool Claim();
    void Release();
    void Work(uint8_t endpoint);
    int DiscardLocked(unsigned long address, int& error);  // with mu held
    void Execute(Urb& urb, int& status, int& actual);
    bool Discarded(const Urb& urb) {
        std::lock_guard<std::mutex> lock(mu);
        return urb.discarded || stop || gone;
    }
    gboolean Ioctl(UMockdevIoctlClient* client);
    gboolean TimedIoctl(UMockdevIoctlClient* client) {
        const auto t0 = std::chrono::steady_clock::now();
        const gboolean handled = Ioctl(client);
        bed->socketIoctlNs_ +=
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - t0)
                                      .count());
        ++bed->socketIoctls_;
        return handled;
    }
    void Finish(Urb* urb, int status, int actual);
    void StopWorkers(std::unique_lock<std::mutex>& lock);
    void Free(Urb* urb) {
        if (urb->data) g_object_unref(urb->data);
        delete urb;
    }

    // The URB requests, the same whichever path brought them. Results as an ioctl's:
    // 0, or -1 with the errno in `error`.
    int Submit(Urb* urb, int& error);
    int Discard(unsigned long address, int& error);
    // The oldest completed URB, its status and length written into it; nullptr (with
    // EAGAIN or ENODEV) when there is none: at once or after a moment's wait (below),
    // or when `block` once one completes. `ownThread`: the reap holds up no other
    // request (it came in the calling thread, not on the socket's one thread).
    Urb* Reap(bool block, bool ownThread, int& error);
    // A URB request arriving in the calling thread (the in-process path).
    int InProcess(unsigned long request, void* arg, int& error);
    // The kernel driver of interface 0, as usbfs sees it: `kernelDriver` is the driver
    // that binds to it (empty: none), `driverBound` whether it is bound now. Claiming
    // the interface needs it unbound; the interface then shows driver "usbfs".
    std::string kernelDriver;
    bool driverBound = false;
    std::vector<std::string> driverLog;  // "disconnect NAME", "connect NAME"
    bool BoundKernelDriver() {
        std::lock_guard<std::mutex> lock(mu);
        return driverBound;
    }
    std::string DriverName() {
        std::lock_guard<std::mutex> lock(mu);
        return claimed ? std::string("usbfs") : driverBound ? kernelDriver : std::string();
    }
    int DisconnectDriver(int& error) {
        std::lock_guard<std::mutex> lock(mu);
        if (!driverBound) {
            error = ENODATA;
            return -1;
        }
        driverBound = false;
        driverLog.push_back("disconnect " + kernelDriver);
        return 0;
    }
    int ConnectDriver(int& error) {
        // As the kernel's probe: 1 when a driver took the interface, 0 when none would.
        std::lock_guard<std::mutex> lock(mu);
        if (claimed) {
            error = EBUSY;
            return -1;
        }
        if (driverBound || kernelDriver.empty()) return driverBound ? 1 : 0;
        driverBound = true;
        driverLog.push_back("connect " + kernelDriver);
        return 1;
    }

    // In-process beds count the URB requests that still came over the socket.
    bool inProcess = false;
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
    // The master of the pseudo-terminal whose slave is the device's file (see AddDevice);
    // closed when the device is unplugged.
    int master = -1;
};

// ---- device life ----------------------------------------------------------------------

void EmulatedDevice::Opened() {
    std::unique_lock<std::mutex> lock(mu);
    if (open) return;
    const NorvakPlatform& p = Models();
    const std::string path = "usbfs#norvak-sim-" + std::to_string(index);
    for (NorvakHandle& h : pipes) h = p.CreateFile(p.context, path.c_str());
    open = true;
    stop = false;
    for (uint8_t ep : kEndpoints) workers.emplace_back([this, ep] { Work(ep); });
}

void EmulatedDevice::StopWorkers(std::unique_lock<std::mutex>& lock) {
    stop = true;
    // Transfers still running in a model end as a discard would end them.
    const NorvakPlatform& p = Models();
    if (!running.empty()) {
        uint32_t r = 0;
        p.DeviceIoControl(p.context, pipes[0], kIoctlAbortPipe, nullptr, 0, nullptr, 0, &r);
    }
    changed.notify_all();
    std::vector<std::thread> joining = std::move(workers);
    workers.clear();
    lock.unlock();
    for (std::thread& t : joining) t.join();
    lock.lock();
    for (auto& [ep, q] : queued)
        for (Urb* u : q) Finish(u, -ENOENT, 0);
    queued.clear();
    for (Urb* u : done) Free(u);
    done.clear();
}

void EmulatedDevice::Closed() {
    std::unique_lock<std::mutex> lock(mu);
    if (!open) return;
    StopWorkers(lock);
    if (claimed) {
        lock.unlock();
        Release();
        lock.lock();
    }
    const NorvakPlatform& p = Models();
    for (NorvakHandle& h : pipes) {
        if (h != NORVAK_NO_HANDLE) p.CloseHandle(p.context, h);
        h = NORVAK_NO_HANDLE;
    }
    open = false;
}

bool EmulatedDevice::Claim() {
    // What a driver does when the host takes the interface: configuration, the three
    // pipes bound, and the models' own wait long enough for the host's timeouts to rule.
    uint8_t config[260] = {};
    config[2] = 1;              // one interface
    PutLe16(config + 8, 4096);  // its maximum transfer size (u32 at 8)
    if (!Request(pipes[0], kIoctlSetConfiguration, config, sizeof config)) return false;
    const uint8_t in = 0x81, out = 0x01, bulk = 0x85;
    if (!Request(pipes[1], kIoctlBindPipe, &in, 1)) return false;
    if (!Request(pipes[2], kIoctlBindPipe, &out, 1)) return false;
    if (!Request(pipes[0], kIoctlBindPipe, &bulk, 1)) return false;
    uint8_t parameters[8] = {};
    parameters[4] = static_cast<uint8_t>(kModelWaitMs);
    parameters[5] = static_cast<uint8_t>(kModelWaitMs >> 8);
    parameters[6] = static_cast<uint8_t>(kModelWaitMs >> 16);
    Request(pipes[0], kIoctlSetDeviceParameters, parameters, sizeof parameters);
    std::lock_guard<std::mutex> lock(mu);
    claimed = true;
    return true;
}

void EmulatedDevice::Release() {
    const uint8_t addresses[3] = {0x85, 0x81, 0x01};
    for (int i = 0; i < 3; ++i) Request(pipes[i], kIoctlUnbindPipe, &addresses[i], 1);
    Request(pipes[0], kIoctlUnconfigureDevice, nullptr, 0);
    std::lock_guard<std::mutex> lock(mu);
    claimed = false;
}

// ---- URBs -----------------------------------------------------------------------------

void EmulatedDevice::Finish(Urb* urb, int status, int actual) {
    urb->status = status;
    urb->actual = actual;
    ++bed->urbsCompleted_;
    if (status != 0) ++bed->urbsFailed_;
    done.push_back(urb);
}

void EmulatedDevice::Execute(Urb& urb, int& status, int& actual) {
    const NorvakPlatform& p = Models();
    uint8_t* buffer = urb.buffer;
    const uint32_t length = static_cast<uint32_t>(urb.length);
    uint32_t n = 0;
    int ok = 0;
    if (gone) {
        status = -ESHUTDOWN;
        return;
    }
    if (urb.endpoint == 0x01) {
        ok = p.WriteFile(p.context, pipes[2], buffer, length, &n);
    } else if (urb.endpoint == 0x81 || urb.endpoint == 0x85) {
        while (!(ok = p.ReadFile(p.context, PipeOf(urb.endpoint), buffer, length, &n)) &&
               Waiting(p.GetLastError(p.context)) && !Discarded(urb)) {
        }
    } else if (urb.endpoint == 0x00 && length >= 8) {
        const uint8_t requestType = buffer[0], request = buffer[1];
        const uint16_t value = static_cast<uint16_t>(buffer[2] | (buffer[3] << 8));
        const uint16_t wIndex = static_cast<uint16_t>(buffer[4] | (buffer[5] << 8));
        const uint16_t wLength = static_cast<uint16_t>(buffer[6] | (buffer[7] << 8));
        uint8_t* data = buffer + 8;
        const uint32_t room = std::min<uint32_t>(wLength, length - 8);
        if (requestType == 0x80 && request == 6 && (value >> 8) == 3) {
            const uint8_t in[8] = {0,
                                   0,
                                   0,
                                   0,
                                   3,
                                   static_cast<uint8_t>(value),
                                   static_cast<uint8_t>(wIndex),
                                   static_cast<uint8_t>(wIndex >> 8)};
            uint8_t descriptor[kDescriptorBufferSize] = {};
            ok = Request(pipes[0], kIoctlGetDescriptor, in, sizeof in, descriptor,
                         sizeof descriptor, &n);
            n = std::min(n, room);
            if (ok) std::memcpy(data, descriptor, n);
        } else if (requestType == 0x80 && request == 6 &&
                   ((value >> 8) == 1 || (value >> 8) == 2) && (value & 0xFF) == 0) {
            // The device and its one configuration, as sysfs presents them (the kernel keeps
            // the copy it read at enumeration; a host that asks gets the device's own).
            const size_t device = descriptors.size() >= 18 ? 18 : descriptors.size();
            const bool config = (value >> 8) == 2;
            const uint8_t* from = descriptors.data() + (config ? device : 0);
            const size_t size = config ? descriptors.size() - device : device;
            n = static_cast<uint32_t>(std::min<size_t>(room, size));
            std::memcpy(data, from, n);
            ok = 1;
        } else if ((requestType & 0x60) != 0 && (requestType & 0x60) != 0x60) {
            // class or vendor request: the driver's request bytes
            uint8_t in[18] = {};
            in[2] = 1;  // flags 0x00010000: short transfers are fine
            in[4] = static_cast<uint8_t>((requestType >> 5) & 3);
            in[8] = requestType & 0x1F;
            in[13] = request;
            PutLe16(in + 14, value);
            PutLe16(in + 16, wIndex);
            const bool toHost = (requestType & 0x80) != 0;
            const uint32_t code = toHost ? kIoctlVendorInRequest : kIoctlVendorOutRequest;
            while (!(ok = Request(pipes[0], code, in, sizeof in, data, room, &n)) && toHost &&
                   Waiting(p.GetLastError(p.context)) && !Discarded(urb)) {
            }
        } else {
            status = -EPIPE;  // a request the instrument does not know: it stalls
            return;
        }
    } else {
        status = -EINVAL;
        return;
    }
    if (ok) {
        status = 0;
        actual = static_cast<int>(n);
    } else {
        status = UrbStatusOf(p.GetLastError(p.context));
        actual = 0;
    }
}

void EmulatedDevice::Work(uint8_t endpoint) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
        changed.wait(lock, [&] {
            return stop || (!queued[endpoint].empty() && queued[endpoint].front()->answered);
        });
        if (stop) return;
        Urb* urb = queued[endpoint].front();
        queued[endpoint].pop_front();
        running[endpoint] = urb;
        lock.unlock();
        int status = 0, actual = 0;
        Execute(*urb, status, actual);
        lock.lock();
        running.erase(endpoint);
        if (urb->discarded && (status != 0 || actual == 0)) status = -ENOENT;
        if (gone && status != 0) status = -ESHUTDOWN;
        Finish(urb, status, actual);
        changed.notify_all();
    }
}

gboolean EmulatedDevice::Ioctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto complete = [&](long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
        return TRUE;
    };
    Opened();
    if (gone && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB &&
        request != USBDEVFS_RELEASEINTERFACE)
        return complete(-1, ENODEV);
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            const uint32_t caps =
                USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                (bed->reapAfterDisconnect_ ? USBDEVFS_CAP_REAP_AFTER_DISCONNECT : 0u);
            std::memcpy(d->data, &caps, sizeof caps);
            return complete(0, 0);
        }
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
            auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
            if (g->interface != 0) return complete(-1, EINVAL);
            const std::string name = DriverName();
            if (name.empty()) return complete(-1, ENODATA);
            std::snprintf(g->driver, sizeof g->driver, "%s", name.c_str());
            return complete(0, 0);
        }
        case USBDEVFS_IOCTL: {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
            const auto* c = reinterpret_cast<const usbdevfs_ioctl*>(d->data);
            if (c->ifno != 0) return complete(-1, EINVAL);
            int error = 0;
            const int r = c->ioctl_code == USBDEVFS_DISCONNECT ? DisconnectDriver(error)
                          : c->ioctl_code == USBDEVFS_CONNECT  ? ConnectDriver(error)
                                                               : (error = ENOTTY, -1);
            return complete(r, error);
        }
        case USBDEVFS_CLAIMINTERFACE: {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            unsigned int interface = 0;
            std::memcpy(&interface, d->data, sizeof interface);
            if (interface != 0) return complete(-1, EINVAL);
            if (BoundKernelDriver()) return complete(-1, EBUSY);  // a kernel driver holds it
            return Claim() ? complete(0, 0) : complete(-1, EIO);
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), nullptr);
            const auto* c = reinterpret_cast<const usbdevfs_disconnect_claim*>(d->data);
            if (c->interface != 0) return complete(-1, EINVAL);
            if (BoundKernelDriver()) {
                // The flags say which bound driver may be disconnected for the claim.
                const std::string name = DriverName();
                const bool named = std::strncmp(name.c_str(), c->driver, sizeof c->driver) == 0;
                if (((c->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) != 0 && !named) ||
                    ((c->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) != 0 && named))
                    return complete(-1, EBUSY);
                int error = 0;
                DisconnectDriver(error);
            }
            return Claim() ? complete(0, 0) : complete(-1, EIO);
        }
        case USBDEVFS_RELEASEINTERFACE:
            if (!gone) Release();
            return complete(0, 0);
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_SETINTERFACE:
            return complete(0, 0);
        case USBDEVFS_CLEAR_HALT: {
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
            unsigned int ep = 0;
            std::memcpy(&ep, d->data, sizeof ep);
            {
                // A slow instrument: the clear halt takes until the test lets it go.
                std::unique_lock<std::mutex> lock(mu);
                if (holdClearHalt) {
                    ++bed->clearHaltsHeld_;
                    changed.wait(lock, [&] { return !holdClearHalt; });
                }
            }
            return Request(PipeOf(static_cast<uint8_t>(ep)), kIoctlResetPipe, nullptr, 0)
                       ? complete(0, 0)
                       : complete(-1, EIO);
        }
        case USBDEVFS_SUBMITURB: {
            if (inProcess) ++bed->urbsOnWrongPath_;
            UMockdevIoctlData* d =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            auto* u = reinterpret_cast<usbdevfs_urb*>(d->data);
            auto* urb = new Urb;
            urb->data = static_cast<UMockdevIoctlData*>(g_object_ref(d));
            urb->u = u;
            urb->address = d->client_addr;
            if (u->buffer_length > 0)
                urb->buffer =
                    umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_urb, buffer),
                                                static_cast<gsize>(u->buffer_length), nullptr)
                        ->data;
            urb->answered = false;
            int error = 0;
            const int r = Submit(urb, error);
            complete(r, error);
            if (r == 0) {
                std::lock_guard<std::mutex> lock(mu);
                urb->answered = true;
                changed.notify_all();
            }
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            if (inProcess) ++bed->urbsOnWrongPath_;
            unsigned long address = 0;
            std::memcpy(&address, arg->data, sizeof address);
            int error = 0;
            const int r = Discard(address, error);
            return complete(r, error);
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            if (inProcess) ++bed->urbsOnWrongPath_;
            int error = 0;
            Urb* urb = Reap(request == USBDEVFS_REAPURB, false, error);
            if (urb == nullptr) return complete(-1, error);
            UMockdevIoctlData* pointer =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
            umockdev_ioctl_data_set_ptr(pointer, 0, urb->data);
            complete(0, 0);
            Free(urb);
            return TRUE;
        }
        default: {
            char text[64];
            std::snprintf(text, sizeof text, "ioctl 0x%lx on %s", request, node.c_str());
            std::lock_guard<std::mutex> lock(bed->mu_);
            bed->unknown_.push_back(text);
            return complete(-1, ENOTTY);
        }
    }
}

int EmulatedDevice::Submit(Urb* urb, int& error) {
    const usbdevfs_urb& u = *urb->u;
    urb->endpoint = u.type == USBDEVFS_URB_TYPE_CONTROL ? 0 : u.endpoint;
    if (std::find(std::begin(kEndpoints), std::end(kEndpoints), urb->endpoint) ==
            std::end(kEndpoints) ||
        u.buffer_length < 0 || (u.buffer_length > 0 && urb->buffer == nullptr)) {
        Free(urb);
        error = EINVAL;
        return -1;
    }
    urb->length = u.buffer_length;
    std::lock_guard<std::mutex> lock(mu);
    if (gone) {
        Free(urb);
        error = ENODEV;
        return -1;
    }
    lastUse = std::chrono::steady_clock::now();
    std::deque<Urb*>& q = queued[urb->endpoint];
    q.push_back(urb);
    const size_t inFlight = q.size() + (running.count(urb->endpoint) ? 1 : 0);
    bed->NoteInFlight(urb->endpoint, inFlight);
    changed.notify_all();
    return 0;
}

int EmulatedDevice::Discard(unsigned long address, int& error) {
    std::lock_guard<std::mutex> lock(mu);
    if (holdDiscards) {
        // Taken, and ended when the test lets the discards go.
        heldDiscards.push_back(address);
        ++bed->discardsHeld_;
        return 0;
    }
    return DiscardLocked(address, error);
}

int EmulatedDevice::DiscardLocked(unsigned long address, int& error) {
    for (auto& [ep, q] : queued) {
        for (auto it = q.begin(); it != q.end(); ++it) {
            if ((*it)->address != address) continue;
            Urb* urb = *it;
            q.erase(it);
            Finish(urb, -ENOENT, 0);
            changed.notify_all();
            return 0;
        }
    }
    for (auto& [ep, urb] : running) {
        if (urb->address != address) continue;
        urb->discarded = true;
        // With the lock held, so that the abort cannot reach the read of the endpoint's
        // next URB (the worker takes the lock before it starts one).
        Request(PipeOf(ep), kIoctlAbortPipe, nullptr, 0);
        return 0;
    }
    error = EINVAL;
    return -1;
}

EmulatedDevice::Urb* EmulatedDevice::Reap(bool block, bool ownThread, int& error) {
    std::unique_lock<std::mutex> lock(mu);
    if (gone) ++bed->reapsOfGone_;
    if (block) {
        changed.wait(lock, [&] { return !done.empty() || gone || stop || !open; });
    } else if (done.empty() && gone) {
        // Answered at once, as the kernel answers: the device's file polls POLLERR, and
        // libusb stops reaping it once it has reaped what is left.
    } else if (done.empty()) {
        // libusb's event thread reaps whenever the device's file is writable, and it
        // always is: give a URB in flight a moment to complete, and a device that has
        // been idle for a while a moment before saying so, rather than answering at once,
        // so that the event thread does not spin (over umockdev's socket, on the one
        // thread the test bed answers every ioctl on). Over the socket a device in use is
        // answered at once: its next URB may be waiting behind this reap; in the calling
        // thread nothing waits behind it, and the submit wakes it.
        const bool inFlight =
            !running.empty() || std::any_of(queued.begin(), queued.end(),
                                            [](const auto& q) { return !q.second.empty(); });
        const bool idle = std::chrono::steady_clock::now() - lastUse > kIdleAfter;
        if (inFlight || idle || ownThread) {
            const auto t0 = std::chrono::steady_clock::now();
            changed.wait_for(lock, std::chrono::microseconds(kReapWaitUs),
                             [&] { return !done.empty() || gone; });
            bed->reapWaitNs_ +=
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count());
        }
    }
    if (done.empty()) {
        error = gone ? ENODEV : EAGAIN;
        return nullptr;
    }
    Urb* urb = done.front();
    done.pop_front();
    lastUse = std::chrono::steady_clock::now();
    urb->u->status = urb->status;
    urb->u->actual_length = urb->actual;
    if (urb->endpoint == 0x85 && urb->status == 0 && urb->actual > 0) ++bed->streamUrbsWithData_;
    return urb;
}

int EmulatedDevice::InProcess(unsigned long request, void* arg, int& error) {
    Opened();
    switch (request) {
        case USBDEVFS_SUBMITURB: {
            if (gone) {
                error = ENODEV;
                return -1;
            }
            auto* u = static_cast<usbdevfs_urb*>(arg);
            auto* urb = new Urb;
            urb->u = u;
            if (u->buffer_length > 0 && u->buffer != nullptr) {
                urb->clientBuffer = static_cast<uint8_t*>(u->buffer);
                urb->copy.assign(urb->clientBuffer, urb->clientBuffer + u->buffer_length);
                urb->buffer = urb->copy.data();
            }
            urb->address = reinterpret_cast<unsigned long>(u);
            return Submit(urb, error);
        }
        case USBDEVFS_DISCARDURB:
            if (gone) {
                error = ENODEV;
                return -1;
            }
            return Discard(reinterpret_cast<unsigned long>(arg), error);
        default: {  // USBDEVFS_REAPURB, USBDEVFS_REAPURBNDELAY
            Urb* urb = Reap(request == USBDEVFS_REAPURB, true, error);
            if (urb == nullptr) return -1;
            // What the device sent to the host (after the setup packet of a control URB).
            const int offset = urb->endpoint == 0 ? 8 : 0;
            const bool toHost = urb->endpoint == 0
                                    ? urb->length >= 8 && (urb->buffer[0] & 0x80) != 0
                                    : (urb->endpoint & 0x80) != 0;
            if (urb->clientBuffer != nullptr && toHost && urb->actual > 0)
                std::memcpy(urb->clientBuffer + offset, urb->buffer + offset,
                            static_cast<size_t>(std::min(urb->actual, urb->length - offset)));
            *static_cast<void**>(arg) = urb->u;
            Free(urb);
            return 0;
        }
    }
}

// ---- the in-process URB path ------------------------------------------------------------

namespace {

// The devices of in-process beds, by the device and inode of their file in the test bed
// (what an fd that usbfs opened refers to), in the order they were plugged in.
std::shared_mutex gInProcessMu;
std::vector<EmulatedDevice*> gInProcess;

// The device an fd belongs to: the last plugged in with the fd's file. The file of a device
// that was unplugged is removed, and once no fd holds it any more, its inode number may be
// given to the file of a device plugged in later: then every fd with that number is the
// later device's.
EmulatedDevice* InProcessDeviceOf(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return nullptr;
    for (auto d = gInProcess.rbegin(); d != gInProcess.rend(); ++d)
        if ((*d)->fileDevice == st.st_dev && (*d)->fileInode == st.st_ino) return *d;
    return nullptr;
}

}  // namespace

bool IsUrbRequest(unsigned long request) {
    return request == USBDEVFS_SUBMITURB || request == USBDEVFS_DISCARDURB ||
           request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
}

bool AnswerUrbRequest(int fd, unsigned long request, void* arg, int& result) {
    if (!IsUrbRequest(request)) return false;
    std::shared_lock<std::shared_mutex> lock(gInProcessMu);
    if (gInProcess.empty()) return false;
    EmulatedDevice* d = InProcessDeviceOf(fd);
    if (d == nullptr) return false;
    int error = 0;
    result = d->InProcess(request, arg, error);
    if (result < 0) errno = error;
    return true;
}

std::atomic<bool> gFailDevicePolls{false};
std::atomic<uint64_t> gFailedDevicePolls{0};

bool IsInProcessDevice(int fd) {
    std::shared_lock<std::shared_mutex> lock(gInProcessMu);
    return !gInProcess.empty() && InProcessDeviceOf(fd) != nullptr;
}

bool FailThisDevicePoll() {
    if (!gFailDevicePolls.load()) return false;
    ++gFailedDevicePolls;
    return true;
}

void UsbfsBed::FailDevicePolls(bool fail) {
    gFailDevicePolls = fail;
}

uint64_t UsbfsBed::FailedDevicePolls() {
    return gFailedDevicePolls.load();
}

// ---- the bed --------------------------------------------------------------------------

namespace {

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device) {
    return static_cast<EmulatedDevice*>(device)->TimedIoctl(client);
}

void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer device) {
    static_cast<EmulatedDevice*>(device)->Closed();
}

}  // namespace

bool UsbfsBed::InMockEnvironment() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

// Defined by usbfs_inproc.cpp in the programs that have the in-process URB path: true
// when its ioctl is the one the process's libraries call.
extern "C" __attribute__((weak)) int NorvakUsbfsInProcessPathReady();

UsbfsBed::UsbfsBed(UrbPath path)
    : ownModels_(std::make_unique<sim::SimDriver>()), models_(ownModels_.get()), path_(path) {
    Init();
}

namespace {

// The devices' files are pseudo-terminals (AddDevice), which libusb opens without
// O_NOCTTY: in a session leader without a controlling terminal the first one would become
// it, and its hang-up at the unplug would send the process SIGHUP. Such a process takes a
// terminal of its own first, one that is never hung up (both ends stay open).
void KeepDeviceFilesFromBecomingTheControllingTerminal() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (getsid(0) != getpid()) return;
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty >= 0) {
            close(tty);
            return;
        }
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char slave[64] = {};
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, slave, sizeof slave) != 0 || open(slave, O_RDWR | O_CLOEXEC) < 0) {
            std::fprintf(stderr, "usbfs bed: no controlling terminal for this session: %s\n",
                         std::strerror(errno));
            std::abort();
        }
    });
}

}  // namespace

void UsbfsBed::Init() {
    KeepDeviceFilesFromBecomingTheControllingTerminal();
    if (path_ == UrbPath::kInProcess &&
        (NorvakUsbfsInProcessPathReady == nullptr || !NorvakUsbfsInProcessPathReady())) {
        std::fprintf(stderr,
                     "usbfs bed: the in-process URB path was asked for, but this program %s: "
                     "link tests/usbfs/usbfs_inproc.cpp into it and export its symbols "
                     "(ENABLE_EXPORTS)\n",
                     NorvakUsbfsInProcessPathReady == nullptr
                         ? "does not have it"
                         : "does not export its ioctl ahead of umockdev's");
        std::abort();
    }
    testbed_ = umockdev_testbed_new();
    NorvakLib_GetUsbPlatform(&platform_);
    platform_.context = this;
    platform_.OutputDebugString = &UsbfsBed::Trace;
    NorvakLib_SetUsbDeviceIds(kBedIds);
}

UsbfsBed::~UsbfsBed() {
    auto* testbed = static_cast<UMockdevTestbed*>(testbed_);
    {
        std::unique_lock<std::shared_mutex> lock(gInProcessMu);
        for (auto& d : devices_) std::erase(gInProcess, d.get());
    }
    for (auto& d : devices_) {
        umockdev_testbed_detach_ioctl(testbed, d->node.c_str(), nullptr);
        d->Closed();
        g_object_unref(d->handler);
        if (d->master >= 0) close(d->master);
    }
    g_object_unref(testbed);
    NorvakLib_SetUsbDeviceIds(nullptr);
}

UsbfsBed::UsbfsBed(const std::vector<uint16_t>& types, UrbPath path)
    : bench_(std::make_unique<sim::VirtualBench>(types)), models_(&bench_->Driver()), path_(path) {
    Init();
    for (size_t i = 0; i < models_->InstrumentCount(); ++i)
        AddDevice(static_cast<int>(i), kBedVendor, kBedProduct, true);
}

sim::SimInstrument& UsbfsBed::Attach(uint16_t typeCode, uint16_t vendor, uint16_t product,
                                     bool instrumentEndpoints) {
    sim::SimInstrument& model = models_->Attach(typeCode);
    AddDevice(static_cast<int>(models_->InstrumentCount() - 1), vendor, product,
              instrumentEndpoints);
    return model;
}

void UsbfsBed::AddDevice(int index, uint16_t vendor, uint16_t product, bool instrumentEndpoints) {
    auto* testbed = static_cast<UMockdevTestbed*>(testbed_);
    const std::vector<uint8_t> descriptors = Descriptors(vendor, product, instrumentEndpoints);
    const int address = 2 + index;
    char number[16];
    std::snprintf(number, sizeof number, "%03d", address);
    const std::string node = std::string("/dev/bus/usb/001/") + number;
    char record[1024];
    std::snprintf(record, sizeof record,
                  "P: /devices/pci0000:00/usb1/1-%d\nN: bus/usb/001/%s\n"
                  "E: DEVNAME=%s\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n"
                  "E: BUSNUM=001\nE: DEVNUM=%s\n"
                  "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: busnum=1\\n\nA: devnum=%d\\n\n"
                  "A: bConfigurationValue=1\\n\nA: speed=480\\n\nA: dev=189:%d\\n\n"
                  "H: descriptors=%s\n",
                  index + 1, number, node.c_str(), number, vendor, product, address, index + 1,
                  Hex(descriptors.data(), descriptors.size()).c_str());
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, record, &error)) {
        std::fprintf(stderr, "usbfs bed: %s\n", error ? error->message : "device not added");
        std::abort();
    }
    auto device = std::make_unique<EmulatedDevice>();
    device->bed = this;
    device->index = index;
    device->node = node;
    device->descriptors = descriptors;
    device->handler = umockdev_ioctl_base_new();
    g_signal_connect(device->handler, "handle-ioctl", G_CALLBACK(OnIoctl), device.get());
    g_signal_connect(device->handler, "client-vanished", G_CALLBACK(OnVanished), device.get());
    if (!umockdev_testbed_attach_ioctl(testbed, node.c_str(), device->handler, &error)) {
        std::fprintf(stderr, "usbfs bed: %s\n", error ? error->message : "no ioctl handler");
        std::abort();
    }
    // The device's file is the slave of a pseudo-terminal whose master the bed holds, in
    // place of umockdev's plain file (which always polls ready and nothing else): when the
    // device is unplugged the bed closes the master, the kernel hangs the slave up, and
    // every file open on it polls POLLERR | POLLHUP, as usbfs flags the file of a device
    // that has been disconnected. libusb then takes its own disconnect path. umockdev's
    // preload still sends the ioctls on the file to the handler attached to its node.
    const std::string file = RootDir() + node;
    device->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave[64] = {};
    if (device->master < 0 || grantpt(device->master) != 0 || unlockpt(device->master) != 0 ||
        ptsname_r(device->master, slave, sizeof slave) != 0 || unlink(file.c_str()) != 0 ||
        symlink(slave, file.c_str()) != 0) {
        std::fprintf(stderr, "usbfs bed: no pseudo-terminal for %s: %s\n", node.c_str(),
                     std::strerror(errno));
        std::abort();
    }
    if (path_ == UrbPath::kInProcess) {
        // The file usbfs's open gives the client: the pseudo-terminal's slave.
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) {
            std::fprintf(stderr, "usbfs bed: no file %s for the in-process URB path\n",
                         file.c_str());
            std::abort();
        }
        device->inProcess = true;
        device->fileDevice = st.st_dev;
        device->fileInode = st.st_ino;
        std::unique_lock<std::shared_mutex> lock(gInProcessMu);
        gInProcess.push_back(device.get());
    }
    devices_.push_back(std::move(device));
}

void UsbfsBed::BindKernelDriver(size_t index, const std::string& name) {
    EmulatedDevice& d = *devices_.at(index);
    std::lock_guard<std::mutex> lock(d.mu);
    d.kernelDriver = name;
    d.driverBound = !name.empty();
}

std::string UsbfsBed::KernelDriver(size_t index) const {
    return devices_.at(index)->DriverName();
}

std::vector<std::string> UsbfsBed::KernelDriverLog(size_t index) const {
    EmulatedDevice& d = *devices_.at(index);
    std::lock_guard<std::mutex> lock(d.mu);
    return d.driverLog;
}

void UsbfsBed::Unplug(size_t index) {
    EmulatedDevice& d = *devices_.at(index);
    {
        std::lock_guard<std::mutex> lock(d.mu);
        d.gone = true;
        d.changed.notify_all();
    }
    models_->Instrument(index).SetPlugged(false);
    // Its file polls POLLERR | POLLHUP from now on (the slave of its pseudo-terminal is
    // hung up).
    if (d.master >= 0) {
        close(d.master);
        d.master = -1;
    }
    // Off the bus: gone from sysfs and /dev as the kernel removes it, so that a later
    // enumeration no longer finds it (a handle still open keeps failing with ENODEV).
    char sysfs[96];
    std::snprintf(sysfs, sizeof sysfs, "/sys/devices/pci0000:00/usb1/1-%d", d.index + 1);
    umockdev_testbed_remove_device(static_cast<UMockdevTestbed*>(testbed_), sysfs);
}

std::string UsbfsBed::RootDir() const {
    // umockdev hands over a copy of its own, for the caller to free.
    gchar* dir = umockdev_testbed_get_root_dir(static_cast<UMockdevTestbed*>(testbed_));
    std::string path = dir != nullptr ? dir : "";
    g_free(dir);
    return path;
}

void UsbfsBed::HoldClearHalt(size_t index, bool hold) {
    EmulatedDevice& d = *devices_.at(index);
    std::lock_guard<std::mutex> lock(d.mu);
    d.holdClearHalt = hold;
    d.changed.notify_all();
}

void UsbfsBed::HoldDiscards(size_t index, bool hold) {
    EmulatedDevice& d = *devices_.at(index);
    std::lock_guard<std::mutex> lock(d.mu);
    d.holdDiscards = hold;
    if (hold) return;
    for (unsigned long address : d.heldDiscards) {
        int error = 0;
        d.DiscardLocked(address, error);  // a URB that has ended meanwhile is left as it is
    }
    d.heldDiscards.clear();
}

void UsbfsBed::UseModelClock() {
    platform_.GetTickCount = &UsbfsBed::Tick;
    platform_.Sleep = &UsbfsBed::Pause;
}

uint32_t UsbfsBed::Tick(void* ctx) {
    const NorvakPlatform& m = static_cast<UsbfsBed*>(ctx)->models_->Platform();
    return m.GetTickCount(m.context);
}

void UsbfsBed::Pause(void* ctx, uint32_t ms) {
    const NorvakPlatform& m = static_cast<UsbfsBed*>(ctx)->models_->Platform();
    m.Sleep(m.context, ms);
}

void UsbfsBed::Trace(void* ctx, const char* line) {
    auto* bed = static_cast<UsbfsBed*>(ctx);
    std::lock_guard<std::mutex> lock(bed->mu_);
    bed->trace_.emplace_back(line ? line : "");
}

std::vector<std::string> UsbfsBed::TraceLines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return trace_;
}

void UsbfsBed::ClearTrace() {
    std::lock_guard<std::mutex> lock(mu_);
    trace_.clear();
}

void UsbfsBed::NoteInFlight(uint8_t endpoint, size_t count) {
    std::atomic<size_t>& most = mostInFlight_[endpoint];
    size_t seen = most.load();
    while (seen < count && !most.compare_exchange_weak(seen, count)) {
    }
}

size_t UsbfsBed::MostUrbsInFlight(uint8_t endpoint) const {
    return mostInFlight_[endpoint].load();
}

size_t UsbfsBed::UrbsInFlight(uint8_t endpoint) const {
    size_t n = 0;
    for (const auto& d : devices_) {
        std::lock_guard<std::mutex> lock(d->mu);
        if (auto q = d->queued.find(endpoint); q != d->queued.end()) n += q->second.size();
        n += d->running.count(endpoint);
    }
    return n;
}

std::vector<std::string> UsbfsBed::Unknown() const {
    std::lock_guard<std::mutex> lock(mu_);
    return unknown_;
}

}  // namespace norvak::usbfs
