#include "capture_replay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "usbio_codes.h"

namespace norvak::capture {
namespace {

thread_local uint32_t tLastError = 0;

// How far a descriptor request looks ahead in the file for the device's descriptors: the
// capture writes them right after the device's first handle is opened.
constexpr int kDescriptorLookAhead = 32;
// The most descriptor bytes kept (a device's are a few dozen bytes).
constexpr size_t kDescriptorBytes = 1u << 20;
// Replay handles are the recorded handle numbers above this base.
constexpr NorvakHandle kHandleBase = 0x5000;
// The longest a single call is made to last to keep the recorded pace.
constexpr uint64_t kLongestCallMicros = 10'000'000;
constexpr size_t kShownBytes = 24;
// The most the window holds while a request looks ahead for its recorded call.
constexpr size_t kWindowCalls = 65536;
constexpr size_t kWindowBytes = 16u << 20;

Replay* Self(void* ctx) {
    return static_cast<Replay*>(ctx);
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
    if (DataIsOutgoing(c)) b.insert(b.end(), c.data.begin(), c.data.end());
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
    Call call;  // kind, handle, code, input, outSize, outgoing data
    NorvakHandle handle = NORVAK_NO_HANDLE;
    uint32_t status = 0;  // set when refused
};

Replay::Replay(std::unique_ptr<Reader> reader) : reader_(std::move(reader)) {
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
    // The clock starts at the first recorded call.
    while (window_.empty() && LoadOne()) {
    }
    if (!window_.empty()) clock_ = At(0).call.requestTick;
}

bool Replay::LoadOne() {
    if (readerDone_) return false;
    if (window_.size() >= kWindowCalls || windowBytes_ >= kWindowBytes) return false;
    Call call;
    uint64_t index = 0;
    const Reader::Item item = reader_->Next(call, index);
    if (item == Reader::Item::kEnd) {
        readerDone_ = true;
        return false;
    }
    if (item == Reader::Item::kDescriptor) {
        const Descriptor& d = reader_->LastDescriptor();
        std::vector<Descriptor>& held = descriptors_[d.path];
        auto same = std::find_if(held.begin(), held.end(), [&](const Descriptor& e) {
            return e.type == d.type && e.index == d.index;
        });
        const size_t had = same != held.end() ? same->data.size() : 0;
        if (d.data.size() > had && descriptorBytes_ + d.data.size() - had <= kDescriptorBytes) {
            descriptorBytes_ += d.data.size() - had;
            if (same != held.end())
                *same = d;
            else
                held.push_back(d);
        }
        return true;
    }
    if (item == Reader::Item::kCall) {
        // Handle numbers count the handles opened, so they stay below the number of
        // calls (the reader sees to it).
        maxHandle_ = std::max(maxHandle_, call.handle);
        // Opening a handle belongs to the calls without one; the handle is its result.
        const uint32_t key = call.kind == CallKind::kCreateFile ? 0 : call.handle;
        byKey_[key].push_back(index);
        if (call.kind == CallKind::kCreateFile && call.result != 0 && call.handle != 0)
            pathOf_[call.handle] = call.input;
        windowBytes_ += call.data.size() + call.input.size() + sizeof(Slot);
        if (!haveFirst_) {
            haveFirst_ = true;
            firstTick_ = call.requestTick;
            firstMicros_ = call.requestMicros;
        }
        Slot slot;
        slot.call = std::move(call);
        if (slot.call.complete) slot.waitLimit = index + 1;
        window_.push_back(std::move(slot));
        loaded_ = index + 1;
    } else {
        // A completion of a call already let go (a dropped read) is of no use any more.
        if (index < base_ || index >= loaded_) return true;
        Slot& slot = At(index);
        Call& c = slot.call;
        c.result = call.result;
        c.count = call.count;
        c.status = call.status;
        c.completionTick = call.completionTick;
        c.completionMicros = call.completionMicros;
        if (!DataIsOutgoing(c)) {
            windowBytes_ += call.data.size();
            c.data = std::move(call.data);
        }
        c.completionRecord = call.completionRecord;
        c.complete = true;
        // Calls are in the order of their requests: those recorded before the completion
        // are the ones read so far.
        slot.waitLimit = std::max(index + 1, loaded_);
        call = c;
    }
    peakCalls_ = std::max(peakCalls_, window_.size());
    peakBytes_ = std::max(peakBytes_, windowBytes_);
    if (call.complete && call.completionMicros > lastMicros_) {
        lastMicros_ = call.completionMicros;
        const uint32_t ticks = call.completionTick - firstTick_;
        const double micros = static_cast<double>(lastMicros_ - firstMicros_);
        if (ticks > 0 && ticks < 0x80000000u && lastMicros_ >= firstMicros_)
            pace_ = std::clamp(micros / (ticks * 1000.0), 0.0, 1.0);
    }
    return true;
}

void Replay::Trim() {
    while (base_ < firstOpen_ && !window_.empty()) {
        const Slot& s = window_.front();
        const size_t bytes = s.call.data.size() + s.call.input.size() + sizeof(Slot);
        windowBytes_ -= std::min(windowBytes_, bytes);
        window_.pop_front();
        ++base_;
    }
}

std::unique_ptr<Replay> Replay::Load(const std::string& path, std::string* error) {
    auto reader = std::make_unique<Reader>(path);
    const Reader& r = *reader;
    auto replay = std::make_unique<Replay>(std::move(reader));
    std::string why;
    if (replay->loaded_ == 0) {
        if (!r.Error().empty())
            why = r.Error();
        else if (!r.SawSection())
            why = r.Truncated() ? "the file ends inside its section header" : "the file is empty";
        else if (r.Truncated() && r.Records() == 0 && !r.SawCallsInterface())
            why = "the file ends inside its first block after the section header";
        else if (!r.SawCallsInterface())
            why = "it holds no records of NorvakLib (no \"NorvakLib calls\" interface)";
        else
            why = "it holds no call of NorvakLib (nothing was captured)";
    } else {
        // A file that continues another (a capture with a size limit) replays from its
        // first connect: what comes before belongs to a session begun in the other file.
        Replay& p = *replay;
        if (r.Continued()) {
            for (;;) {
                if (p.firstOpen_ >= p.loaded_) {
                    if (!p.LoadOne()) break;
                    continue;
                }
                if (p.At(p.firstOpen_).call.kind == CallKind::kInterfaceList) break;
                p.MarkUsed(p.firstOpen_, Use::kDropped);
                p.Trim();
            }
            if (p.firstOpen_ < p.loaded_) p.clock_ = p.At(p.firstOpen_).call.requestTick;
        }
        if (p.firstOpen_ >= p.loaded_) {
            why =
                "it holds no connect (a capture that continues another holds none after the "
                "sessions it continues)";
        } else if (const Call& first = p.At(p.firstOpen_).call;
                   first.kind != CallKind::kInterfaceList) {
            why =
                "it holds no connect: the capture began after the instruments were connected "
                "(its first call, record " +
                std::to_string(first.requestRecord) + ", is " + p.Describe(first) + ")";
        }
    }
    if (!why.empty()) {
        if (error) *error = why;
        return nullptr;
    }
    return replay;
}

std::string Replay::Mismatch() const {
    std::lock_guard<std::mutex> lock(mu_);
    return mismatch_;
}

bool Replay::WentPastTheEnd() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pastTheEnd_;
}

std::string Replay::Notes() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string notes;
    if (readerDone_ && reader_->Truncated())
        notes += "the capture is cut off after record " + std::to_string(reader_->Records()) +
                 ", its last whole record\n";
    if (readerDone_ && !reader_->Error().empty())
        notes += "the capture could be read only up to a bad record: " + reader_->Error() + "\n";
    if (!ended_.empty()) notes += ended_ + "\n";
    return notes;
}

