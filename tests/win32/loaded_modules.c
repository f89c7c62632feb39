/* Says which NorvakLib.dll and NorvakSim.dll a test program of this folder really runs
 * on: each must be loaded from the program's own folder, and its debug directory must
 * name the symbol file EXPECTED ("-" for none: the GCC build writes DWARF and no CodeView
 * record; the binaries that ship are built by clang and lld and name NAME.pdb). So a run
 * of the test suite meant for the shipped binaries cannot pass on other ones.
 *
 *   loaded_modules          expectation from NORVAK_EXPECT_PDB (unset: "-")
 *   NORVAK_EXPECT_PDB=1     NorvakLib.dll names NorvakLib.pdb, NorvakSim.dll NorvakSim.pdb
 */
#include <windows.h>

#include <NorvakLib.h>
#include <NorvakSim.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The file name of the PDB named by the image's CodeView (RSDS) debug record, or NULL. */
static const char* PdbName(HMODULE module) {
    const unsigned char* base = (const unsigned char*)module;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return NULL;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DEBUG)
        return NULL;
    const IMAGE_DATA_DIRECTORY* directory =
        &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    if (directory->VirtualAddress == 0 || directory->Size < sizeof(IMAGE_DEBUG_DIRECTORY))
        return NULL;
    const IMAGE_DEBUG_DIRECTORY* entries =
        (const IMAGE_DEBUG_DIRECTORY*)(base + directory->VirtualAddress);
    for (DWORD i = 0; i < directory->Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
        /* "RSDS", a GUID, the age, then the file name. */
        if (entries[i].Type != IMAGE_DEBUG_TYPE_CODEVIEW || entries[i].AddressOfRawData == 0 ||
            entries[i].SizeOfData < 4 + 16 + 4 + 2)
            continue;
        const char* record = (const char*)(base + entries[i].AddressOfRawData);
        if (memcmp(record, "RSDS", 4) == 0) return record + 4 + 16 + 4;
    }
    return NULL;
}

static void FolderOf(char* path) {
    char* cut = strrchr(path, '\\');
    char* slash = strrchr(path, '/');
    if (slash != NULL && (cut == NULL || slash > cut)) cut = slash;
    if (cut != NULL) *cut = '\0';
}

static int Check(const char* dll, const char* expectedPdb, const char* folder) {
    HMODULE module = GetModuleHandleA(dll);
    if (module == NULL) {
        printf("%s: not loaded\n", dll);
        return 1;
    }
    char path[MAX_PATH];
    if (GetModuleFileNameA(module, path, sizeof path) == 0) {
        printf("%s: no file name\n", dll);
        return 1;
    }
    const char* pdb = PdbName(module);
    printf("%s: %s, debug record %s\n", dll, path, pdb != NULL ? pdb : "-");
    int failed = 0;
    FolderOf(path);
    if (_stricmp(path, folder) != 0) {
        printf("%s: not from the program's folder %s\n", dll, folder);
        failed = 1;
    }
    if (strcmp(pdb != NULL ? pdb : "-", expectedPdb) != 0) {
        printf("%s: expected debug record %s\n", dll, expectedPdb);
        failed = 1;
    }
    return failed;
}

int main(void) {
    /* Calls into both DLLs, so that both are loaded as the test programs load them. */
    if (NorvakLib_Open() != 0 || NorvakSim_Install("7140") != 0) {
        printf("the libraries did not start\n");
        return 1;
    }
    const char* shipped = getenv("NORVAK_EXPECT_PDB");
    const int expectPdb = shipped != NULL && strcmp(shipped, "1") == 0;
    char folder[MAX_PATH];
    if (GetModuleFileNameA(NULL, folder, sizeof folder) == 0) return 1;
    FolderOf(folder);
    int failed = Check("NorvakLib.dll", expectPdb ? "NorvakLib.pdb" : "-", folder);
    failed |= Check("NorvakSim.dll", expectPdb ? "NorvakSim.pdb" : "-", folder);
    NorvakSim_Remove();
    NorvakLib_Close();
    return failed;
}
