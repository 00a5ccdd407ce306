// Shape arithmetic: format check, ring lengths, tick periods, media clock,
// the tick's choice table and stream activity.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "EngineRig.h"

namespace {

// Render channels are rx and capture channels tx. The table gives frames before rate, while
// rig.shape takes rate before frames, so keep the order in mind when adding a row.
struct FormatCase {
  const char* name;
  int32_t rx, tx, frames, rate;
  bool ok;
  uint32_t periods;  // ringMask + 1 when ok
};

TEST(PhyCardFormatCheck, TableOfShapes) {
  // Each side has 98304 bytes, which 64 channels of 4 byte samples at 384 frames fill exactly
  // once. The larger side decides: 6 channels at 48 frames take 1152 bytes a period, 85 fit, and
  // the count drops to 64 because ringMask needs a power of two. 2 channels at 1 frame would give
  // 12288 periods, hence the cap of 1024.
  const FormatCase cases[] = {
      {"2+2 at 48", 2, 2, 48, 48000, true, 256},
      {"64 at 48", 64, 64, 48, 48000, true, 8},
      {"64 at 192", 64, 64, 192, 48000, true, 2},
      {"64 at 480 fails", 64, 64, 480, 48000, false, 0},
      {"render side larger", 8, 2, 48, 48000, true, 64},
      {"capture side larger", 2, 16, 48, 48000, true, 32},
      {"85 periods round down to 64", 6, 6, 48, 48000, true, 64},
      {"capped at 1024 periods", 2, 2, 1, 48000, true, 1024},
      {"one side empty", 0, 2, 48, 48000, true, 256},
      {"both sides empty", 0, 0, 48, 48000, false, 0},
      {"rate 0", 2, 2, 48, 0, false, 0},
      {"frames 0", 2, 2, 0, 48000, false, 0},
      {"65 render channels", 65, 2, 48, 48000, false, 0},
      {"65 capture channels", 2, 65, 48, 48000, false, 0},
      {"192000 Hz", 2, 2, 192, 192000, true, 64},
      {"192001 Hz", 2, 2, 192, 192001, false, 0},
      {"negative count", -2, 2, 48, 48000, false, 0},
      {"negative frames", 2, 2, -48, 48000, false, 0},
      {"one period exactly fills the area", 64, 64, 384, 48000, true, 1},
      {"one frame too many for one period", 64, 64, 385, 48000, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.shape(c.rx, c.tx, c.rate, c.frames);
    // Start from a nonzero word, so that the zero expected after a passing check can only come
    // from the check itself.
    rig->phy.periodWord = 0xabababababababab;
    EXPECT_EQ(PhyCard_formatCheck(&rig->phy), c.ok);
    if (c.ok) {
      EXPECT_EQ(rig->phy.ringMask + 1, c.periods);
      EXPECT_EQ(rig->phy.periodWord, 0u);
    }
  }
}

// The first check shows that the default shape passes, so the later failure can only come from the
// rings that the reset hook took away.
TEST(PhyCardFormatCheck, FailsWithoutRings) {
  EngineRig rig;
  ASSERT_TRUE(PhyCard_formatCheck(&rig->phy));
  rig->phy.resetHook(&rig->phy);
  EXPECT_EQ(rig->phy.renderRing, nullptr);
  EXPECT_FALSE(PhyCard_formatCheck(&rig->phy));
}

// What a freshly loaded engine holds before any step. Gains of 0 mean silence until someone sets
// them, and the tone channel is -1 because 0 is a real channel. The link offset of 0 is raised to
// four periods by the first step.
TEST(PhyCard, LoadDefaults) {
  EngineRig rig;
  const PhyCard& p = rig->phy;
  EXPECT_EQ(p.phyRx, 2);
  EXPECT_EQ(p.phyTx, 2);
  EXPECT_EQ(p.sampleRate, 48000);
  EXPECT_EQ(p.frameNumPerPeriod, 48);
  EXPECT_EQ(p.captureLead, 1);
  EXPECT_EQ(p.renderRing, rig->renderArea);
  EXPECT_EQ(p.captureRing, rig->captureArea);
  EXPECT_EQ(p.formatCheck, &PhyCard_formatCheck);
  for (int c = 0; c < PHY_MAX_CH_NUM; ++c) {
    EXPECT_EQ(p.phyGainRx[c], 0);
    EXPECT_EQ(p.phyGainTx[c], 0);
  }
  EXPECT_EQ(rig->tm.rtp.dscp, 34);
  EXPECT_EQ(rig->tm.rtp.linkOffsetFrameNum, 0);
  EXPECT_EQ(rig->tm.state, TM_STOPPED);
  EXPECT_EQ(rig->tm.tonePhyChId, -1);
  EXPECT_EQ(rig->tm.toneIsTx, 0);
  EXPECT_EQ(rig->tm.isRxDirectTx, 0);
  EXPECT_TRUE(rig.fp.timer.isAllocated());
}

// The stride follows the channel count passed in, not the card's own count of 2: 6 channels of 4
// bytes are 24 bytes a frame, so period 3 starts 3 * 48 * 24 = 3456 bytes into the ring.
TEST(PhyCard, BlockAddressesPeriodOfRing) {
  EngineRig rig;
  const AudioBlock b = PhyCard_block(&rig->phy, rig->captureArea, 6, 3);
  EXPECT_EQ(b.chNum, 6);
  EXPECT_EQ(b.frameNum, 48);
  EXPECT_EQ(b.strideBytes, 24);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(b.first), rig->captureArea + 3 * 48 * 24);
}

// 12 ms, or six periods (the smallest link offset, the period read and one
// to write) where 12 ms hold fewer, within the 2304 frames of storage.
TEST(RingLength, FramesOfTwelveMillisecondsOrSixPeriods) {
  // The ring is a whole number of periods. At 44100 Hz 12 ms are 529.2 frames, which hold 11
  // periods of 48, so 528. At 8000 Hz they are 96 frames or two periods, so the six period rule
  // gives 288. Six periods of 385 frames would need 2310 frames, more than the storage, and the
  // result is 0.
  const struct {
    const char* name;
    int32_t rate, frames, ringFrames;
  } cases[] = {
      {"48000 / 48", 48000, 48, 576},   {"44100 / 48 rounds 529.2 down", 44100, 48, 528},
      {"192000 / 48", 192000, 48, 2304}, {"96000 / 64", 96000, 64, 1152},
      {"48000 / 96: 12 ms are six periods", 48000, 96, 576},
      {"48000 / 192: six periods", 48000, 192, 1152},
      {"44100 / 192: six periods", 44100, 192, 1152},
      {"8000 / 48: six periods", 8000, 48, 288},
      {"48000 / 384: the whole storage", 48000, 384, 2304},
      {"192000 / 384", 192000, 384, 2304},
      {"48000 / 385: none", 48000, 385, 0},
      {"48000 / 1000: none", 48000, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RTP_CH_BUF_IN_FRAME(c.rate, c.frames), c.ringFrames);
    // A length of 0 means that no ring fits and the step refuses the shape, so there is nothing to
    // compare.
    if (c.ringFrames == 0) continue;
    EngineRig rig;
    rig.shape(2, 2, c.rate, c.frames);
    ASSERT_TRUE(TimerManager_stepStatus(rig.get())) << rig->reason;
    // The length is in bytes for one channel, at 4 bytes a sample.
    EXPECT_EQ(rig->tm.rtp.ringLenBytes, c.ringFrames * 4);
    EXPECT_EQ(rig->tm.rtp.ringFramesPerPeriod, c.frames);
    EXPECT_EQ(rig->tm.rtp.frameNumPerPeriod, c.frames);
    EXPECT_EQ(rig->tm.rtp.sampleRate, c.rate);
  }
}

// The period comes from whole periods per second: 44100 / 48 is 918.75, cut to 918, and 1000000000
// / 918 gives 1089324 ns. The timer value is 1 % longer, in units of 100 ns: 1089324 * 1.01 / 100
// is 11002. A period longer than a second has 0 whole periods per second and must give 0 rather
// than divide by it.
TEST(TickPeriod, NanosecondsAndTimerUnits) {
  const struct {
    const char* name;
    int32_t rate, frames;
    int64_t periodNs, timer100ns;
  } cases[] = {
      {"48000 / 48", 48000, 48, 1000000, 10100},
      {"44100 / 48: 918 periods per second", 44100, 48, 1089324, 11002},
      {"96000 / 96", 96000, 96, 1000000, 10100},
      {"48000 / 64: 750 periods per second", 48000, 64, 1333333, 13466},
      {"no period", 48000, 0, 0, 0},
      {"period longer than a second", 8000, 12000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimerManager_periodNs(c.rate, c.frames), c.periodNs);
    EXPECT_EQ(TimerManager_timerPeriod100ns(c.rate, c.frames), c.timer100ns);
  }
}

// The clock rounds down: 22675 ns at 44100 Hz are 0.99997 frames and give 0, one nanosecond more
// gives 1.
TEST(MediaClock, FramesOfTime) {
  __extension__ typedef unsigned __int128 u128;
  const struct {
    const char* name;
    uint64_t ns;
    int32_t rate;
  } cases[] = {
      {"zero", 0, 48000},
      {"1000 s", 1000000000000ull, 48000},
      {"1000.5 s", 1000500000000ull, 48000},
      {"just below a second", 999999999ull, 48000},
      {"one frame at 44100", 22676ull, 44100},
      {"just below one frame at 44100", 22675ull, 44100},
      {"top of u64 at 192000", UINT64_MAX, 192000},
      {"top of u64 at 44100", UINT64_MAX - 12345, 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Time times rate leaves 64 bits long before the top of the range, so the reference value is
    // worked out in 128 bits.
    const auto exact = static_cast<uint64_t>(static_cast<u128>(c.ns) * static_cast<u128>(c.rate) / 1000000000u);
    EXPECT_EQ(TimerManager_frames(c.ns, c.rate), exact);
  }
  // A literal result, so the test does not rest on the reference formula alone.
  EXPECT_EQ(TimerManager_frames(1000500000000ull, 48000), 48024000u);
}

// Lateness d is in frames. From 0 up the count is d / 48 + 1, so 47 owes one period and 48 owes
// two. A negative d owes nothing down to -144, and -145 resyncs. The upper limit is the larger of
// catchUp and 144, and d may equal it: 432 with a bound of 432 owes ten periods, 433 resyncs.
TEST(TickChoice, PeriodsForLateness) {
  constexpr int R = TM_TICK_RESYNC;
  const struct {
    int64_t d;
    int64_t catchUp;
    int periods;
  } cases[] = {
      {-145, 144, R}, {-144, 144, 0}, {-24, 144, 0}, {-1, 144, 0},  {0, 144, 1},          {1, 144, 1},
      {47, 144, 1},   {48, 144, 2},   {95, 144, 2},  {96, 144, 3},  {144, 144, 4},        {145, 144, R},
      {168, 144, R},  {INT32_MAX, 144, R},           {INT32_MIN, 144, R},
      // A bound below three periods still allows three; a longer one (link
      // offset 10 ms less a period) catches up further.
      {144, 0, 4},    {145, 0, R},    {432, 432, 10}, {433, 432, R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "d " << c.d << " bound " << c.catchUp);
    EXPECT_EQ(TimerManager_periodsForLateness(c.d, 48, c.catchUp), c.periods);
  }
}

// The result must be the first nanosecond at which the media clock shows the frame count, so one
// nanosecond earlier still shows the frame before.
TEST(TickChoice, NsOfFramesInvertsTheMediaClock) {
  const struct {
    uint64_t frames;
    int32_t rate;
  } cases[] = {{0, 48000},          {1, 48000},         {47999, 48000},           {48000ull * 5 + 1, 48000},
               {86400000000000, 48000}, {123456789012, 44100}, {88200000000001, 44100}, {1, 192000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    const uint64_t ns = TimerManager_nsOfFrames(c.frames, c.rate);
    EXPECT_EQ(TimerManager_frames(ns, c.rate), c.frames);
    // Time 0 has no earlier nanosecond, and the unsigned subtraction would wrap.
    if (ns > 0) {
      EXPECT_EQ(TimerManager_frames(ns - 1, c.rate), c.frames - 1);
    }
  }
  // 240001 frames last 5000020833.33 ns. Rounded down, the clock would still show 240000, so the
  // conversion has to round up.
  EXPECT_EQ(TimerManager_nsOfFrames(48000ull * 5 + 1, 48000), 5000020834u);
}

TEST(SdpInfo, Activity) {
  // A complete description that the other rows change in one field each, so a refusal has a single
  // cause. Its last field is 0 and does not keep the stream from being active.
  const sdpInfo good{0xc0a80114, 0xef010203, 5004, 2, 3, 0};
  struct Case {
    const char* name;
    sdpInfo sdp;
    bool active;
  };
  // Works on a copy, so no row sees the change made for another.
  auto with = [&](auto change) {
    sdpInfo s = good;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"complete", good, true},
      {"dstPort 0", with([](sdpInfo& s) { s.dstPort = 0; }), false},
      {"srcIp 0", with([](sdpInfo& s) { s.srcIp = 0; }), false},
      {"dstIp 0", with([](sdpInfo& s) { s.dstIp = 0; }), false},
      {"chNum 0", with([](sdpInfo& s) { s.chNum = 0; }), false},
      {"chNum 8", with([](sdpInfo& s) { s.chNum = 8; }), true},
      {"chNum 9", with([](sdpInfo& s) { s.chNum = 9; }), false},
      {"sampleByteNum 0", with([](sdpInfo& s) { s.sampleByteNum = 0; }), false},
      {"sampleByteNum 1", with([](sdpInfo& s) { s.sampleByteNum = 1; }), true},
      {"sampleByteNum 4", with([](sdpInfo& s) { s.sampleByteNum = 4; }), true},
      {"sampleByteNum 5", with([](sdpInfo& s) { s.sampleByteNum = 5; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sdpInfo_isActive(c.sdp), c.active);
  }
}

// The values differ from each other, so swapped fields would show, and the negative one would
// reveal a lost sign.
TEST(SdpInfo, LoadAndStoreKeepEveryField) {
  EngineRig rig;
  const sdpInfo v{0x0a000001, 0x0a000002, 6000, 8, 4, -123456};
  sdpInfo_store(rig->tm.rtp.mcastRx[3].sdp, v);
  const sdpInfo back = sdpInfo_load(rig->tm.rtp.mcastRx[3].sdp);
  EXPECT_EQ(std::memcmp(&back, &v, sizeof(v)), 0);
}

}  // namespace
