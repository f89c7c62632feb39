// The state of online measurement: the kept online channel lists, the running online
// mode, its acquisition thread and the list of received transfers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "NorvakLib.h"
#include "frame/session.h"

namespace norvak {

inline constexpr unsigned kOnlineBlockSize = 4002;
inline constexpr unsigned kOnlineEntryCount = 40;
inline constexpr unsigned kOnlineUsableEntries = 32;
// Values in the event handler's buffer.
inline constexpr unsigned kHandlerValueCount = 1000;

// One received transfer. The producer fills `data` and `next`, then publishes the block
// by storing `count` with release ordering; the consumer reads `count` with acquire
// ordering before it looks at anything else.
struct OnlineBlock {
    std::atomic<uint16_t> count{0};
    OnlineBlock* next = nullptr;
    uint8_t data[kOnlineBlockSize] = {};
};

// Lets the acquisition thread pause between reads and end at once on a stop, and lets
// the stop wait for the thread's end without polling.
struct ThreadSignal {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stopRequested{false};
    bool ended = false;
};

struct OnlineState {
    // The online channel list of each slot, in the exported layout.
    OnlineChannelConfiguration configuration[kSlotCount] = {};

    // The running (or last) online mode.
    std::atomic<uint16_t> onlineSlot{0};
    std::atomic<uint64_t> channelMask{0};
    std::atomic<int16_t> channelCount{0};
    std::atomic<uint8_t> highSpeedMode{0};
    std::atomic<uint32_t*> eventFlag{nullptr};
    std::atomic<OnlineEventHandler> eventHandler{nullptr};
    std::atomic<uint32_t> acquisitionThreadRunning{0};
    std::atomic<int32_t> rawRecordSize{4};

    // The transfer list: `firstBlock` belongs to the library, the others are allocated
    // one per transfer. The producer writes only `pWrite`, the consumer only `pRead`.
    OnlineBlock firstBlock;
    std::atomic<OnlineBlock*> pRead{&firstBlock};
    std::atomic<OnlineBlock*> pWrite{&firstBlock};

    // The acquisition thread, joined and deleted before anything it uses is released.
    // Plain pointers keep the state constant-initialised and let a process that ends
    // while a thread still runs end without destroying the thread object under it.
    std::thread* thread = nullptr;
    // Made at the first start and kept for the life of the process.
    ThreadSignal* signal = nullptr;

    // What a successful open clears: the channel lists. A thread that is still ending
    // (a finished high-speed run) is joined first.
    void ClearSession();
    // What a connect clears: the channel lists.
    void ClearConfiguration();
};

OnlineState& Online();

// Empties the transfer list: the blocks still in it are released and both pointers
// point at the first block, cleared. Not while a producer is active.
void ResetOnlineBuffers();
// Appends `n` bytes (at most a block's size) from `source` as one transfer.
void AppendOnlineBlock(const uint8_t* source, uint32_t n);
// Releases every block of the list, with the trace lines of NorvakLib_DeleteAllThreadBuffer.
void DeleteAllBlocks();

// Joins an acquisition thread that has been told to end or has ended by itself.
void JoinAcquisitionThread();
// True while an acquisition thread has been started and not yet ended.
bool AcquisitionThreadActive();

}  // namespace norvak
