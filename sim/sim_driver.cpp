#include "sim/sim_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

namespace norvak::sim {
namespace {

thread_local uint32_t tLastError = 0;

constexpr uint32_t kReplyReadSize = 4000;
constexpr uint32_t kDescriptorSize = 260;
constexpr char kPathMarker[] = "#norvak-sim-";

constexpr uint8_t RoleEndpoint(PipeRole role) {
    return role == PipeRole::kEp5 ? 0x85 : role == PipeRole::kEp1In ? 0x81 : 0x01;
}

const char* RoleName(PipeRole role) {
    return role == PipeRole::kEp5 ? "EP5" : role == PipeRole::kEp1In ? "EP1 IN" : "EP1 OUT";
}

SimDriver* Self(void* ctx) {
    return static_cast<SimDriver*>(ctx);
}

Bytes VendorRequestBytes(uint8_t request) {
    Bytes b(18, 0);
    b[2] = 0x01;  // flags 0x00010000
    b[4] = 2;     // vendor
    b[13] = request;
    return b;
}

Bytes ConfigurationRequestBytes() {
    Bytes b(260, 0);
    b[2] = 1;     // one interface
    b[9] = 0x10;  // maximum transfer size 4096 of the first interface entry
    return b;
}

std::string Hex(const uint8_t* p, uint32_t n) {
    std::string s;
    char buf[4];
    for (uint32_t i = 0; i < n && i < 32; ++i) {
        std::snprintf(buf, sizeof buf, "%02X ", p[i]);
        s += buf;
    }
    return s;
}

// Marks the calling thread busy on an instrument for the life of the object (overlap
// detection), with the driver's lock held at construction and destruction.
class BusyMark {
public:
    BusyMark(bool on, std::vector<std::thread::id>& busy) : busy_(on ? &busy : nullptr) {
        if (busy_) busy_->push_back(std::this_thread::get_id());
    }
    ~BusyMark() {
        if (!busy_) return;
        auto it = std::find(busy_->begin(), busy_->end(), std::this_thread::get_id());
        if (it != busy_->end()) busy_->erase(it);
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

private:
    std::vector<std::thread::id>* busy_;
};

}  // namespace

Bytes UsbDeviceDescriptor(uint16_t vendor, uint16_t product) {
    // USB 2.0, class given by the interface, 64-byte endpoint 0, device release 1.00, the
    // product's name as string 2 (the only string the instrument answers), one
    // configuration.
    Bytes d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 0, 2, 0, 1};
    d[8] = static_cast<uint8_t>(vendor);
    d[9] = static_cast<uint8_t>(vendor >> 8);
    d[10] = static_cast<uint8_t>(product);
    d[11] = static_cast<uint8_t>(product >> 8);
    return d;
}

Bytes UsbConfigurationDescriptor(bool bulkPipe) {
    const uint8_t endpoints = bulkPipe ? 3 : 2;
    const uint8_t total = static_cast<uint8_t>(9 + 9 + 7 * endpoints);
    // Configuration 1, bus-powered, 100 mA; interface 0 of the vendor-specific class.
    const uint8_t head[18] = {9, 2, total, 0, 1,         1,    0, 0x80, 50,
                              9, 4, 0,     0, endpoints, 0xFF, 0, 0,    0};
    // Bulk endpoints of 512 bytes (high speed): EP1 OUT, EP1 IN, EP5 IN.
    static constexpr uint8_t kEndpoints[3][7] = {{7, 5, 0x01, 2, 0x00, 0x02, 0},
                                                 {7, 5, 0x81, 2, 0x00, 0x02, 0},
                                                 {7, 5, 0x85, 2, 0x00, 0x02, 0}};
    Bytes d(total);
    std::memcpy(d.data(), head, sizeof head);
    for (uint8_t e = 0; e < endpoints; ++e) std::memcpy(&d[sizeof head + 7u * e], kEndpoints[e], 7);
    return d;
}

SimDriver::SimDriver() : start_(std::chrono::steady_clock::now()) {
    platform_.context = this;
    platform_.OpenInterfaceList = &SimDriver::OpenInterfaceList;
    platform_.GetInterfacePath = &SimDriver::GetInterfacePath;
    platform_.CreateFile = &SimDriver::CreateFile;
    platform_.DeviceIoControl = &SimDriver::DeviceIoControl;
    platform_.ReadFile = &SimDriver::ReadFile;
    platform_.WriteFile = &SimDriver::WriteFile;
    platform_.CloseHandle = &SimDriver::CloseHandle;
    platform_.GetLastError = &SimDriver::GetLastError;
    platform_.GetTickCount = &SimDriver::GetTickCount;
    platform_.Sleep = &SimDriver::Sleep;
    platform_.OutputDebugString = &SimDriver::OutputDebugString;
}

SimDriver::~SimDriver() {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    arrived_.notify_all();
}

SimInstrument& SimDriver::Attach(uint16_t typeCode) {
    return Attach(MakeInstrument(typeCode));
}

SimInstrument& SimDriver::Attach(std::unique_ptr<SimInstrument> instrument) {
    std::lock_guard<std::mutex> lock(mu_);
    instrument->mu_ = &mu_;
    instrument->driver_ = this;
    instruments_.push_back(std::move(instrument));
    return *instruments_.back();
}

SimInstrument& SimDriver::Instrument(size_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    return *instruments_.at(index);
}

size_t SimDriver::InstrumentCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return instruments_.size();
}

