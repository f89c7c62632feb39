// The TCP link's sockets on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "link/tcp_socket.h"

namespace norvak::tcp {
namespace {
int Fd(SocketHandle s) {
    return static_cast<int>(s);
}
}  // namespace

// POSIX sockets need no service start.
bool StartSockets() {
    return true;
}
void StopSockets() {}

SocketHandle OpenStreamSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    return fd < 0 ? kNoSocket : static_cast<SocketHandle>(fd);
}

uint32_t ParseAddress(const char* text) {
    return ::inet_addr(text);
}

void FormatAddress(uint32_t address, char* text, uint32_t size) {
    in_addr a{};
    a.s_addr = address;
    if (size == 0) return;
    if (::inet_ntop(AF_INET, &a, text, size) == nullptr) text[0] = '\0';
}

bool ConnectSocket(SocketHandle s, uint32_t address, uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = address;
    int r;
    do {
        r = ::connect(Fd(s), reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

// No window notifications on this system: only the non-blocking mode.
int RequestNotifications(SocketHandle s, uintptr_t, uint32_t, uint32_t) {
    const int flags = ::fcntl(Fd(s), F_GETFL, 0);
    if (flags < 0) return -1;
    return ::fcntl(Fd(s), F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int32_t SendBytes(SocketHandle s, const uint8_t* bytes, uint32_t len) {
    // MSG_NOSIGNAL: a peer that has gone must not end the host process with SIGPIPE.
    const ssize_t r = ::send(Fd(s), bytes, len, MSG_NOSIGNAL);
    return r < 0 ? -1 : static_cast<int32_t>(r);
}

int32_t ReceiveBytes(SocketHandle s, uint8_t* area, uint32_t max) {
    const ssize_t r = ::recv(Fd(s), area, max, 0);
    return r < 0 ? -1 : static_cast<int32_t>(r);
}

void CloseSocket(SocketHandle s) {
    ::close(Fd(s));
}

}  // namespace norvak::tcp
