// The capture file: every call the library makes on its platform port that reaches an
// instrument, written as pcapng so that Wireshark and its tools (editcap, mergecap,
// tshark -w) show, cut and merge it, and read back for a replay. This module is the only
// one that knows the format; the capture decorator writes through it and the replay reads
// through it. Split by job: blocks (the byte layouts), the writer, the reader.
//
// Layout of a file:
//   - one section header block;
//   - interface 0, "NorvakLib calls", of link type LINKTYPE_USER0: one packet for each
//     call without a USB form (the interface list and paths, opening and closing
//     handles, bind and unbind pipe, the request timeout), its bytes the whole call;
//   - one interface per device path (link type USBPcap), described when the first
//     handle on that path is opened; the devices are numbered from 1 as on a bus;
//   - for each call that has a USB form (ReadFile, WriteFile, the control requests, set
//     configuration, reset and abort pipe): two packets, the request and the completion,
//     paired by their IRP id, each with the USBPcap header and the transfer's bytes, and
//     a packet comment that names the driver call and holds it (handle, I/O control code,
//     input bytes, sizes, result, status) after the line "NorvakLib call " in hex;
//   - after the first handle on a device path is opened, the device's own descriptors as
//     a bus shows them to a host that enumerates it: GET_DESCRIPTOR requests on endpoint 0
//     for the device descriptor and the configuration descriptor (its first 9 bytes, then
//     the whole configuration with its interface and endpoint descriptors), each a request
//     and a completion like the calls' transfers. The capture asks for them itself, so
//     that Wireshark knows the device's interface class and endpoints; their comments end
//     in the line "NorvakLib capture's own request" instead of a call, and the reader gives
//     them as descriptors, never as calls of the host. A file that continues another
//     repeats them after its interfaces.
// Everything is in packets and packet comments, which Wireshark's tools write back as
// they read them, so a file cut or merged by them stays replayable. Every packet carries
// the wall-clock time of its transfer in microseconds.
// Records are numbered as Wireshark numbers its frames: every packet counts, from 1.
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
inline constexpr uint16_t kLinkTypeUsbPcap = 249;
inline constexpr uint16_t kLinkTypeCalls = 147;  // LINKTYPE_USER0
// The interface of the calls without a USB form.
inline constexpr uint32_t kCallsInterface = 0;
// The longest block the reader takes: far beyond any record of the library, and a bound
// on what a hostile or broken file can make it hold.
inline constexpr uint32_t kLongestBlock = 16u << 20;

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
    int32_t result = 0;        // the call's return value (CreateFile: 1 opened, 0 failed)
    uint32_t count = 0;        // *returned, *got or *put
    uint32_t status = 0;       // the thread's last-error value after a failed call
    uint32_t requestTick = 0;  // the platform's clock (GetTickCount)
    uint32_t completionTick = 0;
    // The wall clock in microseconds since 1970 (steady through the capture): the time
    // Wireshark shows, and the pace a replay keeps.
    uint64_t requestMicros = 0;
    uint64_t completionMicros = 0;

    // Filled by the reader.
    uint32_t requestRecord = 0;     // record numbers as Wireshark counts frames
    uint32_t completionRecord = 0;  // 0 while the completion is missing
    bool complete = false;
};

// True when the data of `call` goes to the device (it is part of the request).
bool DataIsOutgoing(const Call& call);

// A standard descriptor the capture asked a device for itself (GET_DESCRIPTOR on endpoint
// 0, recipient the device): not a call of the host.
struct Descriptor {
    uint32_t interface = 0;  // the device's interface id in the file
    uint8_t type = 0;        // 1 device, 2 configuration
    uint8_t index = 0;
    uint16_t language = 0;
    uint16_t length = 0;  // the length asked for (wLength)
    Bytes data;           // what the device answered
    // The wall clock at the request and at its completion (for the writer).
    uint64_t requestMicros = 0;
    uint64_t completionMicros = 0;
    // Filled by the reader: the completion's record number, the device path.
    uint32_t record = 0;
    std::string path;
};
inline constexpr uint8_t kDeviceDescriptor = 1;
inline constexpr uint8_t kConfigurationDescriptor = 2;
inline constexpr uint16_t kDeviceDescriptorSize = 18;
inline constexpr uint16_t kConfigurationHeaderSize = 9;