void SimDriver::SetInterfaceListFails(bool fails) {
    std::lock_guard<std::mutex> lock(mu_);
    interfaceListFails_ = fails;
}

void SimDriver::SetTickOffset(uint32_t offset) {
    tickOffset_ = offset;
}

void SimDriver::SetClockScale(uint32_t scale) {
    clockScale_ = scale == 0 ? 1 : scale;
}

void SimDriver::SetClockRate(uint32_t rate) {
    clockRate_ = rate == 0 ? 1 : rate;
}

void SimDriver::SleepVirtual(uint32_t ms) const {
    const uint64_t wanted = uint64_t{ms} * 1000;
    const uint64_t startUs = NowUs();
    const uint64_t speed = uint64_t{clockRate_.load()} * clockScale_.load();
    const uint64_t realWanted = wanted / speed;
    // Far below the system's sleep granularity a sleep would last much longer than asked.
    if (speed > 1 && realWanted < 50)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(realWanted));
    // A pause always lasts its whole length on the driver's clock, also where the
    // system's shortened sleep came back a little early.
    if (clockScale_.load() > 1) MoveClockTo(startUs + wanted);
}

void SimDriver::Credit(uint64_t startUs, std::chrono::steady_clock::time_point since,
                       uint64_t wantedUs) const {
    const auto real = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - since);
    const uint64_t realUs = static_cast<uint64_t>(real.count() > 0 ? real.count() : 0);
    // The shortened wait counts as `scale` times its real length, but never as more than
    // was asked for (a wait ended early by an event counts only as far as it went).
    const uint64_t counted = std::min(wantedUs, realUs * clockRate_.load() * clockScale_.load());
    MoveClockTo(startUs + counted);
}

void SimDriver::MoveClockTo(uint64_t us) const {
    // Waits of several threads at once overlap on the clock as they do in real time: the
    // clock goes on to the end of the longest, not by their sum.
    uint64_t credit = creditUs_.load();
    for (;;) {
        const uint64_t now = NowUs(credit);
        if (now >= us || creditUs_.compare_exchange_weak(credit, credit + (us - now))) return;
    }
}

SimDriver* SimDriver::DriverOf(SimInstrument& instrument) {
    return instrument.driver_;
}

void SimDriver::SetPluggedLocked(SimInstrument& instrument, bool plugged) {
    instrument.plugged_ = plugged;
    if (!plugged) {
        instrument.replyQueue_.clear();
        instrument.bulkQueue_.clear();
    }
    if (instrument.driver_) instrument.driver_->arrived_.notify_all();
}

void SimDriver::SetEchoTrace(bool echo) {
    std::lock_guard<std::mutex> lock(mu_);
    echoTrace_ = echo;
}

void SimDriver::SetKeepTrace(bool keep) {
    std::lock_guard<std::mutex> lock(mu_);
    keepTrace_ = keep;
}

std::vector<std::string> SimDriver::TraceLines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return trace_;
}

