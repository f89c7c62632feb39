#include "sim/replay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "sim/sim_driver.h"

namespace norvak::sim {
namespace {

using capture::Call;
using capture::CallKind;

thread_local uint32_t tLastError = 0;

constexpr uint32_t kIoctlAbortPipe = 0x80942084;
// Replay handles are the recorded handle numbers above this base.
constexpr NorvakHandle kHandleBase = 0x5000;
// The longest a single call is made to last to keep the recorded pace.
constexpr uint64_t kLongestCallMicros = 10'000'000;
constexpr size_t kShownBytes = 24;

Replay* Self(void* ctx) { return static_cast<Replay*>(ctx); }

const char* KindName(CallKind k) {
    switch (k) {
        case CallKind::kInterfaceList: return "OpenInterfaceList";
        case CallKind::kInterfacePath: return "GetInterfacePath";
        case CallKind::kCreateFile: return "CreateFile";
        case CallKind::kCloseHandle: return "CloseHandle";
        case CallKind::kDeviceIoControl: return "DeviceIoControl";
        case CallKind::kReadFile: return "ReadFile";
        case CallKind::kWriteFile: return "WriteFile";
    }
    return "?";
}

std::string HexOf(const Bytes& b) {
    std::string s;
    char buf[8];
    for (size_t i = 0; i < b.size() && i < kShownBytes; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    if (b.size() > kShownBytes) s += " ...";
    return s;
}

// The bytes of a request that must match: the I/O control input, the path, the data
// going to the device.
Bytes CheckedBytes(const Call& c) {
    Bytes b = c.input;
    if (capture::DataIsOutgoing(c)) b.insert(b.end(), c.data.begin(), c.data.end());
    return b;
}

// The instrument's clock commands "PD" (date, 6 bytes) and "PT" (time, 5 bytes) carry
// the host's time of day, which the platform does not give: a replay sends today's.
bool HostClockCommand(const Bytes& data) {
    return (data.size() == 6 && data[0] == 'P' && data[1] == 'D') ||
           (data.size() == 5 && data[0] == 'P' && data[1] == 'T');
}

}  // namespace

// A request as the library made it.
struct Replay::Incoming {
    Call call;               // kind, handle, code, input, outSize, outgoing data
    NorvakHandle handle = NORVAK_NO_HANDLE;
    uint32_t status = 0;     // set when refused
};

Replay::Replay(capture::Contents contents) : contents_(std::move(contents)), calls_(contents_.calls) {
    platform_.context = this;
    platform_.OpenInterfaceList = OpenInterfaceList;
    platform_.GetInterfacePath = GetInterfacePath;
    platform_.CreateFile = CreateFile;
    platform_.DeviceIoControl = DeviceIoControl;
    platform_.ReadFile = ReadFile;
    platform_.WriteFile = WriteFile;
    platform_.CloseHandle = CloseHandle;
    platform_.GetLastError = GetLastError;
    platform_.GetTickCount = GetTickCount;
    platform_.Sleep = Sleep;
    platform_.OutputDebugString = OutputDebugString;

    use_.assign(calls_.size(), Use::kOpen);
    waitLimit_.resize(calls_.size());
    // Handle numbers count the handles opened, so they stay below the number of calls
    // (the reader sees to it; a call with a larger one belongs to no handle here).
    uint32_t maxHandle = 0;
    for (Call& c : calls_) {
        if (c.handle > calls_.size()) c.handle = 0;
        maxHandle = std::max(maxHandle, c.handle);
    }
    byKey_.resize(size_t{maxHandle} + 1);
    cursor_.assign(byKey_.size(), 0);
    deviceOf_.assign(byKey_.size(), UINT32_MAX);
    aborted_.assign(byKey_.size(), 0);
    for (size_t i = 0; i < calls_.size(); ++i) {
        const Call& c = calls_[i];
        // Opening a handle belongs to the calls without one; the handle is its result.
        const uint32_t key = c.kind == CallKind::kCreateFile ? 0 : c.handle;
        byKey_[key].push_back(i);
        if (c.kind == CallKind::kCreateFile && c.result != 0 && c.handle != 0)
            deviceOf_[c.handle] = static_cast<uint32_t>(i);
        // Calls are in the order of their requests: those recorded before the completion.
        const uint32_t done = c.complete ? c.completionRecord : c.requestRecord + 1;
        auto it = std::lower_bound(calls_.begin(), calls_.end(), done,
                                   [](const Call& x, uint32_t r) { return x.requestRecord < r; });
        waitLimit_[i] = std::max(i + 1, static_cast<size_t>(it - calls_.begin()));
    }
    if (!calls_.empty()) clock_ = calls_.front().requestTick;
    // The pace of the recorded run: real time per tick of its platform's clock (a
    // virtual instrument's clock may have run faster than real time).
    if (!calls_.empty()) {
        const Call& first = calls_.front();
        const Call* last = nullptr;
        for (const Call& c : calls_)
            if (c.complete && c.completionMicros >= first.requestMicros &&
                (last == nullptr || c.completionMicros > last->completionMicros))
                last = &c;
        if (last != nullptr) {
            const uint32_t ticks = last->completionTick - first.requestTick;
            const double micros = static_cast<double>(last->completionMicros - first.requestMicros);
            if (ticks > 0 && ticks < 0x80000000u) pace_ = std::clamp(micros / (ticks * 1000.0), 0.0, 1.0);
        }
    }
    // And the pace between one call and the next, where the library paused: a virtual
    // instrument may have run its clock fast in one part of a session only.
    gapPace_.assign(calls_.size(), -1.0);
    for (size_t i = 0; i + 1 < calls_.size(); ++i) {
        const Call& a = calls_[i];
        const Call& b = calls_[i + 1];
        const uint32_t ticks = b.requestTick - a.completionTick;
        if (!a.complete || b.requestMicros <= a.completionMicros || ticks == 0 || ticks >= 0x80000000u)
            continue;
        const double micros = static_cast<double>(b.requestMicros - a.completionMicros);
        gapPace_[i] = std::clamp(micros / (ticks * 1000.0), 0.0, 1.0);
    }
}

std::unique_ptr<Replay> Replay::Load(const std::string& path, std::string* error) {
    capture::Contents contents = capture::ReadFile(path);
    if (contents.calls.empty() && (!contents.error.empty() || contents.truncated)) {
        if (error)
            *error = contents.error.empty() ? "the capture " + path + " holds no whole record"
                                            : contents.error;
        return nullptr;
    }
    return std::make_unique<Replay>(std::move(contents));
}

std::string Replay::Mismatch() const {
    std::lock_guard<std::mutex> lock(mu_);
    return mismatch_;
}

std::string Replay::Notes() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string notes;
    if (contents_.truncated)
        notes += "the capture is cut off after record " + std::to_string(contents_.records) +
                 ", its last whole record\n";
    if (!contents_.error.empty())
        notes += "the capture could be read only up to a bad record: " + contents_.error + "\n";
    if (!ended_.empty()) notes += ended_ + "\n";
    return notes;
}

size_t Replay::Remaining() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(use_.begin(), use_.end(), Use::kOpen));
}

