/* Reads the version resource of each FILE as Explorer and installers do
 * (GetFileVersionInfo), prints it and checks it: file and product version VERSION
 * (major.minor.patch), product "NorvakLib", the file's own name as its original name, a
 * company and a description.
 *
 *   version_info VERSION FILE...
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* Text(void* info, const char* name) {
    char key[128];
    char* value = NULL;
    UINT length = 0;
    snprintf(key, sizeof key, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(info, key, (void**)&value, &length) || length == 0) return "";
    return value;
}

static int Fail(const char* file, const char* what) {
    printf("%s: %s\n", file, what);
    return 1;
}

static int CheckFile(const char* file, const char* expected) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(file, &ignored);
    if (size == 0) return Fail(file, "no version resource");
    void* info = malloc(size);
    if (info == NULL || !GetFileVersionInfoA(file, 0, size, info)) return Fail(file, "unreadable");
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    if (!VerQueryValueA(info, "\\", (void**)&fixed, &length) || length < sizeof *fixed ||
        fixed->dwSignature != 0xFEEF04BDu)
        return Fail(file, "no fixed file information");
    char fileVersion[64], productVersion[64];
    snprintf(fileVersion, sizeof fileVersion, "%lu.%lu.%lu",
             (unsigned long)HIWORD(fixed->dwFileVersionMS),
             (unsigned long)LOWORD(fixed->dwFileVersionMS),
             (unsigned long)HIWORD(fixed->dwFileVersionLS));
    snprintf(productVersion, sizeof productVersion, "%lu.%lu.%lu",
             (unsigned long)HIWORD(fixed->dwProductVersionMS),
             (unsigned long)LOWORD(fixed->dwProductVersionMS),
             (unsigned long)HIWORD(fixed->dwProductVersionLS));
    const char* base = strrchr(file, '\\');
    const char* slash = strrchr(file, '/');
    if (slash != NULL && (base == NULL || slash > base)) base = slash;
    base = base != NULL ? base + 1 : file;
    printf("%s: file %s product %s \"%s\" \"%s\" \"%s\" \"%s\" \"%s\"\n", base, fileVersion,
           productVersion, Text(info, "ProductName"), Text(info, "FileVersion"),
           Text(info, "OriginalFilename"), Text(info, "CompanyName"),
           Text(info, "FileDescription"));
    int failed = 0;
    if (strcmp(fileVersion, expected) != 0) failed |= Fail(base, "fixed file version differs");
    if (strcmp(productVersion, expected) != 0)
        failed |= Fail(base, "fixed product version differs");
    if (strcmp(Text(info, "FileVersion"), expected) != 0)
        failed |= Fail(base, "FileVersion differs");
    if (strcmp(Text(info, "ProductVersion"), expected) != 0)
        failed |= Fail(base, "ProductVersion differs");
    if (strcmp(Text(info, "ProductName"), "NorvakLib") != 0)
        failed |= Fail(base, "ProductName differs");
    if (_stricmp(Text(info, "OriginalFilename"), base) != 0)
        failed |= Fail(base, "OriginalFilename differs");
    if (Text(info, "CompanyName")[0] == 0) failed |= Fail(base, "no CompanyName");
    if (Text(info, "FileDescription")[0] == 0) failed |= Fail(base, "no FileDescription");
    free(info);
    return failed;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: version_info VERSION FILE...\n");
        return 2;
    }
    int failed = 0;
    for (int i = 2; i < argc; ++i) failed |= CheckFile(argv[i], argv[1]);
    return failed;
}
