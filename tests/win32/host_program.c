/* A host application as existing ones are written: it loads NorvakLib.dll by name,
 * resolves every export with GetProcAddress by its plain name, and calls through
 * cdecl function pointers with the documented argument types. The stack pointer is
 * compared around each call, so a calling-convention mismatch shows at once.
 *
 *   host_program.exe NorvakLib.def
 */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint32_t(__cdecl* VoidFn)(void);
typedef uint32_t(__cdecl* GetVersionFn)(char*, uint16_t);
typedef uint32_t(__cdecl* SetDebugMaskFn)(uint32_t);
typedef uint32_t(__cdecl* CountFn)(uint16_t*);
typedef char*(__cdecl* GetErrorTextFn)(uint32_t, uint16_t);
typedef uint32_t(__cdecl* GetErrorTextEFn)(uint32_t, char*, uint16_t);
typedef uint32_t(__cdecl* ConnectFn)(uint32_t);
typedef uint32_t(__cdecl* TaktFn)(uint16_t, float*);
typedef uint32_t(__cdecl* IoWriteFn)(uint16_t, const uint8_t*, uint16_t);
typedef uint32_t(__cdecl* IoReadFn)(uint16_t, uint8_t*, uint16_t*, uint16_t);
typedef uint32_t(__cdecl* FloatToBufferFn)(uint8_t*, float);
typedef float(__cdecl* BufferToFloatFn)(const uint8_t*);
typedef uint32_t(__cdecl* MemorySizeFn)(void);

static HMODULE dll;
static int failures;
static uintptr_t spBefore, spAfter;