std::vector<std::string> Replay::TraceLines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return trace_;
}

void Replay::SetPace(double pace) {
    std::lock_guard<std::mutex> lock(mu_);
    paceFactor_ = pace < 0 ? 0 : pace;
}

void Replay::SetWaitLimit(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(mu_);
    waitTimeout_ = limit;
}

void Replay::SetEchoTrace(bool echo) {
    std::lock_guard<std::mutex> lock(mu_);
    echoTrace_ = echo;
}

std::string Replay::Describe(const Call& c) const {
    std::string s = KindName(c.kind);
    char buf[64];
    if (c.kind == CallKind::kDeviceIoControl) {
        std::snprintf(buf, sizeof buf, " 0x%08X", c.code);
        s += buf;
    }
    if (c.kind == CallKind::kInterfacePath) {
        std::snprintf(buf, sizeof buf, " %u", c.code);
        s += buf;
    }
    if (c.kind == CallKind::kCreateFile) {
        s += " \"";
        s.append(c.input.begin(), c.input.end());
        s += '"';
        return s;
    }
    if (c.handle != 0) {
        std::snprintf(buf, sizeof buf, " on handle %u", c.handle);
        s += buf;
    }
    const Bytes b = CheckedBytes(c);
    if (!b.empty()) {
        std::snprintf(buf, sizeof buf, " (%zu bytes: ", b.size());
        s += buf;
        s += HexOf(b);
        s += ')';
    }
    if (c.kind == CallKind::kReadFile || c.kind == CallKind::kDeviceIoControl) {
        std::snprintf(buf, sizeof buf, ", buffer of %u", c.outSize);
        s += buf;
    }
    return s;
}

uint32_t Replay::KeyOf(NorvakHandle h) const {
    if (h <= kHandleBase || h - kHandleBase >= static_cast<NorvakHandle>(byKey_.size()))
        return UINT32_MAX;
    return static_cast<uint32_t>(h - kHandleBase);
}

