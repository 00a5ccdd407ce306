// The last interrupt record is never read torn while the period step writes
// it. Meant for the ThreadSanitizer build as much as for the plain one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "EngineRig.h"

namespace {

// Fields written with a relation the reader checks: a torn copy mixes two
// writes and breaks it.
LastInterruptRecord recordOf(uint64_t k) {
  return LastInterruptRecord{k * 0x100000001ull, static_cast<uint32_t>(k * 2654435761u), static_cast<int32_t>(~k)};
}

bool consistent(const LastInterruptRecord& r) {
  const uint64_t k = r.periodWord / 0x100000001ull;
  return r.periodWord == k * 0x100000001ull && r.expectedTs == static_cast<uint32_t>(k * 2654435761u) &&
         r.diff == static_cast<int32_t>(~k);
}

TEST(LastInterruptRecord, ReaderNeverSeesATornRecordFromTheWriter) {
  EngineRig rig;
  sonvex::st(rig->tm.state, TM_RUNNING);
  constexpr uint64_t kWrites = 200000;
  TimerManager_updateLastInterrupt(&rig->tm, recordOf(0));  // the zero record has no relation
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t k = 1; k <= kWrites; ++k) TimerManager_updateLastInterrupt(&rig->tm, recordOf(k));
    done.store(true);
  });
  uint64_t reads = 0, torn = 0, last = 0, backwards = 0;
  while (!done.load()) {
    LastInterruptRecord r{};
    ASSERT_TRUE(TimerManager_getLastInterruptTime(rig.get(), &r));
    ++reads;
    if (!consistent(r)) ++torn;
    const uint64_t k = r.periodWord / 0x100000001ull;
    if (k < last) ++backwards;
    last = k;
  }
  writer.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(backwards, 0u);
  EXPECT_GT(reads, 0u);
  LastInterruptRecord r{};
  ASSERT_TRUE(TimerManager_getLastInterruptTime(rig.get(), &r));
  EXPECT_EQ(r.periodWord, recordOf(kWrites).periodWord);
  EXPECT_EQ(rig->tm.lastIntSeq, 2 * (kWrites + 1));
}

// The real writer: period steps 11 ms apart, each of which records (10 ms
// apart some would not: the word's cleared low bits can make it 9.999 ms).
// The period word advances 528 frames and T 48 per step, so a copy that mixes two
// steps has a difference that does not match its own word and timestamp.
TEST(LastInterruptRecord, PeriodStepsAgainstAReader) {
  EngineRig rig;
  ASSERT_TRUE(rig.start());
  rig.fp.timer.fire();
  constexpr int kSteps = 20000;
  const uint64_t t0 = rig.tt();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int k = 1; k <= kSteps; ++k) TimerManager_periodStep(rig.get(), t0 + static_cast<uint64_t>(k) * 11000000u);
    done.store(true);
  });
  uint64_t reads = 0, torn = 0;
  while (!done.load()) {
    LastInterruptRecord r{};
    ASSERT_TRUE(TimerManager_getLastInterruptTime(rig.get(), &r));
    if (r.periodWord == 0) continue;  // nothing recorded yet
    ++reads;
    if (r.diff != static_cast<int32_t>(TimerManager_frames(r.periodWord, 48000) - r.expectedTs)) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(rig->tm.lastIntSeq, 2u * kSteps);
  EXPECT_GT(reads, 0u) << "the reader never saw a record while the writer ran";
}

}  // namespace
