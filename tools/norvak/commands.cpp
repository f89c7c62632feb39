// The command table and the tool's entry: global options, help, usage errors.
#include "commands.h"

#include <exception>
#include <iostream>

#include "output.h"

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
         "Sends the instrument its refresh command and prints the value it answers.\n",
         RunRefresh},
        {"version", "", "print the library's version text",
         "Prints the version text of the library the tool runs on.\n", RunVersion},
    };
    return commands;
}

namespace {

const Command* Find(const std::string& name) {
    for (const Command& c : AllCommands())
        if (name == c.name) return &c;
    return nullptr;
}

void PrintUsage(std::ostream& os) {
    os << "usage: norvak [--sim[=TYPES]] [--trace MASK] COMMAND [ARGS]\n"
          "commands:\n";
    for (const Command& c : AllCommands())
        os << "  " << c.name << (c.synopsis[0] ? " " : "") << c.synopsis << "\n      " << c.summary << '\n';
    os << "options:\n"
          "  --sim[=TYPES]  virtual instruments of the comma-separated type codes (hex;\n"
          "                 default 7140,93B0)"
       << (VirtualByDefault() ? "; this build uses them unless told otherwise"
                              : "; without it the real instrument driver is used")
       << "\n"
          "  --trace MASK   the library's trace mask (e.g. 0x000C: entry and error lines);\n"
          "                 the trace lines go to standard error\n"
          "  --help         this text, or a command's own with `norvak COMMAND --help`\n";
}

void PrintCommandHelp(std::ostream& os, const Command& c) {
    os << "usage: norvak " << c.name << (c.synopsis[0] ? " " : "") << c.synopsis << "\n\n" << c.help;
}

}  // namespace

int Run(const std::vector<std::string>& argsIn, Io& io, sim::SimDriver* bench) {
    std::vector<std::string> words = argsIn;
    GlobalOptions options;
    try {
        options = TakeGlobalOptions(words);
    } catch (const UsageError& e) {
        io.err << "norvak: " << e.what() << '\n';
        PrintUsage(io.err);
        return kExitUsage;
    }
    if (words.empty()) {
        PrintUsage(options.help ? io.out : io.err);
        return options.help ? kExitOk : kExitUsage;
    }
    const Command* command = Find(words.front());
    if (command == nullptr) {
        io.err << "norvak: unknown command '" << words.front() << "'\n";
        PrintUsage(io.err);
        return kExitUsage;
    }
    if (options.help) {
        PrintCommandHelp(io.out, *command);
        return kExitOk;
    }
    Args args(std::vector<std::string>(words.begin() + 1, words.end()));
    try {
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

}  // namespace norvak::cli