long Replay::NextOn(uint32_t key) const {
    if (key >= byKey_.size() || cursor_[key] >= byKey_[key].size()) return -1;
    return static_cast<long>(byKey_[key][cursor_[key]]);
}

void Replay::MarkUsed(size_t index, Use use) {
    use_[index] = use;
    const Call& c = calls_[index];
    const uint32_t key = c.kind == CallKind::kCreateFile ? 0 : c.handle;
    while (cursor_[key] < byKey_[key].size() && use_[byKey_[key][cursor_[key]]] != Use::kOpen)
        ++cursor_[key];
    while (firstOpen_ < use_.size() && use_[firstOpen_] != Use::kOpen) ++firstOpen_;
    changed_.notify_all();
}

// The stop of an online stream aborts the device's pipes: reads the recorded run made
// before that abort and the library has not made now are dropped.
void Replay::DropStreamReads(size_t abortIndex) {
    const Call& abort = calls_[abortIndex];
    const uint32_t device = deviceOf_[abort.handle];
    if (device == UINT32_MAX) return;
    const Bytes& path = calls_[device].input;
    for (uint32_t key = 1; key < byKey_.size(); ++key) {
        if (deviceOf_[key] == UINT32_MAX || calls_[deviceOf_[key]].input != path) continue;
        for (long i = NextOn(key); i >= 0; i = NextOn(key)) {
            const Call& c = calls_[static_cast<size_t>(i)];
            if (c.kind != CallKind::kReadFile || c.requestRecord > abort.requestRecord) break;
            MarkUsed(static_cast<size_t>(i), Use::kDropped);
        }
        aborted_[key] = 1;
    }
    changed_.notify_all();
}

void Replay::Diverge(std::unique_lock<std::mutex>&, std::string report) {
    if (!diverged_) mismatch_ = std::move(report);
    diverged_ = true;
    changed_.notify_all();
}

void Replay::MoveClockTo(uint32_t tick) {
    if (static_cast<int32_t>(tick - clock_) > 0) clock_ = tick;
}

