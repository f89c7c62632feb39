#include "online/online_state.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace norvak {
namespace {

// Set on the acquisition thread for its whole life.
thread_local bool tAcquisitionThread = false;

long Address(const void* p) {
    return static_cast<long>(reinterpret_cast<intptr_t>(p));
}

void ClearBlock(OnlineBlock& block) {
    block.count.store(0, std::memory_order_relaxed);
    block.next = nullptr;
    std::memset(block.data, 0, sizeof block.data);
}

// Frees every block from pRead on and leaves the list empty. The caller holds the
// buffers lock.
void EmptyList(OnlineState& o, bool traced) {
    OnlineBlock* block = o.pRead.load(std::memory_order_relaxed);
    while (block != nullptr) {
        if (traced) Trace(kTraceEntry, "Handle pRead list");
        OnlineBlock* next = block->next;
        block->count.store(0, std::memory_order_relaxed);
        if (block != &o.firstBlock) {
            if (traced) Trace(kTraceEntry, "Delete Readpointer");
            delete block;
        }
        block = next;
    }
    ClearBlock(o.firstBlock);
    o.pRead.store(&o.firstBlock, std::memory_order_relaxed);
    o.pWrite.store(&o.firstBlock, std::memory_order_relaxed);
}

}  // namespace

ThreadSignal& Signal() {
    OnlineState& o = Online();
    ThreadSignal* s = o.signal.load(std::memory_order_acquire);
    if (s != nullptr) return *s;
    std::lock_guard<SpinLock> lock(o.signalLock);
    s = o.signal.load(std::memory_order_relaxed);
    if (s == nullptr) {
        s = new ThreadSignal;
        o.signal.store(s, std::memory_order_release);
    }
    return *s;
}

bool OnAcquisitionThread() {
    return tAcquisitionThread;
}

void MarkAcquisitionThread() {
    tAcquisitionThread = true;
}

void OnlineState::ClearSession() {
    if (!OnAcquisitionThread()) {
        const OnlineLife life;
        JoinAcquisitionThread();
    }
    ClearConfiguration();
}

void OnlineState::ClearConfiguration() {
    std::lock_guard<SpinLock> lock(configurationLock);
    for (OnlineChannelConfiguration& c : configuration) std::memset(&c, 0, sizeof c);
}

OnlineChannelConfiguration ChannelListOf(unsigned slot) {
    OnlineState& o = Online();
    std::lock_guard<SpinLock> lock(o.configurationLock);
    return o.configuration[slot % kSlotCount];
}

void PublishChannelList(unsigned slot, const OnlineChannelConfiguration& list) {
    OnlineState& o = Online();
    std::lock_guard<SpinLock> lock(o.configurationLock);
    o.configuration[slot % kSlotCount] = list;
}

void ResetOnlineBuffers() {
    OnlineState& o = Online();
    // Blocks nobody read are released here rather than lost.
    std::lock_guard<SpinLock> lock(o.buffersLock);
    EmptyList(o, false);
}

void ResetOnlineBuffersFor(uint64_t mask, int channelCount, bool highSpeed) {
    OnlineState& o = Online();
    std::lock_guard<SpinLock> lock(o.buffersLock);
    EmptyList(o, false);
    o.channelMask.store(mask, std::memory_order_relaxed);
    o.channelCount.store(static_cast<int16_t>(channelCount), std::memory_order_relaxed);
    o.highSpeedMode.store(highSpeed ? 1 : 0, std::memory_order_relaxed);
}

void AppendOnlineBlock(const uint8_t* source, uint32_t n) {
    OnlineState& o = Online();
    if (n > kOnlineBlockSize) n = kOnlineBlockSize;
    // Out of memory the transfer is dropped; the thread must not end the process.
    OnlineBlock* fresh = new (std::nothrow) OnlineBlock;
    if (fresh == nullptr) return;
    std::lock_guard<SpinLock> lock(o.buffersLock);
    OnlineBlock* tail = o.pWrite.load(std::memory_order_relaxed);
    tail->next = fresh;
    std::memcpy(tail->data, source, n);
    Trace(kTraceOnline, "Write Pointer: %ld", Address(tail));
    o.pWrite.store(fresh, std::memory_order_relaxed);
    // Publishing: from here on the reader may consume and free `tail`.
    tail->count.store(static_cast<uint16_t>(n), std::memory_order_release);
}

void DeleteAllBlocks() {
    OnlineState& o = Online();
    std::lock_guard<SpinLock> lock(o.buffersLock);
    EmptyList(o, true);
}

void JoinAcquisitionThread() {
    // The thread cannot wait for itself (a stop from its event handler); the next start,
    // stop or open joins it.
    if (OnAcquisitionThread()) return;
    OnlineState& o = Online();
    if (!o.thread) return;
    if (o.thread->joinable()) {
        ThreadSignal& s = Signal();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.stopRequested.store(true, std::memory_order_release);
            s.changed.notify_all();
        }
        o.thread->join();
    }
    delete o.thread;
    o.thread = nullptr;
}

void JoinEndedAcquisitionThread() {
    if (OnAcquisitionThread()) return;
    const OnlineLife life;
    if (!AcquisitionThreadActive()) JoinAcquisitionThread();
}

bool AcquisitionThreadActive() {
    return Online().acquisitionThreadRunning.load(std::memory_order_acquire) != 0;
}

}  // namespace norvak
