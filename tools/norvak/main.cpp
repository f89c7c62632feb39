// norvak: the command-line tool over the public NorvakLib interface.
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "platform/terminal.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Before the first output, undone after the last.
    const norvak::cli::ConsoleText console;
    norvak::cli::Io io{std::cout, std::cerr, norvak::cli::StandardErrorIsTerminal()};
    const int status = norvak::cli::Run(args, io);
    std::cout.flush();
    return status;
}
