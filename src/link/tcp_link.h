// The TCP link: the settings chosen with NorvakLib_SetInterface, the connection with its
// greeting and probe, and the framed transfers over it. Only connecting uses it.
#pragma once

#include <cstdint>

#include "link/tcp_socket.h"

namespace norvak {

inline constexpr uint16_t kTcpPort = 4000;
// The settings' texts: at most 19 characters and the zero byte.
inline constexpr uint32_t kTcpTextSize = 20;
// One area builds the frames that go out and takes what comes in.
inline constexpr uint32_t kTcpTransferSize = 4096;
inline constexpr uint32_t kTcpReceiveSize = 3000;  // at most this much per receive

struct TcpState {
    // Settings, kept until the next NorvakLib_SetInterface.
    uint32_t* windowRef = nullptr;  // the caller's window handle is read through it
    char address[kTcpTextSize] = {};
    char greeting[kTcpTextSize] = {};

    // The connection.
    tcp::SocketHandle socket = tcp::kNoSocket;
    bool socketsStarted = false;  // a start of the sockets service is not yet ended
    uint8_t opened = 0;           // a connection was made once; never cleared
    uint32_t lastFrameTick = 0;   // of the last frame sent or connection attempt
    uint8_t transfer[kTcpTransferSize] = {};
};

TcpState& Tcp();

// Opens the link to the configured address and probes the peer: 1 when the link is
// open, 0 when no connection could be made, -1 when the peer did not answer the probe.
int32_t TcpConnect();
// Sends the first `len` bytes of the command buffer as one frame; returns 1.
int32_t TcpSendFrame(uint32_t len);
// One receive, decoded into the reply buffer: payload length + 2 for a valid frame, 0
// for nothing usable, -1 invalid, -2 a lone 0xAA, -3 a lone 0xFF.
int32_t TcpReceive();
// Closes the socket and ends the use of the sockets service, with the pauses the
// instrument endpoint needs around it.
void TcpClose();

}  // namespace norvak
