// The listening side of a TCP connection, for the virtual instrument endpoint: the
// system's sockets behind a few bounded calls (every wait has a time limit).
#pragma once

#include <cstdint>

namespace norvak::sim::net {

using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

// Receive results besides a byte count (> 0).
inline constexpr int32_t kClosed = 0;
inline constexpr int32_t kTimedOut = -1;
inline constexpr int32_t kFailed = -2;

// Starts / ends the use of the system's sockets service (a no-op where there is none).
bool Start();
void Stop();

// A socket listening on `address` (dotted IPv4) and `port`, bound with address reuse so
// that a test run after another binds at once. kNoSocket on failure.
Socket Listen(const char* address, uint16_t port);
// The next incoming connection (sent without delaying small segments), or kNoSocket
// when none came within `timeoutMs`.
Socket Accept(Socket listener, uint32_t timeoutMs);
// Waits up to `timeoutMs` for bytes.
int32_t Receive(Socket s, uint8_t* area, uint32_t max, uint32_t timeoutMs);
bool SendAll(Socket s, const uint8_t* bytes, uint32_t len);
void Close(Socket s);

}  // namespace norvak::sim::net
