/* A host built the MSVC way: clang for i686-pc-windows-msvc, linked by lld-link with
 * /safeseh against the package's NorvakLib.lib and NorvakSim.lib, without a C runtime.
 * It opens the library, prints the version text, installs one virtual instrument,
 * connects and prints the number of instruments the library finds, then disconnects,
 * removes the instrument and closes the library; its exit code is 0 only when every
 * call succeeds.
 *
 * Its kernel32 imports come from an import library made by llvm-dlltool
 * (msvc_kernel32.def), as mingw's own kernel32 import library would fail /safeseh too.
 * See tests/win32/msvc_host.sh. */
#include "NorvakLib.h"
#include "NorvakSim.h"

typedef void* Handle;
__declspec(dllimport) Handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

#define STD_OUTPUT -11

static void Print(const char* text, unsigned long size) {
    unsigned long written = 0;
    WriteFile(GetStdHandle((unsigned long)STD_OUTPUT), text, size, &written, 0);
}

void __stdcall HostMain(void) {
    char text[64];
    unsigned long size = 0;
    unsigned int code = 0;
    uint16_t count = 0;
    if (NorvakLib_Open() != NORVAKLIB_OK) code |= 1;
    if (NorvakLib_GetVersion(text, sizeof text) == NORVAKLIB_OK) {
        while (size < sizeof text && text[size] != 0) ++size;
        Print(text, size);
        Print("\r\n", 2);
    } else {
        code |= 2;
    }
    if (NorvakSim_Install("5E0C") != NORVAKLIB_OK) code |= 4;
    if (NorvakLib_Connect(0) != NORVAKLIB_OK) code |= 64;
    if (NorvakLib_GetNumberOfDevices(&count) == NORVAKLIB_OK && count < 10) {
        const char line[] = {
            'i',  'n', 's', 't', 'r', 'u', 'm', 'e', 'n', 't', 's', ' ', (char)('0' + count),
            '\r', '\n'};
        Print(line, sizeof line);
    } else {
        code |= 8;
    }
    if (NorvakLib_Disconnect() != NORVAKLIB_OK) code |= 128;
    if (NorvakSim_Remove() != NORVAKLIB_OK) code |= 16;
    if (NorvakLib_Close() != NORVAKLIB_OK) code |= 32;
    ExitProcess(code);
}
