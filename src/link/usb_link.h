// The USB link: instruments served by the USBIO driver, three driver handles per slot,
// and the byte operations the rest of the library uses on `CurrentDevice`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "NorvakPlatform.h"
#include "frame/result_codes.h"
#include "frame/session.h"
#include "usbio_codes.h"

namespace norvak {

inline constexpr uint32_t kCommandBufferSize = 1000;
// Reply bytes start at position 1; a read asks for at most 4000 bytes, and callers that
// treat a reply as text may put zero bytes at the two positions after it.
inline constexpr uint32_t kMaxReplyBytes = 4000;
inline constexpr uint32_t kReplyBufferSize = 1 + kMaxReplyBytes + 2;

// The three pipes of a slot, in the order they are opened.
enum class Pipe : unsigned { kEp5 = 0, kEp1In = 1, kEp1Out = 2 };
inline constexpr unsigned kPipeCount = 3;

// A pipe's handle value. It is read without the guard — the slot checks count the
// attached instruments while an update's reconnect may be enumerating them anew — so it
// is kept atomic; what it names is still used only under the rules of the exchange.
class HandleValue {
public:
    constexpr HandleValue() = default;
    HandleValue(const HandleValue& other) : value_(other.value_.load(std::memory_order_relaxed)) {}
    HandleValue& operator=(const HandleValue& other) {
        value_.store(other.value_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    HandleValue& operator=(NorvakHandle h) {
        value_.store(h, std::memory_order_relaxed);
        return *this;
    }
    operator NorvakHandle() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<NorvakHandle> value_{NORVAK_NO_HANDLE};
};

struct PipeHandle {
    HandleValue handle;
    // The handle's own copy of the device path (allocated with new[], released when the
    // handle is closed). A plain pointer: the link state has nothing to do when the
    // library goes away.
    char* path = nullptr;
    bool IsOpen() const { return handle != NORVAK_NO_HANDLE; }
};

struct SlotHandles {
    PipeHandle pipes[kPipeCount];
    PipeHandle& operator[](Pipe p) { return pipes[static_cast<unsigned>(p)]; }
    const PipeHandle& operator[](Pipe p) const { return pipes[static_cast<unsigned>(p)]; }
};

struct LinkState {
    uint8_t commandBuffer[kCommandBufferSize] = {};
    uint8_t replyBuffer[kReplyBufferSize] = {};
    SlotHandles slots[kSlotCount];
    uint32_t bytesWritten = 0;   // of the last WriteFile
    uint32_t bytesReturned = 0;  // of the last ReadFile or DeviceIoControl
    bool lastReadGone = false;   // the last ReadReply or ReadBulkReply found the instrument gone
};

LinkState& Link();

inline uint8_t* CommandBuffer() {
    return Link().commandBuffer;
}
inline uint8_t* ReplyBuffer() {
    return Link().replyBuffer;
}

// A slot is attached while its bulk-pipe handle is open.
bool SlotAttached(unsigned slot);
// The slots from 0 upward that are attached, up to the first that is not.
unsigned CountAttachedDevices();

// Called by the enumeration for each interface that answered its string descriptor,
// with the slot it now occupies.
using ClaimSlotFn = void (*)(unsigned slot);

ErrorCode EnumerateInstruments(ClaimSlotFn claimSlot);
void CloseAllInstruments();

// Operations on `CurrentDevice`.
uint32_t WriteCommand(uint32_t len);
int32_t ReadReply();
int32_t ReadBulkReply();
uint32_t WriteControl(uint32_t len);
int32_t ReadControl();
void SetRequestTimeout(uint32_t ms);
uint32_t AbortAllPipes();
void ReadStringDescriptor(uint8_t index, uint8_t* buffer);

// Reads for a worker thread that streams from one instrument while the caller's thread
// may exchange with others: one transfer from the reply pipe (or, without one, endpoint
// 0) or from the bulk pipe of `slot` into `buffer` (kReplyBufferSize bytes, reply bytes
// from position 1, a zero byte behind them). Same results and trace lines as ReadReply
// and ReadBulkReply; they touch neither the reply buffer nor any other link state.
// `gone`, when given, tells whether a failed read found the instrument gone.
int32_t ReadReplyOf(unsigned slot, uint8_t* buffer, bool* gone = nullptr);
int32_t ReadBulkReplyOf(unsigned slot, uint8_t* buffer, bool* gone = nullptr);

}  // namespace norvak
