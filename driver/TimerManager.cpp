#include "driver/TimerManager.h"

// Placeholder bodies; the timer manager replaces them.
void TimerManager_init(Engine*, const EnginePlatform&) {}
void TimerManager_stop(Engine*) {}
bool TimerManager_stepStatus(Engine*) { return false; }
void TimerManager_tick(Engine*) {}
void TimerManager_periodStep(Engine*, uint64_t) {}
int64_t TimerManager_periodNs(int32_t, int32_t) { return 0; }
int64_t TimerManager_timerPeriod100ns(int32_t, int32_t) { return 0; }
