// System nanoseconds on Linux: CLOCK_MONOTONIC. The panel's PTP follower reads
// the same clock, because the PTP offset it measures is relative to it.
#pragma once

#include <cstdint>

#include "myAes67Comm/EnginePlatform.h"

// CLOCK_MONOTONIC in ns. Any context (vDSO call, never blocks).
uint64_t LinuxClock_nowNs();

class LinuxClock final : public EngineClock {
 public:
  uint64_t nowNs() override { return LinuxClock_nowNs(); }
};