bool Replay::CaptureCut() const {
    return readerDone_ && (reader_->Truncated() || !reader_->Error().empty());
}

size_t Replay::Remaining() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t open = 0;
    for (const Slot& s : window_) open += s.use == Use::kOpen;
    // The rest of the file, counted and not kept.
    Call call;
    uint64_t index = 0;
    while (!readerDone_) {
        const Reader::Item item = reader_->Next(call, index);
        if (item == Reader::Item::kEnd) readerDone_ = true;
        if (item == Reader::Item::kCall) ++open;
    }
    return open;
}

size_t Replay::PeakWindowCalls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peakCalls_;
}

size_t Replay::PeakWindowBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return peakBytes_;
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

void Replay::SetTraceSink(void (*sink)(void*, const char*), void* context) {
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = sink;
    sinkContext_ = context;
}

std::string Replay::Describe(const Call& c) const {
    std::string s = CallKindName(c.kind);
    char buf[64];
    if (c.kind == CallKind::kDeviceIoControl) {
        // Named as the library's trace names the driver requests.
        if (const char* name = DriverRequestName(c.code)) {
            s += ": ";
            s += name;
        } else {
            std::snprintf(buf, sizeof buf, " 0x%08X", c.code);
            s += buf;
        }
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
    if (h <= kHandleBase || h - kHandleBase > static_cast<NorvakHandle>(maxHandle_))
        return UINT32_MAX;
    return static_cast<uint32_t>(h - kHandleBase);
}

long long Replay::NextLoaded(uint32_t key) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return -1;
    std::deque<uint64_t>& q = it->second;
    while (!q.empty() && (q.front() < base_ || At(q.front()).use != Use::kOpen)) q.pop_front();
    return q.empty() ? -1 : static_cast<long long>(q.front());
}

