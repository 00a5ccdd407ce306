// Timer manager record and the operations that the control commands use.
// The tick and the period step live in driver/TimerManager.
#pragma once

#include <cstdint>

#include "myAes67Comm/PhyCard.h"
#include "myAes67Comm/TimingStats.h"
#include "myAes67Comm/rtp/RtpAudio.h"

struct Engine;

struct LastInterruptRecord {
  uint64_t periodWord;  // reported as ns64
  uint32_t expectedTs;  // reported as rtpTs
  int32_t diff;         // media frames of the period time minus expectedTs
};

struct PerfCounter {
  int32_t cur;
  int32_t max;
};

struct TimerManager {
  PhyCard* phy;
  uint32_t state;  // 0 stopped, 1 prepared, 2 running
  uint8_t resync;
  uint64_t periodTs;  // media frames
  int64_t ptpOffsetNs;
  RtpAudio rtp;
  uint32_t lastIntSeq;  // odd while the record is written
  LastInterruptRecord lastInt;

  // Engine-wide values beside the record.
  uint64_t lastTickNs;
  uint64_t expectedFrames;
  PerfCounter nsCost_dspToRtp;
  PerfCounter nsCost_rtpToDsp;
  PerfCounter i2s_poll;
  uint8_t toneIsTx;
  int32_t tonePhyChId;
  uint32_t tonePhase;
  uint8_t isRxDirectTx;
  uint64_t nextDueNs;    // system ns of the deadline the tick asked the timer for; 0 none
  uint8_t parked;        // nothing to move: the timer is parked (driver/TimerPark)
  uint64_t idleSinceNs;  // system ns of the first tick with nothing to move; 0 while there is work
  uint8_t heldForPeers;  // the last tick left periods it owed for the next one (tick only)
  uint64_t heldSinceNs;  // system ns of the tick that began the hold (tick only)
  TimingStats timing;    // written by the tick only
};

inline constexpr uint32_t TM_STOPPED = 0;
inline constexpr uint32_t TM_PREPARED = 1;
inline constexpr uint32_t TM_RUNNING = 2;

// Media clock: frames of time tNs at rate sampleRate, in unsigned 64-bit
// arithmetic: (t mod 1e9) * rate / 1e9 + rate * (t div 1e9). Any context.
uint64_t TimerManager_frames(uint64_t tNs, int32_t sampleRate);

// Copies the last interrupt record under its sequence counter; only while
// running (else false, reason line 241). Context: control request.
bool TimerManager_getLastInterruptTime(Engine* engine, LastInterruptRecord* out);
// Writes the last interrupt record under its sequence counter (one writer).
// Context: period step.
void TimerManager_updateLastInterrupt(TimerManager* tm, const LastInterruptRecord& rec);
// Sets the resync flag; only while running (else false, reason line 265).
// Context: control request.
bool TimerManager_resetRtpTs(Engine* engine);
// PTP offset in microseconds; stored as ns (one 64-bit store), read back
// truncated toward zero. Context: control request.
void TimerManager_setPtpOffsetUs(Engine* engine, int64_t us);
int64_t TimerManager_getPtpOffsetUs(const Engine* engine);
// System nanoseconds from the platform clock. Any context.
int64_t TimerManager_sysNs(Engine* engine);

struct PerfStats {
  PerfCounter nsCost_dspToRtp;
  PerfCounter nsCost_rtpToDsp;
  PerfCounter i2s_poll;
};
// Reads the six performance counters. Context: control request.
PerfStats TimerManager_getPerfStats(const Engine* engine);
// Sets all six to 0. Context: control request.
void TimerManager_resetPerfStats(Engine* engine);
// Tick lateness, missed ticks and resyncs since the start and over the last
// minute. Context: control request (no lock: see TimingStats).
TimingSummary TimerManager_getTimingStats(Engine* engine);
