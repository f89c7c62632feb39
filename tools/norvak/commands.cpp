// The command table and the tool's entry: global options, help, usage errors.
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <streambuf>
#include <vector>

#include "NorvakPlatform.h"
#include "interrupt.h"
#include "output.h"
#include "sim/replay.h"
#include "sim/sim_driver.h"
#include "sim/virtual_bench.h"
#include "usb.h"
#include "usbio_codes.h"

namespace norvak::cli {

const std::vector<Command>& AllCommands() {
    static const std::vector<Command> commands = {
        {"list", "", "connect, identify every instrument, one line each",
         "Connects (slot 0 is switched to normal mode), identifies every instrument and prints\n"
         "one line per slot: name, type code, firmware and the channel counts.\n",
         RunList},
        {"info", "SLOT", "the whole device record, version texts, memory size, clock",
         "Connects, identifies the instrument of SLOT (0 to 5) and prints its device record,\n"
         "the library version, its memory size and its clock period.\n",
         RunInfo},
        {"filters", "SLOT [show | set NAME[:INPUT]=VALUE ...]", "show or set the input filters",
         "show (the default) prints the input filter settings of the instrument (types 93B0\n"
         "and A4D0). set changes them and prints what the instrument then holds:\n"
         "  average[:INPUT]=N    averaging filter of an input (93B0 0 to 16, A4D0 0 to 256)\n"
         "  mode[:INPUT]=N       mode of a frequency input (93B0 1 to 4, A4D0 0 to 4)\n"
         "  gate[:INPUT]=N       gate time of a frequency input (93B0 to 9999, A4D0 to 999)\n"
         "  hardware=N           instrument-wide hardware filter, 0 to 3 (93B0)\n"
         "  hardware:INPUT=N     hardware filter of an input, 1 to 3 (93B0)\n"
         "Without :INPUT a value goes to every input. Inputs count from 0. A value the library\n"
         "refuses changes nothing.\n",
         RunFilters},
        {"refresh", "SLOT", "send the refresh command and print its value",
         "Sends the instrument its refresh command and prints the value it answers.\n", RunRefresh},
        {"stream",
         "SLOT [--channels NAMES|all] [--interval MS] [--samples N | --time S | --continuous] "
         "[--csv FILE [--excel]] [--plot FILE.svg]",
         "stream live values (online mode) as a table or CSV",
         "Streams the values of the online channels NAMES (comma-separated, as `norvak channels`\n"
         "lists them; default all) every MS milliseconds (default 100; 10 or more in steps of\n"
         "10 is normal online mode, below 10 high-speed mode) and prints one row per record:\n"
         "the time since the start and one value per channel, with names and units in the\n"
         "header. --samples N stops after N records (the default is 10), --time S after S\n"
         "seconds of records, --continuous runs until Ctrl-C. --csv FILE writes CSV to FILE\n"
         "(- for standard output) instead of the table; --excel writes the file for Excel\n"
         "(a UTF-8 byte-order mark, CRLF line ends). --plot FILE.svg also draws the\n"
         "values as line charts into FILE.svg: a panel per unit, one above the other over\n"
         "the same time axis, a line of its own colour per channel.\n"
         "Ctrl-C stops online mode and disconnects the instrument before the tool exits\n"
         "(exit code 130).\n",
         RunStream},
        {"actual", "SLOT [--channels NAMES|all]", "one set of current values",
         "Reads one current value of each online channel NAMES (default all).\n", RunActual},
        {"series", "SLOT", "the stored series: names, record counts, intervals, channels",
         "Lists the series of measurement stored in the instrument: number (from 0), name,\n"
         "record count, interval between records and the recorded channels.\n",
         RunSeries},
        {"download", "SLOT SERIES [--csv FILE [--excel]] [--plot FILE.svg]",
         "all records of a stored series as physical values",
         "Reads every record of series SERIES (from 0, as `norvak series` numbers them) and\n"
         "prints one row per record: its number, its time from the first record and one\n"
         "value per channel in the channel's unit, with names and units in the header.\n"
         "--csv FILE writes CSV to FILE (- for standard output) instead of the table; --excel\n"
         "writes the file for Excel (a UTF-8 byte-order mark, CRLF line ends).\n"
         "--plot FILE.svg also draws the records as line charts into FILE.svg (a panel per\n"
         "unit over the same time axis, a line of its own colour per channel). A progress\n"
         "bar shows on a terminal; Ctrl-C stops the download.\n",
         RunDownload},
        {"memory",
         "SLOT [show | set NAME=VALUE ... | start | trigger | stop | status | delete N|all]",
         "the recording memory: parameters, start, trigger, stop, status, delete",
         "show (the default) prints the memory parameters and whether a recording runs.\n"
         "set changes the parameters and prints what the instrument then holds:\n"
         "  channels=LIST        channels to record, e.g. 0,1,4-7\n"
         "  interval=DURATION    time between two records: 500us, 100ms, 2s, 1min (bare: us)\n"
         "  time=DURATION        recording time: 60s, 10min, 2h (bare: seconds)\n"
         "  pretrigger=PERCENT   share recorded before the trigger\n"
         "  trigger1=TRIGGER     off, key (the instrument's trigger key) or\n"
         "  trigger2=TRIGGER     channel:CH:above:VALUE or channel:CH:below:VALUE, VALUE in\n"
         "                       the unit of channel CH (e.g. channel:2:above:25.5); the\n"
         "                       numeric form channel:CH:0|1:BITS takes condition 0 (above)\n"
         "                       or 1 (below) and the threshold's 32 bits as they are\n"
         "  link=N               how trigger 2 combines with trigger 1 (0: unused)\n"
         "start starts a recording, trigger triggers one that waits for the trigger key, stop\n"
         "stops it, status tells whether one runs, delete N deletes stored series N (from 0),\n"
         "delete all every one. A recording that waits for the trigger key and is stopped by\n"
         "another norvak run than the one that started it is triggered: stop it once more.\n",
         RunMemory},
        {"channels", "SLOT [CHANNEL ...]", "the online channel list and each channel's settings",
         "Prints the online channel list (the names and units that stream and actual take)\n"
         "and the settings of the instrument's channels (or of the given channel numbers):\n"
         "type, measured quantity, unit, sensor, signal, scaling method and range.\n",
         RunChannels},
        {"firmware", "SLOT FILE", "replace the instrument's firmware from FILE",
         "Reads the version of the firmware file FILE, then replaces the firmware of the\n"
         "instrument of SLOT (type 7140) with it and follows the update through its phases\n"
         "(transfer, programming, restart) with a progress bar on a terminal. Ctrl-C during\n"
         "the transfer or the programming wait cancels the update; once the instrument\n"
         "restarts the update completes. At the end the instrument is identified again.\n",
         RunFirmware},
        {"usb-scan", "[--udev]", "list the USB devices that have the instrument's endpoints",
         "Lists every USB device whose interface has the instrument's three endpoints (0x01\n"
         "OUT, 0x81 IN, 0x85 bulk IN): its device path, its vendor:product ids, whether this\n"
         "user may open it (else the udev rule is missing), who has claimed it (another\n"
         "program, or a kernel driver, which the library detaches) and whether the library\n"
         "takes it (its ids are in the library's list or in NORVAKLIB_USB_IDS, e.g.\n"
         "NORVAKLIB_USB_IDS=1234:5678; a bad item of it is named). With --udev it prints the\n"
         "udev rule that gives the user at the seat access to the listed ids instead. Reads\n"
         "only what the system knows of the devices and sends them nothing. Linux builds\n"
         "with the USB platform.\n",
         RunUsbScan},
        {"record",
         "--store FILE [--mqtt URL | --mqtt-config FILE] [--channels NAMES|all] [--interval MS] "
         "[--instrument LABEL] [--for DURATION] [--store-limit SIZE] [--clock-scale N] "
         "[--host NAME] [--mqtt-payload json|binary]",
         "record every instrument unattended into a store (and to an MQTT broker)",
         "Records the online channels NAMES (comma-separated; default all) of every attached\n"
         "instrument every MS milliseconds (default 1000) into the SQLite store FILE, until\n"
         "Ctrl-C, SIGTERM or --for DURATION (90s, 15min, 2h, 7d). From 10 ms on the\n"
         "instruments are asked for their actual values in turn, all on one time base;\n"
         "instruments plugged in during the run are taken up by a search every 10 s or more.\n"
         "Below 10 ms one instrument (the only one, or --instrument LABEL) streams in\n"
         "high-speed online mode and every record of its stream is stored. --instrument\n"
         "LABEL records only that instrument (the label record prints for each slot it takes\n"
         "up, e.g. NORVAK_CAN_93B0-93B00001). Records are committed at least every 500 ms:\n"
         "a crash or a kill loses at most that batch, never a committed record. An\n"
         "instrument that stops answering is marked gone in the store and taken up again\n"
         "when it comes back (by its identity, in whatever slot); the others go on. A full\n"
         "disk stops the run with exit code 1.\n"
         "--mqtt URL also publishes every committed record with QoS 1 to the broker\n"
         "(mqtt://[USER[:PASSWORD]@]HOST[:PORT][/PREFIX], mqtts:// for TLS) under\n"
         "PREFIX/HOST/INSTRUMENT/CHANNEL (PREFIX norvak, HOST this machine or --host NAME),\n"
         "with retained status messages per instrument and for the recorder (its last will\n"
         "marks it gone). What the broker has not acknowledged is sent again, in order, when\n"
         "it is back or when the recorder next runs on the store. --mqtt-config FILE reads\n"
         "url=, username=, password=, cafile=, prefix= and payload= lines instead (keeps the\n"
         "password off the command line). --mqtt-payload binary sends one message per record\n"
         "on PREFIX/HOST/INSTRUMENT/records in a compact binary form (layout in the README)\n"
         "instead of JSON per value. --store-limit SIZE (e.g. 500M) stops the run as a full disk\n"
         "would once the store would grow beyond SIZE. --clock-scale N runs the virtual\n"
         "instruments' clock N times faster (a week in minutes).\n",
         RunRecord},
        {"export", "--store FILE [--csv FILE [--excel]] [--plot FILE.svg] [--instrument LABEL]",
         "the records of a store as CSV or a line chart",
         "Reads the store FILE of `norvak record` and writes its records as CSV (one row per\n"
         "record: its number, UTC time, clock in ms since the run began, instrument, slot,\n"
         "one column per channel; - for standard output) and/or draws them into FILE.svg.\n"
         "--excel writes the CSV file for Excel (a UTF-8 byte-order mark, CRLF line ends).\n"
         "--instrument LABEL takes only that instrument's records (the plot needs one when\n"
         "the store holds several).\n",
         RunExport},
        {"version", "", "print the library's version text",
         "Prints the version text of the library the tool runs on.\n", RunVersion},
        {"run", "FILE", "run the command lines of FILE (- for standard input) in one session",
         "Runs the norvak command lines of FILE one after the other in one tool process, on\n"
         "the same instruments: virtual instruments keep their state (settings, recordings)\n"
         "from line to line. Lines may start with 'norvak'; '#' starts a comment. Global\n"
         "options given to run apply to every line. Stops at the first line that fails.\n",
         nullptr},
        {"sleep", "SECONDS", "wait (in scripts: let a recording run)",
         "Waits SECONDS (a decimal number); Ctrl-C ends the wait.\n", RunSleep},
    };
    return commands;
}

namespace {

const Command* Find(const std::string& name) {
    for (const Command& c : AllCommands())
        if (name == c.name) return &c;
    return nullptr;
}

// The edits (a letter added, dropped, changed, or two neighbours swapped) that turn one
// word into the other.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The command a mistyped word most likely meant: the nearest within two edits (one for
// short words), or null.
const Command* NearestCommand(const std::string& word) {
    const size_t allowed = word.size() <= 3 ? 1 : 2;
    const Command* best = nullptr;
    size_t bestDistance = allowed + 1;
    for (const Command& c : AllCommands()) {
        const size_t distance = EditDistance(word, c.name);
        if (distance < bestDistance) best = &c, bestDistance = distance;
    }
    return best;
}

void PrintUsage(std::ostream& os) {
    os << "usage: norvak [--sim[=TYPES] | --usb] [--trace MASK] [--capture FILE | --replay FILE] "
          "COMMAND [ARGS]\n"
          "commands:\n";
    for (const Command& c : AllCommands())
        os << "  " << c.name << (c.synopsis[0] ? " " : "") << c.synopsis << "\n      " << c.summary
           << '\n';
    os << "options:\n"
          "  --sim[=TYPES]  virtual instruments of the comma-separated type codes (hex;\n"
          "                 --sim TYPES as well; --sim alone: the default 7140,93B0)"
       << (VirtualByDefault() ? "; this build uses them unless told otherwise"
                              : "; without it the real instrument driver is used")
       << "\n"
       << (UsbPlatformBuilt()
               ? "  --usb          the USB instruments (this build uses them without --usb too\n"
                 "                 when one that the library takes is plugged in)\n"
               : "")
       << "  --trace MASK   the library's trace mask (e.g. 0x000C: entry and error lines);\n"
          "                 the trace lines go to standard error\n"
          "  --capture FILE everything said to and heard from the instruments into FILE\n"
          "                 (pcapng with USBPcap packets: open it in Wireshark)\n"
          "  --capture-limit MB  keep the capture's newest transfers within MB, in two\n"
          "                 rotating files (each replays from its first connect)\n"
          "  --replay FILE  the instruments played back from such a capture: the same\n"
          "                 command line prints what the recorded run printed (at the\n"
          "                 end, and nothing when the run differs from the capture)\n"
          "  --help         this text, or a command's own with `norvak COMMAND --help`\n";
}

void PrintCommandHelp(std::ostream& os, const Command& c) {
    os << "usage: norvak " << c.name << (c.synopsis[0] ? " " : "") << c.synopsis << "\n\n"
       << c.help;
}

}  // namespace

namespace {

int RunWords(std::vector<std::string> words, Io& io, sim::SimDriver* bench,
             const GlobalOptions* inherited);

std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// run FILE: the command lines of FILE in one tool process, on the same instruments (the
// virtual ones keep their state from line to line). Stops at the first failing line.
int RunScript(Args& args, Io& io, const GlobalOptions& options, sim::SimDriver* bench) {
    const std::string path = args.Next("FILE");
    args.ExpectEnd();
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file) {
            io.err << "norvak run: cannot read " << path << '\n';
            return kExitFailure;
        }
        in = &file;
    }
    std::unique_ptr<VirtualBench> own;
    if (bench == nullptr && !options.replay && UseVirtualInstruments(options)) {
        own = std::make_unique<VirtualBench>(options.simTypes.empty() ? DefaultSimTypes()
                                                                      : options.simTypes);
        if (options.traceGiven) own->Driver().SetEchoTrace(true);
        bench = &own->Driver();
    }
    InterruptScope interrupt;
    std::string line;
    unsigned number = 0;
    while (std::getline(*in, line)) {
        ++number;
        const size_t hash = line.find('#');
        std::vector<std::string> words =
            SplitWords(hash == std::string::npos ? line : line.substr(0, hash));
        if (words.empty()) continue;
        if (words.front() == "norvak") words.erase(words.begin());
        if (!words.empty() && words.front() == "run") {
            io.err << "norvak run: " << path << ':' << number << ": scripts do not nest\n";
            return kExitUsage;
        }
        std::string shown;
        for (const auto& w : words) shown += " " + w;
        io.out << "$ norvak" << shown << '\n' << std::flush;
        const int status = RunWords(words, io, bench, &options);
        if (Interrupted()) return kExitInterrupted;
        if (status != kExitOk) {
            io.err << "norvak run: " << path << ':' << number << " failed\n";
            return status;
        }
    }
    return kExitOk;
}