long long Replay::NextOn(uint32_t key) {
    long long i = NextLoaded(key);
    while (i < 0 && LoadOne()) i = NextLoaded(key);
    return i;
}

void Replay::MarkUsed(uint64_t index, Use use) {
    At(index).use = use;
    while (firstOpen_ < loaded_ && At(firstOpen_).use != Use::kOpen) ++firstOpen_;
    changed_.notify_all();
}

// The stop of an online stream aborts the device's pipes: reads the recorded run made
// before that abort and the library has not made now are dropped.
void Replay::DropStreamReads(uint64_t abortIndex) {
    const Call& abort = At(abortIndex).call;
    const uint32_t abortRecord = abort.requestRecord;
    auto device = pathOf_.find(abort.handle);
    if (device == pathOf_.end()) return;
    const Bytes path = device->second;
    for (const auto& [key, p] : pathOf_) {
        if (p != path) continue;
        // Every read recorded before the abort has been read: no need to look ahead.
        for (long long i = NextLoaded(key); i >= 0; i = NextLoaded(key)) {
            const Call& c = At(static_cast<uint64_t>(i)).call;
            if (c.kind != CallKind::kReadFile || c.requestRecord > abortRecord) break;
            MarkUsed(static_cast<uint64_t>(i), Use::kDropped);
        }
        aborted_[key] = true;
    }
    changed_.notify_all();
}

void Replay::Diverge(std::string report) {
    if (!diverged_) {
        mismatch_ = std::move(report);
        if (sink_ != nullptr) {
            // In lines a trace output takes (99 characters).
            const std::string text = "the run differs from the capture at " + mismatch_;
            constexpr size_t kPiece = 99 - 18;
            for (size_t at = 0; at < text.size(); at += kPiece) {
                const std::string line = (at == 0 ? "NorvakLib replay: " : "NorvakLib replay+ ") +
                                         text.substr(at, kPiece);
                sink_(sinkContext_, line.c_str());
            }
        }
    }
    diverged_ = true;
    changed_.notify_all();
}

