// The endpoint's sockets on POSIX systems.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sim/endpoint_socket.h"

namespace norvak::sim::net {
namespace {

int Fd(Socket s) {
    return static_cast<int>(s);
}

// 1 when `fd` is readable within `timeoutMs`, 0 when not, -1 on failure.
int WaitReadable(int fd, uint32_t timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(timeoutMs));
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

}  // namespace

bool Start() {
    return true;
}
void Stop() {}

Socket Listen(const char* address, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return kNoSocket;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        return kNoSocket;
    }
    return fd;
}

Socket Accept(Socket listener, uint32_t timeoutMs) {
    if (WaitReadable(Fd(listener), timeoutMs) != 1) return kNoSocket;
    const int fd = ::accept(Fd(listener), nullptr, nullptr);
    if (fd < 0) return kNoSocket;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int32_t Receive(Socket s, uint8_t* area, uint32_t max, uint32_t timeoutMs) {
    const int ready = WaitReadable(Fd(s), timeoutMs);
    if (ready == 0) return kTimedOut;
    if (ready < 0) return kFailed;
    const ssize_t r = ::recv(Fd(s), area, max, 0);
    if (r < 0) return errno == EINTR || errno == EAGAIN ? kTimedOut : kFailed;
    return static_cast<int32_t>(r);
}

bool SendAll(Socket s, const uint8_t* bytes, uint32_t len) {
    while (len > 0) {
        const ssize_t r = ::send(Fd(s), bytes, len, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        bytes += r;
        len -= static_cast<uint32_t>(r);
    }
    return true;
}

void Close(Socket s) {
    if (s != kNoSocket) ::close(Fd(s));
}

}  // namespace norvak::sim::net
