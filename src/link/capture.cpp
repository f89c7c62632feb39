// The capture decorator and NorvakLib_SetCapture.
#include "link/capture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "NorvakLib.h"
#include "frame/byte_order.h"
#include "frame/session.h"
#include "link/usb_link.h"
#include "platform/new_file.h"

namespace norvak {
namespace {

constexpr char kEnvironmentVariable[] = "NORVAKLIB_CAPTURE";
constexpr char kLimitVariable[] = "NORVAKLIB_CAPTURE_LIMIT";
constexpr double kBytesPerMegabyte = 1e6;
// The smallest part a limit makes: a few records at least in each file.
constexpr uint64_t kSmallestPart = 4096;
constexpr char kUnknownDevice[] = "(a handle opened before the capture began)";
constexpr size_t kGuidSize = 16;

// The last-error value of the calling thread's last failed call through the capture.
// The capture's own file writes come between that call and the library's question, and
// must not change the answer.
struct LastStatus {
    const void* owner = nullptr;
    bool failed = false;
    uint32_t status = 0;
};
thread_local LastStatus tLast;

CaptureState& Of(void* ctx) {
    return *static_cast<CaptureState*>(ctx);
}

uint32_t Now(const CaptureState& c) {
    return c.inner.GetTickCount(c.inner.context);
}

// The wall clock in microseconds since 1970, whatever platform runs (a virtual
// instrument's or a replay's tick has nothing to do with the time of day). Taken once and
// carried on by the steady clock, so that a clock set while capturing cannot make the
// records go back in time.
struct ClockBase {
    int64_t wallMicros;
    std::chrono::steady_clock::time_point steady;
};
const ClockBase& Base() {
    static const ClockBase base{std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count(),
                                std::chrono::steady_clock::now()};
    return base;
}
uint64_t RealMicros() {
    const ClockBase& b = Base();
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - b.steady);
    return static_cast<uint64_t>(b.wallMicros + since.count());
}

// The start time in a file's name, "YYYYMMDDTHHMMSSZ" (UTC: no time zone tables and no
// shared buffer of the C library's time functions).
std::string StartTimeText() {
    const int64_t seconds =
        Base().wallMicros / 1'000'000 + std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::steady_clock::now() - Base().steady)
                                            .count();
    int64_t days = seconds / 86400;
    const int64_t rest = seconds % 86400;
    // Civil date of a day count since 1970-01-01.
    days += 719468;
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[128];
    std::snprintf(text, sizeof text, "%04lld%02lld%02lldT%02lld%02lld%02lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
    return text;
}

// The platform's tick, and the real time beside it: a replay waits as long as the
// recorded run waited, whatever pace the platform's clock kept.
void Begin(const CaptureState& c, capture::Call& call) {
    call.requestTick = Now(c);
    call.requestMicros = RealMicros();
}
void End(const CaptureState& c, capture::Call& call) {
    call.completionTick = Now(c);
    call.completionMicros = RealMicros();
}

// Records the call's status for GetLastError and in the call.
void NoteResult(CaptureState& c, capture::Call& call, int ok) {
    call.result = ok;
    if (ok) {
        tLast.failed = false;
        return;
    }
    call.status = c.inner.GetLastError(c.inner.context);
    tLast = {&c, true, call.status};
}

// A line about the capture, whatever the trace mask, and whole: a file name cut to the
// length of a trace line would name no file, so a longer text goes on in lines that begin
// "NorvakLib capture+ ".
void Say(const std::string& text) {
    constexpr size_t kPrefix = 19;  // "NorvakLib capture: "
    constexpr size_t kPiece = kTraceLineSize - 1 - kPrefix;
    const NorvakPlatform& p = Platform();
    for (size_t at = 0; at == 0 || at < text.size(); at += kPiece) {
        const std::string line =
            (at == 0 ? "NorvakLib capture: " : "NorvakLib capture+ ") + text.substr(at, kPiece);
        p.OutputDebugString(p.context, line.c_str());
    }
}

// After a write error: one trace line with the system's reason, and no further records.
void ReportFailure(CaptureSession& s) {
    if (s.reported || !s.writer.Failed()) return;
    s.reported = true;
    Say(s.writer.Error());
}

// With a size limit: a full file is continued in a new one, and the one before the
// previous is removed.
void RotateIfFull(CaptureSession& s) {
    if (s.partLimit == 0 || s.writer.Failed() || s.writer.Size() < s.partLimit) return;
    const std::string older = s.previous;
    s.previous = s.writer.Path();
    if (!s.writer.Continue(s.requested, StartTimeText(), platform::CreateNewFile)) {
        ReportFailure(s);
        return;
    }
    s.path = s.writer.Path();
    if (!older.empty()) std::remove(older.c_str());
    Say("writing " + s.path + " (continues " + s.previous + ")");
}

CapturedHandle* FindHandle(CaptureSession& s, NorvakHandle h) {
    for (CapturedHandle& e : s.handles)
        if (e.handle == h) return &e;
    return nullptr;
}

// The record of `h`; a handle opened before the capture began gets one on first use.
CapturedHandle& HandleOf(CaptureSession& s, NorvakHandle h) {
    if (CapturedHandle* e = FindHandle(s, h)) return *e;
    s.handles.push_back({h, s.nextHandle++, s.writer.Interface(kUnknownDevice), 0});
    return s.handles.back();
}

// The request half of a call with a USB form; the completion goes with the same
// interface and endpoint.
struct Pending {
    bool written = false;
    uint64_t irp = 0;
    uint32_t interface = 0;
    uint8_t endpoint = 0;
};

Pending WriteRequest(CaptureState& c, capture::Call& call, NorvakHandle h, bool flushNow = true) {
    Pending p;
    std::lock_guard<SpinLock> lock(c.mu);
    CaptureSession* s = c.session;
    if (s == nullptr || s->writer.Failed()) return p;
    CapturedHandle& e = HandleOf(*s, h);
    call.handle = e.number;
    p.interface = e.interface;
    p.endpoint = e.endpoint;
    p.irp = s->writer.WriteRequest(call, p.interface, p.endpoint, flushNow);
    p.written = true;
    ReportFailure(*s);
    RotateIfFull(*s);
    return p;
}

void WriteCompletion(CaptureState& c, const Pending& p, const capture::Call& call) {
    if (!p.written) return;
    std::lock_guard<SpinLock> lock(c.mu);
    CaptureSession* s = c.session;
    if (s == nullptr) return;
    s->writer.WriteCompletion(p.irp, call, p.interface, p.endpoint);
    ReportFailure(*s);
    RotateIfFull(*s);
}

void WriteWhole(CaptureState& c, capture::Call& call, NorvakHandle h) {
    std::lock_guard<SpinLock> lock(c.mu);
    CaptureSession* s = c.session;
    if (s == nullptr || s->writer.Failed()) return;
    if (h != NORVAK_NO_HANDLE) call.handle = HandleOf(*s, h).number;
    s->writer.WriteWhole(call);
    ReportFailure(*s);
    RotateIfFull(*s);
}

// One descriptor the capture asks the device behind `h` for, written to the file when the
// device answered with a descriptor of that type. Asked of the platform below the capture;
// its result and status reach neither the host nor the host's last-error value.
bool AskDescriptor(CaptureState& c, NorvakHandle h, uint64_t session, capture::Descriptor& d) {
    uint8_t in[8] = {0, 0, 0, 0, d.type, d.index, 0, 0};  // recipient: the device
    d.data.assign(d.length, 0);
    d.requestMicros = RealMicros();
    uint32_t n = 0;
    const int ok = c.inner.DeviceIoControl(c.inner.context, h, kIoctlGetDescriptor, in, sizeof in,
                                           d.data.data(), d.length, &n);
    d.completionMicros = RealMicros();
    if (!ok || n < 2 || n > d.length || d.data[1] != d.type) return false;
    d.data.resize(n);
    std::lock_guard<SpinLock> lock(c.mu);
    CaptureSession* s = c.session;
    if (s == nullptr || s->serial != session || s->writer.Failed()) return false;
    s->writer.WriteDescriptor(d);
    ReportFailure(*s);
    RotateIfFull(*s);
    return true;
}

// The device descriptor and the configuration descriptor of a device the capture meets
// for the first time, as a host asks for them when it enumerates the device: the device
// descriptor, the configuration's first 9 bytes, then the whole configuration (its
// interfaces and endpoints) as long as those 9 bytes say. A platform that does not answer
// them leaves them out of the file.
void DescribeDevice(CaptureState& c, NorvakHandle h, uint32_t interface, uint64_t session) {
    const uint32_t before = c.inner.GetLastError(c.inner.context);
    capture::Descriptor d;
    d.interface = interface;
    d.type = capture::kDeviceDescriptor;
    d.length = capture::kDeviceDescriptorSize;
    AskDescriptor(c, h, session, d);
    d.type = capture::kConfigurationDescriptor;
    d.length = capture::kConfigurationHeaderSize;
    if (AskDescriptor(c, h, session, d) && d.data.size() >= 4) {
        const uint16_t total = ReadU16(&d.data[2]);
        if (total > capture::kConfigurationHeaderSize) {
            d.length = total;
            AskDescriptor(c, h, session, d);
        }
    }
    // A refused request leaves the platform's last-error value changed; the host still
    // sees the one it had.
    if (c.inner.GetLastError(c.inner.context) != before) tLast = {&c, true, before};
}

// ---- the decorator's table ---------------------------------------------------------------

int CapOpenInterfaceList(void* ctx, const unsigned char* guid, uint32_t flags) {
    CaptureState& c = Of(ctx);
    capture::Call call;
    call.kind = capture::CallKind::kInterfaceList;
    call.code = flags;
    if (guid != nullptr) call.input.assign(guid, guid + kGuidSize);
    Begin(c, call);
    const int r = c.inner.OpenInterfaceList(c.inner.context, guid, flags);
    NoteResult(c, call, r);
    End(c, call);
    WriteWhole(c, call, NORVAK_NO_HANDLE);
    return r;
}

int CapGetInterfacePath(void* ctx, uint32_t index, char* path, uint32_t size) {
    CaptureState& c = Of(ctx);
    capture::Call call;
    call.kind = capture::CallKind::kInterfacePath;
    call.code = index;
    call.outSize = size;
    Begin(c, call);
    const int r = c.inner.GetInterfacePath(c.inner.context, index, path, size);
    call.result = r;
    tLast.failed = false;
    End(c, call);
    if (r == 1 && path != nullptr && size > 0) {
        const size_t n = strnlen(path, size);
        call.data.assign(path, path + n);
    }
    WriteWhole(c, call, NORVAK_NO_HANDLE);
    return r;
}

NorvakHandle CapCreateFile(void* ctx, const char* path) {
    CaptureState& c = Of(ctx);
    capture::Call call;
    call.kind = capture::CallKind::kCreateFile;
    const std::string text = path != nullptr ? path : "";
    call.input.assign(text.begin(), text.end());
    Begin(c, call);
    const NorvakHandle h = c.inner.CreateFile(c.inner.context, path);
    NoteResult(c, call, h != NORVAK_NO_HANDLE ? 1 : 0);
    End(c, call);
    uint32_t newDevice = 0;
    uint64_t session = 0;
    {
        std::lock_guard<SpinLock> lock(c.mu);
        CaptureSession* s = c.session;
        if (s != nullptr && !s->writer.Failed()) {
            if (h != NORVAK_NO_HANDLE) {
                // A handle value the platform gives again belongs to the new handle.
                s->handles.erase(
                    std::remove_if(s->handles.begin(), s->handles.end(),
                                   [h](const CapturedHandle& e) { return e.handle == h; }),
                    s->handles.end());
                bool described = false;
                const uint32_t interface = s->writer.Interface(text, &described);
                s->handles.push_back({h, s->nextHandle++, interface, 0});
                call.handle = s->handles.back().number;
                if (described) newDevice = interface, session = s->serial;
            }
            s->writer.WriteWhole(call);
            ReportFailure(*s);
            RotateIfFull(*s);
        }
    }
    // Before the handle goes to the library, so that no call of the host on it comes
    // between.
    if (newDevice != 0) DescribeDevice(c, h, newDevice, session);
    return h;
}

int CapDeviceIoControl(void* ctx, NorvakHandle h, uint32_t code, const void* in, uint32_t inSize,
                       void* out, uint32_t outSize, uint32_t* returned) {
    CaptureState& c = Of(ctx);
    capture::Call call;
    call.kind = capture::CallKind::kDeviceIoControl;
    call.code = code;
    if (in != nullptr && inSize != 0) {
        const auto* b = static_cast<const uint8_t*>(in);
        call.input.assign(b, b + inSize);
    }
    call.outSize = outSize;
    const bool outgoing = capture::DataIsOutgoing(call);
    if (outgoing && out != nullptr && outSize != 0) {
        const auto* b = static_cast<const uint8_t*>(out);
        call.data.assign(b, b + outSize);
    }
    const bool usb = capture::UsbForm(call);
    Begin(c, call);
    Pending p;
    if (usb) p = WriteRequest(c, call, h);
    uint32_t n = 0;
    const int r = c.inner.DeviceIoControl(c.inner.context, h, code, in, inSize, out, outSize, &n);
    if (returned != nullptr) *returned = n;
    NoteResult(c, call, r);
    call.count = n;
    End(c, call);
    if (!outgoing && out != nullptr && outSize != 0) {
        const auto* b = static_cast<const uint8_t*>(out);
        call.data.assign(b, b + std::min(n, outSize));
    }
    if (r && code == kIoctlBindPipe && inSize >= 1 && in != nullptr) {
        std::lock_guard<SpinLock> lock(c.mu);
        if (c.session != nullptr) {
            if (CapturedHandle* e = FindHandle(*c.session, h))
                e->endpoint = *static_cast<const uint8_t*>(in);
        }
    }
    if (usb)
        WriteCompletion(c, p, call);
    else
        WriteWhole(c, call, h);
    return r;
}

int CapReadFile(void* ctx, NorvakHandle h, void* buf, uint32_t size, uint32_t* got) {
    CaptureState& c = Of(ctx);
    // A record of the call's own, not one kept per thread: a thread-local object with a
    // destructor would have the library run code at every thread's exit, and at process
    // exit on Windows, where the other threads are already gone.
    capture::Call call;
    call.kind = capture::CallKind::kReadFile;
    call.outSize = size;
    Begin(c, call);
    // A read may block; its request reaches the file with the next record at the latest.
    const Pending p = WriteRequest(c, call, h, false);
    uint32_t n = 0;
    const int r = c.inner.ReadFile(c.inner.context, h, buf, size, &n);
    if (got != nullptr) *got = n;
    NoteResult(c, call, r);
    call.count = n;
    End(c, call);
    if (p.written && buf != nullptr) {
        const auto* b = static_cast<const uint8_t*>(buf);
        call.data.assign(b, b + std::min(n, size));
    }
    WriteCompletion(c, p, call);
    return r;
}

int CapWriteFile(void* ctx, NorvakHandle h, const void* buf, uint32_t size, uint32_t* put) {
    CaptureState& c = Of(ctx);
    capture::Call call;
    call.kind = capture::CallKind::kWriteFile;
    call.outSize = size;
    if (buf != nullptr && size != 0) {
        const auto* b = static_cast<const uint8_t*>(buf);
        call.data.assign(b, b + size);
    }
    Begin(c, call);
    const Pending p = WriteRequest(c, call, h);
    uint32_t n = 0;
    const int r = c.inner.WriteFile(c.inner.context, h, buf, size, &n);
    if (put != nullptr) *put = n;
    NoteResult(c, call, r);
    call.count = n;
    End(c, call);
    WriteCompletion(c, p, call);
    return r;
}

int CapCloseHandle(void* ctx, NorvakHandle h) {
    CaptureState& c = Of(ctx);
    capture::Call call;
    call.kind = capture::CallKind::kCloseHandle;
    Begin(c, call);
    const int r = c.inner.CloseHandle(c.inner.context, h);
    NoteResult(c, call, r);
    End(c, call);
    WriteWhole(c, call, h);
    if (r) {
        std::lock_guard<SpinLock> lock(c.mu);
        if (c.session != nullptr) {
            auto& v = c.session->handles;
            v.erase(std::remove_if(v.begin(), v.end(),
                                   [h](const CapturedHandle& e) { return e.handle == h; }),
                    v.end());
        }
    }
    return r;
}

uint32_t CapGetLastError(void* ctx) {
    CaptureState& c = Of(ctx);
    if (tLast.owner == &c && tLast.failed) return tLast.status;
    return c.inner.GetLastError(c.inner.context);
}

uint32_t CapGetTickCount(void* ctx) {
    return Now(Of(ctx));
}

void CapSleep(void* ctx, uint32_t ms) {
    CaptureState& c = Of(ctx);
    c.inner.Sleep(c.inner.context, ms);
}

void CapOutputDebugString(void* ctx, const char* line) {
    CaptureState& c = Of(ctx);
    c.inner.OutputDebugString(c.inner.context, line);
}

NorvakPlatform DecoratorTable(CaptureState& c) {
    NorvakPlatform t{};
    t.context = &c;
    t.OpenInterfaceList = CapOpenInterfaceList;
    t.GetInterfacePath = CapGetInterfacePath;
    t.CreateFile = CapCreateFile;
    t.DeviceIoControl = CapDeviceIoControl;
    t.ReadFile = CapReadFile;
    t.WriteFile = CapWriteFile;
    t.CloseHandle = CapCloseHandle;
    t.GetLastError = CapGetLastError;
    t.GetTickCount = CapGetTickCount;
    t.Sleep = CapSleep;
    t.OutputDebugString = CapOutputDebugString;
    return t;
}

// Running work keeps the platform it reads through: the same refusals as a platform
// change.
ErrorCode WorkRuns() {
    const LibraryState& s = State();
    if (s.updateActive.load() != 0) return kErrUpdateActive;
    if (s.onlineActive.load() != 0) return kErrOnlineActive;
    return kOk;
}

}  // namespace

