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

// Sequence counter: odd while the writer is inside. Every field is itself an
// atomic word, so a reader that races with the writer sees some mixture of
// old and new values but never undefined behaviour; the counter check throws
// such a mixture away.
void TimerManager_updateLastInterrupt(TimerManager* tm, const LastInterruptRecord& rec) {
  const uint32_t seq = sonvex::ld(tm->lastIntSeq);
  sonvex::st(tm->lastIntSeq, seq + 1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  sonvex::st(tm->lastInt.periodWord, rec.periodWord);
  sonvex::st(tm->lastInt.expectedTs, rec.expectedTs);
  sonvex::st(tm->lastInt.diff, rec.diff);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::atomic_ref<uint32_t>(tm->lastIntSeq).store(seq + 2, std::memory_order_release);
}

bool TimerManager_getLastInterruptTime(Engine* engine, LastInterruptRecord* out) {
  TimerManager* tm = &engine->tm;
  if (sonvex::ld(tm->state) != TM_RUNNING) {
    Engine_reasonAt(engine, kFile, "TimerManager_getLastInterruptTime", 241, "timer manager not running");
    return false;
  }
  std::atomic_ref<uint32_t> seqRef(tm->lastIntSeq);
  for (;;) {
    const uint32_t before = seqRef.load(std::memory_order_acquire);
    if ((before & 1u) != 0) continue;
    LastInterruptRecord copy;
    copy.periodWord = sonvex::ld(tm->lastInt.periodWord);
    copy.expectedTs = sonvex::ld(tm->lastInt.expectedTs);
    copy.diff = sonvex::ld(tm->lastInt.diff);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (seqRef.load(std::memory_order_relaxed) == before) {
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
