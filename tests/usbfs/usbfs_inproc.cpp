// The in-process URB path of the usbfs test bed: an ioctl that a program exports ahead of
// umockdev's preload, so that libusb's calls reach it first. It answers the URB requests
// (submit, reap, discard) on the devices of beds made with UrbPath::kInProcess in the
// calling thread, as the kernel answers them, through the bed's own code; everything
// else, and every other fd, goes on to umockdev's ioctl. Over umockdev every usbfs ioctl
// is a round trip through a unix socket to the one thread of the test bed's main loop;
// here a URB request costs a function call, as it does with the kernel, and what is left
// is libusb, the library and the bed's own threads that answer the URBs.
//
// With the sanitizers too: a program's own symbols come before their runtimes (shared
// libraries) in the lookup, so what this ioctl passes on goes to umockdev's, then to the
// sanitizer's interceptor, then to libc; the bed's own accesses of the client's URBs are
// instrumented code. The URB requests it passes on are timed (ForwardedUrbRequests), so
// a program can see what the socket's round trip costs.
#include <dlfcn.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "usbfs/usbfs_bed.h"
#include "usbfs/usbfs_inproc.h"

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

std::atomic<uint64_t> gForwarded{0};
std::atomic<uint64_t> gForwardedNs{0};

IoctlFunction Next() {
    static const IoctlFunction next = [] {
        auto* f = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
        if (f == nullptr) {
            std::fprintf(stderr, "usbfs in-process path: no ioctl after this program's\n");
            std::abort();
        }
        return f;
    }();
    return next;
}

}  // namespace

// The declaration of <sys/ioctl.h> is left out on purpose: whether it is noexcept
// differs between C library versions, and this definition is found by name.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    int result = 0;
    if (norvak::usbfs::AnswerUrbRequest(fd, request, arg, result)) return result;
    if (!norvak::usbfs::IsUrbRequest(request)) return Next()(fd, request, arg);
    const auto t0 = std::chrono::steady_clock::now();
    result = Next()(fd, request, arg);
    const int error = errno;
    gForwardedNs += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    ++gForwarded;
    errno = error;
    return result;
}

// A poll that watches a device's file fails while the bed says so (FailDevicePolls).
// Otherwise the kernel answers it: the file of an unplugged device is a hung-up
// pseudo-terminal, which polls POLLERR | POLLHUP.
extern "C" int poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    using PollFunction = int (*)(struct pollfd*, nfds_t, int);
    static const PollFunction next = [] {
        auto* f = reinterpret_cast<PollFunction>(dlsym(RTLD_NEXT, "poll"));
        if (f == nullptr) {
            std::fprintf(stderr, "usbfs in-process path: no poll after this program's\n");
            std::abort();
        }
        return f;
    }();
    bool anyDevice = false;
    for (nfds_t i = 0; i < count && !anyDevice; ++i)
        anyDevice = fds[i].fd >= 0 && norvak::usbfs::IsInProcessDevice(fds[i].fd);
    if (anyDevice && norvak::usbfs::FailThisDevicePoll()) {
        errno = ENOMEM;
        return -1;
    }
    return next(fds, count, timeoutMs);
}

extern "C" int NorvakUsbfsInProcessPathReady() {
    // The ioctl that libusb's calls find is the first in the process's lookup order.
    return dlsym(RTLD_DEFAULT, "ioctl") == reinterpret_cast<void*>(&ioctl) ? 1 : 0;
}

namespace norvak::usbfs {

ForwardedUrbRequests ForwardedUrbRequestsSoFar() {
    return {gForwarded.load(), gForwardedNs.load()};
}

}  // namespace norvak::usbfs
