/*
 * NorvakPlatform.h - the platform port of NorvakLib.
 *
 * Everything the library asks of the operating system and of the USB driver goes
 * through one table of function pointers, shaped after the Win32 calls the library
 * uses. The Win32 port passes each call straight through; the virtual instrument
 * implements the same table and so sees exactly the driver requests (I/O control
 * codes and input bytes) that a real USBIO driver would.
 *
 * Boolean results follow Win32: non-zero is success.
 * Every member is called with `context` as its first argument.
 * Unless a member says otherwise it may be called from any thread, including the
 * library's worker threads, and an implementation must be safe for that.
 */
#ifndef NORVAK_PLATFORM_H
#define NORVAK_PLATFORM_H

#include <stdint.h>

#include "NorvakLib.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A kernel object handle; -1 means "no handle". */
typedef intptr_t NorvakHandle;
#define NORVAK_NO_HANDLE ((NorvakHandle)-1)

typedef struct NorvakPlatform {
    /* Passed unchanged to every member; owned by whoever installed the platform. */
    void *context;

    /* Device interface enumeration.
     * OpenInterfaceList: builds the list of present device interfaces of the class
     *   `classGuid` (16 bytes in Windows GUID memory layout: Data1 u32 LE, Data2 u16 LE,
     *   Data3 u16 LE, Data4 8 bytes) with SetupAPI `flags` (the library passes 0x12:
     *   present devices, device interfaces). Replaces (destroys) the previous list.
     *   Returns 1 on success, 0 when no list could be made. Does not block on devices. */
    int (*OpenInterfaceList)(void *ctx, const unsigned char classGuid[16], uint32_t flags);
    /* GetInterfacePath: writes the zero-terminated device path of interface `index` of
     *   the current list into `path` (`size` bytes, owned by the caller).
     *   Returns 1 when written, 0 when the list has no interface at `index` (the normal
     *   end of an enumeration), -1 when the interface exists but its detail (path) could
     *   not be fetched or does not fit `size`. Never writes more than `size` bytes. */
    int (*GetInterfacePath)(void *ctx, uint32_t index, char *path, uint32_t size);

    /* Kernel services. */
    /* CreateFile: opens `path` for reading and writing, shared for reading and writing,
     *   existing device only, no flags. Returns the new handle or NORVAK_NO_HANDLE (the
     *   reason is then in GetLastError). The library closes every handle it got with
     *   CloseHandle on the same platform. */
    NorvakHandle (*CreateFile)(void *ctx, const char *path);
    /* DeviceIoControl: one synchronous driver request with I/O control `code`; `in`
     *   (`inSize` bytes, may be null when inSize is 0) is only read; `out` (`outSize`
     *   bytes, may be null when outSize is 0) is the output or data-phase buffer; for
     *   requests whose data phase goes to the device it is only read. `*returned`
     *   receives the byte count the driver reports. May block up to the request timeout
     *   the driver was given. Returns non-zero on success; on failure the driver status
     *   is in GetLastError (e.g. 0xE0000004 for a stalled pipe). While a capture runs
     *   (NorvakLib_SetCapture), the capture itself asks, right after the first CreateFile
     *   on a device path, for the device's device and configuration descriptors (get
     *   descriptor 0x80942006, descriptor type 1 or 2, recipient the device); a platform
     *   that refuses them only leaves them out of the capture. */
    int (*DeviceIoControl)(void *ctx, NorvakHandle h, uint32_t code, const void *in,
                           uint32_t inSize, void *out, uint32_t outSize, uint32_t *returned);
    /* ReadFile / WriteFile: one synchronous transfer on the pipe `h` is bound to.
     *   `*got` / `*put` receive the bytes transferred. They block until the driver
     *   completes the transfer, its request timeout expires, or the pipe is aborted
     *   (DeviceIoControl abort pipe from another thread ends a blocked read at once).
     *   Non-zero on success; on failure the status is in GetLastError. */
    int (*ReadFile)(void *ctx, NorvakHandle h, void *buf, uint32_t size, uint32_t *got);
    int (*WriteFile)(void *ctx, NorvakHandle h, const void *buf, uint32_t size, uint32_t *put);
    /* CloseHandle: closes a handle CreateFile returned. Non-zero on success. */
    int (*CloseHandle)(void *ctx, NorvakHandle h);
    /* GetLastError: the status of the calling thread's last failed call above. */
    uint32_t (*GetLastError)(void *ctx);

    /* Clock and pause. */
    /* GetTickCount: a millisecond counter that wraps at 2^32; never goes backwards. */
    uint32_t (*GetTickCount)(void *ctx);
    /* Sleep: blocks the calling thread for about `ms` milliseconds (at least `ms`). */
    void (*Sleep)(void *ctx, uint32_t ms);

    /* Trace sink. */
    /* OutputDebugString: receives one formatted trace line, zero-terminated, at most
     *   99 characters, without a line end. The text is only valid during the call. */
    void (*OutputDebugString)(void *ctx, const char *line);
} NorvakPlatform;

