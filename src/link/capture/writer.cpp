#include <algorithm>
#include <cerrno>
#include <cstring>

#include "blocks.h"
#include "capture_file.h"

namespace norvak::capture {
namespace {

using namespace blocks;

constexpr char kApplication[] = "NorvakLib capture";
constexpr char kCallsName[] = "NorvakLib calls";
constexpr char kCallsDescription[] =
    "the library's driver calls without a USB form (interface list, handles, pipes)";
// How many names beside the one asked for a capture tries before it gives up.
constexpr int kMaxNames = 100;

void PutText(Bytes& b, uint16_t code, const std::string& text) {
    PutOption(b, code, reinterpret_cast<const uint8_t*>(text.data()),
              std::min<size_t>(text.size(), 0xFFF0));
}

// "name.pcapng" -> "name" and ".pcapng"; no extension when the last part has no dot.
void SplitName(const std::string& path, std::string& stem, std::string& extension) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1)) {
        stem = path;
        extension.clear();
        return;
    }
    stem = path.substr(0, dot);
    extension = path.substr(dot);
}

bool Exists(const std::string& name) {
    if (std::FILE* f = std::fopen(name.c_str(), "rb")) {
        std::fclose(f);
        return true;
    }
    return errno != ENOENT;  // there, though not readable
}

void PutHex(std::string& s, const Bytes& b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const size_t at = s.size();
    s.resize(at + 2 * b.size());
    for (size_t i = 0; i < b.size(); ++i) {
        s[at + 2 * i] = kDigits[b[i] >> 4];
        s[at + 2 * i + 1] = kDigits[b[i] & 15];
    }
}

}  // namespace

Writer::~Writer() {
    Close();
}

namespace {
std::FILE* CreateWithFopen(const char* path, int* error) {
    errno = 0;
    std::FILE* f = std::fopen(path, "wbx");
    if (f == nullptr) *error = errno;
    return f;
}
}  // namespace

bool Writer::Open(const std::string& path, const std::string& startTime, CreateFn create) {
    interfaces_.clear();
    descriptors_.clear();
    return Begin(path, startTime, create, std::string());
}

bool Writer::Continue(const std::string& path, const std::string& startTime, CreateFn create) {
    const std::vector<std::string> interfaces = interfaces_;
    std::vector<Descriptor> descriptors = std::move(descriptors_);
    descriptors_.clear();
    const std::string previous = path_;
    // IRP ids go on: the new file may complete requests of the old one.
    const uint64_t nextIrp = nextIrp_;
    const uint64_t lastTime = lastTime_;
    if (!Begin(path, startTime, create, kContinues + previous)) return false;
    nextIrp_ = nextIrp;
    lastTime_ = lastTime;
    for (size_t i = 1; i < interfaces.size(); ++i) DescribeInterface(interfaces[i]);
    Emit(true);
    // The devices' descriptors again, so that Wireshark knows them in this file as well;
    // at the time of the continuation.
    for (const Descriptor& d : descriptors) {
        const uint64_t at = PacketTime(lastTime_);
        PutDescriptorBlocks(d, at, PacketTime(at));
        Emit(true);
        records_ += 2;
    }
    descriptors_ = std::move(descriptors);
    return !failed_;
}

