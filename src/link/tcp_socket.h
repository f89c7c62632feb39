// The sockets the TCP link uses, behind one small interface. Its two implementations
// (POSIX and Windows Sockets 2) are the only code of the link that knows the system.
#pragma once

#include <cstdint>

namespace norvak::tcp {

// A socket of the system (a descriptor or a SOCKET), kNoSocket when none.
using SocketHandle = intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Starts the system's sockets service (Windows Sockets version 2.0). False on failure;
// every successful start is ended by one StopSockets.
bool StartSockets();
void StopSockets();

// A stream socket of the IPv4 family, kNoSocket on failure.
SocketHandle OpenStreamSocket();

// The dotted IPv4 text as an address in network byte order; 0xFFFFFFFF for a text that
// is no address (as the system's conversion gives it).
uint32_t ParseAddress(const char* text);
// The address in network byte order as dotted text into `text` (at least 16 bytes).
void FormatAddress(uint32_t address, char* text, uint32_t size);

// Connects `s` to `address` (network byte order), `port` (host order); blocks until the
// connection is made or refused. True when it is made.
bool ConnectSocket(SocketHandle s, uint32_t address, uint16_t port);

// Puts `s` into non-blocking mode. When `window` is not 0 and the system posts socket
// notifications to windows, `message` is also asked for, for the `events` (Windows
// Sockets event bits). Returns 0 when done, -1 when the notifications or the mode
// could not be set (the socket is made non-blocking whenever the system allows).
int RequestNotifications(SocketHandle s, uintptr_t window, uint32_t message, uint32_t events);

// One send of `len` bytes; the number of bytes taken, or -1. Never raises a signal.
int32_t SendBytes(SocketHandle s, const uint8_t* bytes, uint32_t len);

// One receive of at most `max` bytes; the number received, or 0 / negative when none:
// nothing has arrived yet on the non-blocking socket, the peer closed, or a failure.
int32_t ReceiveBytes(SocketHandle s, uint8_t* area, uint32_t max);

void CloseSocket(SocketHandle s);

}  // namespace norvak::tcp
