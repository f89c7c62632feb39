#include <algorithm>
#include <cerrno>
#include <cstring>

#include "blocks.h"
#include "capture_file.h"

namespace norvak::capture {
namespace {

using namespace blocks;

constexpr uint32_t kSimplePacketBlock = 3;
// Requests waiting for their completion: one per thread of the recorded run, a few more
// where reads wait; a file with more is not one the library wrote.
constexpr size_t kMostPending = 4096;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The library's part in a packet comment: the hex digits after the mark.
bool PartOfComment(const uint8_t* p, size_t n, Bytes& part) {
    const char* text = reinterpret_cast<const char*>(p);
    const std::string_view comment(text, n);
    const size_t at = comment.find(kCommentMark);
    if (at == std::string_view::npos) return false;
    part.clear();
    for (size_t i = at + sizeof kCommentMark - 1; i + 1 < n; i += 2) {
        const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        part.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// A comment of a request the capture made of its own: it ends in the mark.
bool IsOwnRequest(const uint8_t* p, size_t n) {
    constexpr size_t kMark = sizeof kOwnMark - 1;
    if (n > 0 && p[n - 1] == '\0') --n;  // a writer that keeps the terminator
    return n >= kMark && std::memcmp(p + n - kMark, kOwnMark, kMark) == 0;
}

}  // namespace

Reader::Reader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

Reader::Reader(const std::string& path) {
    errno = 0;
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        const int e = errno;
        error_ = "cannot open " + path + ": " + std::strerror(e != 0 ? e : ENOENT);
        done_ = true;
    }
}

Reader::~Reader() {
    if (file_ != nullptr) std::fclose(file_);
}

size_t Reader::Fill(uint8_t* to, size_t n) {
    if (file_ != nullptr) {
        const size_t got = std::fread(to, 1, n, file_);
        if (got < n && std::ferror(file_)) {
            error_ =
                std::string("cannot read the capture: ") + std::strerror(errno != 0 ? errno : EIO);
            done_ = true;
        }
        return got;
    }
    const size_t got = std::min(n, size_ - at_);
    if (got) std::memcpy(to, bytes_ + at_, got);
    at_ += got;
    return got;
}

void Reader::Fail(const std::string& why) {
    error_ = "record " + std::to_string(records_ + 1) + ": " + why;
    done_ = true;
}

bool Reader::NextBlock(uint32_t& type) {
    if (done_) return false;
    uint8_t head[12];
    const size_t got = Fill(head, 8);
    if (done_) return false;
    if (got == 0) {
        done_ = true;
        return false;
    }
    if (got < 8) {
        truncated_ = true;
        done_ = true;
        return false;
    }
    type = ReadU32(head);
    const uint32_t total = ReadU32(head + 4);
    if (!haveSection_ && type != kSectionHeaderBlock) {
        error_ = "not a pcapng file (it does not begin with a section header)";
        done_ = true;
        return false;
    }
    if (total < 12 || total % 4 != 0) {
        Fail("a block with a bad length (" + std::to_string(total) + " bytes)");
        return false;
    }
    if (total > kLongestBlock) {
        Fail("a block of " + std::to_string(total) + " bytes, longer than any the library writes");
        return false;
    }
    block_.resize(total - 8);
    const size_t body = Fill(block_.data(), block_.size());
    if (done_) return false;
    if (body < block_.size()) {
        truncated_ = true;
        done_ = true;
        return false;
    }
    if (ReadU32(block_.data() + block_.size() - 4) != total) {
        Fail("a block whose two lengths differ");
        return false;
    }
    block_.resize(block_.size() - 4);
    if (type == kSectionHeaderBlock) {
        if (block_.size() < 16 || ReadU32(block_.data()) != kByteOrderMagic) {
            error_ = block_.size() < 16 ? "a section header that is too short"
                                        : "not a little-endian pcapng file";
            done_ = true;
            return false;
        }
    }
    return true;
}

Reader::Item Reader::Next(Call& call, uint64_t& index) {
    uint32_t type = 0;
    while (NextBlock(type)) {
        const uint8_t* body = block_.data();
        const size_t bodySize = block_.size();
        if (type == kSectionHeaderBlock) {
            haveSection_ = true;
            ifaces_.clear();
            for (size_t o = 16; o + 4 <= bodySize;) {
                const uint16_t code = ReadU16(body + o);
                const uint16_t len = ReadU16(body + o + 2);
                if (code == kOptEnd || o + 4 + len > bodySize) break;
                if (code == kOptComment &&
                    std::string_view(reinterpret_cast<const char*>(body + o + 4), len)
                            .rfind(kContinues, 0) == 0)
                    continued_ = true;
                o += 4 + ((len + 3u) & ~3u);
            }
            continue;
        }
        if (type == kInterfaceBlock) {
            if (bodySize < 8) {
                Fail("an interface description that is too short");
                return Item::kEnd;
            }
            Interface iface;
            iface.linkType = ReadU16(body);
            size_t o = 8;
            while (o + 4 <= bodySize) {
                const uint16_t code = ReadU16(body + o);
                const uint16_t len = ReadU16(body + o + 2);
                if (code == kOptEnd || o + 4 + len > bodySize) break;
                if (code == kOptInterfaceName)
                    iface.name.assign(reinterpret_cast<const char*>(body + o + 4), len);
                o += 4 + ((len + 3u) & ~3u);
            }
            if (iface.linkType == kLinkTypeCalls) haveCallsInterface_ = true;
            if (iface.linkType == kLinkTypeUsbPcap) interfaces_.push_back(iface.name);
            ifaces_.push_back(std::move(iface));
            continue;
        }
        if (type == kSimplePacketBlock) {
            ++records_;  // another program's packet: Wireshark counts it, the replay not
            continue;
        }
        if (type != kEnhancedPacketBlock) continue;  // statistics and the like
        ++records_;
        const Item item = Packet(call, index);
        if (item != Item::kEnd || done_) return item;
    }
    return Item::kEnd;
}

// One enhanced packet block: kEnd with done_ unset for a packet that is not the library's.
Reader::Item Reader::Packet(Call& call, uint64_t& index) {
    const uint8_t* body = block_.data();
    const size_t bodySize = block_.size();
    if (bodySize < 20) {
        Fail("a packet block that is too short");
        return Item::kEnd;
    }
    const uint32_t interface = ReadU32(body);
    const uint32_t captured = ReadU32(body + 12);
    if (interface >= ifaces_.size()) {
        Fail("a packet on an interface that was not described");
        return Item::kEnd;
    }
    if (captured > bodySize - 20) {
        Fail("a packet longer than its block");
        return Item::kEnd;
    }
    const uint8_t* packet = body + 20;
    const uint16_t linkType = ifaces_[interface].linkType;
    std::string why;
    Part part;
    if (linkType == kLinkTypeCalls) {
        if (!ReadPart(packet, captured, part, why)) {
            Fail(why);
            return Item::kEnd;
        }
        if (part.phase != kPhaseWhole) {
            Fail("a packet of the calls interface that is not a whole call");
            return Item::kEnd;
        }
        // Handles are numbered from 1 as they are opened, one per record at most (in a file
        // that continues another, the numbers go on from there).
        if (!continued_ && part.call.handle > records_) {
            Fail("a handle number beyond the handles a capture can have opened");
            return Item::kEnd;
        }
        call = std::move(part.call);
        call.requestRecord = records_;
        call.completionRecord = records_;
        call.complete = true;
        index = calls_++;
        return Item::kCall;
    }
    if (linkType != kLinkTypeUsbPcap) return Item::kEnd;  // another program's traffic
    uint64_t irp = 0;
    Bytes data;
    if (!UsbPacketData(packet, captured, irp, data, why)) {
        Fail(why);
        return Item::kEnd;
    }
    // The library's part is in the packet comment.
    bool found = false;
    Bytes bytes;
    size_t o = 20 + ((captured + 3u) & ~size_t{3});
    while (o + 4 <= bodySize && !found) {
        const uint16_t code = ReadU16(body + o);
        const uint16_t len = ReadU16(body + o + 2);
        if (code == kOptEnd || o + 4 + len > bodySize) break;
        if (code == kOptComment && IsOwnRequest(body + o + 4, len))
            return OwnPacket(packet, captured, interface);
        if (code == kOptComment && PartOfComment(body + o + 4, len, bytes)) {
            if (!ReadPart(bytes.data(), bytes.size(), part, why)) {
                Fail(why);
                return Item::kEnd;
            }
            found = true;
        }
        o += 4 + ((len + 3u) & ~3u);
    }
    if (!found) {
        Fail("a USB packet without the library's driver call (not written by NorvakLib)");
        return Item::kEnd;
    }
    if (!continued_ && part.call.handle > records_) {
        Fail("a handle number beyond the handles a capture can have opened");
        return Item::kEnd;
    }
    // IRP ids are unique in a capture; the interface is not compared, since a file merged
    // from pieces may describe the same device once per piece.
    auto pending = std::find_if(pending_.begin(), pending_.end(),
                                [&](const Pending& p) { return p.irp == irp; });
    if (part.phase == kPhaseRequest) {
        if (pending != pending_.end()) {
            Fail("a request whose IRP id is still pending");
            return Item::kEnd;
        }
        if (pending_.size() >= kMostPending) {
            Fail("more requests waiting for their completions than the library makes");
            return Item::kEnd;
        }
        call = std::move(part.call);
        call.data = std::move(data);
        call.requestRecord = records_;
        index = calls_++;
        pending_.push_back({irp, interface, index, call.kind, call.handle, DataIsOutgoing(call)});
        return Item::kCall;
    }
    if (part.phase != kPhaseCompletion) {
        Fail("a packet that holds a whole call");
        return Item::kEnd;
    }
    if (pending == pending_.end()) {
        // The request may be in the file this one continues.
        if (continued_) return Item::kEnd;
        Fail("a completion without its request");
        return Item::kEnd;
    }
    const Pending p = *pending;
    pending_.erase(pending);
    if (p.kind != part.call.kind || p.handle != part.call.handle) {
        Fail("a completion that does not belong to its request");
        return Item::kEnd;
    }
    call = std::move(part.call);
    call.data.clear();
    if (!p.outgoing) call.data = std::move(data);
    call.completionRecord = records_;
    call.complete = true;
    index = p.index;
    return Item::kCompletion;
}

Reader::Item Reader::OwnPacket(const uint8_t* packet, size_t size, uint32_t interface) {
    uint64_t irp = 0;
    Bytes data;
    std::string why;
    if (!UsbPacketData(packet, size, irp, data, why)) {
        Fail(why);
        return Item::kEnd;
    }
    auto pending = std::find_if(ownPending_.begin(), ownPending_.end(),
                                [&](const OwnPending& p) { return p.irp == irp; });
    uint8_t setup[8];
    if (UsbPacketSetup(packet, size, setup)) {
        // A GET_DESCRIPTOR of a standard descriptor from the device; anything else the
        // reader has no use for.
        if (setup[0] != 0x80 || setup[1] != 6 || pending != ownPending_.end()) return Item::kEnd;
        if (ownPending_.size() >= kMostPending) {
            Fail("more requests waiting for their completions than the library makes");
            return Item::kEnd;
        }
        OwnPending p;
        p.irp = irp;
        p.interface = interface;
        std::copy(setup, setup + 8, p.setup);
        ownPending_.push_back(p);
        return Item::kEnd;
    }
    // A completion; its request may be in a part of the file that was cut away.
    if (pending == ownPending_.end()) return Item::kEnd;
    const OwnPending p = *pending;
    ownPending_.erase(pending);
    if (UsbPacketStatus(packet) != 0 || data.empty()) return Item::kEnd;
    descriptor_ = Descriptor{};
    descriptor_.interface = p.interface;
    descriptor_.type = p.setup[3];
    descriptor_.index = p.setup[2];
    descriptor_.language = static_cast<uint16_t>(p.setup[4] | (p.setup[5] << 8));
    descriptor_.length = static_cast<uint16_t>(p.setup[6] | (p.setup[7] << 8));
    descriptor_.data = std::move(data);
    descriptor_.record = records_;
    descriptor_.path = p.interface < ifaces_.size() ? ifaces_[p.interface].name : std::string();
    return Item::kDescriptor;
}

Contents ReadAll(Reader& reader) {
    Contents out;
    Call call;
    uint64_t index = 0;
    for (;;) {
        const Reader::Item item = reader.Next(call, index);
        if (item == Reader::Item::kEnd) break;
        if (item == Reader::Item::kDescriptor) {
            out.descriptors.push_back(reader.LastDescriptor());
            continue;
        }
        if (item == Reader::Item::kCall) {
            out.calls.push_back(std::move(call));
            continue;
        }
        Call& c = out.calls[static_cast<size_t>(index)];
        c.result = call.result;
        c.count = call.count;
        c.status = call.status;
        c.completionTick = call.completionTick;
        c.completionMicros = call.completionMicros;
        if (!DataIsOutgoing(c)) c.data = std::move(call.data);
        c.completionRecord = call.completionRecord;
        c.complete = true;
        call = Call{};
    }
    out.interfaces = reader.Interfaces();
    out.records = reader.Records();
    out.truncated = reader.Truncated();
    out.error = reader.Error();
    return out;
}

Contents Read(const uint8_t* bytes, size_t size) {
    Reader reader(bytes, size);
    return ReadAll(reader);
}

Contents ReadFile(const std::string& path) {
    Reader reader(path);
    return ReadAll(reader);
}

}  // namespace norvak::capture
