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
#include "frame/spin_lock.h"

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
    // The life of the acquisition thread: whoever starts, stops, joins or replaces it,
    // or resets the transfer list under it, holds this lock for the whole step (see
    // OnlineLife). Taken before `OnlineState::buffersLock`, never after it.
    std::mutex life;
};

struct OnlineState {
    // The online channel list of each slot, in the exported layout. A list is built
    // aside and stored whole under `configurationLock`; calls read it as a copy made
    // under the lock (ChannelListOf), whether or not they hold the call guard.
    OnlineChannelConfiguration configuration[kSlotCount] = {};
    SpinLock configurationLock;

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
    // `buffersLock` is held by every step that touches the list: the append, a reader
    // from taking the block at `pRead` until it has released it, and the reset and
    // release of the whole list; so no block is freed while a reader may still hold it.
    // The decoding state (`channelMask`, `channelCount`, `highSpeedMode`) is set and read
    // under it too, so that a reader decodes a block with the mode it was collected in.
    SpinLock buffersLock;
    OnlineBlock firstBlock;
    std::atomic<OnlineBlock*> pRead{&firstBlock};
    std::atomic<OnlineBlock*> pWrite{&firstBlock};

    // The acquisition thread, joined and deleted before anything it uses is released.
    // Plain pointers keep the state constant-initialised and let a process that ends
    // while a thread still runs end without destroying the thread object under it.
    std::thread* thread = nullptr;
    // Made at the first use (see Signal()) and kept for the life of the process.
    std::atomic<ThreadSignal*> signal{nullptr};
    SpinLock signalLock;

    // What a successful open clears: the channel lists. A thread that is still ending
    // (a finished high-speed run) is joined first.
    void ClearSession();
    // What a connect clears: the channel lists.
    void ClearConfiguration();
};

OnlineState& Online();

// A copy of the online channel list of `slot`, and its replacement in one step.
OnlineChannelConfiguration ChannelListOf(unsigned slot);
void PublishChannelList(unsigned slot, const OnlineChannelConfiguration& list);

// The signal of the acquisition thread, made at the first call.
ThreadSignal& Signal();

// True on the acquisition thread itself (its event handler calls into the library there).
bool OnAcquisitionThread();
// Marks the calling thread as the acquisition thread; the thread bodies call it first.
void MarkAcquisitionThread();

// Holds the life lock of the acquisition thread for one start, stop or reset. Not taken
// on the acquisition thread itself: a stop that holds it waits for that thread to end.
class OnlineLife {
public:
    OnlineLife() : lock_(Signal().life) {}

private:
    std::lock_guard<std::mutex> lock_;
};

// Empties the transfer list: the blocks still in it are released and both pointers
// point at the first block, cleared. Not while a producer is active.
void ResetOnlineBuffers();
// The same, and the decoding state of the transfers that follow, in one step.
void ResetOnlineBuffersFor(uint64_t mask, int channelCount, bool highSpeed);
// Appends `n` bytes (at most a block's size) from `source` as one transfer.
void AppendOnlineBlock(const uint8_t* source, uint32_t n);
// Releases every block of the list, with the trace lines of NorvakLib_DeleteAllThreadBuffer.
void DeleteAllBlocks();

// Tells the acquisition thread to end and joins it. The caller holds the life lock.
// On the acquisition thread itself it does nothing (the next start, stop or open joins).
void JoinAcquisitionThread();
// Joins an acquisition thread that has ended by itself (a finished high-speed run), under
// the life lock; a running one is left alone. For the lifecycle calls.
void JoinEndedAcquisitionThread();
// True while an acquisition thread has been started and not yet ended.
bool AcquisitionThreadActive();

}  // namespace norvak
