// The endpoint's sockets on Windows (Windows Sockets 2).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "sim/endpoint_socket.h"

namespace norvak::sim::net {
namespace {

SOCKET Sock(Socket s) {
    return static_cast<SOCKET>(s);
}

int WaitReadable(SOCKET s, uint32_t timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval limit{static_cast<long>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000};
    const int r = ::select(0, &readable, nullptr, nullptr, &limit);
    return r == SOCKET_ERROR ? -1 : (r == 0 ? 0 : 1);
}

}  // namespace

bool Start() {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void Stop() {
    ::WSACleanup();
}

Socket Listen(const char* address, uint16_t port) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return kNoSocket;
    const BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = ::htons(port);
    local.sin_addr.s_addr = ::inet_addr(address);
    if (local.sin_addr.s_addr == INADDR_NONE ||
        ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(s, 4) != 0) {
        ::closesocket(s);
        return kNoSocket;
    }
    return static_cast<Socket>(s);
}

Socket Accept(Socket listener, uint32_t timeoutMs) {
    if (WaitReadable(Sock(listener), timeoutMs) != 1) return kNoSocket;
    const SOCKET s = ::accept(Sock(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return kNoSocket;
    const BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return static_cast<Socket>(s);
}

int32_t Receive(Socket s, uint8_t* area, uint32_t max, uint32_t timeoutMs) {
    const int ready = WaitReadable(Sock(s), timeoutMs);
    if (ready == 0) return kTimedOut;
    if (ready < 0) return kFailed;
    const int r = ::recv(Sock(s), reinterpret_cast<char*>(area), static_cast<int>(max), 0);
    if (r == SOCKET_ERROR) return ::WSAGetLastError() == WSAEWOULDBLOCK ? kTimedOut : kFailed;
    return r;
}

bool SendAll(Socket s, const uint8_t* bytes, uint32_t len) {
    while (len > 0) {
        const int r =
            ::send(Sock(s), reinterpret_cast<const char*>(bytes), static_cast<int>(len), 0);
        if (r == SOCKET_ERROR || r == 0) return false;
        bytes += r;
        len -= static_cast<uint32_t>(r);
    }
    return true;
}

void Close(Socket s) {
    if (s != kNoSocket) ::closesocket(Sock(s));
}

}  // namespace norvak::sim::net