bool Writer::Begin(const std::string& path, const std::string& startTime, CreateFn create,
                   const std::string& continues) {
    // Without a create of the system's own, an existing file is looked for first: a C
    // library whose fopen ignores "x" would replace it.
    const bool lookFirst = create == nullptr;
    if (create == nullptr) create = CreateWithFopen;
    Close();
    failed_ = false;
    error_.clear();
    path_.clear();
    interfaces_.clear();
    size_ = 0;
    records_ = 0;
    nextIrp_ = 1;
    lastTime_ = 0;
    std::string stem, extension;
    SplitName(path, stem, extension);
    for (int n = 0; n <= kMaxNames && file_ == nullptr; ++n) {
        std::string name = path;
        if (n > 0) {
            // Appended piece by piece (GCC 12 at -O3 warns wrongly of overlapping copies in
            // a chain of +).
            name = stem;
            name.append("-").append(startTime);
            if (n > 1) name.append("-").append(std::to_string(n));
            name.append(extension);
        }
        // An existing file is another capture (perhaps being written): never replaced.
        if (lookFirst && Exists(name)) continue;
        int e = 0;
        file_ = create(name.c_str(), &e);
        if (file_ != nullptr) {
            path_ = name;
            break;
        }
        if (e == EEXIST) continue;  // created by another program just now
        error_ = "cannot create " + name + ": " + std::strerror(e != 0 ? e : EINVAL);
        failed_ = true;
        return false;
    }
    if (file_ == nullptr) {
        error_ = "cannot create " + path + ": it and " + std::to_string(kMaxNames) +
                 " names beside it exist";
        failed_ = true;
        return false;
    }
    // Unbuffered: each flush is one write of whole records, straight from out_.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    out_.clear();
    size_t start = BeginBlock(out_, kSectionHeaderBlock);
    PutU32(out_, kByteOrderMagic);
    PutU16(out_, 1);  // version 1.0
    PutU16(out_, 0);
    PutU64(out_, ~uint64_t{0});  // section length not given
    PutText(out_, kOptUserApplication, kApplication);
    if (!continues.empty()) PutText(out_, kOptComment, continues);
    PutOption(out_, kOptEnd, nullptr, 0);
    FinishBlock(out_, start);
    // The calls interface, always interface 0.
    interfaces_.emplace_back();
    start = BeginBlock(out_, kInterfaceBlock);
    PutU16(out_, kLinkTypeCalls);
    PutU16(out_, 0);
    PutU32(out_, 0);  // no snapshot limit
    PutText(out_, kOptInterfaceName, kCallsName);
    PutText(out_, kOptInterfaceDescription, kCallsDescription);
    PutOption(out_, kOptTimestampResolution, &kMicrosecondResolution, 1);
    PutOption(out_, kOptEnd, nullptr, 0);
    FinishBlock(out_, start);
    Emit(true);
    return !failed_;
}

void Writer::Close() {
    // A request still waiting for the next record goes with the file.
    if (file_ != nullptr && !failed_ && !out_.empty() &&
        std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size())
        Fail(errno);
    out_.clear();
    if (file_ != nullptr && std::fclose(file_) != 0 && !failed_) Fail(errno);
    file_ = nullptr;
}

void Writer::Fail(int error) {
    if (failed_) return;
    failed_ = true;
    error_ = "cannot write " + path_ + ": " + std::strerror(error != 0 ? error : EIO);
}

void Writer::Emit(bool flush) {
    if (!flush) return;
    if (file_ != nullptr && !failed_ && !out_.empty()) {
        errno = 0;
        if (std::fwrite(out_.data(), 1, out_.size(), file_) != out_.size()) {
            Fail(errno);
            std::fclose(file_);
            file_ = nullptr;
        } else {
            size_ += out_.size();
        }
    }
    out_.clear();
}

uint64_t Writer::PacketTime(uint64_t micros) {
    // Threads take their times before they take turns at the file: a record may be a few
    // microseconds older than the one before it, or of the same microsecond. The packets
    // keep the file's order strictly in time, so that a chronological merge of a file's
    // pieces (mergecap) puts them back in the order they were written.
    lastTime_ = lastTime_ == 0 ? micros : std::max(lastTime_ + 1, micros);
    return lastTime_;
}

uint32_t Writer::Interface(const std::string& devicePath, bool* described) {
    if (described != nullptr) *described = false;
    for (size_t i = 1; i < interfaces_.size(); ++i)
        if (interfaces_[i] == devicePath) return static_cast<uint32_t>(i);
    DescribeInterface(devicePath);
    Emit(true);
    if (described != nullptr) *described = true;
    return static_cast<uint32_t>(interfaces_.size() - 1);
}

void Writer::DescribeInterface(const std::string& devicePath) {
    interfaces_.push_back(devicePath);
    const size_t start = BeginBlock(out_, kInterfaceBlock);
    PutU16(out_, kLinkTypeUsbPcap);
    PutU16(out_, 0);
    PutU32(out_, 0);  // no snapshot limit
    PutText(out_, kOptInterfaceName, devicePath);
    PutOption(out_, kOptTimestampResolution, &kMicrosecondResolution, 1);
    PutOption(out_, kOptEnd, nullptr, 0);
    FinishBlock(out_, start);
}

namespace {
void PutPacketHeader(Bytes& b, uint32_t interface, uint64_t micros) {
    PutU32(b, interface);
    PutU32(b, static_cast<uint32_t>(micros >> 32));
    PutU32(b, static_cast<uint32_t>(micros));
    PutU32(b, 0);  // lengths, filled in when the packet is there
    PutU32(b, 0);
}
}  // namespace

