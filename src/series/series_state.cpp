#include "series/series_state.h"

#include <mutex>

namespace norvak {

void SeriesState::Clear() {
    std::lock_guard<SpinLock> guard(lock);
    for (auto& names : nameCache)
        for (uint8_t& b : names) b = 0;
    parameters = SeriesParameterRecord{};
    layout = SeriesLayout{};
}

}  // namespace norvak
