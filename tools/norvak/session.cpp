#include "session.h"

#include "NorvakPlatform.h"
#include "output.h"
#include "sim/replay.h"
#include "sim/sim_driver.h"
#include "sim/virtual_bench.h"
#include "usb.h"

namespace norvak::cli {

bool VirtualByDefault() {
    return NORVAK_TOOL_VIRTUAL_BY_DEFAULT != 0;
}

bool UseVirtualInstruments(const GlobalOptions& options) {
    if (options.simGiven) return true;
    if (options.usbGiven) return false;
    return VirtualByDefault() && !ListedUsbInstrumentPresent();
}

Session::Session(Io& io, const GlobalOptions& options, sim::SimDriver* bench)
    : io_(io), options_(options) {
    if (options.replay) {
        // The instruments of the recorded run answer, played back from the capture.
    } else if (bench != nullptr) {
        sim_ = bench;
    } else if (UseVirtualInstruments(options)) {
        ownBench_ = std::make_unique<VirtualBench>(options.simTypes.empty() ? DefaultSimTypes()
                                                                            : options.simTypes);
        sim_ = &ownBench_->Driver();
    }
}

bool Session::ReplayDiverged() const {
    return options_.replay && !options_.replay->Mismatch().empty();
}

Session::~Session() {
    End();
}

int Session::Open() {
    if (options_.replay) {
        options_.replay->SetEchoTrace(options_.traceGiven);
        const uint32_t r = NorvakLib_SetPlatform(&options_.replay->Platform());
        if (r != NORVAKLIB_OK) return Fail(io_, "replay", r);
        platformInstalled_ = true;
    } else if (sim_ != nullptr) {
        // Trace lines of the virtual driver go to standard error as they arrive, like the
        // built-in platform's on Linux.
        if (options_.traceGiven && ownBench_) sim_->SetEchoTrace(true);
        const uint32_t r = NorvakLib_SetPlatform(&sim_->Platform());
        if (r != NORVAKLIB_OK) return Fail(io_, "virtual instruments", r);
        platformInstalled_ = true;
    }
    const uint32_t r = NorvakLib_Open();
    if (r != NORVAKLIB_OK) return Fail(io_, "open", r);
    open_ = true;
    if (options_.traceGiven) {
        const uint32_t t = NorvakLib_SetDebugMask(options_.traceMask);
        if (t != NORVAKLIB_OK) return Fail(io_, "trace mask", t);
    }
    return kExitOk;
}

int Session::Connect() {
    if (!open_) {
        if (const int r = Open(); r != kExitOk) return r;
    }
    const uint32_t r = NorvakLib_Connect(0);
    if (r != NORVAKLIB_OK) {
        const int status = Fail(io_, "connect", r);
        if ((r == NORVAKLIB_E_NO_INSTRUMENT || r == NORVAKLIB_E_USB_INIT) && sim_ == nullptr &&
            !options_.replay)
            ExplainUsbConnectFailure(r, io_.err);
        return status;
    }
    connected_ = true;
    return kExitOk;
}

int Session::Identify(uint16_t slot, DeviceParameterRecord& record) {
    const uint32_t r = NorvakLib_GetDeviceParameter(slot, &record);
    if (r != NORVAKLIB_OK) return Fail(io_, "identify slot " + std::to_string(slot), r);
    return kExitOk;
}

int Session::ConnectAndIdentify(uint16_t slot, DeviceParameterRecord& record) {
    if (const int r = Connect(); r != kExitOk) return r;
    return Identify(slot, record);
}

int Session::End() {
    int status = kExitOk;
    if (connected_) {
        // The disconnect also stops online mode, should a command have left it running.
        const uint32_t r = NorvakLib_Disconnect();
        if (r != NORVAKLIB_OK) status = Fail(io_, "disconnect", r);
        connected_ = false;
    }
    if (open_) {
        NorvakLib_Close();
        open_ = false;
    }
    if (platformInstalled_) {
        NorvakLib_SetPlatform(nullptr);
        platformInstalled_ = false;
    }
    return status;
}

}  // namespace norvak::cli
