// The hostile instrument: a virtual instrument whose answers are taken from the fuzz
// input. Every command it receives (of the chosen mnemonics, or all) draws one control
// byte and, for a reply, the reply bytes; commands it leaves alone get the model's
// answer, so the fuzzer can reach past the first exchange of a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "NorvakLib.h"
#include "NorvakPlatform.h"
#include "sim/sim_driver.h"

namespace norvak::fuzz {

inline void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// The fuzz input as a stream; past its end every read gives 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
    sim::Bytes Take(size_t n) {
        if (n > size_ - at_) n = size_ - at_;
        sim::Bytes b(data_ + at_, data_ + at_ + n);
        at_ += n;
        return b;
    }
    // Fills `n` bytes at `out` (zeros past the end of the input).
    void Fill(void* out, size_t n) {
        const sim::Bytes b = Take(n);
        std::memset(out, 0, n);
        if (!b.empty()) std::memcpy(out, b.data(), b.size());
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The reaction the input asks for. Control byte c:
//   0-3  the model answers (or stays silent where it would)
//   4    no reply           5   the reply pipe stalls
//   6    unplugged: the instrument leaves the bus (it comes back at the next Reset)
//   7-   a reply: its length is the next byte (c 7-11), two bytes (c 12-13) or the
//        model's identification length (c 14-15); c >= 16 also delays it by c ms.
inline std::optional<sim::Reaction> ReactionFrom(Input& in, sim::SimInstrument& inst,
                                                 const sim::Bytes&) {
    const uint8_t c = in.Byte();
    const uint8_t kind = c & 15;
    if (kind <= 3) return std::nullopt;
    if (kind == 4) return sim::Reaction::None();
    if (kind == 5) return sim::Reaction::Stall();
    if (kind == 6) {
        sim::SimDriver::SetPluggedLocked(inst, false);
        return sim::Reaction::None();
    }
    size_t length;
    if (kind <= 11)
        length = in.Byte();
    else if (kind <= 13)
        length = in.U16() % 4097;
    else
        length = inst.IdentityLocked().IdentificationReply().size();
    sim::Reaction reply = sim::Reaction::Reply(in.Take(length), c >= 16 ? c >> 4 : 0);
    return reply;
}

// After the answer to an online start ("S" normal, "O" high-speed, "AO" raw): the
// transfers the instrument streams, taken from the input. Byte n, then n transfers of a
// length byte (times 16 when the length byte's top bit is set) and their bytes.
inline void QueueTransfers(Input& in, sim::SimInstrument& inst, const sim::Bytes& command) {
    const bool normal = command.size() >= 1 && command[0] == 'S';
    const bool highSpeed = command.size() >= 1 && command[0] == 'O';
    const bool raw = command.size() >= 2 && command[0] == 'A' && command[1] == 'O';
    if (!normal && !highSpeed && !raw) return;
    const uint8_t n = in.Byte() % 8;
    for (uint8_t i = 0; i < n && !in.Empty(); ++i) {
        const uint8_t l = in.Byte();
        const size_t length = (l & 0x80) ? static_cast<size_t>(l & 0x7F) * 16 + in.Byte() % 16 : l;
        inst.QueueLocked(in.Take(length), highSpeed || raw);
    }
}

// One fuzz run's virtual instruments and open library.
class Bench {
public:
    // `mnemonics`: the commands whose answers come from the input (empty: all).
    Bench(Input& in, std::initializer_list<uint16_t> types, std::vector<std::string> mnemonics = {})
        : in_(in), mnemonics_(std::move(mnemonics)) {
        driver_.SetClockScale(100000);
        for (uint16_t t : types) {
            sim::SimInstrument& inst = driver_.Attach(t);
            inst.SetResponder(
                [this, &inst](const sim::Bytes& command) { return Respond(inst, command); });
        }
        Check(NorvakLib_SetPlatform(&driver_.Platform()) == NORVAKLIB_OK, "platform");
    }
    ~Bench() {
        NorvakLib_Disconnect();
        NorvakLib_Close();
        Check(NorvakLib_SetPlatform(nullptr) == NORVAKLIB_OK, "platform reset");
        Check(driver_.Violations().empty(), "driver requests the driver table allows");
        Check(driver_.OpenHandleCount() == 0, "no handle left open");
    }
    sim::SimDriver& Driver() { return driver_; }
    // Stop drawing answers from the input (the model answers alone).
    void Tame() { tame_ = true; }

private:
    std::optional<sim::Reaction> Respond(sim::SimInstrument& inst, const sim::Bytes& command) {
        if (tame_ || in_.Empty()) return std::nullopt;
        if (!mnemonics_.empty()) {
            bool mine = false;
            for (const std::string& m : mnemonics_)
                mine = mine || (command.size() >= m.size() &&
                                std::memcmp(command.data(), m.data(), m.size()) == 0);
            if (!mine) return std::nullopt;
        }
        std::optional<sim::Reaction> r = ReactionFrom(in_, inst, command);
        if (r && r->kind == sim::Reaction::Kind::kReply) {
            // The answer goes first, the streamed transfers behind it.
            inst.QueueLocked(r->bytes, r->bulk, r->delayMs);
            QueueTransfers(in_, inst, command);
            return sim::Reaction::None();
        }
        return r;
    }

    Input& in_;
    std::vector<std::string> mnemonics_;
    bool tame_ = false;
    sim::SimDriver driver_;
};

// Result codes of the library: 0, the update phases, or 0xE0000001 and up.
inline bool Documented(uint32_t r) {
    return r == 0 || (r >= 0xE0000001u && r <= 0xE00000FFu);
}

}  // namespace norvak::fuzz
