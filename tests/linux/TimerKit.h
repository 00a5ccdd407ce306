// The timer thread's tests: the engine's period, a bounded wait, and a
// timer started for a recorder of callbacks. Header only.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "driver/linux/LinuxTimer.h"

constexpr uint64_t PERIOD_NS = 1'010'000;  // the engine's timer at 48 kHz, 48 frames

// Waits (bounded) until pred holds; false when it did not by limit.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// rec's callback (Rec::cb, with rec as its context) on timer, rec.timer set
// to it, armed at once with the engine's period; false when the timer could
// not be allocated.
template <typename Rec>
bool TimerKit_start(LinuxTimer& timer, Rec& rec) {
  rec.timer = &timer;
  if (!timer.allocate(&Rec::cb, &rec)) return false;
  timer.arm(0, PERIOD_NS);
  return true;
}
