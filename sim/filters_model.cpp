#include "sim/filters_model.h"

#include <cstring>
#include <memory>

namespace norvak::sim {
namespace {

constexpr size_t kMnemonicLength = 3;
constexpr uint8_t kAccepted = 0;
constexpr uint8_t kUnusedRefreshByte = 0xA5;

bool Is(const Bytes& command, const char* mnemonic) {
    return command.size() >= kMnemonicLength &&
           std::memcmp(command.data(), mnemonic, kMnemonicLength) == 0;
}

void PutU16At(Bytes& b, size_t offset, uint16_t v) {
    b[offset] = static_cast<uint8_t>(v);
    b[offset + 1] = static_cast<uint8_t>(v >> 8);
}

Bytes PatternImage(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(0x30 + 7 * i);
    return b;
}

}  // namespace

Bytes DefaultFilterImage(uint16_t typeCode) {
    if (typeCode == 0x93B0) {
        Bytes b = PatternImage(kSimShortFilterImageSize);
        b[0] = 0x01;  // header
        b[15] = 2;    // instrument-wide hardware filter
        for (size_t i = 0; i < 6; ++i) {
            b[16 + i] = static_cast<uint8_t>(1 + i % 3);
            PutU16At(b, 28 + 2 * i, static_cast<uint16_t>(2 * i));
        }
        for (size_t k = 0; k < 2; ++k) {
            PutU16At(b, 40 + 2 * k, static_cast<uint16_t>(k + 1));  // stored code 0 to 3
            PutU16At(b, 44 + 2 * k, static_cast<uint16_t>(1000 * (k + 1)));
        }
        return b;
    }
    if (typeCode == 0xA4D0) {
        Bytes b = PatternImage(kSimLongFilterImageSize);
        b[0] = 0x02;
        for (size_t k = 0; k < 4; ++k) {
            PutU16At(b, 126 + 2 * k, static_cast<uint16_t>(k));
            PutU16At(b, 142 + 2 * k, static_cast<uint16_t>(100 * (k + 1)));
        }
        for (size_t i = 0; i < 20; ++i) PutU16At(b, 158 + 2 * i, static_cast<uint16_t>(10 * i));
        return b;
    }
    return {};
}

std::optional<Reaction> FiltersModel::OnCommand(SimInstrument&, const Bytes& command) {
    if (command.size() == kMnemonicLength && Is(command, "PIA")) return OnRefresh();
    if (state.image.empty()) return std::nullopt;
    if (command.size() == kMnemonicLength && Is(command, "PGR")) return OnRead();
    if (Is(command, "PGW")) return OnWrite(command);
    return std::nullopt;
}

Reaction FiltersModel::OnRead() const {
    return Reaction::Reply(state.image);
}

Reaction FiltersModel::OnWrite(const Bytes& command) {
    // An image of the wrong size is refused like any other the instrument will not take.
    if (state.refuseWrites > 0 || command.size() != kMnemonicLength + state.image.size()) {
        if (state.refuseWrites > 0) --state.refuseWrites;
        return Reaction::Reply({state.refusalByte});
    }
    state.image.assign(command.begin() + kMnemonicLength, command.end());
    ++state.writesTaken;
    return Reaction::Reply({kAccepted});
}

Reaction FiltersModel::OnRefresh() {
    ++state.refreshes;
    if (!state.answersRefresh) return Reaction::None();
    return Reaction::Reply({state.refreshStatus, kUnusedRefreshByte, state.refreshValue});
}

void AttachFilters(SimInstrument& instrument) {
    instrument.AddFeature(std::make_unique<FiltersModel>(instrument.identity().typeCode));
}

}  // namespace norvak::sim
