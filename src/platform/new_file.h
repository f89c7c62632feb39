// Creating a file that must not exist yet, atomically: of two programs that ask for the
// same name at the same time, one gets it and the other is told it exists (EEXIST).
#pragma once

#include <cstdio>

namespace norvak::platform {

// The new file `path`, open for writing in binary; null with `error` (an errno value)
// when it exists already (EEXIST) or cannot be created.
std::FILE* CreateNewFile(const char* path, int* error);

}  // namespace norvak::platform
