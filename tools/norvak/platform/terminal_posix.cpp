#include <unistd.h>

#include "terminal.h"

namespace norvak::cli {

bool StandardErrorIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

}  // namespace norvak::cli