long Replay::Take(Incoming& in) {
    const auto arrived = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mu_);
    const Call& want = in.call;
    auto refuse = [&](uint32_t status) {
        in.status = status;
        return -1L;
    };
    if (diverged_ || !ended_.empty()) return refuse(kStatusNoDevice);
    uint32_t key = 0;
    if (in.handle != NORVAK_NO_HANDLE) {
        key = KeyOf(in.handle);
        if (key == UINT32_MAX) {
            Diverge(lock, "a " + std::string(KindName(want.kind)) +
                              " on a handle the replay never gave");
            return refuse(kStatusInvalidHandle);
        }
        in.call.handle = key;
    }
    const bool isAbort = want.kind == CallKind::kDeviceIoControl && want.code == kIoctlAbortPipe;
    if (isAbort) {
        // Reads of the stream on this pipe that the recorded run made before its stop.
        for (long i = NextOn(key); i >= 0 && calls_[static_cast<size_t>(i)].kind == CallKind::kReadFile;
             i = NextOn(key))
            MarkUsed(static_cast<size_t>(i), Use::kDropped);
    }
    long index = NextOn(key);
    if (want.kind == CallKind::kReadFile &&
        (index < 0 || calls_[static_cast<size_t>(index)].kind != CallKind::kReadFile)) {
        // A read past the recorded stream: the recorded run stopped before it made it.
        // It waits, as on a pipe without data, for the stop's abort.
        changed_.wait_for(lock, waitTimeout_, [&] {
            return aborted_[key] != 0 || diverged_ || !ended_.empty();
        });
        if (aborted_[key] != 0) return refuse(kStatusAborted);
        if (diverged_ || !ended_.empty()) return refuse(kStatusNoDevice);
        index = NextOn(key);
    }
    if (index < 0) {
        if (contents_.truncated || !contents_.error.empty()) {
            ended_ = "the replay reached the end of the capture at record " +
                     std::to_string(contents_.records) + "; the library asked for more";
            changed_.notify_all();
            return refuse(kStatusNoDevice);
        }
        Diverge(lock, "the recording has no further call" +
                          (key ? " on handle " + std::to_string(key) : std::string()) +
                          ": expected nothing, came " + Describe(in.call));
        return refuse(kStatusNoDevice);
    }
    const size_t i = static_cast<size_t>(index);
    const Call& c = calls_[i];
    // Compare what came with what was recorded.
    std::string differs;
    if (c.kind != want.kind || (c.kind == CallKind::kDeviceIoControl && c.code != want.code)) {
        differs = "another call";
    } else if (c.outSize != want.outSize && c.kind != CallKind::kCreateFile) {
        differs = "another buffer size";
    } else {
        const Bytes a = CheckedBytes(c);
        Bytes b = CheckedBytes(want);
        // A clock command matches whatever time of day it carries.
        if (capture::DataIsOutgoing(c) && HostClockCommand(c.data) && want.data.size() == c.data.size() &&
            HostClockCommand(want.data) && want.data[1] == c.data[1] && b.size() == a.size())
            std::copy(a.end() - static_cast<long>(c.data.size()) + 2, a.end(),
                      b.end() - static_cast<long>(c.data.size()) + 2);
        if (a != b) {
            size_t k = 0;
            while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
            char buf[96];
            if (k < a.size() && k < b.size())
                std::snprintf(buf, sizeof buf, "first differing byte: %zu (expected 0x%02X, came 0x%02X)",
                              k, a[k], b[k]);
            else
                std::snprintf(buf, sizeof buf, "first differing byte: %zu (%s)", k,
                              k < a.size() ? "expected more bytes" : "more bytes came");
            differs = buf;
        }
    }
    if (!differs.empty()) {
        Diverge(lock, "record " + std::to_string(c.requestRecord) + ": expected " + Describe(c) +
                          "; came " + Describe(in.call) + "; " + differs);
        return refuse(kStatusNoDevice);
    }
    if (want.kind == CallKind::kReadFile) aborted_[key] = 0;
    MarkUsed(i, Use::kTaken);
    lastTaken_ = i;
    if (isAbort) DropStreamReads(i);
    MoveClockTo(c.requestTick);
    if (!c.complete) {
        ended_ = "the capture ends before the completion of record " +
                 std::to_string(c.requestRecord);
        changed_.notify_all();
        return refuse(kStatusNoDevice);
    }
    // The completion comes once every request recorded before it has come.
    const bool ready = changed_.wait_for(lock, waitTimeout_, [&] {
        return diverged_ || firstOpen_ >= waitLimit_[i];
    });
    if (diverged_) return refuse(kStatusNoDevice);
    if (!ready) {
        Diverge(lock, "record " + std::to_string(c.completionRecord) + " (the completion of record " +
                          std::to_string(c.requestRecord) + ") waits for " +
                          Describe(calls_[firstOpen_]) + " of record " +
                          std::to_string(calls_[firstOpen_].requestRecord) +
                          ", which the library did not send");
        return refuse(kStatusNoDevice);
    }
    // A call that took its time in the recorded run takes as long now.
    if (c.completionMicros > c.requestMicros && paceFactor_ > 0) {
        const uint64_t took = std::min(c.completionMicros - c.requestMicros, kLongestCallMicros);
        const auto due = arrived + std::chrono::microseconds(static_cast<int64_t>(took * paceFactor_));
        if (due > std::chrono::steady_clock::now()) {
            lock.unlock();
            std::this_thread::sleep_until(due);
            lock.lock();
        }
    }
    MoveClockTo(c.completionTick);
    tLastError = c.result != 0 ? 0 : c.status;
    return static_cast<long>(i);
}

// ---- port entry points ----------------------------------------------------------------

int Replay::OpenInterfaceList(void* ctx, const unsigned char* guid, uint32_t flags) {
    Replay* r = Self(ctx);
    Incoming in;
    in.call.kind = CallKind::kInterfaceList;
    in.call.code = flags;
    if (guid) in.call.input.assign(guid, guid + 16);
    const long i = r->Take(in);
    if (i < 0) return tLastError = in.status, 0;
    return r->calls_[static_cast<size_t>(i)].result;
}

int Replay::GetInterfacePath(void* ctx, uint32_t index, char* path, uint32_t size) {
    Replay* r = Self(ctx);
    Incoming in;
    in.call.kind = CallKind::kInterfacePath;
    in.call.code = index;
    in.call.outSize = size;
    const long i = r->Take(in);
    if (i < 0) return tLastError = in.status, 0;
    const Call& c = r->calls_[static_cast<size_t>(i)];
    if (c.result == 1) {
        if (path == nullptr || size == 0 || c.data.size() >= size) return -1;
        if (!c.data.empty()) std::memcpy(path, c.data.data(), c.data.size());
        path[c.data.size()] = '\0';
    }
    return c.result;
}

