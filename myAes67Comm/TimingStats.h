// How late the engine's ticks come, written by the tick and read by the
// control requests without a lock: every field is a naturally aligned word
// written whole by its one writer, the timer thread. A reader that overlaps a
// write may mix two neighbouring ticks; the figures are statistics, not state.
#pragma once

#include <cstdint>

// Lateness in 1 us bins up to TIMING_LATE_BINS us, the rest in one overflow bin.
inline constexpr int TIMING_LATE_BINS = 4000;
// The last minute, one slot per second of the system clock.
inline constexpr int TIMING_MINUTE_SLOTS = 60;

struct TimingSecond {
  uint64_t second;  // system clock second the slot holds; the slot is stale when older
  uint64_t lateMaxNs;
  uint32_t missedTicks;
  uint32_t resyncs;
};

struct TimingStats {
  uint32_t lateBins[TIMING_LATE_BINS + 1];
  uint64_t ticks;
  uint64_t lateMaxNs;
  uint64_t missedTicks;  // periods that ran after a later period's deadline had passed
  uint64_t resyncs;      // re-anchors of the period timestamp after the first
  uint64_t startNs;      // system ns of the first tick since the start
  TimingSecond minute[TIMING_MINUTE_SLOTS];
};

struct TimingSummary {
  uint64_t lateP99Us;  // upper edges of the bins, never above the maximum
  uint64_t lateP999Us;
  uint64_t lateMaxUs;  // rounded up
  uint64_t missedTicks;
  uint64_t resyncs;
  uint64_t upS;
  uint64_t minLateMaxUs;  // min*: over the last 60 s
  uint64_t minMissedTicks;
  uint64_t minResyncs;
};

// Context: the start step, before the first tick.
void TimingStats_clear(TimingStats* s);
// One tick at system time nowNs: its lateness past the deadline of the first
// period it ran, the periods it ran past their own tick and the re-anchors it
// made. Context: timer thread (the only writer).
void TimingStats_tick(TimingStats* s, uint64_t nowNs, uint64_t lateNs, uint32_t missedTicks, uint32_t resyncs);
// Context: any.
TimingSummary TimingStats_read(const TimingStats& s, uint64_t nowNs);
