#include "myAes67Comm/TimerManager_c.h"

#include "myAes67Comm/Engine.h"

// Placeholder bodies; the timer manager replaces them.
uint64_t TimerManager_frames(uint64_t, int32_t) { return 0; }
bool TimerManager_getLastInterruptTime(Engine*, LastInterruptRecord*) { return false; }
bool TimerManager_resetRtpTs(Engine*) { return false; }
void TimerManager_setPtpOffsetUs(Engine*, int64_t) {}
int64_t TimerManager_getPtpOffsetUs(const Engine*) { return 0; }
int64_t TimerManager_sysNs(Engine*) { return 0; }
void TimerManager_resetPerfStats(Engine*) {}
