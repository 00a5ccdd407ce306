/*
 * Folds a monotonic clock reading into one nanosecond count.
 */
#include "driver/linux/LinuxClock.h"

#include <time.h>

uint64_t LinuxClock_nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 2 s plus 5 ns gives 2000000005.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