void SimDriver::ClearTrace() {
    std::lock_guard<std::mutex> lock(mu_);
    trace_.clear();
}

std::vector<std::string> SimDriver::Violations() const {
    std::lock_guard<std::mutex> lock(mu_);
    return violations_;
}

std::vector<RequestRecord> SimDriver::Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void SimDriver::ClearRequests() {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.clear();
}

size_t SimDriver::OpenHandleCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return handles_.size();
}

size_t SimDriver::ClosedHandleRequests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closedHandleRequests_;
}

uint64_t SimDriver::NowUs() const {
    return NowUs(creditUs_.load());
}

uint64_t SimDriver::NowUs(uint64_t credit) const {
    const auto real = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start_);
    return static_cast<uint64_t>(real.count()) * clockRate_.load() + credit;
}

std::chrono::steady_clock::time_point SimDriver::RealTimeOf(uint64_t us) const {
    const uint64_t credit = creditUs_.load();
    const uint64_t own = us > credit ? us - credit : 0;
    return start_ + std::chrono::microseconds(own / clockRate_.load());
}

void SimDriver::Violation(const std::string& what) {
    violations_.push_back(what);
    std::fprintf(stderr, "virtual instrument: driver request rejected: %s\n", what.c_str());
}

SimDriver::Handle* SimDriver::Find(NorvakHandle h) {
    auto it = handles_.find(h);
    if (it != handles_.end()) return &it->second;
    if (WasClosed(h)) ++closedHandleRequests_;
    return nullptr;
}

int SimDriver::Fail(uint32_t status) {
    tLastError = status;
    return 0;
}

// ---- enumeration -------------------------------------------------------------------

int SimDriver::OpenInterfaceList(void* ctx, const unsigned char* guid, uint32_t flags) {
    SimDriver* d = Self(ctx);
    std::lock_guard<std::mutex> lock(d->mu_);
    if (guid == nullptr ||
        std::memcmp(guid, kUsbioInterfaceClass, sizeof kUsbioInterfaceClass) != 0)
        d->Violation("interface list for another interface class");
    if (flags != kInterfaceListFlags) d->Violation("interface list flags " + std::to_string(flags));
    d->interfaceList_.clear();
    if (d->interfaceListFails_) {
        tLastError = kStatusRequestFailed;
        return 0;
    }
    for (size_t i = 0; i < d->instruments_.size(); ++i)
        if (d->instruments_[i]->plugged_) d->interfaceList_.push_back(static_cast<int>(i));
    return 1;
}

int SimDriver::GetInterfacePath(void* ctx, uint32_t index, char* path, uint32_t size) {
    SimDriver* d = Self(ctx);
    std::lock_guard<std::mutex> lock(d->mu_);
    if (index >= d->interfaceList_.size()) return 0;
    const int instrument = d->interfaceList_[index];
    if (d->instruments_[instrument]->faults_.failPathFetch) return -1;
    char text[160];
    std::snprintf(text, sizeof text,
                  "\\\\?\\usb#vid_1b1f&pid_%04x%s%d#{325ddf96-938c-11d3-9e34-0080c82727f4}",
                  d->instruments_[instrument]->identity_.typeCode, kPathMarker, instrument);
    const size_t length = std::strlen(text);
    if (path == nullptr || length + 1 > size) return -1;
    std::memcpy(path, text, length + 1);
    return 1;
}

// ---- kernel services ---------------------------------------------------------------

NorvakHandle SimDriver::CreateFile(void* ctx, const char* path) {
    SimDriver* d = Self(ctx);
    std::lock_guard<std::mutex> lock(d->mu_);
    const char* marker = path ? std::strstr(path, kPathMarker) : nullptr;
    int index = -1;
    if (marker) index = std::atoi(marker + sizeof kPathMarker - 1);
    if (index < 0 || index >= static_cast<int>(d->instruments_.size()) ||
        !d->instruments_[index]->plugged_) {
        tLastError = 2;  // file not found
        return NORVAK_NO_HANDLE;
    }
    SimInstrument& inst = *d->instruments_[index];
    const bool anyOpen = std::any_of(d->handles_.begin(), d->handles_.end(),
                                     [&](const auto& h) { return h.second.instrument == index; });
    if (!anyOpen) inst.openAttempt_ = 0;
    const int role = inst.openAttempt_++;
    if (role > 2) {
        d->Violation("a fourth handle opened on one instrument");
        tLastError = kStatusInvalidParameter;
        return NORVAK_NO_HANDLE;
    }
    if (inst.faults_.failOpenRole == role) {
        tLastError = 5;  // access denied
        return NORVAK_NO_HANDLE;
    }
    const NorvakHandle h = d->nextHandle_++;
    d->handles_[h] = Handle{index, static_cast<PipeRole>(role), 0};
    return h;
}

