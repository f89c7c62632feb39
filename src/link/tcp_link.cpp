#include "link/tcp_link.h"

#include "NorvakLib.h"
#include "frame/session.h"
#include "frame/text.h"
#include "link/tcp_frame.h"
#include "link/usb_link.h"

namespace norvak {
namespace {

constexpr uint32_t kReopenPauseMs = 500;
constexpr uint32_t kGreetingAnswerPauseMs = 250;
constexpr uint32_t kProbeAttempts = 30;
constexpr uint32_t kProbePauseMs = 10;
constexpr uint32_t kFrameSpacingMs = 100;
constexpr uint32_t kClosePauseMs = 200;
constexpr uint32_t kCleanupPauseMs = 100;
// Socket notifications go to the caller's window as this message, for data to read.
constexpr uint32_t kSocketMessage = 0x3C13;
constexpr uint32_t kNotifyRead = 1;

// Further segments of a frame come from the same socket into the transfer area.
int32_t FetchMore(void* context, uint8_t* area, uint32_t max) {
    const TcpState& t = *static_cast<const TcpState*>(context);
    return tcp::ReceiveBytes(t.socket, area, max);
}

void EndSockets(TcpState& t) {
    if (!t.socketsStarted) return;
    // Only our own start is ended: a host that uses the sockets service itself keeps it.
    tcp::StopSockets();
    t.socketsStarted = false;
}

}  // namespace

int32_t TcpConnect() {
    TcpState& t = Tcp();
    const uint32_t address = tcp::ParseAddress(t.address);
    t.lastFrameTick = Ticks();
    if (t.opened != 0) {
        TcpClose();
        SleepMs(kReopenPauseMs);
    }

    if (!tcp::StartSockets()) return 0;
    t.socketsStarted = true;
    t.socket = tcp::OpenStreamSocket();
    if (t.socket == tcp::kNoSocket) {
        TraceAlways("Invalid socket ");
        EndSockets(t);
        return 0;
    }

    // The peer's address goes through its dotted text once more, as the system's
    // conversions give it.
    char dotted[16];
    tcp::FormatAddress(address, dotted, sizeof dotted);
    if (!tcp::ConnectSocket(t.socket, tcp::ParseAddress(dotted), kTcpPort)) {
        TraceAlways("Socket error ");
        TcpClose();
        return 0;
    }
    t.opened = 1;

    // Without a window of the caller the socket is still made non-blocking: the link
    // polls it.
    const uintptr_t window = t.windowRef != nullptr ? *t.windowRef : 0;
    const int rc = tcp::RequestNotifications(t.socket, window, kSocketMessage, kNotifyRead);
    TraceAlways("WSAAsyncSelect rc=%d ", rc);

    const uint32_t greetingLength =
        static_cast<uint32_t>(BoundedLength(t.greeting, kTcpTextSize - 1));
    tcp::SendBytes(t.socket, reinterpret_cast<const uint8_t*>(t.greeting), greetingLength);
    TraceAlways("Send: %s ", t.greeting);

    // Whatever the peer says to the greeting is taken and dropped.
    SleepMs(kGreetingAnswerPauseMs);
    TcpReceive();

    CommandBuffer()[0] = '?';
    TcpSendFrame(1);
    int32_t r = 0;
    for (uint32_t attempt = 0; attempt < kProbeAttempts; ++attempt) {
        r = TcpReceive();
        if (r > 0) {
            TraceAlways("TCP command ? -> OK ");
            break;
        }
        if (r == tcp::kFrameLoneBusy || r == tcp::kFrameLoneFault) break;
        SleepMs(kProbePauseMs);
    }
    // A peer that said anything at the last attempt counts as there.
    if (r == tcp::kFrameNothing) {
        TcpClose();
        return -1;
    }
    return 1;
}

int32_t TcpSendFrame(uint32_t len) {
    TcpState& t = Tcp();
    // Unsigned tick differences survive the wrap of the counter.
    for (;;) {
        const uint32_t passed = Ticks() - t.lastFrameTick;
        if (passed >= kFrameSpacingMs) break;
        SleepMs(kFrameSpacingMs - passed);
    }
    t.lastFrameTick = Ticks();
    if (len > kCommandBufferSize) len = kCommandBufferSize;
    static_assert(tcp::MaxFrameSize(kCommandBufferSize) <= kTcpTransferSize,
                  "every command fits the transfer area as a frame");
    const uint32_t size = tcp::EncodeFrame(CommandBuffer(), len, t.transfer, kTcpTransferSize);
    const int32_t sent = tcp::SendBytes(t.socket, t.transfer, size);
    TraceAlways("TCP send ready %d ", static_cast<int>(sent));
    return 1;
}

int32_t TcpReceive() {
    TcpState& t = Tcp();
    const int32_t r = tcp::ReceiveBytes(t.socket, t.transfer, kTcpReceiveSize);
    if (r <= 0) return tcp::kFrameNothing;
    TraceAlways("receive %d bytes ", static_cast<int>(r));
    const tcp::Message message{
        t.transfer, static_cast<uint32_t>(r), t.transfer, kTcpReceiveSize, &FetchMore, &t};
    // The reply buffer's last two positions stay free for the zero bytes of text readers.
    const int32_t result = tcp::DecodeMessage(message, ReplyBuffer(), 1 + kMaxReplyBytes);
    if (result > 0) TraceAlways("(valid data) ");
    return result;
}

void TcpClose() {
    TcpState& t = Tcp();
    SleepMs(kClosePauseMs);
    if (t.socket != tcp::kNoSocket) {
        tcp::CloseSocket(t.socket);
        t.socket = tcp::kNoSocket;
    }
    SleepMs(kClosePauseMs);
    EndSockets(t);
    SleepMs(kCleanupPauseMs);
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_SetInterface(uint32_t kind, uint32_t* windowRef,
                                               const char* address, const char* greeting) {
    if (address == nullptr || greeting == nullptr) return kErrParameter;
    // The update's reconnect enumerates over the interface it started on.
    if (State().updateActive.load() != 0) return kErrUpdateActive;
    TcpState& t = Tcp();
    State().interfaceKind = kind;
    t.windowRef = windowRef;
    // Longer texts are cut to what the settings hold.
    CopyText(t.address, sizeof t.address, address);
    CopyText(t.greeting, sizeof t.greeting, greeting);
    return kOk;
}
