// Parking of an idle card: while it has nothing to move (no transmit or
// receive stream, no test tone, no program at an endpoint), the tick parks
// the timer instead of stepping periods. A parked card still says it runs;
// a tick now and then tells the endpoint clients that the engine is alive.
// It resumes at once when a control request adds work or a client comes
// (TimerPark_wakeForWork), else at the next such tick, with the period
// timestamp re-anchored on the media grid as at a start. Platform-free.
#pragma once

#include <cstdint>

#include "myAes67Comm/Engine.h"

// Nothing to move this long before the card parks: the meters settle on
// silence first, and a client that closes and opens again at once (a probe,
// a restart) finds the card stepping.
inline constexpr uint64_t TM_PARK_AFTER_NS = 200'000'000;
// Parked: a tick this often (clients give up on a heartbeat older than
// 500 ms) that also sees work no wake-up announced.
inline constexpr uint64_t TM_PARK_BEAT_NS = 100'000'000;

// Whether the card has audio to move: a transmit or receive stream, the
// test tone, or a program at an endpoint. Any context.
bool TimerPark_hasWork(const Engine* engine);

// Ends a park at once when the running card has work. Context: a control
// request, the endpoint layer's thread.
void TimerPark_wakeForWork(Engine* engine);

enum class TmParkTick : uint8_t {
  run,      // a tick as any other
  parked,   // the card is parked: the tick steps no period
  resumed,  // the first tick after a park: it re-anchors (no resync counted)
};

// What the tick at system time t does about parking: parks after
// TM_PARK_AFTER_NS without work, stays parked, or resumes. Context: tick.
TmParkTick TimerPark_tick(Engine* engine, uint64_t t);