int SimDriver::CloseHandle(void* ctx, NorvakHandle h) {
    SimDriver* d = Self(ctx);
    std::lock_guard<std::mutex> lock(d->mu_);
    if (d->handles_.erase(h) == 0) {
        if (d->WasClosed(h)) ++d->closedHandleRequests_;
        d->Violation("CloseHandle of a handle that is not open");
        return d->Fail(kStatusInvalidHandle);
    }
    return 1;
}

uint32_t SimDriver::GetLastError(void*) {
    return tLastError;
}

uint32_t SimDriver::GetTickCount(void* ctx) {
    SimDriver* d = Self(ctx);
    return static_cast<uint32_t>(d->NowUs() / 1000) + d->tickOffset_.load();
}

void SimDriver::SetSleepHook(SleepHook hook) {
    auto held = hook ? std::make_shared<const SleepHook>(std::move(hook)) : nullptr;
    const std::lock_guard<std::mutex> lock(hookMu_);
    sleepHook_ = std::move(held);
}

void SimDriver::Sleep(void* ctx, uint32_t ms) {
    SimDriver* d = Self(ctx);
    std::shared_ptr<const SleepHook> hook;
    {
        const std::lock_guard<std::mutex> lock(d->hookMu_);
        hook = d->sleepHook_;
    }
    if (hook) (*hook)(ms);
    d->SleepVirtual(ms);
}

void SimDriver::OutputDebugString(void* ctx, const char* line) {
    SimDriver* d = Self(ctx);
    std::lock_guard<std::mutex> lock(d->mu_);
    const std::string text(line ? line : "");
    if (text.size() > 99) d->Violation("trace line longer than 99 characters");
    if (d->keepTrace_) d->trace_.push_back(text);
    if (d->echoTrace_) std::fprintf(stderr, "%s\n", text.c_str());
}