// Writes a capture file. Not thread-safe: the caller serialises the calls. Each record
// is flushed when written. After a write error every later call does nothing, Failed()
// stays true and Error() says why.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates a new file and writes its section header and the calls interface. The file
    // is `path` when no file of that name exists; an existing file is never replaced:
    // the capture then goes to "<stem>-<start time>[-N]<extension>" beside it (another
    // program may be writing the first). `startTime` is the time of the start as
    // "YYYYMMDDTHHMMSSZ" (UTC). False when no file can be created (Error() says why).
    // `create` makes a file that must not exist (null with an errno value when it
    // exists, EEXIST, or cannot be made); the default is the C library's fopen "wbx",
    // which is atomic where the C library has it.
    using CreateFn = std::FILE* (*)(const char* path, int* error);
    bool Open(const std::string& path, const std::string& startTime, CreateFn create = nullptr);
    // Goes on in a new file (named as Open names it): the section header says which file
    // it continues, and the device interfaces are described again in the same order, so
    // their ids stay. The current file is closed first. False as Open.
    bool Continue(const std::string& path, const std::string& startTime, CreateFn create = nullptr);
    void Close();
    // Bytes written to the current file.
    uint64_t Size() const { return size_; }
    bool IsOpen() const { return file_ != nullptr; }
    bool Failed() const { return failed_; }
    // The file written.
    const std::string& Path() const { return path_; }
    // Why the file could not be created or written, with the system's reason.
    const std::string& Error() const { return error_; }

    // The interface of `devicePath`, written on first use. Returns its id (from 1);
    // `described`, when given, tells whether this call described it.
    uint32_t Interface(const std::string& devicePath, bool* described = nullptr);
    // A descriptor the capture asked device `interface` for itself: its request and its
    // completion. Kept, so that a file that continues this one repeats it.
    void WriteDescriptor(const Descriptor& descriptor);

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
    // A call without a USB form, whole, on the calls interface.
    void WriteWhole(const Call& call);

    // Number of records written so far.
    uint32_t Records() const { return records_; }

private:
    // Writes what out_ holds when `flush`; otherwise the block waits for the next one.
    void Emit(bool flush);
    void Fail(int error);
    uint64_t PacketTime(uint64_t micros);
    // One packet block of a call's request or completion, appended to out_.
    void PutPacketBlock(uint64_t irp, const Call& call, bool completion, uint32_t interface,
                        uint8_t endpoint);
    // The request and the completion of a descriptor, appended to out_.
    void PutDescriptorBlocks(const Descriptor& descriptor, uint64_t requestTime,
                             uint64_t completionTime);

    std::FILE* file_ = nullptr;
    bool failed_ = false;
    std::string path_;
    std::string error_;
    std::vector<std::string> interfaces_;  // by id; 0 is the calls interface
    std::vector<Descriptor> descriptors_;  // written so far, for a file that continues
    uint64_t size_ = 0;
    // Creates the file and writes its section header (with `continues` as its comment
    // when not empty) and the calls interface.
    bool Begin(const std::string& path, const std::string& startTime, CreateFn create,
               const std::string& continues);
    void DescribeInterface(const std::string& devicePath);
    uint64_t nextIrp_ = 1;
    uint32_t records_ = 0;
    uint64_t lastTime_ = 0;  // of the last packet
    Bytes out_;              // records not yet written, built in place
    Bytes part_;             // the library's part of a packet
    std::string comment_;
};

// True for the calls the writer puts into packets: transfers, control requests, set
// configuration and unconfigure, reset and abort pipe.
bool UsbForm(const Call& call);