void Writer::PutPacketBlock(uint64_t irp, const Call& call, bool completion, uint32_t interface,
                            uint8_t endpoint) {
    const size_t start = BeginBlock(out_, kEnhancedPacketBlock);
    PutPacketHeader(out_, interface,
                    PacketTime(completion ? call.completionMicros : call.requestMicros));
    const size_t lengths = out_.size() - 8;
    const size_t packet = out_.size();
    PutUsbPacket(out_, irp, call, completion, interface, endpoint);
    const uint32_t n = static_cast<uint32_t>(out_.size() - packet);
    SetU32(out_, lengths, n);
    SetU32(out_, lengths + 4, n);
    Pad(out_);
    part_.clear();
    PutPart(part_, completion ? kPhaseCompletion : kPhaseRequest, call, false);
    comment_ = CallName(call);
    comment_ += completion ? " completion" : " request";
    if (call.handle != 0) comment_ += ", handle " + std::to_string(call.handle);
    comment_ += kCommentMark;
    PutHex(comment_, part_);
    PutText(out_, kOptComment, comment_);
    PutOption(out_, kOptEnd, nullptr, 0);
    FinishBlock(out_, start);
}

void Writer::PutDescriptorBlocks(const Descriptor& d, uint64_t requestTime,
                                 uint64_t completionTime) {
    const Call call = DescriptorCall(d);
    const uint64_t irp = nextIrp_++;
    static constexpr const char* kNames[] = {"", "DEVICE", "CONFIGURATION"};
    for (const bool completion : {false, true}) {
        const size_t start = BeginBlock(out_, kEnhancedPacketBlock);
        PutPacketHeader(out_, d.interface, completion ? completionTime : requestTime);
        const size_t lengths = out_.size() - 8;
        const size_t packet = out_.size();
        PutUsbPacket(out_, irp, call, completion, d.interface, 0);
        const uint32_t n = static_cast<uint32_t>(out_.size() - packet);
        SetU32(out_, lengths, n);
        SetU32(out_, lengths + 4, n);
        Pad(out_);
        comment_ = "GET_DESCRIPTOR (";
        comment_ += d.type < 3 ? kNames[d.type] : "OTHER";
        comment_ += completion ? ") completion" : ") request";
        comment_ +=
            ": asked by the capture itself, so that the file shows the device's descriptors; "
            "not a call of the host";
        comment_ += kOwnMark;
        PutText(out_, kOptComment, comment_);
        PutOption(out_, kOptEnd, nullptr, 0);
        FinishBlock(out_, start);
    }
}

void Writer::WriteDescriptor(const Descriptor& descriptor) {
    if (descriptor.interface == 0 || descriptor.interface >= interfaces_.size()) return;
    const uint64_t request = PacketTime(descriptor.requestMicros);
    PutDescriptorBlocks(descriptor, request, PacketTime(descriptor.completionMicros));
    Emit(true);
    records_ += 2;
    descriptors_.push_back(descriptor);
}

uint64_t Writer::WriteRequest(const Call& call, uint32_t interface, uint8_t endpoint,
                              bool flushNow) {
    const uint64_t irp = nextIrp_++;
    PutPacketBlock(irp, call, false, interface, endpoint);
    Emit(flushNow);
    ++records_;
    return irp;
}

void Writer::WriteCompletion(uint64_t irp, const Call& call, uint32_t interface, uint8_t endpoint) {
    PutPacketBlock(irp, call, true, interface, endpoint);
    Emit(true);
    ++records_;
}

void Writer::WriteWhole(const Call& call) {
    const size_t start = BeginBlock(out_, kEnhancedPacketBlock);
    PutPacketHeader(out_, kCallsInterface, PacketTime(call.requestMicros));
    const size_t lengths = out_.size() - 8;
    const size_t packet = out_.size();
    PutPart(out_, kPhaseWhole, call, true);
    const uint32_t n = static_cast<uint32_t>(out_.size() - packet);
    SetU32(out_, lengths, n);
    SetU32(out_, lengths + 4, n);
    Pad(out_);
    PutOption(out_, kOptEnd, nullptr, 0);
    FinishBlock(out_, start);
    Emit(true);
    ++records_;
}

}  // namespace norvak::capture
