#include "online/online_state.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace norvak {
namespace {

long Address(const void* p) {
    return static_cast<long>(reinterpret_cast<intptr_t>(p));
}

void ClearBlock(OnlineBlock& block) {
    block.count.store(0, std::memory_order_relaxed);
    block.next = nullptr;
    std::memset(block.data, 0, sizeof block.data);
}

}  // namespace

void OnlineState::ClearSession() {
    JoinAcquisitionThread();
    ClearConfiguration();
}

void OnlineState::ClearConfiguration() {
    for (OnlineChannelConfiguration& c : configuration) std::memset(&c, 0, sizeof c);
}

void ResetOnlineBuffers() {
    OnlineState& o = Online();
    // Blocks nobody read are released here rather than lost.
    OnlineBlock* block = o.pRead.load(std::memory_order_relaxed);
    while (block != nullptr) {
        OnlineBlock* next = block->next;
        if (block != &o.firstBlock) delete block;
        block = next;
    }
    ClearBlock(o.firstBlock);
    o.pRead.store(&o.firstBlock, std::memory_order_relaxed);
    o.pWrite.store(&o.firstBlock, std::memory_order_relaxed);
}

void AppendOnlineBlock(const uint8_t* source, uint32_t n) {
    OnlineState& o = Online();
    if (n > kOnlineBlockSize) n = kOnlineBlockSize;
    // Out of memory the transfer is dropped; the thread must not end the process.
    OnlineBlock* fresh = new (std::nothrow) OnlineBlock;
    if (fresh == nullptr) return;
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
    OnlineBlock* block = o.pRead.load(std::memory_order_relaxed);
    while (block != nullptr) {
        Trace(kTraceEntry, "Handle pRead list");
        OnlineBlock* next = block->next;
        block->count.store(0, std::memory_order_relaxed);
        if (block != &o.firstBlock) {
            Trace(kTraceEntry, "Delete Readpointer");
            delete block;
        }
        block = next;
    }
    ClearBlock(o.firstBlock);
    o.pRead.store(&o.firstBlock, std::memory_order_relaxed);
    o.pWrite.store(&o.firstBlock, std::memory_order_relaxed);
}

void JoinAcquisitionThread() {
    OnlineState& o = Online();
    if (!o.thread) return;
    // The thread cannot wait for itself (a stop from its event handler); the next start,
    // stop or open joins it.
    if (o.thread->get_id() == std::this_thread::get_id()) return;
    if (o.thread->joinable()) {
        if (o.signal) {
            std::lock_guard<std::mutex> lock(o.signal->mutex);
            o.signal->stopRequested.store(true, std::memory_order_release);
            o.signal->changed.notify_all();
        }
        o.thread->join();
    }
    delete o.thread;
    o.thread = nullptr;
}

bool AcquisitionThreadActive() {
    return Online().acquisitionThreadRunning.load(std::memory_order_acquire) != 0;
}

}  // namespace norvak