NorvakHandle Replay::CreateFile(void* ctx, const char* path) {
    Replay* r = Self(ctx);
    Incoming in;
    in.call.kind = CallKind::kCreateFile;
    if (path) in.call.input.assign(path, path + std::strlen(path));
    const long i = r->Take(in);
    if (i < 0) return tLastError = in.status, NORVAK_NO_HANDLE;
    const Call& c = r->calls_[static_cast<size_t>(i)];
    if (c.result == 0 || c.handle == 0) return NORVAK_NO_HANDLE;
    return kHandleBase + static_cast<NorvakHandle>(c.handle);
}

int Replay::DeviceIoControl(void* ctx, NorvakHandle h, uint32_t code, const void* in_,
                            uint32_t inSize, void* out, uint32_t outSize, uint32_t* returned) {
    Replay* r = Self(ctx);
    if (returned) *returned = 0;
    Incoming in;
    in.handle = h;
    in.call.kind = CallKind::kDeviceIoControl;
    in.call.code = code;
    in.call.outSize = outSize;
    if (in_ && inSize) {
        const auto* b = static_cast<const uint8_t*>(in_);
        in.call.input.assign(b, b + inSize);
    }
    if (capture::DataIsOutgoing(in.call) && out && outSize) {
        const auto* b = static_cast<const uint8_t*>(out);
        in.call.data.assign(b, b + outSize);
    }
    const long i = r->Take(in);
    if (i < 0) return tLastError = in.status, 0;
    const Call& c = r->calls_[static_cast<size_t>(i)];
    if (!capture::DataIsOutgoing(c) && out && outSize && !c.data.empty())
        std::memcpy(out, c.data.data(), std::min<size_t>(outSize, c.data.size()));
    // A driver never reports more than the buffer held; nor does a replay of a file
    // that says otherwise.
    if (returned) *returned = std::min(c.count, outSize);
    return c.result;
}

int Replay::ReadFile(void* ctx, NorvakHandle h, void* buf, uint32_t size, uint32_t* got) {
    Replay* r = Self(ctx);
    if (got) *got = 0;
    Incoming in;
    in.handle = h;
    in.call.kind = CallKind::kReadFile;
    in.call.outSize = size;
    const long i = r->Take(in);
    if (i < 0) return tLastError = in.status, 0;
    const Call& c = r->calls_[static_cast<size_t>(i)];
    if (buf && size && !c.data.empty())
        std::memcpy(buf, c.data.data(), std::min<size_t>(size, c.data.size()));
    if (got) *got = std::min(c.count, size);
    return c.result;
}

int Replay::WriteFile(void* ctx, NorvakHandle h, const void* buf, uint32_t size, uint32_t* put) {
    Replay* r = Self(ctx);
    if (put) *put = 0;
    Incoming in;
    in.handle = h;
    in.call.kind = CallKind::kWriteFile;
    in.call.outSize = size;
    if (buf && size) {
        const auto* b = static_cast<const uint8_t*>(buf);
        in.call.data.assign(b, b + size);
    }
    const long i = r->Take(in);
    if (i < 0) return tLastError = in.status, 0;
    const Call& c = r->calls_[static_cast<size_t>(i)];
    if (put) *put = std::min(c.count, size);
    return c.result;
}

int Replay::CloseHandle(void* ctx, NorvakHandle h) {
    Replay* r = Self(ctx);
    Incoming in;
    in.handle = h;
    in.call.kind = CallKind::kCloseHandle;
    const long i = r->Take(in);
    if (i < 0) return tLastError = in.status, 0;
    return r->calls_[static_cast<size_t>(i)].result;
}

uint32_t Replay::GetLastError(void*) { return tLastError; }

uint32_t Replay::GetTickCount(void* ctx) {
    Replay* r = Self(ctx);
    std::lock_guard<std::mutex> lock(r->mu_);
    return r->clock_;
}

void Replay::Sleep(void* ctx, uint32_t ms) {
    Replay* r = Self(ctx);
    double pace = r->pace_;
    {
        std::lock_guard<std::mutex> lock(r->mu_);
        r->MoveClockTo(r->clock_ + ms);
        // The pause at the pace the recorded run had after the last call answered.
        if (r->lastTaken_ < r->gapPace_.size() && r->gapPace_[r->lastTaken_] >= 0)
            pace = r->gapPace_[r->lastTaken_];
        pace *= r->paceFactor_;
    }
    const double micros = ms * 1000.0 * pace;
    if (micros >= 1) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(micros)));
}

void Replay::OutputDebugString(void* ctx, const char* line) {
    Replay* r = Self(ctx);
    std::lock_guard<std::mutex> lock(r->mu_);
    r->trace_.emplace_back(line ? line : "");
    if (r->echoTrace_) std::fprintf(stderr, "%s\n", line ? line : "");
}

}  // namespace norvak::sim
