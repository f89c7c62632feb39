#include <dirent.h>
#include <dlfcn.h>

#include "host_os.h"

namespace norvak::test {

void* LoadLibraryFile(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* LibrarySymbol(void* library, const char* name) { return dlsym(library, name); }
bool UnloadLibrary(void* library) { return dlclose(library) == 0; }

int RunningThreads() {
    // A thread that has ended is no longer listed, joined or not.
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

}  // namespace norvak::test
