// The one thing the tool asks of the operating system directly.
#pragma once

namespace norvak::cli {

// Whether standard error goes to a terminal (progress bars are drawn only then).
bool StandardErrorIsTerminal();

}  // namespace norvak::cli
