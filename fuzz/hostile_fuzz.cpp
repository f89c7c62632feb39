// The hostile instrument: every command of a fixed sequence of calls over all
// subsystems is answered with bytes of the fuzz input (or with silence, a stall, an
// unplug, or the model's own answer, as the input says). Whatever comes back, no call
// may crash, hang, leak, write out of bounds or return a code outside the documented
// set, and the library must close cleanly.
//
// Input: byte 0 chooses the mode (bit 0 thread-safe, bit 1 blackbox connect, bit 2
// tracing on, bit 3 online runs), byte 1 the instrument families; the rest answers the commands.
#include "fuzz/hostile.h"
#include "fuzz/sequence.h"

using namespace norvak::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t mode = in.Byte();
    const uint8_t families = in.Byte();
    static constexpr uint16_t kTypes[] = {0x7140, 0x93B0, 0xA4D0, 0x5E0C, 0x72A5, 0x71C0};
    const uint16_t first = kTypes[families % 6];
    const uint16_t second = kTypes[(families >> 3) % 6];
    Bench bench(in, {first, second});
    RunSequence(in, mode);
    return 0;
}