int SimDriver::WriteFile(void* ctx, NorvakHandle h, const void* buf, uint32_t size, uint32_t* put) {
    SimDriver* d = Self(ctx);
    std::unique_lock<std::mutex> lock(d->mu_);
    if (put) *put = 0;
    Handle* handle = d->Find(h);
    if (handle == nullptr) {
        d->Violation("WriteFile on a handle that is not open");
        return d->Fail(kStatusInvalidHandle);
    }
    if (handle->bound != 0x01) {
        d->Violation(std::string("WriteFile on the ") + RoleName(handle->role) + " handle");
        return d->Fail(kStatusInvalidParameter);
    }
    SimInstrument& inst = *d->instruments_[handle->instrument];
    ++inst.writeAttempts_;
    inst.CheckOverlapLocked();
    const BusyMark busy(inst.detectOverlaps_, inst.busyThreads_);
    if (!inst.plugged_) return d->Fail(kStatusNoDevice);
    if (inst.faults_.writeDelayMs != 0) {
        const uint32_t delay = inst.faults_.writeDelayMs;
        lock.unlock();
        d->SleepVirtual(delay);
        lock.lock();
    }
    if (inst.faults_.failWrites > 0) {
        --inst.faults_.failWrites;
        return d->Fail(kStatusRequestFailed);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(buf);
    d->Deliver(lock, inst, Bytes(bytes, bytes + size), Route::kCommandPipe);
    if (put) *put = size;
    return 1;
}

int SimDriver::ReadFile(void* ctx, NorvakHandle h, void* buf, uint32_t size, uint32_t* got) {
    SimDriver* d = Self(ctx);
    std::unique_lock<std::mutex> lock(d->mu_);
    if (got) *got = 0;
    Handle* handle = d->Find(h);
    if (handle == nullptr) {
        d->Violation("ReadFile on a handle that is not open");
        return d->Fail(kStatusInvalidHandle);
    }
    if (handle->bound != 0x81 && handle->bound != 0x85) {
        d->Violation(std::string("ReadFile on the unbound ") + RoleName(handle->role) + " handle");
        return d->Fail(kStatusInvalidParameter);
    }
    return d->ReadPipe(lock, *handle, static_cast<uint8_t*>(buf), size, got, handle->bound == 0x85);
}

int SimDriver::ReadPipe(std::unique_lock<std::mutex>& lock, Handle& handle, uint8_t* buf,
                        uint32_t size, uint32_t* got, bool bulk) {
    const int index = handle.instrument;
    SimInstrument* inst = instruments_[index].get();
    ++inst->readAttempts_;
    // The bulk pipe streams beside the command exchanges; only reply reads count.
    if (!bulk) inst->CheckOverlapLocked();
    const BusyMark busy(!bulk && inst->detectOverlaps_, inst->busyThreads_);
    const uint32_t generation = inst->abortGeneration_;
    const uint64_t deadlineUs = NowUs() + uint64_t{inst->requestTimeoutMs_} * 1000;
    auto deliver = [&](const Bytes& bytes) {
        const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(bytes.size()));
        if (n) std::memcpy(buf, bytes.data(), n);
        if (got) *got = n;
        return 1;
    };
    for (;;) {
        if (!inst->plugged_) return Fail(kStatusNoDevice);
        if (inst->abortGeneration_ != generation) return Fail(kStatusAborted);
        if (bulk ? inst->bulkStalled_ : inst->replyStalled_) return Fail(kStatusPipeStalled);
        auto& queue = bulk ? inst->bulkQueue_ : inst->replyQueue_;
        const uint64_t now = NowUs();
        if (!queue.empty() && queue.front().readyUs <= now) {
            Bytes bytes = std::move(queue.front().bytes);
            queue.pop_front();
            return deliver(bytes);
        }
        // A streaming instrument makes its next transfer when the host asks for it.
        uint64_t wakeUs = deadlineUs;
        if (queue.empty()) {
            uint64_t readyUs = UINT64_MAX;
            if (std::optional<Bytes> produced = inst->Produce(bulk, now, readyUs))
                return deliver(*produced);
            wakeUs = std::min(wakeUs, readyUs);
        } else {
            wakeUs = std::min(wakeUs, queue.front().readyUs);
        }
        if (now >= deadlineUs) return Fail(kStatusTimeout);
        // Wait until the deadline or the next transfer is due, or something arrives;
        // with a scaled clock the wait is shortened and the clock moved on by the rest.
        const uint64_t waitUs = wakeUs > now ? wakeUs - now : 0;
        if (clockScale_.load() > 1) {
            const auto since = std::chrono::steady_clock::now();
            const uint64_t realUs =
                std::max<uint64_t>(1, waitUs / (uint64_t{clockScale_.load()} * clockRate_.load()));
            arrived_.wait_for(lock, std::chrono::microseconds(realUs));
            Credit(now, since, waitUs);
        } else {
            arrived_.wait_until(lock, RealTimeOf(wakeUs));
        }
    }
}

void SimDriver::Deliver(std::unique_lock<std::mutex>&, SimInstrument& inst, Bytes command,
                        Route route) {
    const uint64_t arrivedUs = NowUs();
    inst.commands_.push_back(CommandRecord{arrivedUs, route, command});
    inst.reactionUs_ = arrivedUs;
    const Reaction r = inst.React(command);
    inst.reactionUs_.reset();
    switch (r.kind) {
        case Reaction::Kind::kNoReply:
            break;
        case Reaction::Kind::kStall:
            (r.bulk ? inst.bulkStalled_ : inst.replyStalled_) = true;
            break;
        case Reaction::Kind::kReply: {
            Bytes bytes = r.bytes;
            if (bytes.size() > inst.faults_.shortenRepliesTo)
                bytes.resize(inst.faults_.shortenRepliesTo);
            auto& queue = r.bulk ? inst.bulkQueue_ : inst.replyQueue_;
            queue.push_back({std::move(bytes), NowUs() + uint64_t{r.delayMs} * 1000});
            break;
        }
    }
    arrived_.notify_all();
}

