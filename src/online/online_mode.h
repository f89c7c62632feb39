// The parts of the online start that raw online mode shares.
#pragma once

#include <cstdint>
#include <mutex>

#include "NorvakLib.h"
#include "frame/result_codes.h"

namespace norvak {

// The result of a start command answered by CommandExchange: accepted when the reply's
// first two bytes are 0.
ErrorCode AcceptedStart(int32_t r);

// Sets the state of a new online run: joins a thread that has ended, keeps the flag
// and the handler, resets the transfer list, sets the mask, OnlineActive and the mode.
void BeginOnline(uint64_t mask, int channelCount, bool highSpeed, uint32_t* eventFlag,
                 OnlineEventHandler eventHandler);

using AcquisitionBody = void (*)(unsigned slot);
// Starts the acquisition thread on `slot` and marks it running.
ErrorCode LaunchAcquisition(AcquisitionBody body, unsigned slot);

struct DeviceRecord;
// Builds the normal-mode start "S" in the command buffer: the mask (four bytes on
// instruments with more than 16 channels, else two), the interval and the record count
// (four bytes each and the marker on the 0xA4D0 and 0x93B0, else two), then the zero
// fill. Returns the command's length.
uint32_t BuildNormalStart(const DeviceRecord& device, uint64_t mask, uint32_t interval,
                          uint32_t records);

// Takes the life lock of the acquisition thread (see OnlineLife) for a start or a stop;
// on the acquisition thread itself an empty lock.
std::unique_lock<std::mutex> LockLife();

// The thread of raw online mode: transfers of the reply pipe, undecoded, until a stop.
void BulkRawOnlineThread(unsigned slot);

}  // namespace norvak
