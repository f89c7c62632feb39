// A virtual instrument: a USB device with a reply pipe (0x81), a command pipe (0x01),
// a bulk pipe (0x85) and vendor requests on endpoint 0, and the command handling of
// its instrument family. Its state is kept apart from the command handling, so a test
// can set it up and look at it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvak::sim {

using Bytes = std::vector<uint8_t>;

// How a command reached the instrument.
enum class Route { kCommandPipe, kControlRequest };

struct CommandRecord {
    uint64_t timeUs;  // microseconds since the driver was made
    Route route;
    Bytes bytes;
    std::string Mnemonic() const;  // the leading upper-case letters and '?'
};

// What the instrument does in answer to one command.
struct Reaction {
    enum class Kind {
        kReply,     // queue `bytes` on the reply pipe (or the bulk pipe if `bulk`)
        kNoReply,   // swallow the command
        kStall,     // stall the reply pipe (the bulk pipe if `bulk`): reads fail with
                    // 0xE0000004 until it is reset
    };
    Kind kind = Kind::kReply;
    Bytes bytes;
    bool bulk = false;
    uint32_t delayMs = 0;  // the reply becomes readable this long after the command

    static Reaction Reply(Bytes b, uint32_t delayMs = 0) {
        return Reaction{Kind::kReply, std::move(b), false, delayMs};
    }
    static Reaction BulkReply(Bytes b) { return Reaction{Kind::kReply, std::move(b), true, 0}; }
    static Reaction None() { return Reaction{Kind::kNoReply, {}, false, 0}; }
    static Reaction Stall() { return Reaction{Kind::kStall, {}, false, 0}; }
    static Reaction BulkStall() { return Reaction{Kind::kStall, {}, true, 0}; }
};

// What identification reports ("V", "PGSR", "PCR").
struct Identity {
    uint16_t typeCode = 0;
    uint16_t variantCode = 0;
    uint16_t firmwareVersion = 0;  // sent high byte first
    uint16_t sendBufferSize = 1000;
    uint16_t receiveBufferSize = 50;
    uint16_t seriesSupport = 0;
    float takt = 1e-6f;
    uint8_t valueFormat = 1;
    uint8_t countWidth = 2;
    uint8_t featureFlags = 0;
    uint8_t channelCountA = 0;
    uint8_t byte20 = 0;
    uint8_t channelCountB = 0;
    uint8_t recordSizeCode = 0x31;
    uint8_t channelCountD = 0;
    uint8_t channelCountC = 0;
    uint8_t auxByte = 0;
    uint8_t minOnlineRate = 0;
    std::string name;
    uint32_t memorySize = 0;
    uint32_t pgsrValue = 0;
    std::string pcrText;

    // The "V" reply bytes in the instrument's layout.
    Bytes IdentificationReply() const;
};

// Faults a test can inject. Counters count down as the fault strikes.
struct Faults {
    bool silent = false;            // answers no command at all
    int failWrites = 0;             // this many command writes fail
    int failOpenRole = -1;          // the CreateFile of this pipe role fails (0 EP5, 1 EP1 IN, 2 EP1 OUT)
    bool failPathFetch = false;     // the interface detail (path) cannot be fetched
    uint32_t configurationStatus = 0;  // non-zero: set configuration fails with it
    uint8_t failBindEndpoint = 0;   // the bind of this endpoint fails
    bool noDescriptor = false;      // string descriptor 2 does not come back
    uint32_t shortenRepliesTo = 0xFFFFFFFF;  // every reply is cut to this many bytes
    uint32_t writeDelayMs = 0;      // a command write takes this long
};

class SimDriver;
class SimInstrument;

// One subsystem's part of an instrument model: its commands and its state. Each lives in
// its own file; the family models attach the features their instruments have.
class SimFeature {
public:
    virtual ~SimFeature() = default;
    // Called with the driver's lock held for every command the instrument receives;
    // nullopt when the command is not this feature's.
    virtual std::optional<Reaction> OnCommand(SimInstrument& instrument, const Bytes& command) = 0;
    // Streaming: called with the driver's lock held when the host reads the reply pipe
    // (`bulk` false) or the bulk pipe and nothing is queued there. Returns the transfer the
    // instrument has ready at `nowUs`, or nullopt and lowers `readyUs` to the time it
    // will have one (leaves it when it will not).
    virtual std::optional<Bytes> Produce(SimInstrument& instrument, bool bulk, uint64_t nowUs,
                                         uint64_t& readyUs) {
        (void)instrument, (void)bulk, (void)nowUs, (void)readyUs;
        return std::nullopt;
    }
};

class SimInstrument {
public:
    explicit SimInstrument(Identity identity);
    virtual ~SimInstrument();

    // Everything below locks the driver, so tests may call it while the library runs.
    Identity identity() const;
    void SetIdentity(const Identity& identity);
    Faults faults() const;
    void SetFaults(const Faults& faults);

