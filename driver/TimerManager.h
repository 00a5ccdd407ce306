// Timer manager: state machine, tick and period step. Platform-free: it sees
// the clock, timer, transport and endpoints only through EnginePlatform.
#pragma once

#include <cstdint>

#include "myAes67Comm/Engine.h"

// Load defaults for every record (PhyCard, RtpAudio with dscp 34, the timer
// manager), allocates the timer with the tick as callback. Context: driver load.
void TimerManager_init(Engine* engine, const EnginePlatform& platform);

// Steps until stopped, runs the PhyCard reset hook, deletes the timer (waiting
// for a running tick) and closes the transport. Context: driver unload.
void TimerManager_stop(Engine* engine);

// One step of the state machine 0 -> 1 -> 2 -> 0. Context: control request.
bool TimerManager_stepStatus(Engine* engine);

// Timer callback. Context: timer thread.
void TimerManager_tick(Engine* engine);

// One period with time tt (ns, PTP offset included). Context: timer thread.
void TimerManager_periodStep(Engine* engine, uint64_t tt);

// Tick period P in ns and the timer period in 100-ns units (about 1 % longer).
// 48000 Hz / 48 frames -> P 1000000, timer 10100; 44100 / 48 -> 11002.
int64_t TimerManager_periodNs(int32_t sampleRate, int32_t frameNumPerPeriod);
int64_t TimerManager_timerPeriod100ns(int32_t sampleRate, int32_t frameNumPerPeriod);
