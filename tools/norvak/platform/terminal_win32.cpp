#include <io.h>
#include <stdio.h>

#include "terminal.h"

namespace norvak::cli {

bool StandardErrorIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

}  // namespace norvak::cli
