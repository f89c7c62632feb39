// The stream pipe's read-ahead: bulk transfers of 0x85 kept in flight between the
// library's reads, taken in the order they were submitted.
#include <algorithm>
#include <chrono>

#include "platform/libusb/usb_platform.h"

namespace norvak::libusb_port {

void LIBUSB_CALL UsbPlatform::AheadCompleted(libusb_transfer* t) {
    UsbPlatform& self = Usb();
    std::lock_guard<std::mutex> lock(self.mu_);
    auto* a = static_cast<Ahead*>(t->user_data);
    a->status = t->status;
    a->actual = static_cast<uint32_t>(std::max(t->actual_length, 0));
    a->done = true;
    if (a->dropped) {
        --a->device->droppedInFlight;
        if (!a->claimed) self.FreeAhead(a);
    }
    self.completed_.notify_all();
}

Ahead* UsbPlatform::SubmitAhead(Handle& handle, uint32_t size, int& error) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (t == nullptr) {
        error = LIBUSB_ERROR_NO_MEM;
        return nullptr;
    }
    auto* a = new Ahead;
    a->transfer = t;
    a->device = handle.device;
    a->data.resize(size);
    // No timeout of its own: the read that takes it keeps the device's.
    libusb_fill_bulk_transfer(t, handle.device->handle, handle.endpoint, a->data.data(),
                              static_cast<int>(size), AheadCompleted, a, 0);
    error = libusb_submit_transfer(t);
    if (error != 0) {
        libusb_free_transfer(t);
        delete a;
        return nullptr;
    }
    ++inFlight_;
    handle.ahead.push_back(a);
    return a;
}

void UsbPlatform::FreeAhead(Ahead* a) {
    libusb_free_transfer(a->transfer);
    delete a;
    --inFlight_;
    // A release waits for the last transfer to be freed, and a read that waited for a
    // dropped one may be the one that frees it.
    completed_.notify_all();
}

void UsbPlatform::DropAhead(std::unique_lock<std::mutex>& lock, Handle& handle, bool keepClaimed,
                            bool settle) {
    handle.streaming = false;
    if (handle.ahead.empty()) return;
    std::deque<Ahead*> kept;
    for (Ahead* a : handle.ahead) {
        if (keepClaimed && a->claimed) {
            kept.push_back(a);
            continue;
        }
        a->dropped = true;
        if (!a->done) {
            ++a->device->droppedInFlight;
            libusb_cancel_transfer(a->transfer);
        } else if (!a->claimed) {
            FreeAhead(a);
        }
    }
    handle.ahead = std::move(kept);
    completed_.notify_all();  // reads waiting for a dropped transfer
    if (settle) {
        // The device stays while this waits: a close of its last handle, or a release,
        // waits in turn until nothing uses it.
        Device* device = handle.device;
        ++device->busy;
        while (device->droppedInFlight != 0) {
            completed_.wait(lock);
            TestPointSettleWoken(lock);
        }
        --device->busy;
        completed_.notify_all();
    }
}

int UsbPlatform::ReadStream(std::unique_lock<std::mutex>& lock, NorvakHandle key, Handle& handle,
                            uint8_t* buf, uint32_t size, uint32_t* done) {
    // The oldest transfer no other read waits for, and the pipe topped up.
    Ahead* a = nullptr;
    for (Ahead* q : handle.ahead) {
        if (!q->claimed) {
            a = q;
            break;
        }
    }
    const size_t depth = handle.streaming ? kReadAheadDepth : 1;
    while (a == nullptr || handle.ahead.size() < depth) {
        int error = 0;
        Ahead* made = SubmitAhead(handle, size, error);
        if (made == nullptr) {
            if (a == nullptr) {
                handle.streaming = false;
                NoteFailure(*handle.device, usb::StatusOfError(error));
                return Fail(usb::StatusOfError(error));
            }
            break;  // the read takes what is in flight
        }
        if (a == nullptr) a = made;
    }
    a->claimed = true;
    const uint32_t timeoutMs = handle.device->timeoutMs;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    while (!a->done && !a->dropped) {
        if (timeoutMs == 0 || timedOut) {
            completed_.wait(lock);
        } else if (completed_.wait_until(lock, deadline) == std::cv_status::timeout && !a->done &&
                   !a->dropped) {
            // As libusb's own timeout ends a transfer: cancelled, then reported.
            libusb_cancel_transfer(a->transfer);
            timedOut = true;
        }
    }
    a->claimed = false;
    if (a->dropped) {
        // Aborted, or its handle closed or released, while the read waited.
        if (a->done) FreeAhead(a);
        return Fail(kStatusAborted);
    }
    // Not dropped: the handle is still there.
    Handle& h = handles_.find(key)->second;
    auto& queue = h.ahead;
    if (a->status != LIBUSB_TRANSFER_COMPLETED) {
        queue.erase(std::find(queue.begin(), queue.end(), a));
        const libusb_transfer_status status = timedOut && a->status == LIBUSB_TRANSFER_CANCELLED
                                                  ? LIBUSB_TRANSFER_TIMED_OUT
                                                  : a->status;
        FreeAhead(a);
        h.streaming = false;
        NoteFailure(*h.device, usb::StatusOfTransfer(status));
        return Fail(usb::StatusOfTransfer(status));
    }
    const uint32_t n = std::min(size, a->actual - a->taken);
    if (n > 0) std::memcpy(buf, a->data.data() + a->taken, n);
    a->taken += n;
    if (a->taken >= a->actual) {
        queue.erase(std::find(queue.begin(), queue.end(), a));
        FreeAhead(a);
    }
    h.streaming = true;
    if (done) *done = n;
    return 1;
}

}  // namespace norvak::libusb_port