/* Installs a platform: the table is copied, so the caller may release its own copy;
 * `context` must stay valid until another platform is installed. NULL restores the
 * built-in platform (on Windows the Win32 port; on Linux the USB platform below when the
 * build has libusb, otherwise one that finds no USB instrument; both use the monotonic
 * clock and write trace lines to standard error).
 * Instrument handles opened through the previous platform are closed through it first.
 * A table with any null member is refused with 0xE0000042.
 * Refused, before anything changes, with 0xE00000A8 while a firmware update runs and
 * with 0xE0000024 while online mode runs: running work keeps the platform it reads
 * through. Not guarded: do not call it while another thread is inside the library. */
NORVAKLIB_API uint32_t NORVAKLIB_CALL NorvakLib_SetPlatform(const NorvakPlatform *platform);


/* The USB platform of the Linux build (over libusb-1.0). NorvakLib.dll has no such
 * functions, so they are declared only outside Windows: a Windows host that calls them
 * fails to compile instead of failing to link. A Linux library built without libusb
 * does not export them either.
 *
 * It finds the USB devices whose vendor:product pair is in its id list and whose first
 * interface has the instrument's three endpoints (0x01 OUT, 0x81 IN, 0x85 bulk IN), and
 * maps every driver request onto libusb. The id list is made of
 *   - the library's own list of known instruments,
 *   - the environment variable NORVAKLIB_USB_IDS, read at every enumeration, and
 *   - the list last given to NorvakLib_SetUsbDeviceIds,
 * each a text "vvvv:pppp,vvvv:pppp,..." of hexadecimal ids. A listed device that lacks
 * the three endpoints is skipped, with the trace line
 * "USB device vvvv:pppp at PATH lacks the instrument's endpoints: skipped" (bit 0x0002).
 * Opening a device needs write access to its node under /dev/bus/usb (see the udev rule
 * packaging/60-norvaklib.rules). */

#if !defined(_WIN32)

/* Replaces the id list given from code; NULL or "" clears it. A malformed text is
 * refused with 0xE0000042 and leaves the list as it was. Takes effect at the next
 * NorvakLib_Connect. Safe to call from any thread. */
NORVAKLIB_API uint32_t NORVAKLIB_CALL NorvakLib_SetUsbDeviceIds(const char *ids);

/* One USB device that has the instrument's three endpoints. */
typedef struct NorvakUsbDevice {
    uint16_t vendorId;
    uint16_t productId;
    uint8_t bus;
    uint8_t address;
    uint8_t listed;   /* 1: its ids are in the id list, so NorvakLib_Connect takes it */
    uint8_t reserved;
    char path[32];    /* its device path, "/dev/bus/usb/BBB/DDD", zero-terminated */
} NorvakUsbDevice;

/* Lists every USB device whose first interface has the three endpoints, listed or not,
 * in bus and address order, into `devices` (`capacity` records, owned by the caller; may
 * be null when capacity is 0). `*count` receives the number of such devices, which may
 * exceed `capacity` (then only the first `capacity` are written). Reads only the
 * descriptors the system keeps: nothing is sent to the devices. 0 on success (also when
 * no device or no USB support is found), 0xE0000042 for a null `count`. */
NORVAKLIB_API uint32_t NORVAKLIB_CALL NorvakLib_ScanUsbDevices(NorvakUsbDevice *devices,
                                                               uint32_t capacity,
                                                               uint32_t *count);

/* Reads an id list as the USB platform reads it, so that a program can show which ids it
 * takes and which items it skips. `text` is a list "vvvv:pppp,..."; NULL reads what the
 * next enumeration reads: the library's own known ids, then the environment variable
 * NORVAKLIB_USB_IDS (the list given by NorvakLib_SetUsbDeviceIds is not included).
 * Blanks around items and parts, empty items and a 0x prefix are taken.
 *   ids, capacity, idCount: the good ids, two uint16_t each (vendor, then product), into
 *     `ids` (room for `capacity` pairs, owned by the caller; may be null when capacity is
 *     0); `*idCount` receives their number, which may exceed `capacity` (then only the
 *     first `capacity` pairs are written).
 *   bad, badSize, badLength: the items that are not ids, each as written (blanks around
 *     it taken off) and zero-terminated, one after the other, and an empty text after the
 *     last; into `bad` (`badSize` bytes, owned by the caller; may be null when badSize is
 *     0). Only whole items are written, as many as fit before the closing zero. `*badLength`
 *     receives the bytes the whole list needs, closing zero included (1 when every item
 *     is an id); `*badCount` the number of bad items.
 * Nothing is kept by the library. 0 on success, 0xE0000042 for a null `idCount`,
 * `badLength` or `badCount`, or a null buffer with room given. */
NORVAKLIB_API uint32_t NORVAKLIB_CALL NorvakLib_ReadUsbIds(const char *text, uint16_t *ids,
                                                           uint32_t capacity, uint32_t *idCount,
                                                           char *bad, uint32_t badSize,
                                                           uint32_t *badLength, uint32_t *badCount);

/* Copies the USB platform's table into `*platform` (its context is the library's), so a
 * host can install it with a trace sink or clock of its own in place of those members.
 * It is the built-in platform of this build. 0 on success, 0xE0000042 for null. */
NORVAKLIB_API uint32_t NORVAKLIB_CALL NorvakLib_GetUsbPlatform(NorvakPlatform *platform);

#endif /* !_WIN32 */

#ifdef __cplusplus
}
#endif

#endif /* NORVAK_PLATFORM_H */
