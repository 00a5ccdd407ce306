// The PTP follower's decisions on crafted packets: parsing, the nine-sample
// filter, the applied offset and its step, the Delay_Req, the status text.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "PanelTestSupport.h"
#include "PtpPackets.h"
#include "panel/Ptp.h"
#include "panel/PtpCore.h"

namespace {
// Stands in for the network and the driver: the three rec functions find it through the user
// pointer in PtpOutputs and append what the follower hands them, so a test reads decisions as
// plain vectors.
struct Recorder {
  std::vector<int64_t> offsets;
  std::vector<int32_t> steps;
  std::vector<std::vector<uint8_t>> delayReqs;
  // Filled by both recStatus and recDelayReq in call order, so its entries do not line up one to
  // one with steps or delayReqs. Offsets arrive without a ctx and add nothing here.
  std::vector<void*> ctxs;
};

void recOffset(void* user, int64_t us) { static_cast<Recorder*>(user)->offsets.push_back(us); }
void recStatus(void* user, void* ctx, int32_t stepUs) {
  auto* r = static_cast<Recorder*>(user);
  r->steps.push_back(stepUs);
  r->ctxs.push_back(ctx);
}
void recDelayReq(void* user, void* ctx, const uint8_t* msg, size_t len) {
  auto* r = static_cast<Recorder*>(user);
  // The bytes are copied because the message pointer is only relied on during the call; the test
  // looks at them later.
  r->delayReqs.emplace_back(msg, msg + len);
  r->ctxs.push_back(ctx);
}

// Feeds packets straight into ptp_consumeMsg with chosen receipt times, so no thread, socket or
// real clock takes part. gtest builds a new fixture for each test, and st is its own PtpState
// rather than the shared ptp_state(), so filter and counters start fresh.
class PtpCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { st.out = PtpOutputs{recOffset, recStatus, recDelayReq, &rec}; }

  // One two-step pair: Sync received at rxNs, Follow_Up carrying t1.
  void pair(uint16_t seqId, uint64_t sec, uint32_t ns, uint64_t rxNs) {
    auto sync = ptpMsg({.type = 0, .twoStep = true, .seq = seqId});
    ptp_consumeMsg(st, ctx, sync.data(), sync.size(), rxNs);
    auto fu = ptpMsg({.type = 8, .seq = seqId, .sec = sec, .ns = ns});
    // The Follow_Up arrives 44 us after its Sync. A sample must use the Sync's receipt time;
    // taking this one instead would turn an offset of 1008 into 964 and fail the exact
    // comparisons.
    ptp_consumeMsg(st, ctx, fu.data(), fu.size(), rxNs + 44000);
  }
  // A sample whose offset d is exactly offsetUs (t1 - t2 in us).
  void sample(int64_t offsetUs, uint64_t atUs = 5'000'000) {
    // A negative offset wraps in the unsigned cast and the addition wraps it back: 5000000 plus -1
    // gives 4999999 us, sent as 4 s and 999999000 ns. atUs + offsetUs must not fall below zero.
    // Whole microseconds leave nothing to round.
    const uint64_t t1Us = atUs + static_cast<uint64_t>(offsetUs);
    pair(seq++, t1Us / 1000000, static_cast<uint32_t>(t1Us % 1000000 * 1000), atUs * 1000);
  }

  PtpState st;
  Recorder rec;
  int ctxTag = 0;
  // Only the address matters: it is an opaque tag that must come back unchanged in the output
  // calls.
  void* ctx = &ctxTag;
  uint16_t seq = 100;
};
}  // namespace