void Replay::MoveClockTo(uint32_t tick) {
    if (static_cast<int32_t>(tick - clock_) > 0) clock_ = tick;
}

bool Replay::OwnDescriptor(NorvakHandle h, const Bytes& input, uint8_t* out, uint32_t outSize,
                           uint32_t* returned, int& result) {
    std::unique_lock<std::mutex> lock(mu_);
    Trim();
    const uint32_t key = KeyOf(h);
    if (diverged_ || !ended_.empty() || key == UINT32_MAX) return false;  // Take says why
    // The recorded run asked for it itself: a call like any other.
    if (const long long next = NextOn(key); next >= 0) {
        const Call& c = At(static_cast<uint64_t>(next)).call;
        if (c.kind == CallKind::kDeviceIoControl && c.code == kIoctlGetDescriptor &&
            c.input == input)
            return false;
    }
    const uint8_t type = input[4], index = input[5];
    const Descriptor* found = nullptr;
    for (int ahead = 0;; ++ahead) {
        if (auto path = pathOf_.find(key); path != pathOf_.end()) {
            auto held = descriptors_.find(std::string(path->second.begin(), path->second.end()));
            if (held != descriptors_.end())
                for (const Descriptor& d : held->second)
                    if (d.type == type && d.index == index) found = &d;
        }
        if (found != nullptr || ahead >= kDescriptorLookAhead || !LoadOne()) break;
    }
    if (found == nullptr) {
        tLastError = kStatusNotSupported;
        result = 0;
        return true;
    }
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(outSize, found->data.size()));
    if (n != 0 && out != nullptr) std::memcpy(out, found->data.data(), n);
    if (returned) *returned = n;
    tLastError = 0;
    result = 1;
    return true;
}

