// The replay of a capture file, offered with the virtual instruments: see
// src/link/capture/capture_replay.h, where the capture file module keeps it.
#pragma once

#include "capture_replay.h"

namespace norvak::sim {

using Replay = capture::Replay;

}  // namespace norvak::sim
