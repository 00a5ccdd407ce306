#include "myAes67Comm/TimerManager_c.h"

#include <atomic>
#include <cstdint>

#include "myAes67Comm/Engine.h"
#include "myAes67Comm/Relaxed.h"

namespace {

constexpr const char* kFile = "myAes67Comm/TimerManager_c";
constexpr uint64_t kNsPerSecond = 1000000000ull;

void resetCounter(PerfCounter& c) {
  sonvex::st(c.cur, 0);
  sonvex::st(c.max, 0);
}

PerfCounter readCounter(const PerfCounter& c) { return PerfCounter{sonvex::ld(c.cur), sonvex::ld(c.max)}; }

}  // namespace

// Example: t = 1000.5 s at 48000 Hz -> 500000000 * 48000 / 1e9 + 48000 * 1000
// = 24000 + 48000000 frames. Splitting at whole seconds keeps the product
// below 2^64 for any t.
uint64_t TimerManager_frames(uint64_t tNs, int32_t sampleRate) {
  const uint64_t rate = static_cast<uint64_t>(static_cast<uint32_t>(sampleRate));
  return (tNs % kNsPerSecond) * rate / kNsPerSecond + rate * (tNs / kNsPerSecond);
}

// Sequence counter: odd while the writer is inside. The counter and the
// fields are sequentially consistent atomics: that is the full barrier
// between the counter and the fields on both sides (a plain mov on x86 for
// the reader; the writer runs once per 10 ms), and unlike standalone fences
// it is understood by ThreadSanitizer. A reader that overlaps a write sees
// the counter move and copies again.
namespace {

template <typename T>
T seqLoad(const T& word) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_seq_cst);
}

template <typename T, typename V>
void seqStore(T& word, V value) {
  std::atomic_ref<T>(word).store(static_cast<T>(value), std::memory_order_seq_cst);
}

}  // namespace

void TimerManager_updateLastInterrupt(TimerManager* tm, const LastInterruptRecord& rec) {
  const uint32_t seq = sonvex::ld(tm->lastIntSeq);  // one writer: the period step
  seqStore(tm->lastIntSeq, seq + 1);
  seqStore(tm->lastInt.periodWord, rec.periodWord);
  seqStore(tm->lastInt.expectedTs, rec.expectedTs);
  seqStore(tm->lastInt.diff, rec.diff);
  seqStore(tm->lastIntSeq, seq + 2);
}

bool TimerManager_getLastInterruptTime(Engine* engine, LastInterruptRecord* out) {
  TimerManager* tm = &engine->tm;
  if (sonvex::ld(tm->state) != TM_RUNNING) {
    Engine_reasonAt(engine, kFile, "TimerManager_getLastInterruptTime", 241, "timer manager not running");
    return false;
  }
  for (;;) {
    const uint32_t before = seqLoad(tm->lastIntSeq);
    if ((before & 1u) != 0) continue;
    LastInterruptRecord copy;
    copy.periodWord = seqLoad(tm->lastInt.periodWord);
    copy.expectedTs = seqLoad(tm->lastInt.expectedTs);
    copy.diff = seqLoad(tm->lastInt.diff);
    if (seqLoad(tm->lastIntSeq) == before) {
      *out = copy;
      return true;
    }
  }
}

bool TimerManager_resetRtpTs(Engine* engine) {
  if (sonvex::ld(engine->tm.state) != TM_RUNNING) {
    Engine_reasonAt(engine, kFile, "TimerManager_resetRtpTs", 265, "timer manager not running");
    return false;
  }
  sonvex::st(engine->tm.resync, 1);
  return true;
}

void TimerManager_setPtpOffsetUs(Engine* engine, int64_t us) {
  // Offsets beyond +-292 years cannot be real; saturate instead of
  // overflowing the nanosecond product.
  constexpr int64_t kMostUs = INT64_MAX / 1000;
  if (us > kMostUs) us = kMostUs;
  if (us < -kMostUs) us = -kMostUs;
  sonvex::st(engine->tm.ptpOffsetNs, us * 1000);
}

int64_t TimerManager_getPtpOffsetUs(const Engine* engine) { return sonvex::ld(engine->tm.ptpOffsetNs) / 1000; }

int64_t TimerManager_sysNs(Engine* engine) {
  EngineClock* clock = engine->plat.clock;
  return clock != nullptr ? static_cast<int64_t>(clock->nowNs()) : 0;
}

PerfStats TimerManager_getPerfStats(const Engine* engine) {
  const TimerManager& tm = engine->tm;
  return PerfStats{readCounter(tm.nsCost_dspToRtp), readCounter(tm.nsCost_rtpToDsp), readCounter(tm.i2s_poll)};
}

void TimerManager_resetPerfStats(Engine* engine) {
  resetCounter(engine->tm.nsCost_dspToRtp);
  resetCounter(engine->tm.nsCost_rtpToDsp);
  resetCounter(engine->tm.i2s_poll);
}

TimingSummary TimerManager_getTimingStats(Engine* engine) {
  return TimingStats_read(engine->tm.timing, static_cast<uint64_t>(TimerManager_sysNs(engine)));
}
