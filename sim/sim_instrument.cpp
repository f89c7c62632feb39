#include <cstring>

#include "sim/sim_driver.h"
#include "sim/sim_instrument.h"

namespace norvak::sim {
namespace {

// Mnemonics of the instrument's command set, longest first where one begins another.
constexpr const char* kMnemonics[] = {
    "PGSR", "PKTR", "PKCR", "PKCW", "PCR", "PKR", "PKW", "PLW", "PSR", "PSW", "PSS", "PSB",
    "PSZ",  "PSD",  "PGR",  "PGW",  "PIA", "PD",  "PT",  "FCL", "FP",  "YRA", "AKA", "AKV",
    "AS",   "AO",   "AR",   "MU",   "MI",  "MR",  "MF",  "M?",  "V",   "W",   "K",   "S",
    "O",    "B"};

bool StartsWith(const Bytes& bytes, const std::string& prefix) {
    return bytes.size() >= prefix.size() &&
           std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::string CommandRecord::Mnemonic() const {
    for (const char* m : kMnemonics)
        if (StartsWith(bytes, m)) return m;
    return {};
}

Bytes Identity::IdentificationReply() const {
    Bytes b;
    PutU16(b, typeCode);
    PutU16(b, variantCode);
    b.push_back(static_cast<uint8_t>(firmwareVersion >> 8));  // high byte first
    b.push_back(static_cast<uint8_t>(firmwareVersion));
    PutU16(b, sendBufferSize);
    PutU16(b, receiveBufferSize);
    PutU16(b, seriesSupport);
    uint32_t taktBits;
    std::memcpy(&taktBits, &takt, sizeof taktBits);
    PutU32(b, taktBits);
    b.push_back(valueFormat);
    b.push_back(countWidth);
    b.push_back(featureFlags);
    b.push_back(channelCountA);
    b.push_back(byte20);
    b.push_back(channelCountB);
    b.push_back(recordSizeCode);
    b.push_back(channelCountD);
    b.push_back(channelCountC);
    b.push_back(auxByte);
    b.push_back(minOnlineRate);
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    PutU32(b, 0);  // not used by the host
    PutU32(b, memorySize);
    return b;
}

SimInstrument::SimInstrument(Identity identity) : identity_(std::move(identity)) {}
SimInstrument::~SimInstrument() = default;

Identity SimInstrument::identity() const {
    std::lock_guard<std::mutex> lock(*mu_);
    return identity_;
}

void SimInstrument::SetIdentity(const Identity& identity) {
    std::lock_guard<std::mutex> lock(*mu_);
    identity_ = identity;
}

Faults SimInstrument::faults() const {
    std::lock_guard<std::mutex> lock(*mu_);
    return faults_;
}

void SimInstrument::SetFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(*mu_);
    faults_ = faults;
}

void SimInstrument::Script(const std::string& mnemonic, std::vector<Reaction> reactions) {
    std::lock_guard<std::mutex> lock(*mu_);
    for (Reaction& r : reactions) script_.emplace_back(mnemonic, std::move(r));
}

void SimInstrument::Send(Bytes bytes, bool bulk) {
    std::lock_guard<std::mutex> lock(*mu_);
    (bulk ? bulkQueue_ : replyQueue_).push_back({std::move(bytes), 0});
    driver_->arrived_.notify_all();
}

void SimInstrument::StallReplyPipe() {
    std::lock_guard<std::mutex> lock(*mu_);
    replyStalled_ = true;
    driver_->arrived_.notify_all();
}

std::vector<CommandRecord> SimInstrument::Commands() const {
    std::lock_guard<std::mutex> lock(*mu_);
    return commands_;
}

std::vector<CommandRecord> SimInstrument::Commands(const std::string& mnemonic) const {
    std::lock_guard<std::mutex> lock(*mu_);
    std::vector<CommandRecord> matching;
    for (const CommandRecord& c : commands_)
        if (c.Mnemonic() == mnemonic) matching.push_back(c);
    return matching;
}

void SimInstrument::ClearCommands() {
    std::lock_guard<std::mutex> lock(*mu_);
    commands_.clear();
}

void SimInstrument::SetPlugged(bool plugged) {
    std::lock_guard<std::mutex> lock(*mu_);
    plugged_ = plugged;
    if (!plugged) {
        replyQueue_.clear();
        bulkQueue_.clear();
    }
    driver_->arrived_.notify_all();
}

bool SimInstrument::Plugged() const {
    std::lock_guard<std::mutex> lock(*mu_);
    return plugged_;
}

int SimInstrument::WriteAttempts() const {
    std::lock_guard<std::mutex> lock(*mu_);
    return writeAttempts_;
}

int SimInstrument::ReadAttempts() const {
    std::lock_guard<std::mutex> lock(*mu_);
    return readAttempts_;
}

uint8_t SimInstrument::OperatingMode() const {
    std::lock_guard<std::mutex> lock(*mu_);
    return operatingMode_;
}

void SimInstrument::SetResponder(Responder responder) {
    std::lock_guard<std::mutex> lock(*mu_);
    responder_ = std::move(responder);
}

void SimInstrument::SetOverlapDetection(bool on) {
    std::lock_guard<std::mutex> lock(*mu_);
    detectOverlaps_ = on;
    overlaps_ = 0;
}

int SimInstrument::Overlaps() const {
    std::lock_guard<std::mutex> lock(*mu_);
    return overlaps_;
}

void SimInstrument::CheckOverlapLocked() {
    if (!detectOverlaps_) return;
    const std::thread::id me = std::this_thread::get_id();
    for (const std::thread::id& t : busyThreads_)
        if (t != me) {
            ++overlaps_;
            return;
        }
}

Reaction SimInstrument::React(const Bytes& command) {
    if (responder_)
        if (std::optional<Reaction> r = responder_(command)) return std::move(*r);
    for (auto it = script_.begin(); it != script_.end(); ++it) {
        if (it->first.empty() || StartsWith(command, it->first)) {
            Reaction r = std::move(it->second);
            script_.erase(it);
            return r;
        }
    }
    if (faults_.silent) return Reaction::None();
    return OnCommand(command);
}

Reaction SimInstrument::OnCommand(const Bytes& command) {
    if (StartsWith(command, "PGSR")) {
        Bytes b;
        PutU32(b, identity_.pgsrValue);
        return Reaction::Reply(b);
    }
    if (StartsWith(command, "PCR")) {
        if (identity_.pcrText.empty()) return Reaction::None();
        return Reaction::Reply(Bytes(identity_.pcrText.begin(), identity_.pcrText.end()));
    }
    if (command.size() == 1 && command[0] == 'V') return Reaction::Reply(identity_.IdentificationReply());
    if (command.size() == 3 && command[0] == 'W' && command[1] <= 1) {
        if (refuseModeSwitch > 0) {
            --refuseModeSwitch;
            return Reaction::Reply({1, operatingMode_});
        }
        // The acknowledgement, then the mode now in effect.
        operatingMode_ = command[1];
        return Reaction::Reply({0, operatingMode_});
    }
    for (auto& feature : features_)
        if (std::optional<Reaction> r = feature->OnCommand(*this, command)) return *r;
    return Reaction::None();  // an unknown command goes unanswered
}

std::optional<Bytes> SimInstrument::Produce(bool bulk, uint64_t nowUs, uint64_t& readyUs) {
    for (auto& feature : features_)
        if (std::optional<Bytes> b = feature->Produce(*this, bulk, nowUs, readyUs)) return b;
    return std::nullopt;
}

void SimInstrument::AddFeature(std::unique_ptr<SimFeature> feature) {
    std::lock_guard<std::mutex> lock(*mu_);
    features_.push_back(std::move(feature));
}

uint64_t SimInstrument::NowUsLocked() const {
    if (reactionUs_) return *reactionUs_;
    return driver_ ? driver_->NowUs() : 0;
}

void SimInstrument::QueueLocked(Bytes bytes, bool bulk, uint32_t delayMs) {
    const uint64_t now = driver_ ? driver_->NowUs() : 0;
    (bulk ? bulkQueue_ : replyQueue_).push_back({std::move(bytes), now + uint64_t{delayMs} * 1000});
    if (driver_) driver_->arrived_.notify_all();
}

}  // namespace norvak::sim
