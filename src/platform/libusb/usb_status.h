// How the USB platform reports libusb's results: as the driver statuses the library
// knows from the USBIO driver, through GetLastError. This table is the only place where
// a libusb result becomes a status.
//
//   libusb result                                      status
//   -------------------------------------------------  ------------------------------
//   LIBUSB_TRANSFER_STALL, LIBUSB_ERROR_PIPE           0xE0000004 pipe stalled (the
//                                                      library resets the pipe)
//   LIBUSB_TRANSFER_TIMED_OUT, LIBUSB_ERROR_TIMEOUT    1460 timeout
//   LIBUSB_TRANSFER_CANCELLED, LIBUSB_ERROR_INTERRUPTED 995 operation aborted (abort pipe)
//   LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE  1167 device not connected
//   LIBUSB_ERROR_NOT_FOUND                             2 no such device path
//   LIBUSB_ERROR_ACCESS                                5 access denied (see the udev rule)
//   LIBUSB_ERROR_BUSY                                  170 in use (another program has
//                                                      claimed the interface)
//   LIBUSB_ERROR_NO_MEM                                8 not enough memory
//   LIBUSB_ERROR_INVALID_PARAM, LIBUSB_ERROR_NOT_SUPPORTED  87 invalid parameter
//   LIBUSB_TRANSFER_OVERFLOW, LIBUSB_ERROR_OVERFLOW,   0xE0000201 request failed
//   LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO, any other
//
// The platform's own refusals: 6 for a handle it did not open (or opened before a
// release), 87 for a request it does not know, bad input bytes, or a read or write on a
// handle not bound to a pipe of that direction.
#pragma once

#include <cstdint>

#include <libusb.h>

#include "usbio_codes.h"

namespace norvak::usb {

// A libusb error code (negative).
inline uint32_t StatusOfError(int error) {
    switch (error) {
        case LIBUSB_ERROR_PIPE:
            return kStatusPipeStalled;
        case LIBUSB_ERROR_TIMEOUT:
            return kStatusTimeout;
        case LIBUSB_ERROR_INTERRUPTED:
            return kStatusAborted;
        case LIBUSB_ERROR_NO_DEVICE:
            return kStatusNoDevice;
        case LIBUSB_ERROR_NOT_FOUND:
            return kStatusFileNotFound;
        case LIBUSB_ERROR_ACCESS:
            return kStatusAccessDenied;
        case LIBUSB_ERROR_BUSY:
            return kStatusBusy;
        case LIBUSB_ERROR_NO_MEM:
            return kStatusNoMemory;
        case LIBUSB_ERROR_INVALID_PARAM:
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return kStatusInvalidParameter;
        default:
            return kStatusRequestFailed;
    }
}

// The end state of an asynchronous transfer other than LIBUSB_TRANSFER_COMPLETED.
inline uint32_t StatusOfTransfer(libusb_transfer_status status) {
    switch (status) {
        case LIBUSB_TRANSFER_STALL:
            return kStatusPipeStalled;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return kStatusTimeout;
        case LIBUSB_TRANSFER_CANCELLED:
            return kStatusAborted;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return kStatusNoDevice;
        default:
            return kStatusRequestFailed;
    }
}

}  // namespace norvak::usb
