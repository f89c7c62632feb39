// What the tool asks of the operating system directly.
#pragma once

#include <memory>

namespace norvak::cli {

// Whether standard error goes to a terminal (progress bars are drawn only then).
bool StandardErrorIsTerminal();

// While it lives, the UTF-8 text the tool writes to std::cout and std::cerr reaches a
// console as the characters it stands for: on Windows a stream that is a console gets
// it as wide characters (WriteConsoleW), whatever the console's code page, which stays
// as it was. Pipes and files, and every stream on other systems, get the UTF-8 bytes
// unchanged. One at a time, for the life of main.
class ConsoleText {
public:
    ConsoleText();
    ~ConsoleText();
    ConsoleText(const ConsoleText&) = delete;
    ConsoleText& operator=(const ConsoleText&) = delete;

private:
    struct Streams;
    std::unique_ptr<Streams> streams_;
};

}  // namespace norvak::cli
