// The library session of one tool run: the platform (virtual instruments or the
// built-in driver), open, trace mask, connect and identification, and the clean end
// (online mode stopped by the disconnect, instruments disconnected, session closed,
// platform restored) on every path out of a command.
#pragma once

#include <cstdint>
#include <memory>

#include "NorvakLib.h"
#include "args.h"
#include "cli.h"

namespace norvak::sim {
class SimDriver;
class VirtualBench;
}  // namespace norvak::sim

namespace norvak::cli {

using sim::VirtualBench;

class Session {
public:
    Session(Io& io, const GlobalOptions& options, sim::SimDriver* bench);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Installs the platform, opens the library and sets the trace mask.
    // Returns kExitOk or prints the error and returns kExitFailure.
    int Open();
    // Connects in normal mode.
    int Connect();
    // Connects and identifies `slot` into `record`.
    int ConnectAndIdentify(uint16_t slot, DeviceParameterRecord& record);
    // Identifies `slot` of a connected session.
    int Identify(uint16_t slot, DeviceParameterRecord& record);
    // Ends the session now (also done by the destructor); returns kExitFailure when the
    // disconnect failed.
    int End();

    bool Virtual() const { return sim_ != nullptr; }
    // A replay whose run has left the recording: the instruments answer nothing more.
    bool ReplayDiverged() const;
    sim::SimDriver* Sim() const { return sim_; }
    Io& io() { return io_; }

private:
    Io& io_;
    GlobalOptions options_;
    std::unique_ptr<VirtualBench> ownBench_;
    sim::SimDriver* sim_ = nullptr;
    bool platformInstalled_ = false;
    bool open_ = false;
    bool connected_ = false;
};

// Whether the tool uses virtual instruments when --sim is not given: yes where the
// library has no real instrument platform.
bool VirtualByDefault();
// Whether a run with `options` uses virtual instruments: with --sim, and where they are
// the default unless --usb is given or a listed USB instrument is plugged in.
bool UseVirtualInstruments(const GlobalOptions& options);

}  // namespace norvak::cli