ErrorCode StartCapture(const char* path, bool fromEnvironment) {
    if (path == nullptr || *path == '\0') return kErrParameter;
    if (const ErrorCode refused = WorkRuns(); refused != kOk) return refused;
    CaptureState& c = Capture();
    LibraryState& s = State();
    auto session = std::make_unique<CaptureSession>();
    static std::atomic<uint64_t> serials{0};
    session->serial = ++serials;
    session->requested = path;
    session->fromEnvironment = fromEnvironment;
    // The platform to wrap: the one a running capture wraps, or the one in use.
    const NorvakPlatform inner = c.active.load() != 0 ? c.inner : Platform();
    const uint32_t innerInstalled = c.active.load() != 0 ? c.innerInstalled : s.platformInstalled;
    if (!session->writer.Open(session->requested, StartTimeText(), platform::CreateNewFile)) {
        Say(session->writer.Error());
        return kErrParameter;
    }
    session->path = session->writer.Path();
    if (const char* limit = std::getenv(kLimitVariable); limit != nullptr && *limit != '\0') {
        char* end = nullptr;
        const double megabytes = std::strtod(limit, &end);
        if (end != limit && *end == '\0' && megabytes > 0 && megabytes < 1e9)
            session->partLimit = std::max<uint64_t>(
                kSmallestPart, static_cast<uint64_t>(megabytes * kBytesPerMegabyte / 2));
        else
            Say(std::string("NORVAKLIB_CAPTURE_LIMIT=") + limit +
                " is not a size in MB (e.g. 100 or 0.5); the capture has no limit");
    }
    Say("writing " + session->path);
    CaptureSession* previous = nullptr;
    {
        std::lock_guard<SpinLock> lock(c.mu);
        previous = c.session;
        c.session = session.release();
        c.inner = inner;
        c.innerInstalled = innerInstalled;
    }
    delete previous;
    s.platform = DecoratorTable(c);
    s.platformInstalled = 1;
    c.active = 1;
    return kOk;
}

