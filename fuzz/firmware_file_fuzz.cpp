// The firmware file scan: the model and version markers and the version number, over
// any file contents.
#include <cstring>
#include <memory>

#include "firmware/firmware_file.h"
#include "fuzz/hostile.h"

using namespace norvak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The contents in a heap block of exactly their size, so a read past them is caught.
    std::unique_ptr<uint8_t[]> file(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(file.get(), data, size);
    const int64_t model = FindMarker(file.get(), size, kModelMarker, sizeof kModelMarker - 1);
    fuzz::Check(
        model == -1 || (model >= 0 && model + static_cast<int64_t>(sizeof kModelMarker - 1) <=
                                          static_cast<int64_t>(size)),
        "model marker within the file");
    if (model >= 0)
        fuzz::Check(std::memcmp(file.get() + model, kModelMarker, sizeof kModelMarker - 1) == 0,
                    "model marker found where it is");
    const char* text = nullptr;
    size_t length = 0;
    if (FindVersionText(file.get(), size, text, length)) {
        const char* begin = reinterpret_cast<const char*>(file.get());
        fuzz::Check(text >= begin && text + length <= begin + size, "version text in the file");
        fuzz::Check(std::memchr(text, 0, length) == nullptr, "version text ends at a zero byte");
        (void)VersionNumber(text, length);
    }
    // Version numbers of short texts taken straight from the input.
    (void)VersionNumber(reinterpret_cast<const char*>(file.get()), size < 40 ? size : 40);
    return 0;
}
