// record and export where the tool is built without SQLite and libmosquitto (the Windows
// build): the commands say so.
#include "commands.h"
#include "output.h"

namespace norvak::cli {

namespace {

int NotBuilt(Session& session, const char* name) {
    session.io().err << "norvak " << name
                     << ": this build of the tool has no recorder (it needs SQLite and "
                        "libmosquitto; the Linux build has it)\n";
    return kExitFailure;
}

}  // namespace

int RunRecord(Args&, Session& session) {
    return NotBuilt(session, "record");
}

int RunExport(Args&, Session& session) {
    return NotBuilt(session, "export");
}

}  // namespace norvak::cli