    // Replies used, in order, for the next commands whose mnemonic is `mnemonic` (an empty
    // mnemonic matches any command), before the model's own answer.
    void Script(const std::string& mnemonic, std::vector<Reaction> reactions);
    // Queues bytes on the reply pipe as if the instrument sent them unasked.
    void Send(Bytes bytes, bool bulk = false);
    // Stalls the reply pipe: reads fail with 0xE0000004 until the pipe is reset.
    void StallReplyPipe();

    std::vector<CommandRecord> Commands() const;
    // The commands received with this mnemonic.
    std::vector<CommandRecord> Commands(const std::string& mnemonic) const;
    void ClearCommands();

    // Unplugged: it is no longer enumerated and its pipes fail; plugged back in, it is.
    void SetPlugged(bool plugged);
    bool Plugged() const;

    // Command writes tried (pipe or control request) and reads of the reply path tried.
    int WriteAttempts() const;
    int ReadAttempts() const;

    uint8_t OperatingMode() const;  // 1 blackbox, 0 normal (the last "W" accepted)
    int refuseModeSwitch = 0;       // this many "W" are refused (first reply byte 1)

    // A responder that decides the reaction to each command before the script and the
    // model (a hostile instrument for fuzzing); nullopt leaves the command to them. Runs
    // with the driver's lock held. None is set by default.
    using Responder = std::function<std::optional<Reaction>(const Bytes& command)>;
    void SetResponder(Responder responder);

    // Overlap detection (off by default): counts the commands and reply-pipe reads that
    // reach this instrument from one thread while another thread is inside a command
    // write or a reply read of it. Exchanges run one at a time never overlap.
    void SetOverlapDetection(bool on);
    int Overlaps() const;

    void AddFeature(std::unique_ptr<SimFeature> feature);
    // The attached feature of type T, or null.
    template <class T>
    T* Feature() {
        for (auto& f : features_)
            if (T* t = dynamic_cast<T*>(f.get())) return t;
        return nullptr;
    }
    // Runs `f` with the driver's lock held: for tests that set up or look at feature state
    // while the library may be talking to the instrument.
    template <class F>
    auto Locked(F&& f) {
        std::lock_guard<std::mutex> lock(*mu_);
        return f();
    }

    // For features, with the driver's lock already held (inside OnCommand or Locked):
    const Identity& IdentityLocked() const { return identity_; }
    Identity& MutableIdentityLocked() { return identity_; }
    // The driver's clock (microseconds), for features that keep time.
    uint64_t NowUsLocked() const;
    // Queues a transfer on the reply pipe (or the bulk pipe) as if the instrument sent it.
    void QueueLocked(Bytes bytes, bool bulk, uint32_t delayMs = 0);
    // The driver's lock, for features that run a thread of their own (streaming).
    std::mutex& DriverMutex() { return *mu_; }

private:
    friend class SimDriver;
    Reaction React(const Bytes& command);
    Reaction OnCommand(const Bytes& command);
    std::optional<Bytes> Produce(bool bulk, uint64_t nowUs, uint64_t& readyUs);

    std::mutex ownMu_;
    std::mutex* mu_ = &ownMu_;  // the driver's lock once attached
    SimDriver* driver_ = nullptr;
    Identity identity_;
    Faults faults_;
    std::vector<std::pair<std::string, Reaction>> script_;
    std::vector<std::unique_ptr<SimFeature>> features_;
    std::vector<CommandRecord> commands_;
    // While the instrument reacts to a command: the instant the command arrived, so that
    // what it measures for the command (a stream's start, an actual value) belongs to the
    // time in the command log however long the reaction takes.
    std::optional<uint64_t> reactionUs_;
    bool plugged_ = true;
    uint8_t operatingMode_ = 0;

    // Pipe state, kept by the driver.
    struct QueuedTransfer {
        Bytes bytes;
        uint64_t readyUs;
    };
    std::deque<QueuedTransfer> replyQueue_;
    std::deque<QueuedTransfer> bulkQueue_;
    bool replyStalled_ = false;
    bool bulkStalled_ = false;
    uint32_t requestTimeoutMs_ = 1000;
    uint32_t abortGeneration_ = 0;
    int openAttempt_ = 0;  // pipe role of the next CreateFile
    Responder responder_;
    bool detectOverlaps_ = false;
    int overlaps_ = 0;
    std::vector<std::thread::id> busyThreads_;  // threads inside a write or reply read
    // With the driver's lock held: counts an overlap when another thread is busy here.
    void CheckOverlapLocked();
    int writeAttempts_ = 0;
    int readAttempts_ = 0;
};

// A model of the instrument family of `typeCode` (0x7140, 0x93B0, 0xA4D0, 0x5E0C, the
// 0x72A0 family, 0x71C0) with plausible identification data.
std::unique_ptr<SimInstrument> MakeInstrument(uint16_t typeCode);

}  // namespace norvak::sim
