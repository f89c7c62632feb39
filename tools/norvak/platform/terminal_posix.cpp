#include <unistd.h>

#include "terminal.h"

namespace norvak::cli {

bool StandardErrorIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

// Terminals here take UTF-8 as it is.
struct ConsoleText::Streams {};
ConsoleText::ConsoleText() = default;
ConsoleText::~ConsoleText() = default;

}  // namespace norvak::cli