// The wire format is six bytes of seconds and four of nanoseconds, both big-endian. In the last
// case byte 1 is worth 2^32 seconds, which a 32-bit seconds field would lose.
TEST(PtpParse, TimestampToNs) {
  const struct {
    const char* name;
    uint8_t ts[10];
    uint64_t want;
  } cases[] = {
      {"zero", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"one ns", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1},
      {"one s", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 1000000000ull},
      {"2023 plus 999999999 ns",
       {0, 0, 0x65, 0x53, 0xf1, 0x00, 0x3b, 0x9a, 0xc9, 0xff},
       1700000000ull * 1000000000ull + 999999999ull},
      {"upper seconds byte", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, (1ull << 32) * 1000000000ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TV2Time_to_ns(c.ts), c.want);
  }
}

// The window holds nine samples and the limit of 500 is inclusive. With eight zeros the spread is
// already 0, so only the count can refuse. In the ten-sample cases the tenth push drops the first
// sample: 9999 goes when it came first and stays when it came second.
TEST(PtpFilter, NineSamplesWithin500) {
  const struct {
    const char* name;
    std::vector<int64_t> samples;
    bool agrees;
  } cases[] = {
      {"eight", {0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"nine equal", {7, 7, 7, 7, 7, 7, 7, 7, 7}, true},
      {"spread exactly 500", {0, 500, 0, 0, 0, 0, 0, 0, 0}, true},
      {"spread 501", {0, 501, 0, 0, 0, 0, 0, 0, 0}, false},
      {"negative spread", {-250, 250, 0, 0, 0, 0, 0, 0, 0}, true},
      {"outlier leaves the ring", {9999, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"outlier still inside", {0, 9999, 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleFilter f{};
    for (int64_t s : c.samples) SampleFilter_push(f, s);
    // cnt counts every push and is not capped at the window size: ten samples give 10.
    EXPECT_EQ(f.cnt, static_cast<int>(c.samples.size()));
    EXPECT_EQ(SampleFilter_agrees(f), c.agrees);
  }
}

// A Sync needs 44 bytes, a 34-byte header and a 10-byte timestamp, so 43 is one short and 34 is
// the header alone.
TEST_F(PtpCoreTest, IgnoredMessages) {
  const struct {
    const char* name;
    PtpMsgSpec spec;
  } cases[] = {
      {"version 1", {.type = 0, .version = 1}},
      {"announce", {.type = 0xb}},
      {"delay_resp", {.type = 9}},
      {"delay_req", {.type = 1}},
      {"short sync", {.type = 0, .len = 43}},
      {"minimum intake but no timestamp", {.type = 0, .len = 34}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Twelve repeats are more than the nine the filter needs, so a message accepted by mistake
    // would show as an applied offset too. st is shared by the cases, so the count must still be 0
    // after the last one.
    for (int i = 0; i < 12; ++i) {
      auto m = ptpMsg(c.spec);
      ptp_consumeMsg(st, ctx, m.data(), m.size(), 1000);
    }
    EXPECT_EQ(st.s_filterUs_raw.cnt, 0);
    EXPECT_TRUE(rec.offsets.empty());
  }
}

TEST_F(PtpCoreTest, FollowUpMustMatchTheLastTwoStepSync) {
  // Before any Sync: nothing.
  auto fu = ptpMsg({.type = 8, .seq = 0, .sec = 10});
  // Sequence 0 equals a zeroed s_sync_lastMsgSeqId, so comparing ids is not enough: a two-step
  // Sync must have been seen first.
  ptp_consumeMsg(st, ctx, fu.data(), fu.size(), 1);
  EXPECT_EQ(st.s_filterUs_raw.cnt, 0);
  auto sync = ptpMsg({.type = 0, .twoStep = true, .seq = 0x1234});
  ptp_consumeMsg(st, ctx, sync.data(), sync.size(), 2'000'000'000);
  EXPECT_EQ(st.s_sync_lastMsgSeqId, 0x1234);
  auto other = ptpMsg({.type = 8, .seq = 0x1235, .sec = 10});
  // The wrong sequenceId yields no sample but leaves the Sync pending, since the matching
  // Follow_Up below still pairs with it.
  ptp_consumeMsg(st, ctx, other.data(), other.size(), 2'000'050'000);
  EXPECT_EQ(st.s_filterUs_raw.cnt, 0);
  // transportSpecific fills the upper half of byte 0, so the type has to be read from the lower
  // four bits. The 1500 ns are cut to 1 us, not rounded.
  auto match = ptpMsg({.type = 8, .seq = 0x1234, .sec = 10, .ns = 1500, .transportSpecific = 1});
  ptp_consumeMsg(st, ctx, match.data(), match.size(), 2'000'050'000);
  ASSERT_EQ(st.s_filterUs_raw.cnt, 1);
  // t1 = 10 s + 1500 ns -> 10000001 us; t2 = Sync receipt 2000000000 ns -> 2000000 us.
  EXPECT_EQ(st.s_filterUs_raw.sampleArr[0], 10000001 - 2000000);
}

// Sync and Follow_Up come in on different ports, each with its own receiver thread, so either may
// be handled first.
TEST_F(PtpCoreTest, FollowUpHandledBeforeItsSyncStillPairs) {
  // Follow_Up 7 first, then its Sync: one sample against the Sync's receipt.
  auto fu = ptpMsg({.type = 8, .seq = 7, .sec = 20});
  ptp_consumeMsg(st, ctx, fu.data(), fu.size(), 1);
  EXPECT_EQ(st.s_filterUs_raw.cnt, 0);
  auto sync = ptpMsg({.type = 0, .twoStep = true, .seq = 7});
  ptp_consumeMsg(st, ctx, sync.data(), sync.size(), 4'000'000'000);
  ASSERT_EQ(st.s_filterUs_raw.cnt, 1);
  EXPECT_EQ(st.s_filterUs_raw.sampleArr[0], 20'000'000 - 4'000'000);
  EXPECT_EQ(st.followUpCnt, 1u);
  // A waiting Follow_Up is dropped by a Sync of another sequenceId, and it
  // never pairs with a later one.
  auto stale = ptpMsg({.type = 8, .seq = 9, .sec = 20});
  ptp_consumeMsg(st, ctx, stale.data(), stale.size(), 1);
  auto sync8 = ptpMsg({.type = 0, .twoStep = true, .seq = 8});
  ptp_consumeMsg(st, ctx, sync8.data(), sync8.size(), 5'000'000'000);
  auto sync9 = ptpMsg({.type = 0, .twoStep = true, .seq = 9});
  ptp_consumeMsg(st, ctx, sync9.data(), sync9.size(), 6'000'000'000);
  EXPECT_EQ(st.s_filterUs_raw.cnt, 1);
  // The Delay_Req of a late pair is built from the kept copy.
  for (uint16_t s = 10; s < 19; ++s) {
    auto f = ptpMsg({.type = 8, .seq = s, .sec = 20});
    ptp_consumeMsg(st, ctx, f.data(), f.size(), 1);
    auto y = ptpMsg({.type = 0, .twoStep = true, .seq = s});
    ptp_consumeMsg(st, ctx, y.data(), y.size(), 7'000'000'000);
  }
  // The first pair plus the nine of this loop make ten counted Follow_Ups, and the tenth has
  // sequenceId 18. The dropped one is not counted; otherwise the request would have carried 17.
  ASSERT_EQ(rec.delayReqs.size(), 1u);
  EXPECT_EQ(rec.delayReqs[0][0] & 0x0f, 1);
  EXPECT_EQ(rec.delayReqs[0][30] << 8 | rec.delayReqs[0][31], 18);
}

TEST_F(PtpCoreTest, FirstEightPairsApplyNothingNinthAppliesItsOwnOffset) {
  for (int i = 0; i < 8; ++i) {
    sample(1000 + i);
    EXPECT_TRUE(rec.offsets.empty()) << "pair " << i + 1;
  }
  // The ninth sample fills the window with a spread of 8. The applied value is 1008 itself, not
  // the mean of 1004.
  sample(1008);
  ASSERT_EQ(rec.offsets.size(), 1u);
  EXPECT_EQ(rec.offsets[0], 1008);
  EXPECT_EQ(st.offset_last, 1008);
  // The first step is the whole offset: a status message.
  ASSERT_EQ(rec.steps.size(), 1u);
  EXPECT_EQ(rec.steps[0], 1008);
  sample(990);
  ASSERT_EQ(rec.offsets.size(), 2u);
  EXPECT_EQ(rec.offsets[1], 990);  // the newest sample, not a filtered value
}

// t1 and t2 are unsigned on input, so the difference has to be taken as signed: 1 s against 3 s
// must give -2000000 us, not a huge positive number.
TEST_F(PtpCoreTest, NegativeAndLargeOffsets) {
  // Grandmaster behind the panel clock: t1 < t2 gives a negative offset.
  for (int i = 0; i < 9; ++i) pair(seq++, 1, 0, 3'000'000'000ull);
  ASSERT_EQ(rec.offsets.size(), 1u);
  EXPECT_EQ(rec.offsets[0], 1'000'000 - 3'000'000);
  // The first step reports the low 32 bits of the whole offset.
  PtpState big;
  Recorder r2;
  big.out = PtpOutputs{recOffset, recStatus, recDelayReq, &r2};
  const uint64_t sec = 1'700'000'000;  // realtime against a monotonic clock near 0
  for (int i = 0; i < 9; ++i) {
    auto s = ptpMsg({.type = 0, .twoStep = true, .seq = static_cast<uint16_t>(i)});
    ptp_consumeMsg(big, nullptr, s.data(), s.size(), 0);
    auto f = ptpMsg({.type = 8, .seq = static_cast<uint16_t>(i), .sec = sec});
    ptp_consumeMsg(big, nullptr, f.data(), f.size(), 0);
  }
  ASSERT_EQ(r2.offsets.size(), 1u);
  EXPECT_EQ(r2.offsets[0], static_cast<int64_t>(sec * 1000000));
  ASSERT_EQ(r2.steps.size(), 1u);
  // 1700000000000000 us does not fit in 32 bits. The offset is kept whole, while the step wraps to
  // its low 32 bits, 404635648.
  EXPECT_EQ(r2.steps[0], static_cast<int32_t>(static_cast<uint32_t>(sec * 1000000)));
}

TEST_F(PtpCoreTest, StepOver500AppliedOnlyAfterNineAgreeingSamples) {
  for (int i = 0; i < 9; ++i) sample(2000);
  ASSERT_EQ(rec.offsets.size(), 1u);
  // Each of these eight leaves at least one 2000 in the window, so the spread is 600 and nothing
  // is applied. The ninth 2600 pushes the last 2000 out.
  for (int i = 1; i <= 8; ++i) {
    sample(2600);
    EXPECT_EQ(rec.offsets.size(), 1u) << "sample " << i << " after the step";
  }
  sample(2600);
  ASSERT_EQ(rec.offsets.size(), 2u);
  EXPECT_EQ(rec.offsets[1], 2600);
  EXPECT_EQ(rec.steps.back(), 600);
}

TEST_F(PtpCoreTest, StatusEveryTenthApplicationOrStepOver100) {
  // Eight samples only prime the filter, so each one below is applied. Their values span -1 to
  // 171, which stays within 500.
  for (int i = 0; i < 8; ++i) sample(0);
  // Applications 1..: step of each against the previous applied offset.
  const struct {
    const char* name;
    int64_t offset;
    bool status;
  } seqCases[] = {
      {"1 first", 0, false},  // step 0 from offset_last 0
      {"2 +100", 100, false}, {"3 -1 (step -101)", -1, true},
      {"4", 0, false},        {"5", 10, false},
      {"6", 20, false},       {"7", 30, false},
      {"8", 40, false},       {"9", 50, false},
      {"10 tenth", 60, true}, {"11", 70, false},
      {"12 +101", 171, true},
  };
  size_t statuses = 0;
  for (const auto& c : seqCases) {
    SCOPED_TRACE(c.name);
    sample(c.offset);
    if (c.status) ++statuses;
    EXPECT_EQ(rec.steps.size(), statuses);
  }
  // The tenth application reports its own step, 60 - 50 = 10, not a sum since the last status.
  // Steps of exactly 100 stay silent, and the count is of applications, not samples.
  EXPECT_EQ(rec.steps, (std::vector<int32_t>{-101, 10, 101}));
  EXPECT_EQ(rec.offsets.size(), 12u);
}

TEST_F(PtpCoreTest, DelayReqOnEveryTenthFollowUp) {
  for (int i = 0; i < 25; ++i) {
    // Starting at 0xff00 keeps both sequenceId bytes in play: the requests fall on 0xff09 and
    // 0xff13.
    const uint16_t s = static_cast<uint16_t>(0xff00 + i);
    auto sync = ptpMsg({.type = 0, .twoStep = true, .seq = s});
    ptp_consumeMsg(st, ctx, sync.data(), sync.size(), 1000);
    // 46 bytes are two more than a Delay_Req holds, so the reply must be cut to 44.
    auto fu = ptpMsg({.type = 8, .seq = s, .sec = 3, .ns = 7, .transportSpecific = 0x1, .len = 46});
    // Taken before the call: it shows that an ordinary Follow_Up is left unmodified, and it is the
    // base for the expected Delay_Req on each tenth.
    const auto received = fu;
    ptp_consumeMsg(st, ctx, fu.data(), fu.size(), 2000);
    SCOPED_TRACE(i);
    if ((i + 1) % 10 != 0) {
      EXPECT_EQ(fu, received);
      continue;
    }
    ASSERT_FALSE(rec.delayReqs.empty());
    const auto& dr = rec.delayReqs.back();
    ASSERT_EQ(dr.size(), 44u);
    // The request is the Follow_Up rewritten: flags (6-7), clock identity (20-27) and timestamp
    // (34-43) are cleared and the control byte (32) becomes 1. All other bytes, such as the
    // sequenceId in 30-31, must stay as received.
    std::vector<uint8_t> want(received.begin(), received.begin() + 44);
    want[0] = 0x11;  // transportSpecific kept, messageType 1
    want[6] = want[7] = 0;
    std::fill(want.begin() + 20, want.begin() + 28, 0);
    want[32] = 1;
    std::fill(want.begin() + 34, want.begin() + 44, 0);
    EXPECT_EQ(dr, want);
    EXPECT_EQ(dr[30] << 8 | dr[31], s);
  }
  EXPECT_EQ(rec.delayReqs.size(), 2u);
  // Status calls are in here as well: the ninth pair applies a first step of 2999999 us, far over
  // 100.
  for (void* c : rec.ctxs) EXPECT_EQ(c, ctx);
}

TEST_F(PtpCoreTest, OneStepSyncAppliesItsOriginTimestampWithoutDelayReq) {
  for (int i = 0; i < 30; ++i) {
    auto sync = ptpMsg({.type = 0, .twoStep = false, .seq = static_cast<uint16_t>(i), .sec = 100, .ns = 250000});
    ptp_consumeMsg(st, ctx, sync.data(), sync.size(), 40'000'000'000ull);
  }
  // 30 Syncs less the eight that only fill the window make 22 applications, each of 60000250 us.
  // followUpCnt stays 0, so the one-in-ten Delay_Req rule is never reached.
  ASSERT_EQ(rec.offsets.size(), 22u);
  EXPECT_EQ(rec.offsets[0], 100'000'250 - 40'000'000);
  EXPECT_TRUE(rec.delayReqs.empty());
  EXPECT_EQ(st.followUpCnt, 0u);
}

// Pins the exact text, including indentation, key order and the final newline. The largest int32
// must come out in full.
TEST(PtpOutputs, StatusTextLayout) {
  EXPECT_EQ(ptp_statusText(-5).toStdString(),
            "{\n    \"event\": \"masterOffset\",\n    \"info\": \"stepUs=-5\",\n    \"state\": \"1\"\n}\n");
  EXPECT_EQ(ptp_statusText(2147483647).toStdString(),
            "{\n    \"event\": \"masterOffset\",\n    \"info\": \"stepUs=2147483647\",\n    \"state\": \"1\"\n}\n");
}

TEST(PtpOutputs, SetPtpOffsetAddsThePathDelay) {
  FakeDriverLib fake;  // switches the bridge to the driver stand-in
  ASSERT_TRUE(fake.loaded());
  const struct {
    int64_t us;
    long long want;
  } cases[] = {{0, 1000}, {-1500, -500}, {1'700'000'000'000'000, 1'700'000'000'001'000}};
  // The fixed path delay is 1000 us, so -1500 becomes -500. The last value needs 64 bits all the
  // way through the command text to the driver. One fake serves all cases, so its log holds the
  // three commands in order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.us);
    EXPECT_TRUE(main_setPtpOffset(c.us));
    EXPECT_EQ(fake.ptpUs(), c.want);
  }
  EXPECT_EQ(fake.log(), "tavAudio 74 1000\ntavAudio 74 -500\ntavAudio 74 1700000000001000\n");
}

TEST(PtpOutputs, PanelClockIsMonotonic) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Two direct CLOCK_MONOTONIC reads bracket the panel clock. Equality is allowed because
  // neighbouring reads may return the same value.
  const uint64_t before = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  const uint64_t now = time_get_ns_sys();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t after = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

namespace {
// A clock whose every read costs 1.5 us (a clock read through a system
// call on a virtual machine); realtime runs 1e12 ns ahead of monotonic.
std::atomic<uint64_t> s_fakeNs{5'000'000'000ull};
constexpr uint64_t kRealAhead = 1'000'000'000'000ull;
uint64_t slowClock(clockid_t id) {
  // fetch_add returns the value before the step: the first read gives the current s_fakeNs, the
  // second 1500 ns more, and so on.
  const uint64_t t = s_fakeNs.fetch_add(1500);
  return id == CLOCK_REALTIME ? t + kRealAhead : t;
}
}  // namespace

// The receipt time is the arrival on the panel clock, however long a clock
// read takes (a read order that leaves one read between the age and the
// panel clock makes every offset 1.5 us high here).
TEST(PtpReceipt, ArrivalMapsOntoThePanelClockWhateverAReadCosts) {
  const struct {
    const char* name;
    int64_t ageNs;  // arrival before the first read; negative: in the future
    bool believed;
  } cases[] = {
      {"just now", 2000, true},
      {"750 us ago", 750'000, true},
      {"in the future", -10'000, false},
      {"two seconds ago", 2'000'000'000, false},
  };
  // The clock source outlives this test, so it has to be reset after the loop. The loop uses
  // EXPECT, which does not return early, so the reset is reached.
  ptp_setClockSource(slowClock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // load does not advance the fake clock, so this is exactly what the first read inside
    // ptp_receiptNs will return.
    const uint64_t first = s_fakeNs.load();
    // Signed arithmetic lets a negative age move the arrival forward. At 10000 ns ahead it is
    // still in the future after six reads, which cover only 9000 ns.
    const uint64_t arrivedReal = static_cast<uint64_t>(static_cast<int64_t>(first + kRealAhead) - c.ageNs);
    const uint64_t receipt = ptp_receiptNs(arrivedReal);
    if (c.believed) {
      EXPECT_EQ(receipt, arrivedReal - kRealAhead);
    } else {
      EXPECT_GE(receipt, first);  // the panel clock now
      // Strictly less, because each read returns a value below what s_fakeNs holds afterwards.
      EXPECT_LT(receipt, s_fakeNs.load());
    }
  }
  ptp_setClockSource(nullptr);
}
