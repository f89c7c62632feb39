#include "sim/firmware_model.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "sim/sim_driver.h"

namespace norvak::sim {
namespace {

constexpr uint8_t kAccepted = 0x79;  // 'y'
constexpr uint8_t kRefused = 0x6E;   // 'n'
constexpr char kVersionMarker[] = "_QV_Version:";

bool Is(const Bytes& command, const char* mnemonic, size_t length) {
    const size_t n = std::strlen(mnemonic);
    return command.size() == length && std::memcmp(command.data(), mnemonic, n) == 0;
}

bool StartsWith(const Bytes& command, const char* mnemonic) {
    const size_t n = std::strlen(mnemonic);
    return command.size() >= n && std::memcmp(command.data(), mnemonic, n) == 0;
}

}  // namespace

uint16_t FirmwareVersionWord(const Bytes& image) {
    const char* marker = kVersionMarker;
    auto it = std::search(image.begin(), image.end(), marker, marker + sizeof kVersionMarker - 1);
    if (it == image.end()) return 0;
    it += sizeof kVersionMarker - 1;
    std::string text;
    while (it != image.end() && *it != 0 && text.size() < 16)
        text.push_back(static_cast<char>(*it++));
    const size_t point = text.find('.');
    const unsigned major = static_cast<unsigned>(std::atoi(text.c_str())) & 0xFF;
    unsigned minor = 0;
    if (point != std::string::npos)
        for (size_t i = point + 1; i < text.size() && i < point + 3; ++i)
            if (text[i] >= '0' && text[i] <= '9')
                minor = minor * 16 + static_cast<unsigned>(text[i] - '0');
    return static_cast<uint16_t>(major << 8 | minor);
}

FirmwareModel::~FirmwareModel() {
    {
        std::lock_guard<std::mutex> lock(waitMu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (restart_.joinable()) restart_.join();
}

std::optional<Reaction> FirmwareModel::OnCommand(SimInstrument& instrument, const Bytes& command) {
    if (Is(command, "PD", 6)) {
        dates.push_back(
            Date{command[2], command[3], static_cast<uint16_t>(command[4] << 8 | command[5])});
        return Reaction::Reply({kAccepted});
    }
    if (Is(command, "PT", 5)) {
        times.push_back(Time{command[2], command[3], command[4]});
        return Reaction::Reply({kAccepted});
    }
    if (Is(command, "FCL", 3)) return OnFlash(instrument);
    if (StartsWith(command, "FP")) {
        if (command.size() > instrument.IdentityLocked().receiveBufferSize) ++oversizeBlocks;
        return OnBlock(command);
    }
    return std::nullopt;
}

Reaction FirmwareModel::OnBlock(const Bytes& command) {
    if (command.size() < 9) {
        ++badBlocks;
        return Reaction::Reply({kRefused});
    }
    const uint32_t n = command[2] | uint32_t{command[3]} << 8;
    const uint32_t offset = command[4] | uint32_t{command[5]} << 8 | uint32_t{command[6]} << 16 |
                            uint32_t{command[7]} << 24;
    uint8_t check = 0;
    for (size_t i = 8; i + 1 < command.size(); ++i) check ^= command[i];
    const bool lengthOk = command.size() == n + 9u;
    const bool offsetOk = offset == 0 || offset == image.size();
    if (!lengthOk || !offsetOk || check != command.back()) {
        ++badBlocks;
        return Reaction::Reply({kRefused});
    }
    if (refuseTimes > 0 && offset == refuseAtOffset) {
        --refuseTimes;
        ++refusedBlocks;
        return Reaction::Reply({kRefused});
    }
    if (offset == 0) image.clear();
    image.insert(image.end(), command.begin() + 8, command.end() - 1);
    ++acceptedBlocks;
    return Reaction::Reply({kAccepted});
}

Reaction FirmwareModel::OnFlash(SimInstrument& instrument) {
    ++flashCommands;
    flashed = image;
    SimDriver* driver = SimDriver::DriverOf(instrument);
    // One programming at a time: a flash command while the last one still runs is
    // answered but starts nothing new. (The restart thread takes the driver's lock, so
    // it is joined here only once it has finished.)
    if (driver != nullptr && restartDone_.load()) {
        if (restart_.joinable()) restart_.join();
        restartDone_ = false;
        away = false;
        back = false;
        restart_ = std::thread(&FirmwareModel::Restart, this, std::ref(instrument), driver->NowUs(),
                               dropAfterMs, comeBackAfterMs);
    }
    return Reaction::Reply({kAccepted});
}

bool FirmwareModel::WaitUntil(SimDriver& driver, uint64_t virtualUs) {
    std::unique_lock<std::mutex> lock(waitMu_);
    while (!stopping_ && !driver.Closing() && driver.NowUs() < virtualUs)
        wake_.wait_for(lock, std::chrono::microseconds(500));
    return !stopping_ && !driver.Closing();
}

void FirmwareModel::Restart(SimInstrument& instrument, uint64_t flashUs, uint32_t dropMs,
                            int64_t backMs) {
    SimDriver& driver = *SimDriver::DriverOf(instrument);
    // Each change is made under the driver's lock and only while the driver is not going
    // away, so nothing is touched once the instruments are being destroyed.
    bool going = WaitUntil(driver, flashUs + uint64_t{dropMs} * 1000) && instrument.Locked([&] {
        if (driver.Closing()) return false;
        SimDriver::SetPluggedLocked(instrument, false);
        away = true;
        return true;
    });
    if (going && backMs >= 0) {
        going = WaitUntil(driver, flashUs + static_cast<uint64_t>(backMs) * 1000);
        while (going && instrument.Locked([&] { return holdAway; }))
            going = WaitUntil(driver, driver.NowUs() + 500);
        if (going) {
            instrument.Locked([&] {
                if (driver.Closing()) return;
                const uint16_t version =
                    newFirmwareVersion != 0 ? newFirmwareVersion : FirmwareVersionWord(flashed);
                if (version != 0) instrument.MutableIdentityLocked().firmwareVersion = version;
                away = false;
                back = true;
                SimDriver::SetPluggedLocked(instrument, true);
            });
        }
    }
    restartDone_ = true;
}

}  // namespace norvak::sim