#define SP(var) __asm__ volatile("movl %%esp, %0" : "=r"(var))
/* Runs one call and checks that it left the stack pointer where it was. */
#define CALL(result, expr)                                                   \
    do {                                                                     \
        SP(spBefore);                                                        \
        result = (expr);                                                     \
        SP(spAfter);                                                         \
        if (spBefore != spAfter) {                                           \
            printf("FAIL: %s moved the stack by %ld bytes\n", #expr,          \
                   (long)(spAfter - spBefore));                              \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

static void Expect(const char* what, uint32_t got, uint32_t want) {
    if (got != want) {
        printf("FAIL: %s returned 0x%08lX, expected 0x%08lX\n", what, (unsigned long)got,
               (unsigned long)want);
        ++failures;
    }
}

/* GetProcAddress's result travels as a plain pointer, so that casting it to each
 * function's own type is the program's explicit choice. */
static void* Resolve(const char* name) {
    void* p = (void*)(uintptr_t)GetProcAddress(dll, name);
    if (p == NULL) {
        printf("FAIL: %s is not exported\n", name);
        ++failures;
    }
    return p;
}

/* Every name the .def file lists must resolve by its plain name. */
static int ResolveAll(const char* defPath) {
    FILE* f = fopen(defPath, "r");
    char line[256];
    int count = 0;
    if (f == NULL) {
        printf("FAIL: cannot read %s\n", defPath);
        return -1;
    }
    while (fgets(line, sizeof line, f)) {
        char name[128];
        if (sscanf(line, " %127s", name) != 1 || name[0] == ';' || strcmp(name, "LIBRARY") == 0 ||
            strcmp(name, "EXPORTS") == 0 || strstr(name, ".dll") != NULL)
            continue;
        Resolve(name);
        ++count;
    }
    fclose(f);
    return count;
}

int main(int argc, char** argv) {
    uint32_t r;
    char text[64];
    uint16_t count = 0;
    uint8_t bytes[4];
    float f = 0;
    int i, exports;

    if (argc < 2) {
        printf("usage: host_program NorvakLib.def\n");
        return 2;
    }
    dll = LoadLibraryA("NorvakLib.dll");
    if (dll == NULL) {
        printf("FAIL: LoadLibraryA(NorvakLib.dll): error %lu\n", GetLastError());
        return 1;
    }
    exports = ResolveAll(argv[1]);
    if (GetProcAddress(dll, "_NorvakLib_Open") != NULL) {
        printf("FAIL: a decorated name is exported\n");
        ++failures;
    }

    {
        VoidFn open = (VoidFn)Resolve("NorvakLib_Open");
        VoidFn close = (VoidFn)Resolve("NorvakLib_Close");
        GetVersionFn getVersion = (GetVersionFn)Resolve("NorvakLib_GetVersion");
        SetDebugMaskFn setMask = (SetDebugMaskFn)Resolve("NorvakLib_SetDebugMask");
        CountFn countDevices = (CountFn)Resolve("NorvakLib_GetNumberOfDevices");
        GetErrorTextFn errorText = (GetErrorTextFn)Resolve("NorvakLib_GetErrorText");
        GetErrorTextEFn errorTextE = (GetErrorTextEFn)Resolve("NorvakLib_GetErrorTextE");
        ConnectFn connect = (ConnectFn)Resolve("NorvakLib_Connect");
        VoidFn disconnect = (VoidFn)Resolve("NorvakLib_Disconnect");
        TaktFn takt = (TaktFn)Resolve("NorvakLib_GetDeviceTakt");
        IoWriteFn ioWrite = (IoWriteFn)Resolve("NorvakLib_IoWrite");
        IoReadFn ioRead = (IoReadFn)Resolve("NorvakLib_IoRead");
        FloatToBufferFn toBuffer = (FloatToBufferFn)Resolve("NorvakLib_FloatToBuffer");
        BufferToFloatFn toFloat = (BufferToFloatFn)Resolve("NorvakLib_BufferToFloat");
        MemorySizeFn memorySize = (MemorySizeFn)Resolve("NorvakLib_GetDeviceMemorySize");
        char* p;
        if (failures) return 1;

        for (i = 0; i < 20; ++i) {
            CALL(r, open());
            Expect("NorvakLib_Open", r, 0);
            CALL(r, setMask(0));
            Expect("NorvakLib_SetDebugMask", r, 0);
            CALL(r, getVersion(text, sizeof text));
            Expect("NorvakLib_GetVersion", r, 0);
            CALL(r, countDevices(&count));
            Expect("NorvakLib_GetNumberOfDevices", r, 0);
            CALL(r, connect(0));
            Expect("NorvakLib_Connect", r, 0xE0000012u);
            CALL(r, takt((uint16_t)0x10005, &f)); /* only the low 16 bits count: slot 5 */
            Expect("NorvakLib_GetDeviceTakt", r, 0xE0000013u);
            CALL(r, ioWrite(0, bytes, 4));
            Expect("NorvakLib_IoWrite", r, 0xE0000013u);
            CALL(r, ioRead(0, bytes, &count, 4));
            Expect("NorvakLib_IoRead", r, 0xE0000013u);
            CALL(r, toBuffer(bytes, 1.0f));
            Expect("NorvakLib_FloatToBuffer", r, 0);
            CALL(f, toFloat(bytes));
            Expect("NorvakLib_BufferToFloat", f == 1.0f, 1);
            CALL(p, errorText(0xE0000013u, 200));
            Expect("NorvakLib_GetErrorText", strcmp(p, "No Instrument with this index is available"), 0);
            CALL(r, errorTextE(0xE0000001u, text, 12));
            Expect("NorvakLib_GetErrorTextE", r, 0);
            CALL(r, memorySize());
            Expect("NorvakLib_GetDeviceMemorySize", r, 0);
            CALL(r, disconnect());
            Expect("NorvakLib_Disconnect", r, 0);
            CALL(r, close());
            Expect("NorvakLib_Close", r, 0);
        }
        if (strcmp(text, "Buffer size") != 0 || bytes[3] != 0x3F || bytes[2] != 0x80) {
            printf("FAIL: results were not written as documented\n");
            ++failures;
        }
    }
    FreeLibrary(dll);
    if (failures) {
        printf("host program: %d failures\n", failures);
        return 1;
    }
    printf("host program: %d exports resolved, calls through cdecl pointers all balanced\n", exports);
    return 0;
}
