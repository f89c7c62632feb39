// The norvak command-line tool as a library: the whole tool runs through Run(), so that
// the tool's tests can run its commands in their own process, on virtual instruments
// they have set up, and compare what it printed with what the library returns.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace norvak::sim {
class SimDriver;
}

namespace norvak::cli {

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;        // the library or the instrument failed
inline constexpr int kExitUsage = 2;          // the command line was wrong
inline constexpr int kExitInterrupted = 130;  // Ctrl-C, after a clean stop

// Where the tool writes: results to `out`; errors, trace lines and progress bars to `err`.
struct Io {
    std::ostream& out;
    std::ostream& err;
    bool progress = false;  // draw progress bars on `err` (only when it is a terminal)
};

// Runs one command line (`args` without the program name) and returns the exit code.
// `bench`: virtual instruments the caller has attached, used instead of the platform the
// options choose; the caller keeps it and may look at it afterwards. The library is open
// only during the call.
int Run(const std::vector<std::string>& args, Io& io, sim::SimDriver* bench = nullptr);

}  // namespace norvak::cli