int RunWords(std::vector<std::string> words, Io& io, sim::SimDriver* bench,
             const GlobalOptions* inherited) {
    GlobalOptions options;
    try {
        options = TakeGlobalOptions(words);
    } catch (const UsageError& e) {
        io.err << "norvak: " << e.what() << '\n';
        PrintUsage(io.err);
        return kExitUsage;
    }
    if (inherited != nullptr) {
        if (!options.traceGiven) {
            options.traceGiven = inherited->traceGiven;
            options.traceMask = inherited->traceMask;
        }
        options.simGiven = inherited->simGiven;
        options.simTypes = inherited->simTypes;
        // The run's capture and replay span all its lines.
        options.capturePath.clear();
        options.replayPath.clear();
        options.replay = inherited->replay;
        options.usbGiven = inherited->usbGiven;
    }
    if (words.empty()) {
        PrintUsage(options.help ? io.out : io.err);
        return options.help ? kExitOk : kExitUsage;
    }
    const Command* command = Find(words.front());
    if (command == nullptr) {
        io.err << "norvak: unknown command '" << words.front() << "'";
        if (const Command* near = NearestCommand(words.front()))
            io.err << " (did you mean '" << near->name << "'?)";
        io.err << "\n(see norvak --help for the commands)\n";
        return kExitUsage;
    }
    if (options.help) {
        PrintCommandHelp(io.out, *command);
        return kExitOk;
    }
    Args args(std::vector<std::string>(words.begin() + 1, words.end()));
    try {
        if (command->run == nullptr) return RunScript(args, io, options, bench);
        Session session(io, options, bench);
        return command->run(args, session);
    } catch (const UsageError& e) {
        io.err << "norvak " << command->name << ": " << e.what() << '\n'
               << "usage: norvak " << command->name << (command->synopsis[0] ? " " : "")
               << command->synopsis << "\n(see norvak " << command->name << " --help)\n";
        return kExitUsage;
    } catch (const std::exception& e) {
        io.err << "norvak " << command->name << ": " << e.what() << '\n';
        return kExitFailure;
    }
}

}  // namespace

