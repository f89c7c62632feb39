// Command-line parsing: the global options, which may stand anywhere on the line, and
// the words of one command. Every mistake is a UsageError, which the tool reports with
// the command's synopsis and exit code 2.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace norvak::capture {
class Replay;
}
namespace norvak::sim {
using Replay = capture::Replay;
}

namespace norvak::cli {

struct CsvOptions;

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct GlobalOptions {
    bool simGiven = false;           // --sim, --sim=TYPES or --sim TYPES
    bool usbGiven = false;           // --usb: the library's own USB platform
    std::vector<uint16_t> simTypes;  // instrument types of --sim=TYPES (empty: the default set)
    bool traceGiven = false;
    uint32_t traceMask = 0;   // --trace MASK
    bool help = false;        // --help or -h
    std::string capturePath;  // --capture FILE: the run's USB traffic into a capture file
    std::string replayPath;   // --replay FILE: the instruments played back from a capture
    // --capture-limit MB: the capture keeps its newest transfers within MB in two
    // rotating files (NORVAKLIB_CAPTURE_LIMIT for the library).
    std::string captureLimit;
    // The replay of --replay, loaded once per tool run (scripts share it).
    std::shared_ptr<sim::Replay> replay;
};

// The instruments the tool's virtual bench has when --sim names none.
std::vector<uint16_t> DefaultSimTypes();

// Takes the global options out of `words` and returns them; `words` keeps the rest in
// order (the command and its arguments).
GlobalOptions TakeGlobalOptions(std::vector<std::string>& words);

// The words of one command after its name.
class Args {
public:
    explicit Args(std::vector<std::string> words) : words_(std::move(words)) {}

    bool Empty() const { return words_.empty(); }
    // The next word that is not an option; `what` names it in the error when it is missing.
    std::string Next(const char* what);
    // The next word if there is one that is not an option.
    std::optional<std::string> NextIfAny();
    // Takes `--name` wherever it stands.
    bool TakeFlag(const char* name);
    // Takes `--name VALUE` or `--name=VALUE` wherever it stands.
    std::optional<std::string> TakeOption(const char* name);
    // Every word has been taken; anything left over is a usage error.
    void ExpectEnd() const;

private:
    std::vector<std::string> words_;
};

// The options --csv FILE and --excel of a command: --excel goes with a FILE (standard
// output may be a Windows text stream, which makes its own line ends).
CsvOptions TakeCsvOptions(Args& args);

// Numbers: decimal, or hexadecimal with 0x. `what` names the value in the error.
uint64_t ParseUnsigned(const std::string& text, const char* what, uint64_t max);
double ParseNumber(const std::string& text, const char* what);
uint16_t ParseSlot(const std::string& text);
// A comma-separated list of instrument type codes in hexadecimal ("7140,93B0").
std::vector<uint16_t> ParseSimTypes(const std::string& text);

}  // namespace norvak::cli
