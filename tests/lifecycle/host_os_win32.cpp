#include <windows.h>
#include <tlhelp32.h>

#include "host_os.h"

namespace norvak::test {

void* LoadLibraryFile(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* LibrarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
bool UnloadLibrary(void* library) { return FreeLibrary(static_cast<HMODULE>(library)) != 0; }

int RunningThreads() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int n = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++n;
    CloseHandle(snapshot);
    return n;
}

}  // namespace norvak::test