namespace {

// The library names the file it captures into, and says why a capture failed, in its
// trace: the platform's debugger output, which the tool's user may not see. Around the
// calls that start and end the capture (no instrument is open then), a platform of no
// instruments whose trace output is collected here stands in; the lines are the tool's
// to print.
std::vector<std::string>* gCaptureLines = nullptr;

// A long text goes on in lines that begin "NorvakLib capture+ ".
void CollectCaptureLine(void*, const char* line) {
    static constexpr char kPrefix[] = "NorvakLib capture: ";
    static constexpr char kMore[] = "NorvakLib capture+ ";
    if (gCaptureLines == nullptr || line == nullptr) return;
    if (std::strncmp(line, kPrefix, sizeof kPrefix - 1) == 0)
        gCaptureLines->push_back(line + sizeof kPrefix - 1);
    else if (std::strncmp(line, kMore, sizeof kMore - 1) == 0 && !gCaptureLines->empty())
        gCaptureLines->back() += line + sizeof kMore - 1;
}

NorvakPlatform TapPlatform() {
    NorvakPlatform p{};
    p.OpenInterfaceList = [](void*, const unsigned char*, uint32_t) { return 0; };
    p.GetInterfacePath = [](void*, uint32_t, char*, uint32_t) { return 0; };
    p.CreateFile = [](void*, const char*) { return NORVAK_NO_HANDLE; };
    p.DeviceIoControl = [](void*, NorvakHandle, uint32_t, const void*, uint32_t, void*, uint32_t,
                           uint32_t*) { return 0; };
    p.ReadFile = [](void*, NorvakHandle, void*, uint32_t, uint32_t*) { return 0; };
    p.WriteFile = [](void*, NorvakHandle, const void*, uint32_t, uint32_t*) { return 0; };
    p.CloseHandle = [](void*, NorvakHandle) { return 0; };
    p.GetLastError = [](void*) { return kStatusNoDevice; };
    p.GetTickCount = [](void*) { return uint32_t{0}; };
    p.Sleep = [](void*, uint32_t) {};
    p.OutputDebugString = CollectCaptureLine;
    return p;
}

template <typename F>
uint32_t WithCaptureLines(std::vector<std::string>& lines, F call) {
    const NorvakPlatform tap = TapPlatform();
    const bool tapped = NorvakLib_SetPlatform(&tap) == NORVAKLIB_OK;
    gCaptureLines = &lines;
    const uint32_t r = call();
    gCaptureLines = nullptr;
    if (tapped) NorvakLib_SetPlatform(nullptr);
    return r;
}

// The standard output of a replayed run, held in a temporary file until the replay has
// ended: printed when the run matched the capture to its end, withheld when it left it
// (what the command printed then is not what the recorded run printed, and a reader of
// the output, a person or a script, could not tell the two apart). Also withheld when the
// run only went on past the capture's end: there a capture cut short and another command
// that asks for more look the same. A file rather than
// memory: the replay of an hour-long stream prints as much as the recorded run did.
class HeldOutput : public std::streambuf {
public:
    HeldOutput() : file_(std::tmpfile()) {
        if (file_ != nullptr) return;
        // Windows' tmpfile makes its file in the drive's root, where a user may not write:
        // then a file of a name of its own in the user's temporary folder, removed at the end.
        error_ = std::strerror(errno);
        std::error_code ec;
        const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
        if (ec) return;
        std::random_device random;
        path_ = (folder / ("norvak-replay-output-" + std::to_string(random()) + "-" +
                           std::to_string(random()) + ".tmp"))
                    .string();
        file_ = std::fopen(path_.c_str(), "w+b");
        if (file_ != nullptr) error_.clear();
    }
    ~HeldOutput() override {
        if (file_ == nullptr) return;
        std::fclose(file_);
        if (!path_.empty()) std::remove(path_.c_str());
    }
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    // No temporary file could be made: the output goes out as it comes.
    bool Holding() const { return file_ != nullptr; }
    // Why the output could not be held whole (no file, a write error), or "".
    const std::string& Error() const { return error_; }

