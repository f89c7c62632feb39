// The name of the machine the tool runs on (the recorder's topics carry it).
#pragma once

#include <string>

namespace norvak::cli {

std::string HostName();

}  // namespace norvak::cli
