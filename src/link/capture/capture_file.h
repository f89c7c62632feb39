// The capture file: every call the library makes on its platform port that reaches an
// instrument, written as pcapng with the USBPcap link type so that Wireshark shows the
// USB traffic, and read back for a replay. This module is the only one that knows the
// format; the capture decorator writes through it and the replay reads through it.
//
// Layout of a file:
//   - one section header block;
//   - one interface description block per device path (link type USBPcap), written
//     when the first handle on that path is opened;
//   - for each call that has a USB form (ReadFile, WriteFile, the control requests,
//     set configuration, reset and abort pipe): two enhanced packet blocks, the
//     request and the completion, paired by their IRP id, each with the USBPcap
//     header and the transfer's bytes, and a custom option with the driver call
//     itself (handle, I/O control code, input bytes, sizes, result, status);
//   - for each call without one (the interface list and paths, opening and closing
//     handles, bind and unbind pipe, the request timeout): one custom block that holds
//     the whole call.
// Records are numbered as Wireshark numbers its frames: every packet and custom block
// counts, from 1.
//
// Depends on the C++ standard library only, so that the virtual instruments' replay
// links it without the rest of the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace norvak::capture {

using Bytes = std::vector<uint8_t>;

// pcapng block types and the link type of the interfaces.
inline constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
inline constexpr uint32_t kInterfaceBlock = 1;
inline constexpr uint32_t kEnhancedPacketBlock = 6;
inline constexpr uint32_t kCustomBlock = 0x00000BAD;  // may be copied by rewriters
inline constexpr uint16_t kLinkTypeUsbPcap = 249;
// The enterprise number that marks the library's custom blocks and options.
inline constexpr uint32_t kEnterpriseNumber = 32473;

// The platform calls a capture holds.
enum class CallKind : uint8_t {
    kInterfaceList = 1,  // OpenInterfaceList: input the class GUID, code the flags
    kInterfacePath = 2,  // GetInterfacePath: code the index, outSize the buffer size
    kCreateFile = 3,     // CreateFile: input the path text; handle the new handle's number
    kCloseHandle = 4,
    kDeviceIoControl = 5,
    kReadFile = 6,
    kWriteFile = 7,
};

// One platform call with its result. `handle` numbers the handles of a capture in the
// order they were opened, from 1; 0 is "no handle".
struct Call {
    CallKind kind = CallKind::kDeviceIoControl;
    uint32_t handle = 0;
    uint32_t code = 0;     // I/O control code; interface index; interface list flags
    Bytes input;           // I/O control input, class GUID, device path (no zero byte)
    uint32_t outSize = 0;  // the caller's buffer size (read, I/O control output, path)
    // Bytes going to the device (WriteFile, the data phase of an OUT control request)
    // or coming from it (ReadFile, IN requests), and the path an enumeration returned.
    Bytes data;
    int32_t result = 0;   // the call's return value (CreateFile: 1 opened, 0 failed)
    uint32_t count = 0;   // *returned, *got or *put
    uint32_t status = 0;  // the thread's last-error value after a failed call
    uint32_t requestTick = 0;      // the platform's clock (GetTickCount)
    uint32_t completionTick = 0;
    uint64_t requestMicros = 0;    // a real-time clock in microseconds, for the pace
    uint64_t completionMicros = 0;

    // Filled by the reader.
    uint32_t requestRecord = 0;     // record numbers as Wireshark counts frames
    uint32_t completionRecord = 0;  // 0 while the completion is missing
    bool complete = false;
};

// True when the data of `call` goes to the device (it is part of the request).
bool DataIsOutgoing(const Call& call);

// Writes a capture file. Not thread-safe: the caller serialises the calls. Each record
// is flushed when written. After a write error every later call does nothing and
// Failed() stays true.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates (replaces) the file and writes its section header. `wallSeconds` is the
    // time of day (seconds since 1970) at the platform tick `tick`, so that Wireshark
    // shows the times of day the calls were made. False when the file cannot be written.
    bool Open(const std::string& path, int64_t wallSeconds, uint32_t tick);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }
    bool Failed() const { return failed_; }

    // The interface of `devicePath`, written on first use. Returns its id.
    uint32_t Interface(const std::string& devicePath);

    // A call with a USB form (UsbForm true): the request now, the completion when it
    // has come. `interface` from Interface(); `endpoint` the pipe's address (0x01,
    // 0x81, 0x85) for transfers and pipe requests. Returns the IRP id that pairs them.
    // Every record is written to the file by the time the next one is (so that a host
    // that ends abruptly leaves whole records behind); a request with `flushNow` false
    // may wait for the next record, so that a read's request and completion reach the
    // file together.
    uint64_t WriteRequest(const Call& call, uint32_t interface, uint8_t endpoint,
                          bool flushNow = true);
    void WriteCompletion(uint64_t irp, const Call& call, uint32_t interface, uint8_t endpoint);
    // A call without a USB form, whole.
    void WriteWhole(const Call& call);

    // Number of records written so far.
    uint32_t Records() const { return records_; }

private:
    // Writes what out_ holds when `flush`; otherwise the block waits for the next one.
    void Emit(bool flush);
    uint64_t Timestamp(uint32_t tick);
    // One enhanced packet block of a call's request or completion, appended to out_.
    void PutPacketBlock(uint64_t irp, const Call& call, bool completion, uint32_t interface,
                        uint8_t endpoint);

    std::FILE* file_ = nullptr;
    bool failed_ = false;
    std::vector<std::string> interfaces_;
    uint64_t nextIrp_ = 1;
    uint32_t records_ = 0;
    uint64_t lastTime_ = 0;  // the last timestamp, ticks extended past their wrap
    bool haveTime_ = false;
    int64_t tickOffsetSeconds_ = 0;
    Bytes out_;   // records not yet written, built in place
    Bytes part_;  // the library's part of a packet
};

// True for the calls the writer puts into packets: transfers, control requests, set
// configuration and unconfigure, reset and abort pipe.
bool UsbForm(const Call& call);

// A capture file read back.
struct Contents {
    std::vector<Call> calls;       // in the order of their requests
    std::vector<std::string> interfaces;  // device paths, by interface id
    uint32_t records = 0;          // whole records read
    bool truncated = false;        // the file ends inside a block
    std::string error;             // why reading stopped early, empty when it did not
};

// Reads a capture from memory. Never throws on bad input: what was read up to the
// first bad or incomplete block is returned, with `truncated` or `error` saying why
// reading stopped.
Contents Read(const uint8_t* bytes, size_t size);
// Reads a capture file; `error` says so when the file cannot be read.
Contents ReadFile(const std::string& path);

// The USBD status shown in the USBPcap header for a driver status (0 for success).
uint32_t UsbdStatus(bool ok, uint32_t status);

}  // namespace norvak::capture
