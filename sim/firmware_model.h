// The firmware receiver of the 0x7140 model: it takes the clock commands, the image in
// checksummed blocks and the flash command, then programs its flash, leaves the bus
// and comes back with the new firmware (or stays away), on the driver's clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sim/sim_instrument.h"

namespace norvak::sim {

class FirmwareModel : public SimFeature {
public:
    ~FirmwareModel() override;

    std::optional<Reaction> OnCommand(SimInstrument& instrument, const Bytes& command) override;

    // ---- settings a test chooses (inside SimInstrument::Locked) ----
    // Valid "FP" blocks at this image offset are refused ("n") this many times.
    uint32_t refuseAtOffset = 0;
    int refuseTimes = 0;
    // After "FCL" is answered, the instrument leaves the bus after this many
    // milliseconds of the driver's clock ...
    uint32_t dropAfterMs = 100;
    // ... and is back this long after "FCL"; a negative value: it stays away.
    int64_t comeBackAfterMs = 16000;
    // While set, it stays away after its restart, however long comeBackAfterMs has
    // passed: a gate the test opens (clears) to let it come back.
    bool holdAway = false;
    // The firmware version word it identifies with once back; 0: taken from the version
    // text of the image it programmed ("2.10" gives 0x0210).
    uint16_t newFirmwareVersion = 0;

    // ---- what it received ----
    struct Date {
        uint8_t day, month;
        uint16_t year;
    };
    struct Time {
        uint8_t hour, minute, second;
    };
    std::vector<Date> dates;  // every "PD"
    std::vector<Time> times;  // every "PT"
    Bytes image;              // the image bytes accepted so far (an offset 0 block restarts it)
    int acceptedBlocks = 0;
    int refusedBlocks = 0;   // refused on purpose (refuseTimes)
    int badBlocks = 0;       // refused: wrong length, offset gap or check byte
    int oversizeBlocks = 0;  // commands longer than the receive buffer (accepted anyway)
    int flashCommands = 0;
    Bytes flashed;      // the image the last "FCL" programmed
    bool away = false;  // off the bus after programming
    bool back = false;  // back on the bus with the new firmware

private:
    Reaction OnBlock(const Bytes& command);
    Reaction OnFlash(SimInstrument& instrument);
    // Waits until the driver's clock shows `virtualUs`; false when the model is going away.
    bool WaitUntil(SimDriver& driver, uint64_t virtualUs);
    void Restart(SimInstrument& instrument, uint64_t flashUs, uint32_t dropMs, int64_t backMs);

    std::thread restart_;
    std::atomic<bool> restartDone_{true};
    std::mutex waitMu_;
    std::condition_variable wake_;
    bool stopping_ = false;  // under waitMu_
};

// The firmware version word for a version text: the major number in the high byte, the
// digits after the point read as hexadecimal digits in the low byte ("1.04" is 0x0104).
uint16_t FirmwareVersionWord(const Bytes& image);

}  // namespace norvak::sim