// ---- driver requests ---------------------------------------------------------------

int SimDriver::DeviceIoControl(void* ctx, NorvakHandle h, uint32_t code, const void* in,
                               uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned) {
    SimDriver* d = Self(ctx);
    std::unique_lock<std::mutex> lock(d->mu_);
    if (returned) *returned = 0;
    const int ok = d->Control(lock, h, code, static_cast<const uint8_t*>(in), inSize,
                              static_cast<uint8_t*>(out), outSize, returned);
    return ok;
}

int SimDriver::Control(std::unique_lock<std::mutex>& lock, NorvakHandle h, uint32_t code,
                       const uint8_t* in, uint32_t inSize, uint8_t* out, uint32_t outSize,
                       uint32_t* returned) {
    Handle* handle = Find(h);
    RequestRecord record{code,
                         handle ? handle->instrument : -1,
                         handle ? handle->role : PipeRole::kEp5,
                         in ? Bytes(in, in + inSize) : Bytes(),
                         outSize,
                         false};
    char name[64];
    std::snprintf(name, sizeof name, "request 0x%08X", code);
    auto reject = [&](const std::string& why) {
        Violation(std::string(name) + ": " + why);
        requests_.push_back(record);
        return Fail(kStatusInvalidParameter);
    };
    auto done = [&](bool ok, uint32_t status = kStatusRequestFailed) {
        record.ok = ok;
        requests_.push_back(record);
        return ok ? 1 : Fail(status);
    };
    if (handle == nullptr) return reject("handle is not open");
    SimInstrument& inst = *instruments_[handle->instrument];
    auto needsRole = [&](PipeRole role) { return handle->role == role; };
    auto inputIs = [&](const Bytes& expected) {
        return inSize == expected.size() && in != nullptr &&
               std::memcmp(in, expected.data(), inSize) == 0;
    };
    const bool plugged = inst.plugged_;

    switch (code) {
        case kIoctlGetDescriptor: {
            if (inSize != 8 || in == nullptr) return reject("descriptor input is not 8 bytes");
            if (in[4] == 1 || in[4] == 2) {
                // The device and configuration descriptors, on any handle of the device as
                // the driver gives them: asked for by a capture, never by the library.
                const Bytes expected = {0, 0, 0, 0, in[4], 0, 0, 0};
                if (!inputIs(expected)) return reject("descriptor input " + Hex(in, inSize));
                if (outSize == 0 || out == nullptr) return reject("descriptor without a buffer");
                if (!plugged) return done(false, kStatusNoDevice);
                const Bytes desc =
                    in[4] == 1 ? UsbDeviceDescriptor() : UsbConfigurationDescriptor();
                const uint32_t n = std::min<uint32_t>(outSize, static_cast<uint32_t>(desc.size()));
                std::memcpy(out, desc.data(), n);
                if (returned) *returned = n;
                return done(true);
            }
            if (!needsRole(PipeRole::kEp5)) return reject("descriptor request not on EP5 handle");
            const Bytes expected = {0, 0, 0, 0, 3, in[5], 0x09, 0x04};
            if (!inputIs(expected)) return reject("descriptor input " + Hex(in, inSize));
            if (outSize != kDescriptorSize) return reject("descriptor buffer not 260 bytes");
            if (!plugged || in[5] != 2 || inst.faults_.noDescriptor) return done(false);
            const std::string product =
                inst.identity_.name.empty() ? "Norvak" : inst.identity_.name;
            Bytes desc{0, 3};
            for (char c : product) {
                desc.push_back(static_cast<uint8_t>(c));
                desc.push_back(0);
            }
            desc[0] = static_cast<uint8_t>(desc.size());
            std::memcpy(out, desc.data(), desc.size());
            if (returned) *returned = static_cast<uint32_t>(desc.size());
            return done(true);
        }
        case kIoctlSetConfiguration:
            if (!needsRole(PipeRole::kEp5)) return reject("configuration not on EP5 handle");
            if (!inputIs(ConfigurationRequestBytes()))
                return reject("configuration input " + Hex(in, inSize));
            if (outSize != 0) return reject("configuration with an output buffer");
            if (!plugged) return done(false, kStatusNoDevice);
            if (inst.faults_.configurationStatus != 0)
                return done(false, inst.faults_.configurationStatus);
            return done(true);
        case kIoctlUnconfigureDevice:
            if (inSize != 0 || outSize != 0) return reject("unconfigure with buffers");
            return done(plugged, kStatusNoDevice);
        case kIoctlVendorInRequest: {
            if (!needsRole(PipeRole::kEp5)) return reject("vendor IN not on EP5 handle");
            if (!inputIs(VendorRequestBytes(3)))
                return reject("vendor IN input " + Hex(in, inSize));
            if (outSize != kReplyReadSize || out == nullptr) return reject("vendor IN buffer size");
            uint32_t got = 0;
            const int ok = ReadPipe(lock, *handle, out, outSize, &got, false);
            if (returned) *returned = got;
            return done(ok != 0, tLastError);
        }
        case kIoctlVendorOutRequest: {
            if (!needsRole(PipeRole::kEp5)) return reject("vendor OUT not on EP5 handle");
            if (!inputIs(VendorRequestBytes(1)))
                return reject("vendor OUT input " + Hex(in, inSize));
            if (outSize > 1000 || (outSize != 0 && out == nullptr))
                return reject("vendor OUT data phase");
            ++inst.writeAttempts_;
            inst.CheckOverlapLocked();
            if (!plugged) return done(false, kStatusNoDevice);
            if (inst.faults_.failWrites > 0) {
                --inst.faults_.failWrites;
                return done(false);
            }
            Deliver(lock, inst, Bytes(out, out + outSize), Route::kControlRequest);
            if (returned) *returned = outSize;
            return done(true);
        }
        case kIoctlSetDeviceParameters:
            if (!needsRole(PipeRole::kEp5)) return reject("device parameters not on EP5 handle");
            if (inSize != 8 || in == nullptr || in[0] || in[1] || in[2] || in[3])
                return reject("device parameters input " + Hex(in, inSize));
            inst.requestTimeoutMs_ = static_cast<uint32_t>(in[4]) | (uint32_t{in[5]} << 8) |
                                     (uint32_t{in[6]} << 16) | (uint32_t{in[7]} << 24);
            return done(plugged, kStatusNoDevice);
        case kIoctlBindPipe: {
            const uint8_t expected = RoleEndpoint(handle->role);
            if (!inputIs(Bytes{expected}))
                return reject(std::string("bind of the ") + RoleName(handle->role) + " handle to " +
                              Hex(in, inSize));
            if (handle->bound != 0) return reject("bind of a bound handle");
            if (!plugged) return done(false, kStatusNoDevice);
            if (inst.faults_.failBindEndpoint == expected) return done(false);
            handle->bound = expected;
            return done(true);
        }
        case kIoctlUnbindPipe: {
            const uint8_t expected = RoleEndpoint(handle->role);
            if (!inputIs(Bytes{expected}))
                return reject(std::string("unbind of the ") + RoleName(handle->role) +
                              " handle with " + Hex(in, inSize));
            handle->bound = 0;
            return done(plugged, kStatusNoDevice);
        }
        case kIoctlResetPipe:
            if (inSize != 0 || outSize != 0) return reject("reset with buffers");
            if (handle->role != PipeRole::kEp5 && handle->bound == 0)
                return reject("reset of an unbound pipe");
            if (handle->role == PipeRole::kEp1In || handle->role == PipeRole::kEp5) {
                inst.replyStalled_ = false;
                inst.replyQueue_.clear();
            }
            // The bulk pipe is reset through its own handle.
            if (handle->role == PipeRole::kEp5) inst.bulkStalled_ = false;
            return done(plugged, kStatusNoDevice);
        case kIoctlAbortPipe:
            if (inSize != 0 || outSize != 0) return reject("abort with buffers");
            ++inst.abortGeneration_;
            arrived_.notify_all();
            return done(true);
        default:
            return reject("unknown I/O control code");
    }
}

}  // namespace norvak::sim
