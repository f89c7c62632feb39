#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/new_file.h"

namespace norvak::platform {

// The C runtime's fopen takes no "x" here: _open with _O_EXCL is the atomic form.
std::FILE* CreateNewFile(const char* path, int* error) {
    const int fd = ::_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                           _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    std::FILE* f = ::_fdopen(fd, "wb");
    if (f == nullptr) {
        *error = errno;
        ::_close(fd);
    }
    return f;
}

}  // namespace norvak::platform
