#include "instrument/device_table.h"

#include "NorvakLib.h"
#include "link/usb_link.h"

namespace norvak {

void InstrumentState::Clear() {
    std::lock_guard<SpinLock> lock(recordLock);
    for (DeviceRecord& r : records) r = DeviceRecord{};
}

ErrorCode CheckSlot(uint16_t slot, SlotOrder order) {
    if (slot >= CountAttachedDevices()) return kErrNoSuchSlot;
    const DeviceRecord r = DeviceRecordCopy(slot);
    if (order == SlotOrder::kPresentFirst && r.present == 0) return kErrNoSuchSlot;
    if (r.typeCode == 0) return kErrNotIdentified;
    if (r.present == 0) return kErrNoSuchSlot;
    return kOk;
}

ErrorCode CheckSessionAndSlot(uint16_t slot, SlotOrder order) {
    if (State().libraryOpen.load() == 0) return kErrNotInitialized;
    return CheckSlot(slot, order);
}

}  // namespace norvak

using namespace norvak;

uint32_t NORVAKLIB_CALL NorvakLib_GetNumberOfDevices(uint16_t* count) {
    const ApiCall call("NorvakLib_GetNumberOfDevices");
    if (count == nullptr) return call.Finish(kErrParameter);
    const LibraryState& s = State();
    if (s.libraryOpen.load() == 0) return call.Finish(kErrNotInitialized);
    CallGuard guard;
    const ErrorCode result = guard.Enter();
    if (result != kOk) return call.Finish(result);
    *count = static_cast<uint16_t>(s.interfaceKind.load() != 0 ? 1 : CountAttachedDevices());
    return kOk;
}
