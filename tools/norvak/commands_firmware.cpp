// firmware: replacing an instrument's firmware from a firmware file.
#include <string>

#include "NorvakLib.h"
#include "commands.h"
#include "interrupt.h"
#include "output.h"

namespace norvak::cli {

namespace {

const char* PhaseName(uint32_t status) {
    switch (status) {
        case NORVAKLIB_UPDATE_TRANSFER:
            return "transfer";
        case NORVAKLIB_UPDATE_FLASH:
            return "programming";
        case NORVAKLIB_UPDATE_RESET:
            return "restart";
        default:
            return nullptr;
    }
}

constexpr unsigned kPollMs = 20;

}  // namespace

int RunFirmware(Args& args, Session& session) {
    const uint16_t slot = ParseSlot(args.Next("SLOT"));
    const std::string path = args.Next("FILE");
    args.ExpectEnd();
    Io& io = session.io();

    char fileVersion[64] = {};
    if (const uint32_t r = NorvakLib_GetFirmwareVersionFromFile(path.c_str(), fileVersion);
        r != NORVAKLIB_OK)
        return Fail(io, "firmware file " + path, r);
    DeviceParameterRecord before{};
    if (const int r = session.ConnectAndIdentify(slot, before); r != kExitOk) return r;
    io.out << "slot " << slot << ": " << InstrumentText(before.DeviceName, sizeof before.DeviceName)
           << ", firmware " << FirmwareText(before.FirmwareVersion) << "\nfile: version "
           << fileVersion << '\n'
           << std::flush;

    InterruptScope interrupt;
    if (const uint32_t r = NorvakLib_StartFirmwareUpdate(slot, path.c_str(), 1); r != NORVAKLIB_OK)
        return Fail(io, "start firmware update", r);
    ProgressBar bar(io, "firmware");
    uint32_t shownPhase = 0;
    bool cancelled = false;
    uint32_t status = 0;
    uint16_t percent = 0;
    for (;;) {
        const uint32_t r = NorvakLib_GetFirmwareUpdateStatus(slot, &status, &percent);
        if (r == NORVAKLIB_E_NO_UPDATE_RUNNING) break;
        if (r != NORVAKLIB_OK) {
            bar.Done();
            return Fail(io, "firmware update status", r);
        }
        if (const char* phase = PhaseName(status); phase != nullptr && status != shownPhase) {
            bar.Done();
            io.out << "phase: " << phase << '\n' << std::flush;
            shownPhase = status;
        }
        if (const char* phase = PhaseName(status)) bar.Show(percent, phase);
        if (Interrupted() && !cancelled) {
            cancelled = true;
            bar.Done();
            io.err << "norvak: cancelling the update\n";
            // Returns when the update has ended; during the restart it completes instead.
            if (const uint32_t c = NorvakLib_CancelFirmwareUpdate(slot);
                c != NORVAKLIB_OK && c != NORVAKLIB_E_NO_UPDATE_RUNNING)
                Fail(io, "cancel firmware update", c);
            continue;
        }
        SleepUnlessInterrupted(kPollMs);
    }
    bar.Done();
    if (status == NORVAKLIB_UPDATE_CANCELED) {
        io.out << "update cancelled; the instrument keeps its firmware\n";
        session.End();
        return cancelled ? kExitInterrupted : kExitFailure;
    }
    if (status != NORVAKLIB_OK) return Fail(io, "firmware update", status);
    // The library has reconnected and identified the instrument again.
    DeviceParameterRecord after{};
    if (const int r = session.Identify(slot, after); r != kExitOk) return r;
    io.out << "updated: " << InstrumentText(after.DeviceName, sizeof after.DeviceName)
           << ", firmware " << FirmwareText(after.FirmwareVersion) << '\n';
    return session.End();
}

}  // namespace norvak::cli
