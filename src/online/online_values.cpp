// The readers of the transfer list and the functions that let a caller feed it.
#include <atomic>
#include <bit>
#include <cstring>

#include "NorvakLib.h"
#include "channels/channel_state.h"
#include "instrument/device_table.h"
#include "link/usb_link.h"
#include "online/block_decoding.h"
#include "online/online_state.h"
#include "online/online_values.h"

namespace norvak {
namespace {

long Address(const void* p) {
    return static_cast<long>(reinterpret_cast<intptr_t>(p));
}

// The block at pRead when one waits, else null. The caller holds the buffers lock.
OnlineBlock* WaitingBlock(uint16_t& count) {
    OnlineBlock* b = Online().pRead.load(std::memory_order_relaxed);
    count = b->count.load(std::memory_order_acquire);
    return count != 0 ? b : nullptr;
}

// Takes the consumed block out of the list. The caller holds the buffers lock.
void ReleaseBlock(OnlineBlock* b) {
    OnlineState& o = Online();
    o.pRead.store(b->next, std::memory_order_relaxed);
    if (b != &o.firstBlock) delete b;
}

// The reader checks: session, the slot unless prepared.
ErrorCode CheckReader(uint16_t slot) {
    const LibraryState& s = State();
    if (s.libraryOpen.load() == 0) return kErrNotInitialized;
    if (s.onlinePrepared.load() == 0) {
        if (slot >= CountAttachedDevices() || DeviceRecordCopy(slot).present == 0)
            return kErrNoSuchSlot;
    }
    return kOk;
}

}  // namespace

void SignalTransfer(bool traceFlag) {
    OnlineState& o = Online();
    if (uint32_t* flag = o.eventFlag.load(std::memory_order_relaxed)) {
        std::atomic_ref<uint32_t>(*flag).store(1, std::memory_order_release);
        if (traceFlag) Trace(kTraceTransfers, "Address Flag: %ld", Address(flag));
        return;
    }
    if (OnlineEventHandler handler = o.eventHandler.load(std::memory_order_relaxed)) {
        float values[kHandlerValueCount];
        uint16_t count = 0;
        NorvakLib_GetOnlineValues(o.onlineSlot.load(), values, sizeof values, &count);
        handler(count, values);
    }
}

ErrorCode ReadRawBlock(uint16_t slot, uint8_t* buffer, uint32_t bufferBytes, uint16_t& records) {
    records = 0;
    ErrorCode result = CheckReader(slot);
    if (result != kOk) return result;
    uint16_t count = 0;
    std::lock_guard<SpinLock> lock(Online().buffersLock);
    OnlineBlock* b = WaitingBlock(count);
    if (b == nullptr) return kErrNoOnlineValues;
    Trace(kTraceOnline, "Read Pointer: %ld", Address(b));
    uint32_t copy = count;
    if (copy > bufferBytes) {
        copy = bufferBytes;
        result = kErrBufferSize;
    }
    std::memcpy(buffer, b->data, copy);
    const int32_t size = Online().rawRecordSize.load();
    records = size > 0 ? static_cast<uint16_t>(copy / static_cast<uint32_t>(size)) : 0;
    ReleaseBlock(b);
    return result;
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_GetOnlineValues(uint16_t slot, float* values,
                                                  uint16_t bufferBytes, uint16_t* count) {
    const ApiCall call("NorvakLib_GetOnlineValues");
    if (values == nullptr || count == nullptr) return call.Finish(kErrParameter);
    *count = 0;
    ErrorCode result = CheckReader(slot);
    if (result != kOk) return call.Finish(result);
    const uint8_t valueFormat = DeviceRecordCopy(slot).valueFormat;
    OnlineState& o = Online();
    // From taking the block to releasing it: a stop, start or reset on another thread
    // waits, so the block cannot be freed under the decoder.
    std::unique_lock<SpinLock> lock(o.buffersLock);
    uint16_t blockCount = 0;
    OnlineBlock* b = WaitingBlock(blockCount);
    if (b == nullptr) {
        lock.unlock();
        return call.Finish(kErrNoOnlineValues);
    }
    const uint64_t mask = o.channelMask.load(std::memory_order_relaxed);
    // Without a selected channel there is no record to walk; the transfer stays.
    if (mask == 0) {
        lock.unlock();
        return call.Finish(kErrOnlineChannel);
    }
    Trace(kTraceOnline, "Read Pointer: %ld", Address(b));
    const bool highSpeed = o.highSpeedMode.load(std::memory_order_relaxed) != 0;
    bool leftOver = false;
    unsigned n = 0;
    {
        // High-speed readings are converted with the channel records, which a channel
        // read on another thread may be rewriting.
        std::unique_lock<SpinLock> channels(Channels().lock, std::defer_lock);
        if (highSpeed) channels.lock();
        n = DecodeBlock(b->data, blockCount, valueFormat, highSpeed, mask, values, bufferBytes,
                        leftOver);
    }
    // Whole records: one value per selected channel, channel 9 of the pair 8 and 9
    // included (it has no reading of its own, but a value like every other channel).
    const int d = o.channelCount.load(std::memory_order_relaxed);
    *count = static_cast<uint16_t>(d > 0 ? n / static_cast<unsigned>(d) : 0);
    if (leftOver) result = kErrBufferSize;
    ReleaseBlock(b);
    lock.unlock();
    return call.Finish(result);
}

uint32_t NORVAKLIB_CALL NorvakLib_PrepareOnline(uint64_t channelMask, uint32_t rawRecordSize,
                                                uint32_t* eventFlag, uint8_t highSpeed) {
    Trace(kTraceOnline, "Address Event Flag: %ld", Address(eventFlag));
    OnlineState& o = Online();
    // The list belongs to a running acquisition thread; resetting it under the thread
    // would lose or corrupt its transfers. The life lock keeps a start from beginning
    // in between.
    if (OnAcquisitionThread()) return kOk;
    const OnlineLife life;
    if (AcquisitionThreadActive()) return kOk;
    o.rawRecordSize = static_cast<int32_t>(rawRecordSize);
    ResetOnlineBuffersFor(channelMask, std::popcount(channelMask), highSpeed != 0);
    State().onlinePrepared = 1;
    o.eventFlag = eventFlag;
    return kOk;
}

void NORVAKLIB_CALL NorvakLib_ThrowOnlineBuffer(const uint8_t* data, uint32_t length,
                                                uint8_t skipFirst) {
    const ApiCall call("NorvakLib_ThrowOnlineBuffer");
    // A second producer beside the acquisition thread would break the list.
    if (data == nullptr || OnAcquisitionThread()) return;
    const OnlineLife life;
    if (AcquisitionThreadActive()) return;
    const uint8_t* source = skipFirst != 0 ? data + 1 : data;
    // An empty block would read as the end of the list and hide what follows it.
    if (length == 0) return;
    AppendOnlineBlock(source, length > kOnlineBlockSize ? kOnlineBlockSize : length);
    if (uint32_t* flag = Online().eventFlag.load(std::memory_order_relaxed))
        std::atomic_ref<uint32_t>(*flag).store(1, std::memory_order_release);
}

void NORVAKLIB_CALL NorvakLib_DeleteAllThreadBuffer(void) {
    // The blocks of a running thread are released by the stop, after the thread ended.
    if (OnAcquisitionThread()) return;
    const OnlineLife life;
    if (AcquisitionThreadActive()) return;
    DeleteAllBlocks();
}