// Reads a capture block by block, from a file or from memory, holding one block at a
// time: memory stays bounded whatever the file's size. Never throws on bad input;
// reading stops at the first bad or incomplete block, with Truncated() or Error()
// saying why.
class Reader {
public:
    // Reads `size` bytes at `bytes`, which must outlive the reader.
    Reader(const uint8_t* bytes, size_t size);
    // Reads the file at `path`; Error() says so when it cannot be opened.
    explicit Reader(const std::string& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // What the next record held.
    enum class Item {
        kCall,        // a call's request (or a whole call): `call`, numbered `index`
        kCompletion,  // the completion of call `index`: its fields in `call`
        kDescriptor,  // a descriptor the capture asked for itself: LastDescriptor()
        kEnd,         // no further record (end of file, or a bad or cut-off block)
    };
    // Calls are numbered from 0 in the order of their requests. A completion's `call`
    // holds result, count, status, completionTick, completionMicros, completionRecord
    // and, for data coming from the device, data.
    Item Next(Call& call, uint64_t& index);

    // The descriptor of the last kDescriptor item.
    const Descriptor& LastDescriptor() const { return descriptor_; }

    uint32_t Records() const { return records_; }  // whole records read
    bool Truncated() const { return truncated_; }  // the file ends inside a block
    const std::string& Error() const { return error_; }
    bool SawSection() const { return haveSection_; }
    bool SawCallsInterface() const { return haveCallsInterface_; }
    // The file continues another one (a capture with a size limit): its first records may
    // complete requests that the other file holds.
    bool Continued() const { return continued_; }
    // Device paths, by interface id (the calls interface's entry is empty).
    const std::vector<std::string>& Interfaces() const { return interfaces_; }

private:
    struct Interface {
        uint16_t linkType = 0;
        std::string name;
    };
    struct Pending {
        uint64_t irp = 0;
        uint32_t interface = 0;
        uint64_t index = 0;
        CallKind kind = CallKind::kReadFile;
        uint32_t handle = 0;
        bool outgoing = false;
    };
    // A descriptor request of the capture's own waiting for its completion.
    struct OwnPending {
        uint64_t irp = 0;
        uint32_t interface = 0;
        uint8_t setup[8] = {};
    };
    // A packet of the capture's own requests: kDescriptor for a completion that answered,
    // kEnd with done_ unset for anything else.
    Item OwnPacket(const uint8_t* packet, size_t size, uint32_t interface);
    // The next block's bytes in block_; false at the end (with truncated_ or error_).
    bool NextBlock(uint32_t& type);
    size_t Fill(uint8_t* to, size_t n);
    void Fail(const std::string& why);
    Item Packet(Call& call, uint64_t& index);

    std::FILE* file_ = nullptr;
    const uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
    size_t at_ = 0;
    bool done_ = false;
    Bytes block_;
    uint32_t records_ = 0;
    uint64_t calls_ = 0;
    bool truncated_ = false;
    bool haveSection_ = false;
    bool haveCallsInterface_ = false;
    bool continued_ = false;
    std::string error_;
    std::vector<Interface> ifaces_;
    std::vector<std::string> interfaces_;
    std::vector<Pending> pending_;
    std::vector<OwnPending> ownPending_;
    Descriptor descriptor_;
};

// A capture file read back whole: for tests and small files.
struct Contents {
    std::vector<Call> calls;              // in the order of their requests
    std::vector<std::string> interfaces;  // device paths, by interface id
    std::vector<Descriptor> descriptors;  // the capture's own, in the order of the file
    uint32_t records = 0;                 // whole records read
    bool truncated = false;               // the file ends inside a block
    std::string error;                    // why reading stopped early, empty when it did not
};
Contents ReadAll(Reader& reader);
Contents Read(const uint8_t* bytes, size_t size);
Contents ReadFile(const std::string& path);

// The USBD status shown in the USBPcap header for a driver status (0 for success).
uint32_t UsbdStatus(bool ok, uint32_t status);

// The names the library's trace gives: "DeviceIoControl", ... and the driver requests'
// "IOCTL_USBIO_..." (null for a code it does not know).
const char* CallKindName(CallKind kind);
const char* DriverRequestName(uint32_t code);

}  // namespace norvak::capture
