/*
 * Gathers tick lateness, missed ticks and resyncs into running totals, a histogram of 1 us bins
 * and a ring of one-second slots, then condenses them into a summary. TimingStats_tick adds with a
 * separate load and store, so it needs a single writer. TimingStats_read takes no lock and can see
 * a tick half recorded.
 */
#include "myAes67Comm/TimingStats.h"

#include "myAes67Comm/Relaxed.h"

using sonvex::ld;
using sonvex::st;

namespace {

constexpr uint64_t kNsPerS = 1000000000ull;

// Seconds that are TIMING_MINUTE_SLOTS apart share a slot, so the first tick of a new second
// clears what the older one left.
TimingSecond& slotFor(TimingStats* s, uint64_t second) {
  TimingSecond& slot = s->minute[second % TIMING_MINUTE_SLOTS];
  if (ld(slot.second) != second) {
    st(slot.lateMaxNs, 0);
    st(slot.missedTicks, 0);
    st(slot.resyncs, 0);
    st(slot.second, second);
  }
  return slot;
}

// Rank r (1-based) of quantile perMille: the smallest r with r * 1000 >=
// perMille * count, reported as the upper edge of the bin where the running
// sum reaches r. Example: 10000 ticks, 999 -> rank 9990.
uint64_t quantileUs(const TimingStats& s, uint64_t count, uint64_t perMille, uint64_t maxUs) {
  // Adding 999 rounds up: 5 ticks at 990 give 5949 / 1000 = rank 5, where plain division would
  // give 4.
  uint64_t rank = (perMille * count + 999) / 1000;
  if (rank == 0) rank = 1;
  uint64_t sum = 0;
  for (int b = 0; b < TIMING_LATE_BINS; ++b) {
    sum += ld(s.lateBins[b]);
    // The cap matters when no tick was late at all: bin 0 then reports 0, not its edge 1.
    if (sum >= rank) return static_cast<uint64_t>(b) + 1 < maxUs ? static_cast<uint64_t>(b) + 1 : maxUs;
  }
  return maxUs;
}

}  // namespace

void TimingStats_clear(TimingStats* s) {
  for (uint32_t& bin : s->lateBins) st(bin, 0);
  st(s->ticks, 0);
  st(s->lateMaxNs, 0);
  st(s->missedTicks, 0);
  st(s->resyncs, 0);
  st(s->startNs, 0);
  for (TimingSecond& slot : s->minute) {
    st(slot.second, 0);
    st(slot.lateMaxNs, 0);
    st(slot.missedTicks, 0);
    st(slot.resyncs, 0);
  }
}

void TimingStats_tick(TimingStats* s, uint64_t nowNs, uint64_t lateNs, uint32_t missedTicks, uint32_t resyncs) {
  // Has to run before ticks is raised, or the start time would stay unset.
  if (ld(s->ticks) == 0) st(s->startNs, nowNs);
  const uint64_t us = lateNs / 1000;
  // Lateness of TIMING_LATE_BINS us or more shares one last bin, for which quantileUs returns the
  // maximum.
  const int bin = us < TIMING_LATE_BINS ? static_cast<int>(us) : TIMING_LATE_BINS;
  st(s->lateBins[bin], ld(s->lateBins[bin]) + 1);
  st(s->ticks, ld(s->ticks) + 1);
  if (lateNs > ld(s->lateMaxNs)) st(s->lateMaxNs, lateNs);
  if (missedTicks != 0) st(s->missedTicks, ld(s->missedTicks) + missedTicks);
  if (resyncs != 0) st(s->resyncs, ld(s->resyncs) + resyncs);
  TimingSecond& slot = slotFor(s, nowNs / kNsPerS);
  if (lateNs > ld(slot.lateMaxNs)) st(slot.lateMaxNs, lateNs);
  if (missedTicks != 0) st(slot.missedTicks, ld(slot.missedTicks) + missedTicks);
  if (resyncs != 0) st(slot.resyncs, ld(slot.resyncs) + resyncs);
}

TimingSummary TimingStats_read(const TimingStats& s, uint64_t nowNs) {
  TimingSummary out{};
  const uint64_t count = ld(s.ticks);
  out.lateMaxUs = (ld(s.lateMaxNs) + 999) / 1000;
  out.missedTicks = ld(s.missedTicks);
  out.resyncs = ld(s.resyncs);
  if (count == 0) return out;
  out.lateP99Us = quantileUs(s, count, 990, out.lateMaxUs);
  out.lateP999Us = quantileUs(s, count, 999, out.lateMaxUs);
  const uint64_t start = ld(s.startNs);
  out.upS = nowNs > start ? (nowNs - start) / kNsPerS : 0;
  // Slots of the current second and the 59 before it.
  const uint64_t second = nowNs / kNsPerS;
  uint64_t minuteMaxNs = 0;
  for (const TimingSecond& slot : s.minute) {
    const uint64_t at = ld(slot.second);
    // The sum avoids the unsigned wrap of second - TIMING_MINUTE_SLOTS near time 0. With 60 slots
    // at second 100, seconds 41 to 100 count.
    if (at > second || at + TIMING_MINUTE_SLOTS <= second) continue;
    if (ld(slot.lateMaxNs) > minuteMaxNs) minuteMaxNs = ld(slot.lateMaxNs);
    out.minMissedTicks += ld(slot.missedTicks);
    out.minResyncs += ld(slot.resyncs);
  }
  out.minLateMaxUs = (minuteMaxNs + 999) / 1000;
  return out;
}