    // Writes what was held to `out`; false (and Error() says why) when it was not held
    // whole.
    bool CopyTo(std::ostream& out) {
        if (file_ == nullptr || !error_.empty()) return false;
        if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) {
            error_ = std::strerror(errno);
            return false;
        }
        char chunk[1 << 14];
        while (const size_t n = std::fread(chunk, 1, sizeof chunk, file_))
            out.write(chunk, static_cast<std::streamsize>(n));
        if (std::ferror(file_)) {
            error_ = std::strerror(errno);
            return false;
        }
        return true;
    }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (file_ == nullptr || !error_.empty()) return 0;
        if (std::fwrite(s, 1, static_cast<size_t>(n), file_) != static_cast<size_t>(n)) {
            error_ = std::strerror(errno);
            return 0;
        }
        return n;
    }

private:
    std::FILE* file_;
    std::string path_;  // the named file's, when tmpfile made none
    std::string error_;
};

}  // namespace

// The capture and the replay of one tool run: the capture is written for the whole run
// (a script's lines included) and ended with it; a replay that did not match is reported.
// --capture wins over NORVAKLIB_CAPTURE; either way the tool starts the capture itself,
// says which file it writes and fails when the file could not be written whole.
int RunCaptured(std::vector<std::string> words, Io& io, sim::SimDriver* bench) {
    GlobalOptions options;
    try {
        std::vector<std::string> copy = words;
        options = TakeGlobalOptions(copy);
    } catch (const UsageError&) {
        return RunWords(std::move(words), io, bench, nullptr);  // reports the usage error
    }
    GlobalOptions run = options;
    if (!options.replayPath.empty()) {
        std::string error;
        std::unique_ptr<sim::Replay> replay = sim::Replay::Load(options.replayPath, &error);
        if (!replay) {
            io.err << "norvak: cannot replay " << options.replayPath << ": " << error << '\n';
            return kExitFailure;
        }
        run.replay = std::move(replay);
    }
    std::string capturePath = options.capturePath;
    if (capturePath.empty())
        if (const char* env = std::getenv("NORVAKLIB_CAPTURE"); env != nullptr) capturePath = env;
    if (!options.captureLimit.empty()) {
        // The library takes the limit from its environment when the capture starts.
        static std::string setting;
        setting = "NORVAKLIB_CAPTURE_LIMIT=" + options.captureLimit;
        putenv(setting.data());
    }
    if (!capturePath.empty()) {
        std::vector<std::string> lines;
        const uint32_t r =
            WithCaptureLines(lines, [&] { return NorvakLib_SetCapture(capturePath.c_str()); });
        for (const std::string& line : lines) {
            if (line.rfind("writing ", 0) == 0 && line.find(" (continues ") == std::string::npos)
                io.err << "norvak: capturing into " << line.substr(8) << '\n';
            else
                io.err << "norvak: capture: " << line << '\n';
        }
        if (r != NORVAKLIB_OK) return Fail(io, "capture into " + capturePath, r);
    }
    // The words without the two options; the rest of the run sees the loaded replay.
    std::vector<std::string> rest;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--capture" || w == "--replay" || w == "--capture-limit") {
            ++i;
            continue;
        }
        if (w.rfind("--capture=", 0) == 0 || w.rfind("--replay=", 0) == 0 ||
            w.rfind("--capture-limit=", 0) == 0)
            continue;
        rest.push_back(w);
    }
    // A replay's standard output waits until the replay has ended (see HeldOutput).
    std::optional<HeldOutput> held;
    std::optional<std::ostream> heldStream;
    std::optional<Io> heldIo;
    if (run.replay) {
        held.emplace();
        if (held->Holding()) {
            heldStream.emplace(&*held);
            heldIo.emplace(Io{*heldStream, io.err, io.progress});
        } else {
            io.err << "norvak: replay: the output is printed as it comes (no temporary file to "
                      "hold it: "
                   << held->Error()
                   << "); a difference from the capture reported at the end voids it\n";
        }
    }
    int status = RunWords(std::move(rest), heldIo ? *heldIo : io, bench, &run);
    if (!capturePath.empty()) {
        std::vector<std::string> lines;
        const uint32_t r = WithCaptureLines(lines, [] { return NorvakLib_SetCapture(nullptr); });
        for (const std::string& line : lines) io.err << "norvak: capture: " << line << '\n';
        if (r != NORVAKLIB_OK) {
            io.err << "norvak: the capture is incomplete\n";
            if (status == kExitOk) status = kExitFailure;
        }
    }
    if (run.replay) {
        const std::string notes = run.replay->Notes();
        if (!notes.empty()) io.err << "norvak: replay: " << notes;
        const std::string mismatch = run.replay->Mismatch();
        if (!mismatch.empty()) {
            io.err << "norvak: replay: the run differs from the capture at " << mismatch << '\n';
            if (held->Holding() && run.replay->WentPastTheEnd())
                io.err << "norvak: replay: the command's output is not printed: the run went on "
                          "past the end of the capture, so it may not be the recorded run's\n";
            else if (held->Holding())
                io.err << "norvak: replay: the command's output is not printed: it is not the "
                          "recorded run's\n";
            if (status == kExitOk) status = kExitFailure;
        } else if (held->Holding() && !held->CopyTo(io.out)) {
            io.err << "norvak: replay: the command's output could not be held whole: "
                   << held->Error() << '\n';
            if (status == kExitOk) status = kExitFailure;
        }
    }
    return status;
}

int Run(const std::vector<std::string>& args, Io& io, sim::SimDriver* bench) {
    return RunCaptured(args, io, bench);
}

int RunSleep(Args& args, Session&) {
    const double seconds = ParseNumber(args.Next("SECONDS"), "seconds");
    args.ExpectEnd();
    if (seconds < 0 || seconds > 86400) throw UsageError("seconds must be 0 to 86400");
    InterruptScope interrupt;
    return SleepUnlessInterrupted(static_cast<unsigned>(seconds * 1000)) ? kExitOk
                                                                         : kExitInterrupted;
}

}  // namespace norvak::cli
