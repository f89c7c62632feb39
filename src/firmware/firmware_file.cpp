#include "firmware/firmware_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>

#include "NorvakLib.h"
#include "frame/session.h"

namespace norvak {
namespace {

constexpr size_t kModelMarkerLength = sizeof kModelMarker - 1;
constexpr size_t kVersionMarkerLength = sizeof kVersionMarker - 1;
// The copied version text and the text the version number is read from are cut here.
constexpr size_t kVersionTextLimit = 63;

// The standard decimal conversion of a zero-terminated text, taken at the limits of a
// 32-bit number instead of overflowing.
long long Decimal(const char* text) {
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    return std::clamp<long long>(value, INT32_MIN, INT32_MAX);
}

}  // namespace

ErrorCode ReadFirmwareFile(const char* path, std::unique_ptr<uint8_t[]>& bytes, size_t& size) {
    bytes.reset();
    size = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file.is_open()) return kErrFirmwareFileAccess;
    file.seekg(0, std::ios::end);
    const std::streamoff length = file.tellg();
    file.seekg(0, std::ios::beg);
    if (length < 0 || !file) return kErrFirmwareFileRead;
    // FirmwareSize is a signed 32-bit length: a longer file gets no buffer.
    if (length > std::numeric_limits<int32_t>::max()) return kErrBindBuffer;
    const size_t n = static_cast<size_t>(length);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[n == 0 ? 1 : n]);
    if (!buffer) return kErrBindBuffer;
    if (n != 0) file.read(reinterpret_cast<char*>(buffer.get()), static_cast<std::streamsize>(n));
    const bool whole = n == 0 || static_cast<size_t>(file.gcount()) == n;
    file.close();
    if (!whole) return kErrFirmwareFileRead;
    bytes = std::move(buffer);
    size = n;
    return kOk;
}

int64_t FindMarker(const uint8_t* bytes, size_t size, const char* marker, size_t length) {
    const uint8_t* m = reinterpret_cast<const uint8_t*>(marker);
    const uint8_t* end = bytes + size;
    // std::search restarts after every partial match, so "_QV__QV_Version:" is found.
    const uint8_t* at = std::search(bytes, end, m, m + length);
    return at == end ? -1 : at - bytes;
}

bool FindVersionText(const uint8_t* bytes, size_t size, const char*& text, size_t& length) {
    const int64_t at = FindMarker(bytes, size, kVersionMarker, kVersionMarkerLength);
    if (at < 0) return false;
    const size_t start = static_cast<size_t>(at) + kVersionMarkerLength;
    text = reinterpret_cast<const char*>(bytes + start);
    const void* nul = std::memchr(text, '\0', size - start);
    length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size - start;
    return true;
}

int32_t VersionNumber(const char* text, size_t length) {
    // The text in the file need not end with a zero byte: read it from a terminated copy.
    char copy[kVersionTextLimit + 1];
    const size_t n = std::min(length, kVersionTextLimit);
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    const long long major = Decimal(copy);
    const long long minor = n >= 3 ? Decimal(copy + 2) : 0;
    return static_cast<int32_t>(std::clamp<long long>(16 * major + minor, INT32_MIN, INT32_MAX));
}

ErrorCode LoadFirmwareForUpdate(const char* path, std::unique_ptr<uint8_t[]>& bytes, size_t& size) {
    ErrorCode result = ReadFirmwareFile(path, bytes, size);
    const char* text = nullptr;
    size_t length = 0;
    if (result != kOk) {
        // nothing was loaded
    } else if (FindMarker(bytes.get(), size, kModelMarker, kModelMarkerLength) < 0) {
        result = kErrFirmwareFile;
    } else if (!FindVersionText(bytes.get(), size, text, length)) {
        result = kErrFirmwareFile;
    } else if (VersionNumber(text, length) < kMinimumVersionNumber) {
        result = kErrFirmwareTooOld;
    }
    if (result != kOk) {
        bytes.reset();
        size = 0;
    }
    return result;
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_GetFirmwareVersionFromFile(const char* path, char* version) {
    // The entry line names the function without "Get"; there is no error line.
    const ApiCall call("NorvakLib_FirmwareVersionFromFile");
    if (path == nullptr || version == nullptr) return kErrParameter;
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    const ErrorCode result = ReadFirmwareFile(path, bytes, size);
    if (result != kOk) return result;
    const char* text = nullptr;
    size_t length = 0;
    // The model marker is not looked at: the version of a file for another model is
    // reported as well.
    if (!FindVersionText(bytes.get(), size, text, length)) return kErrFirmwareFile;
    // The caller's buffer holds 64 bytes: the text is cut at 63 characters.
    const size_t n = std::min(length, kVersionTextLimit);
    std::memcpy(version, text, n);
    version[n] = '\0';
    return kOk;
}
