// What the exit host needs of its operating system: loading the library at run time, as
// host applications do, and counting the process's threads.
#pragma once

namespace norvak::test {

// The loaded library, or null.
void* LoadLibraryFile(const char* path);
// The address of an export, or null.
void* LibrarySymbol(void* library, const char* name);
// Unloads the library; false on failure.
bool UnloadLibrary(void* library);
// The threads of this process that are running now.
int RunningThreads();

}  // namespace norvak::test