bool Replay::Take(Incoming& in, Call& answer) {
    const auto arrived = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mu_);
    Trim();
    const Call& want = in.call;
    auto refuse = [&](uint32_t status) {
        in.status = status;
        return false;
    };
    if (diverged_ || !ended_.empty()) return refuse(kStatusNoDevice);
    uint32_t key = 0;
    if (in.handle != NORVAK_NO_HANDLE) {
        key = KeyOf(in.handle);
        if (key == UINT32_MAX) {
            Diverge("a " + std::string(CallKindName(want.kind)) +
                    " on a handle the replay never gave");
            return refuse(kStatusInvalidHandle);
        }
        in.call.handle = key;
    }
    const bool isAbort = want.kind == CallKind::kDeviceIoControl && want.code == kIoctlAbortPipe;
    if (isAbort) {
        // Reads of the stream on this pipe that the recorded run made before its stop.
        for (long long i = NextOn(key);
             i >= 0 && At(static_cast<uint64_t>(i)).call.kind == CallKind::kReadFile;
             i = NextOn(key))
            MarkUsed(static_cast<uint64_t>(i), Use::kDropped);
    }
    long long index = NextOn(key);
    if (want.kind == CallKind::kReadFile &&
        (index < 0 || At(static_cast<uint64_t>(index)).call.kind != CallKind::kReadFile)) {
        // A read past the recorded stream: the recorded run stopped before it made it.
        // It waits, as on a pipe without data, for the stop's abort.
        changed_.wait_for(lock, waitTimeout_,
                          [&] { return aborted_[key] || diverged_ || !ended_.empty(); });
        if (aborted_[key]) return refuse(kStatusAborted);
        if (diverged_ || !ended_.empty()) return refuse(kStatusNoDevice);
        index = NextOn(key);
    }
    if (index < 0) {
        if (CaptureCut()) {
            ended_ = "the replay reached the end of the capture at record " +
                     std::to_string(reader_->Records()) + "; the library asked for more";
            changed_.notify_all();
            return refuse(kStatusNoDevice);
        }
        if (!readerDone_) {
            Diverge("record " + std::to_string(reader_->Records()) + ": the library sent " +
                    Describe(in.call) + ", which the next " + std::to_string(window_.size()) +
                    " recorded calls do not hold");
            return refuse(kStatusNoDevice);
        }
        if (!diverged_) pastTheEnd_ = true;
        Diverge("record " + std::to_string(reader_->Records()) +
                ", the capture's last: the library went on with " + Describe(in.call) +
                (key ? " (the capture has no further call on handle " + std::to_string(key) + ")"
                     : std::string()));
        return refuse(kStatusNoDevice);
    }
    const uint64_t i = static_cast<uint64_t>(index);
    // A copy: the window lets calls go while this one waits.
    const Call c = At(i).call;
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
        if (DataIsOutgoing(c) && HostClockCommand(c.data) && want.data.size() == c.data.size() &&
            HostClockCommand(want.data) && want.data[1] == c.data[1] && b.size() == a.size())
            std::copy(a.end() - static_cast<long>(c.data.size()) + 2, a.end(),
                      b.end() - static_cast<long>(c.data.size()) + 2);
        if (a != b) {
            size_t k = 0;
            while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
            char buf[96];
            if (k < a.size() && k < b.size())
                std::snprintf(buf, sizeof buf,
                              "first differing byte: %zu (expected 0x%02X, came 0x%02X)", k, a[k],
                              b[k]);
            else
                std::snprintf(buf, sizeof buf, "first differing byte: %zu (%s)", k,
                              k < a.size() ? "expected more bytes" : "more bytes came");
            differs = buf;
        }
    }
    if (!differs.empty()) {
        Diverge("record " + std::to_string(c.requestRecord) + ": expected " + Describe(c) +
                "; came " + Describe(in.call) + "; " + differs);
        return refuse(kStatusNoDevice);
    }
    if (want.kind == CallKind::kReadFile) aborted_[key] = false;
    MarkUsed(i, Use::kTaken);
    if (isAbort) DropStreamReads(i);
    MoveClockTo(c.requestTick);
    // The completion may come later in the file than other calls' requests.
    while (!At(i).call.complete && LoadOne()) {
    }
    if (!At(i).call.complete) {
        ended_ =
            "the capture ends before the completion of record " + std::to_string(c.requestRecord);
        changed_.notify_all();
        return refuse(kStatusNoDevice);
    }
    answer = At(i).call;
    const uint64_t waitLimit = At(i).waitLimit;
    // The pause after this call at the pace the recorded run had before the next one.
    if (i + 1 >= loaded_) LoadOne();
    lastGap_ = -1;
    if (i + 1 < loaded_) {
        const Call& next = At(i + 1).call;
        const uint32_t ticks = next.requestTick - answer.completionTick;
        if (next.requestMicros > answer.completionMicros && ticks != 0 && ticks < 0x80000000u)
            lastGap_ =
                std::clamp(static_cast<double>(next.requestMicros - answer.completionMicros) /
                               (ticks * 1000.0),
                           0.0, 1.0);
    }
    // The completion comes once every request recorded before it has come.
    const bool ready =
        changed_.wait_for(lock, waitTimeout_, [&] { return diverged_ || firstOpen_ >= waitLimit; });
    if (diverged_) return refuse(kStatusNoDevice);
    if (!ready) {
        const Call& missing = At(firstOpen_).call;
        Diverge("record " + std::to_string(answer.completionRecord) +
                " (the completion of record " + std::to_string(answer.requestRecord) +
                ") waits for " + Describe(missing) + " of record " +
                std::to_string(missing.requestRecord) + ", which the library did not send");
        return refuse(kStatusNoDevice);
    }
    // A call that took its time in the recorded run takes as long now.
    if (answer.completionMicros > answer.requestMicros && paceFactor_ > 0) {
        const uint64_t took =
            std::min(answer.completionMicros - answer.requestMicros, kLongestCallMicros);
        const auto due =
            arrived + std::chrono::microseconds(static_cast<int64_t>(took * paceFactor_));
        if (due > std::chrono::steady_clock::now()) {
            lock.unlock();
            std::this_thread::sleep_until(due);
            lock.lock();
        }
    }
    MoveClockTo(answer.completionTick);
    tLastError = answer.result != 0 ? 0 : answer.status;
    return true;
}