ErrorCode StopCapture() {
    CaptureState& c = Capture();
    if (c.active.load() == 0) return kOk;
    if (const ErrorCode refused = WorkRuns(); refused != kOk) return refused;
    LibraryState& s = State();
    s.platform = c.inner;
    s.platformInstalled = c.innerInstalled;
    c.active = 0;
    CaptureSession* previous = nullptr;
    {
        std::lock_guard<SpinLock> lock(c.mu);
        previous = c.session;
        c.session = nullptr;
    }
    // The last records reach the file with its close; a capture that could not be
    // written whole is no success.
    bool whole = true;
    if (previous != nullptr) {
        previous->writer.Close();
        whole = !previous->writer.Failed();
        // Said again at the end: the first report went to the trace of whatever platform
        // ran then.
        if (!whole) Say(previous->writer.Error());
    }
    delete previous;
    return whole ? kOk : kErrParameter;
}

void StartCaptureFromEnvironment() {
    const char* path = std::getenv(kEnvironmentVariable);
    if (path == nullptr || *path == '\0') return;
    CaptureState& c = Capture();
    {
        std::lock_guard<SpinLock> lock(c.mu);
        // A capture the host asked for wins over the variable; the variable's own capture
        // goes on through every open of the process.
        if (c.active.load() != 0 && c.session != nullptr &&
            (!c.session->fromEnvironment || c.session->requested == path))
            return;
    }
    // A file that cannot be written has been reported; the open goes on without it.
    (void)StartCapture(path, true);
}

bool ReplaceCapturedPlatform(const NorvakPlatform* platform) {
    CaptureState& c = Capture();
    if (c.active.load() == 0) return false;
    std::lock_guard<SpinLock> lock(c.mu);
    c.inner = platform != nullptr ? *platform : BuiltinPlatform();
    c.innerInstalled = platform != nullptr ? 1 : 0;
    return true;
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_SetCapture(const char* path) {
    const ApiCall call("NorvakLib_SetCapture");
    if (path == nullptr || *path == '\0') return call.Finish(StopCapture());
    return call.Finish(StartCapture(path, false));
}
