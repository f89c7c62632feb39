// The TCP link's sockets on Windows: Windows Sockets, version 2.0.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "link/tcp_socket.h"

namespace norvak::tcp {
namespace {
SOCKET Sock(SocketHandle s) {
    return static_cast<SOCKET>(s);
}
}  // namespace

bool StartSockets() {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

void StopSockets() {
    ::WSACleanup();
}

SocketHandle OpenStreamSocket() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

uint32_t ParseAddress(const char* text) {
    return ::inet_addr(text);
}

void FormatAddress(uint32_t address, char* text, uint32_t size) {
    if (size == 0) return;
    in_addr a{};
    a.s_addr = address;
    // inet_ntoa's text lives in a buffer of the sockets service: copy it out at once.
    const char* dotted = ::inet_ntoa(a);
    if (dotted == nullptr) {
        text[0] = '\0';
        return;
    }
    const size_t length = ::strnlen(dotted, size - 1);
    std::memcpy(text, dotted, length);
    text[length] = '\0';
}

bool ConnectSocket(SocketHandle s, uint32_t address, uint16_t port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = ::htons(port);
    peer.sin_addr.s_addr = address;
    return ::connect(Sock(s), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

int RequestNotifications(SocketHandle s, uintptr_t window, uint32_t message, uint32_t events) {
    int result = 0;
    if (window != 0) {
        // Asking for window notifications also makes the socket non-blocking.
        if (::WSAAsyncSelect(Sock(s), reinterpret_cast<HWND>(window), message,
                             static_cast<long>(events)) == 0)
            return 0;
        result = -1;
    }
    // Without notifications (or when the window refused them) the link still polls:
    // a blocking receive would hang the connect.
    u_long nonBlocking = 1;
    if (::ioctlsocket(Sock(s), FIONBIO, &nonBlocking) != 0) result = -1;
    return result;
}

int32_t SendBytes(SocketHandle s, const uint8_t* bytes, uint32_t len) {
    const int r = ::send(Sock(s), reinterpret_cast<const char*>(bytes), static_cast<int>(len), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

int32_t ReceiveBytes(SocketHandle s, uint8_t* area, uint32_t max) {
    const int r = ::recv(Sock(s), reinterpret_cast<char*>(area), static_cast<int>(max), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

void CloseSocket(SocketHandle s) {
    ::closesocket(Sock(s));
}

}  // namespace norvak::tcp
