// The C entry of the virtual instruments (NorvakSim.h): a VirtualBench installed as
// NorvakLib's platform, for hosts that cannot use the C++ interface of sim/.
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "NorvakPlatform.h"
#include "NorvakSim.h"
#include "sim/online_model.h"
#include "sim/sim_driver.h"
#include "sim/virtual_bench.h"

namespace norvak::sim {
namespace {

constexpr size_t kMaxInstruments = 6;  // the slots of NorvakLib's device table

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "7140,93B0" -> {0x7140, 0x93B0}; "" -> {}; nothing for a text that is not such a list.
std::optional<std::vector<uint16_t>> ParseTypes(std::string_view text) {
    std::vector<uint16_t> types;
    if (text.empty()) return types;
    size_t pos = 0;
    while (true) {
        size_t comma = text.find(',', pos);
        const std::string_view item = text.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        if (item.empty() || item.size() > 4) return std::nullopt;
        uint16_t type = 0;
        for (char c : item) {
            const int digit = HexDigit(c);
            if (digit < 0) return std::nullopt;
            type = static_cast<uint16_t>(type * 16 + digit);
        }
        if (!VirtualBench::Models(type) || types.size() == kMaxInstruments) return std::nullopt;
        types.push_back(type);
        if (comma == std::string_view::npos) return types;
        pos = comma + 1;
    }
}

// The installed bench. Never destroyed by the process end: NorvakLib may still reach
// the driver from its own teardown, and a clock thread cannot be joined safely then.
struct EntryState {
    std::mutex mu;
    std::unique_ptr<VirtualBench> bench;
};

EntryState& State() {
    static EntryState* state = new EntryState;
    return *state;
}

NorvakErrorCode Install(const char* types, VirtualBench::Signals signals) {
    std::optional<std::vector<uint16_t>> parsed =
        types == nullptr ? std::optional(VirtualBench::DefaultTypes()) : ParseTypes(types);
    if (!parsed) return NORVAKLIB_E_PARAMETER;
    EntryState& state = State();
    std::lock_guard<std::mutex> lock(state.mu);
    auto bench = std::make_unique<VirtualBench>(*parsed, signals);
    // A host of this entry sees the library's trace lines where the built-in platform
    // puts them: on standard error, one per line (the driver keeps none of them, so a
    // long traced session does not grow).
    bench->Driver().SetEchoTrace(true);
    bench->Driver().SetKeepTrace(false);
    // The earlier bench stays alive through the switch: the library closes the handles
    // it opened there through it.
    const NorvakErrorCode result = NorvakLib_SetPlatform(&bench->Driver().Platform());
    if (result != NORVAKLIB_OK) return result;
    state.bench = std::move(bench);
    return NORVAKLIB_OK;
}

}  // namespace
}  // namespace norvak::sim

extern "C" NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_Install(const char* types) {
    using norvak::sim::VirtualBench;
    return norvak::sim::Install(types, VirtualBench::Signals::kLifelike);
}

extern "C" NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL
NorvakSim_InstallTestSignals(const char* types) {
    using norvak::sim::VirtualBench;
    return norvak::sim::Install(types, VirtualBench::Signals::kTest);
}

extern "C" NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_Remove(void) {
    using namespace norvak::sim;
    EntryState& state = State();
    std::lock_guard<std::mutex> lock(state.mu);
    if (!state.bench) return NORVAKLIB_OK;
    const NorvakErrorCode result = NorvakLib_SetPlatform(nullptr);
    if (result != NORVAKLIB_OK) return result;
    state.bench.reset();
    return NORVAKLIB_OK;
}

extern "C" NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_SetClockScale(uint32_t scale) {
    using namespace norvak::sim;
    if (scale == 0) return NORVAKLIB_E_PARAMETER;
    EntryState& state = State();
    std::lock_guard<std::mutex> lock(state.mu);
    if (!state.bench) return NORVAKLIB_E_NO_INSTRUMENT;
    state.bench->Driver().SetClockScale(scale);
    return NORVAKLIB_OK;
}

extern "C" NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_SetFastOnline(int32_t fast) {
    using namespace norvak::sim;
    EntryState& state = State();
    std::lock_guard<std::mutex> lock(state.mu);
    if (!state.bench) return NORVAKLIB_E_NO_INSTRUMENT;
    SimDriver& driver = state.bench->Driver();
    for (size_t i = 0; i < driver.InstrumentCount(); ++i) {
        SimInstrument& instrument = driver.Instrument(i);
        instrument.Locked([&] {
            if (auto* online = instrument.Feature<OnlineFeature>()) online->fast = fast != 0;
        });
    }
    return NORVAKLIB_OK;
}