// ---- port entry points ----------------------------------------------------------------

int Replay::OpenInterfaceList(void* ctx, const unsigned char* guid, uint32_t flags) {
    Replay* r = Self(ctx);
    Incoming in;
    in.call.kind = CallKind::kInterfaceList;
    in.call.code = flags;
    if (guid) in.call.input.assign(guid, guid + 16);
    Call c;
    if (!r->Take(in, c)) return tLastError = in.status, 0;
    return c.result;
}

int Replay::GetInterfacePath(void* ctx, uint32_t index, char* path, uint32_t size) {
    Replay* r = Self(ctx);
    Incoming in;
    in.call.kind = CallKind::kInterfacePath;
    in.call.code = index;
    in.call.outSize = size;
    Call c;
    if (!r->Take(in, c)) return tLastError = in.status, 0;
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
    Call c;
    if (!r->Take(in, c)) return tLastError = in.status, NORVAK_NO_HANDLE;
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
    if (DataIsOutgoing(in.call) && out && outSize) {
        const auto* b = static_cast<const uint8_t*>(out);
        in.call.data.assign(b, b + outSize);
    }
    // A device or configuration descriptor: the library itself asks only for strings.
    if (code == kIoctlGetDescriptor && in.call.input.size() == 8 &&
        (in.call.input[4] == kDeviceDescriptor || in.call.input[4] == kConfigurationDescriptor)) {
        int result = 0;
        if (r->OwnDescriptor(h, in.call.input, static_cast<uint8_t*>(out), outSize, returned,
                             result))
            return result;
    }
    Call c;
    if (!r->Take(in, c)) return tLastError = in.status, 0;
    if (!DataIsOutgoing(c) && out && outSize && !c.data.empty())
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
    Call c;
    if (!r->Take(in, c)) return tLastError = in.status, 0;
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
    Call c;
    if (!r->Take(in, c)) return tLastError = in.status, 0;
    if (put) *put = std::min(c.count, size);
    return c.result;
}

int Replay::CloseHandle(void* ctx, NorvakHandle h) {
    Replay* r = Self(ctx);
    Incoming in;
    in.handle = h;
    in.call.kind = CallKind::kCloseHandle;
    Call c;
    if (!r->Take(in, c)) return tLastError = in.status, 0;
    return c.result;
}

uint32_t Replay::GetLastError(void*) {
    return tLastError;
}

uint32_t Replay::GetTickCount(void* ctx) {
    Replay* r = Self(ctx);
    std::lock_guard<std::mutex> lock(r->mu_);
    return r->clock_;
}

void Replay::Sleep(void* ctx, uint32_t ms) {
    Replay* r = Self(ctx);
    double pace = 1.0;
    {
        std::lock_guard<std::mutex> lock(r->mu_);
        r->MoveClockTo(r->clock_ + ms);
        // The pause at the pace the recorded run had after the last call answered.
        pace = r->lastGap_ >= 0 ? r->lastGap_ : r->pace_;
        pace *= r->paceFactor_;
    }
    const double micros = ms * 1000.0 * pace;
    if (micros >= 1)
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(micros)));
}

void Replay::OutputDebugString(void* ctx, const char* line) {
    Replay* r = Self(ctx);
    std::lock_guard<std::mutex> lock(r->mu_);
    // Lines handed on are not kept as well: a long replay would gather them without end.
    if (r->sink_ != nullptr) return r->sink_(r->sinkContext_, line ? line : "");
    r->trace_.emplace_back(line ? line : "");
    if (r->echoTrace_) std::fprintf(stderr, "%s\n", line ? line : "");
}

}  // namespace norvak::capture
