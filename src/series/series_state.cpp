#include "series/series_state.h"

namespace norvak {

void SeriesState::Clear() {
    *this = SeriesState{};
}

}  // namespace norvak
