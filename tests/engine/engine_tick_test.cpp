// The tick under a fake clock and the period step.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EngineRig.h"

namespace {

constexpr uint64_t kMs = 1000000;

// A running engine whose first tick has come: expected = F(t0) exactly.
struct RunningRig : EngineRig {
  RunningRig() {
    EXPECT_TRUE(start()) << e->reason;
    fp.timer.fire();
    EXPECT_EQ(ep.renderPulls, 1);
  }
  uint64_t clockFrames() const { return TimerManager_frames(tt(), e->phy.sampleRate); }
};

TEST(Tick, FirstTickAnchorsToTheClock) {
  RunningRig rig;
  EXPECT_EQ(rig->tm.resync, 0);
  // On the grid of whole periods at or before the clock.
  EXPECT_EQ(rig->tm.periodTs, TimerManager_gridFrames(rig.clockFrames(), 48));
  EXPECT_EQ(rig->tm.periodTs % 48, 0u);
  EXPECT_EQ(rig->tm.expectedFrames, rig->tm.periodTs);
  EXPECT_EQ(rig->tm.lastTickNs, rig.fp.clock.ns);
  EXPECT_EQ(rig->phy.periodWord & 1023u, 1u);
}

TEST(Tick, ChoicesByLateness) {
  const struct {
    const char* name;
    int64_t intervalNs;  // since the previous tick
    int64_t ptpStepUs;   // PTP offset change before the tick
    int32_t linkOffset;  // frames; 0: the load default (4 periods: latency 96; catch-up bound 528)
    int periods;         // owed
    int held;            // of them, left for a tick a grace later
    bool resync;
    int32_t poll;  // |d| in frames
  } cases[] = {
      {"0.5 period early: nothing due", 500000, 0, 0, 0, 0, false, 24},
      {"on time", 1000000, 0, 0, 1, 0, false, 0},
      {"one frame late", 1000000 + 20834, 0, 0, 1, 0, false, 1},
      {"half a period late", 1500000, 0, 0, 1, 0, false, 24},
      {"one period late: the newest waits for the peers", 2000000, 0, 0, 2, 1, false, 48},
      {"1.5 periods late", 2500000, 0, 0, 2, 1, false, 72},
      {"two periods late", 3000000, 0, 0, 3, 2, false, 96},
      {"2.5 periods late", 3500000, 0, 0, 3, 2, false, 120},
      {"three periods late", 4000000, 0, 0, 4, 3, false, 144},
      {"3.5 periods late: caught up", 4500000, 0, 0, 4, 3, false, 168},
      {"seven periods late: caught up", 8000000, 0, 0, 8, 7, false, 336},
      {"eleven periods late: caught up", 12000000, 0, 0, 12, 11, false, 528},
      {"11.5 periods late: resync", 12500000, 0, 0, 1, 0, true, 552},
      {"3.5 periods late, link offset 10 ms: caught up, none held", 4500000, 0, 480, 4, 0, false, 168},
      {"7.5 periods late, link offset 10 ms: caught up, the newest held", 8500000, 0, 480, 8, 1, false, 360},
      {"three periods late, link offset 10 ms: caught up, none held", 4000000, 0, 480, 4, 0, false, 144},
      {"3.5 periods late, link offset 5 ms: two held", 4500000, 0, 240, 4, 2, false, 168},
      {"clock 2.5 periods behind: resync", -2500000, 0, 0, 1, 0, true, 168},
      {"PTP offset +2 ms: three periods", 1000000, 2000, 0, 3, 2, false, 96},
      {"PTP offset -5 ms: resync", 1000000, -5000, 0, 1, 0, true, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningRig rig;
    const uint64_t expected0 = rig->tm.expectedFrames;
    const uint64_t ts0 = rig->tm.periodTs;
    const int pulls0 = rig.ep.renderPulls;
    if (c.linkOffset != 0) rig->tm.rtp.linkOffsetFrameNum = c.linkOffset;
    TimerManager_setPtpOffsetUs(rig.get(), c.ptpStepUs);
    rig.tickAfter(static_cast<uint64_t>(c.intervalNs));
    const int ran = c.periods - c.held;
    EXPECT_EQ(rig->tm.state, TM_RUNNING);
    EXPECT_EQ(rig.ep.renderPulls - pulls0, ran);
    EXPECT_EQ(rig->tm.i2s_poll.cur, c.poll);
    EXPECT_EQ(rig->tm.i2s_poll.max, c.poll);
    EXPECT_EQ(rig->tm.resync, 0);
    EXPECT_EQ(rig->tm.lastTickNs, rig.fp.clock.ns);
    if (c.resync) {
      // T comes from the clock's period grid, and the expected count restarts from it.
      EXPECT_EQ(rig->tm.periodTs, TimerManager_gridFrames(rig.clockFrames(), 48));
      EXPECT_EQ(rig->tm.expectedFrames, rig->tm.periodTs);
      EXPECT_NE(rig->tm.periodTs, ts0 + 48);
    } else {
      EXPECT_EQ(rig->tm.periodTs, ts0 + 48u * static_cast<uint64_t>(ran));
      EXPECT_EQ(rig->tm.expectedFrames, expected0 + 48u * static_cast<uint64_t>(ran));
    }
    // The periods caught up are counted, and so is a resync.
    TimingSummary st = TimerManager_getTimingStats(rig.get());
    EXPECT_EQ(st.missedTicks, static_cast<uint64_t>(c.held > 0 ? ran : (c.periods > 1 ? c.periods - 1 : 0)));
    EXPECT_EQ(st.resyncs, c.resync ? 1u : 0u);
    if (c.held > 0) {
      // The rest a grace later, when the peers' catch-up has come, and no
      // second hold however late that tick is.
      EXPECT_EQ(rig.fp.timer.nextExpiryNs, rig.fp.clock.ns + TM_PEER_GRACE_NS);
      rig.fp.clock.ns = rig.fp.timer.nextExpiryNs;
      rig.fp.timer.fire();
      EXPECT_EQ(rig.ep.renderPulls - pulls0, c.periods);
      EXPECT_EQ(rig->tm.periodTs, ts0 + 48u * static_cast<uint64_t>(c.periods));
      st = TimerManager_getTimingStats(rig.get());
      EXPECT_EQ(st.missedTicks, static_cast<uint64_t>(c.periods - 1));
    }
    // Then the timer is asked for the start of the next period.
    EXPECT_EQ(TimerManager_frames(rig.fp.timer.nextExpiryNs + static_cast<uint64_t>(rig->tm.ptpOffsetNs), 48000),
              rig->tm.expectedFrames + 48);
  }
}

TEST(Tick, PeriodsHeldForPeers) {
  const struct {
    int owed;
    int32_t latency;
    bool held;
    int want;
  } cases[] = {
      {0, 144, false, 0}, {1, 144, false, 0}, {2, 144, false, 0}, {3, 144, false, 1}, {4, 144, false, 2},
      {5, 144, true, 0},  {2, 96, false, 1},  {3, 100, false, 1}, {9, 384, false, 2}, {2, 0, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimerManager_periodsHeldForPeers(c.owed, 48, c.latency, c.held), c.want)
        << "owed " << c.owed << " latency " << c.latency << " held " << c.held;
  }
}

// After a hold the tick runs the owed periods whose capture has what a live
// peer owes it and holds the rest another grace while the peer's datagrams
// are on their way, up to TM_PEER_HOLD_MOST_NS; a peer that stopped long
// ago (its ring's last block far behind) holds nothing.
TEST(Tick, HoldLastsWhileALivePeersCatchUpIsOnItsWay) {
  const struct {
    const char* name;
    int32_t behindFrames;   // of the ring's last block, against the last held period's read
    bool arrives;           // the peer's catch-up lands before the second grace tick
    int periodsAfterGrace;  // owed periods the first grace tick runs (of 2 held)
  } cases[] = {
      {"no peer's frames missing", 0, false, 2},
      {"one period still on its way", 48, false, 1},
      {"two periods still on their way", 96, false, 0},
      {"a peer stopped long ago", 48 * 40, false, 2},
      {"the catch-up lands", 96, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningRig rig;
    RtpAudio& rtp = rig->tm.rtp;
    rtp.linkOffsetFrameNum = 240;
    ASSERT_GE(rtp.rtpChNumRx, 1);
    rtp.chRx[0] = 0;
    const int pulls0 = rig.ep.renderPulls;
    const uint32_t ts0 = static_cast<uint32_t>(rig->tm.periodTs);
    // 3.5 periods late: 4 owed, 2 run, 2 held; the last held period (ts0 +
    // 4 periods) reads ring time up to ts0 + 6 periods.
    const uint32_t needEnd = ts0 + 6 * 48;
    rtp.lastWriteFrames[0] = 48;
    rtp.lastWriteTs[0] = needEnd - 48 - static_cast<uint32_t>(c.behindFrames);
    rig.tickAfter(4500000);
    ASSERT_EQ(rig.ep.renderPulls - pulls0, 2);
    ASSERT_EQ(rig.fp.timer.nextExpiryNs, rig.fp.clock.ns + TM_PEER_GRACE_NS);
    const uint64_t holdAt = rig.fp.clock.ns;
    rig.fp.clock.ns = rig.fp.timer.nextExpiryNs;
    rig.fp.timer.fire();
    EXPECT_EQ(rig.ep.renderPulls - pulls0, 2 + c.periodsAfterGrace);
    if (c.periodsAfterGrace == 2) continue;
    EXPECT_EQ(rig.fp.timer.nextExpiryNs, rig.fp.clock.ns + TM_PEER_GRACE_NS) << "held again a grace";
    if (c.arrives) rtp.lastWriteTs[0] = needEnd - 48;
    // Grace ticks until all owed periods ran: at once when the frames
    // landed, else by TM_PEER_HOLD_MOST_NS after the hold began.
    while (rig.ep.renderPulls - pulls0 < 4) {
      ASSERT_LT(rig.fp.clock.ns, holdAt + TM_PEER_HOLD_MOST_NS + TM_PEER_GRACE_NS) << "held past the most";
      rig.fp.clock.ns = rig.fp.timer.nextExpiryNs;
      rig.fp.timer.fire();
    }
    if (c.arrives)
      EXPECT_LE(rig.fp.clock.ns, holdAt + 2 * TM_PEER_GRACE_NS);
    else
      EXPECT_GE(rig.fp.clock.ns, holdAt + TM_PEER_HOLD_MOST_NS);
    // Each period once, in order (a fifth may have come due meanwhile).
    EXPECT_EQ(rig->tm.periodTs, ts0 + 48u * static_cast<uint32_t>(rig.ep.renderPulls - pulls0));
  }
}

// A tick 1.5 periods late owes two periods, too few for the lateness rule
// to hold one, but the newest one's capture still waits for a live peer (a
// peer whose stall began before this card's): held a grace, then run.
TEST(Tick, LateTickHoldsAPeriodWhosePeerIsStillCatchingUp) {
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "newest period's frames missing" : "all frames in");
    RunningRig rig;
    RtpAudio& rtp = rig->tm.rtp;
    rtp.linkOffsetFrameNum = 240;
    rtp.chRx[0] = 0;
    const int pulls0 = rig.ep.renderPulls;
    const uint32_t ts0 = static_cast<uint32_t>(rig->tm.periodTs);
    // Owed ts0 + 1 and + 2 periods; the second reads up to ts0 + 4 periods.
    rtp.lastWriteFrames[0] = 48;
    rtp.lastWriteTs[0] = ts0 + 4 * 48 - 48 - (missing ? 48u : 0u);
    rig.tickAfter(2500000);
    EXPECT_EQ(rig.ep.renderPulls - pulls0, missing ? 1 : 2);
    if (!missing) continue;
    EXPECT_EQ(rig.fp.timer.nextExpiryNs, rig.fp.clock.ns + TM_PEER_GRACE_NS);
    rtp.lastWriteTs[0] += 48;  // the peer's catch-up lands
    rig.fp.clock.ns = rig.fp.timer.nextExpiryNs;
    rig.fp.timer.fire();
    EXPECT_EQ(rig.ep.renderPulls - pulls0, 2);
    EXPECT_EQ(rig->tm.periodTs, ts0 + 2u * 48u);
  }
}

// A timer 1 % slow: about once per 100 ticks a tick runs two periods, and the
// period timestamps advance by exactly one period each, none lost or repeated.
TEST(Tick, SlowTimerCatchesUpWithoutLosingPeriods) {
  RunningRig rig;
  const uint64_t timerNs = static_cast<uint64_t>(TimerManager_timerPeriod100ns(48000, 48)) * 100u;
  ASSERT_EQ(timerNs, 1010000u);
  int histogram[5] = {};
  int pulls = rig.ep.renderPulls;
  for (int i = 0; i < 10000; ++i) {
    rig.tickAfter(timerNs);
    const int n = rig.ep.renderPulls - pulls;
    pulls = rig.ep.renderPulls;
    ASSERT_GE(n, 1) << "tick " << i;
    ASSERT_LE(n, 2) << "tick " << i;
    ++histogram[n];
    // The period count stays within two periods of the media clock.
    const int64_t lead = static_cast<int64_t>(rig.clockFrames()) - static_cast<int64_t>(rig->tm.periodTs);
    ASSERT_GE(lead, -96) << "tick " << i;
    ASSERT_LE(lead, 96) << "tick " << i;
  }
  EXPECT_GE(histogram[2], 95);
  EXPECT_LE(histogram[2], 106);
  EXPECT_LE(rig->tm.i2s_poll.max, 48);
  const std::vector<uint64_t>& ts = rig.ep.periodTs;
  ASSERT_EQ(ts.size(), static_cast<size_t>(1 + histogram[1] + 2 * histogram[2]));
  for (size_t i = 1; i < ts.size(); ++i) ASSERT_EQ(ts[i] - ts[i - 1], 48u) << "period " << i;
}

// Wakes where the tick asked, this much late (ns), in turn.
const uint64_t kJitterNs[] = {0, 3000, 200000, 20000, 900000, 60000, 999000, 1000};

// A timer that wakes on the deadlines the tick asks for, up to 0.999 period
// late, with the media clock 50 ppm fast against the system clock: every
// tick runs exactly its own period, at most its lateness after the period's
// start, never ahead of the media clock and never a period behind it.
TEST(Tick, GridTimerRunsEachPeriodAtItsStart) {
  RunningRig rig;
  int pulls = rig.ep.renderPulls;
  for (int i = 0; i < 5000; ++i) {
    TimerManager_setPtpOffsetUs(rig.get(), TimerManager_getPtpOffsetUs(rig.get()) + (i % 20 == 0 ? 1 : 0));
    const uint64_t jitter = kJitterNs[i % (sizeof(kJitterNs) / sizeof(kJitterNs[0]))];
    rig.fp.clock.ns = rig.fp.timer.nextExpiryNs + jitter;
    rig.fp.timer.fire();
    ASSERT_EQ(rig.ep.renderPulls - pulls, 1) << "tick " << i;
    pulls = rig.ep.renderPulls;
    // The period that ran started at most the jitter (in frames, rounded up) ago.
    const int64_t lag = static_cast<int64_t>(rig.clockFrames()) - static_cast<int64_t>(rig->tm.periodTs);
    ASSERT_GE(lag, 0) << "tick " << i;
    ASSERT_LE(lag, static_cast<int64_t>(jitter * 48 / 1000000 + 1)) << "tick " << i;
  }
  const std::vector<uint64_t>& ts = rig.ep.periodTs;
  for (size_t i = 1; i < ts.size(); ++i) ASSERT_EQ(ts[i] - ts[i - 1], 48u) << "period " << i;
  const TimingSummary st = TimerManager_getTimingStats(rig.get());
  EXPECT_EQ(st.missedTicks, 0u);
  EXPECT_EQ(st.resyncs, 0u);
  EXPECT_EQ(st.lateMaxUs, 999u);
}

// A tick late by more than three periods, within what the rings hold (576
// frames less a 5 ms link offset less a period: 6 ms), catches up every
// period it owes, each with its own timestamp, instead of re-anchoring and
// dropping them. The four whose peers' data was due during the stall or the
// period before it (latency 144 frames) come a grace later.
TEST(Tick, LateTickCatchesUpEveryPeriodTheRingsHold) {
  RunningRig rig;
  rig->tm.rtp.linkOffsetFrameNum = 240;  // 5 ms
  rig.ep.periodTs.clear();
  const uint64_t ts0 = rig->tm.periodTs;
  rig.fp.clock.ns = rig.fp.timer.nextExpiryNs + 5 * kMs + 20000;  // 5 ms late
  rig.fp.timer.fire();
  ASSERT_EQ(rig.ep.periodTs.size(), 2u);
  rig.fp.clock.ns = rig.fp.timer.nextExpiryNs;
  rig.fp.timer.fire();
  ASSERT_EQ(rig.ep.periodTs.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(rig.ep.periodTs[i], ts0 + 48u * (i + 1)) << "period " << i;
  // Back on the grid: the next tick on time runs one period.
  rig.fp.clock.ns = rig.fp.timer.nextExpiryNs;
  rig.fp.timer.fire();
  ASSERT_EQ(rig.ep.periodTs.size(), 7u);
  EXPECT_EQ(rig.ep.periodTs.back(), ts0 + 48u * 7);
  const TimingSummary st = TimerManager_getTimingStats(rig.get());
  EXPECT_EQ(st.missedTicks, 5u);
  EXPECT_EQ(st.resyncs, 0u);
  EXPECT_EQ(st.lateMaxUs, 5020u);
}

// Lateness quantiles over the start, and the last minute's figures that
// age out when no tick comes for a minute.
TEST(TimingStats, SinceStartAndLastMinute) {
  RunningRig rig;  // first tick: on time, counted
  for (int i = 0; i < 998; ++i) {
    rig.fp.clock.ns = rig.fp.timer.nextExpiryNs + 10500;  // bin 10 us
    rig.fp.timer.fire();
  }
  for (int i = 0; i < 2; ++i) {
    rig.fp.clock.ns = rig.fp.timer.nextExpiryNs + 700000;
    rig.fp.timer.fire();
  }
  rig.fp.clock.ns = rig.fp.timer.nextExpiryNs + 12 * kMs;  // beyond the catch-up bound (11 ms): resync
  rig.fp.timer.fire();
  TimingSummary st = TimerManager_getTimingStats(rig.get());
  // 1002 ticks: rank 992 for p99 falls in the 10 us bin, rank 1001 for p99.9 above it.
  EXPECT_EQ(st.lateP99Us, 11u);
  EXPECT_EQ(st.lateP999Us, 701u);  // the upper edge of the 700 us bin
  EXPECT_EQ(st.lateMaxUs, 12000u);
  EXPECT_EQ(st.missedTicks, 0u);
  EXPECT_EQ(st.resyncs, 1u);
  EXPECT_EQ(st.minLateMaxUs, 12000u);
  EXPECT_EQ(st.minResyncs, 1u);
  EXPECT_EQ(st.upS, 1u);
  rig.fp.clock.ns += 61 * 1000 * kMs;
  st = TimerManager_getTimingStats(rig.get());
  EXPECT_EQ(st.upS, 62u);
  EXPECT_EQ(st.resyncs, 1u);
  EXPECT_EQ(st.minLateMaxUs, 0u);
  EXPECT_EQ(st.minResyncs, 0u);
  EXPECT_EQ(st.minMissedTicks, 0u);
}

TEST(Tick, NothingRunsUnlessRunning) {
  EngineRig rig;
  rig.fp.timer.fire();
  EXPECT_EQ(rig.ep.renderPulls, 0);
  ASSERT_TRUE(TimerManager_stepStatus(rig.get()));
  rig.fp.timer.fire();
  EXPECT_EQ(rig.ep.renderPulls, 0);
}

TEST(PeriodStep, ResetRtpTsJumpsToTheClock) {
  RunningRig rig;
  const uint64_t ts0 = rig->tm.periodTs;
  TimerManager_periodStep(rig.get(), rig.tt() + 10 * kMs);
  EXPECT_EQ(rig->tm.periodTs, ts0 + 48);  // continues, whatever the time says
  ASSERT_TRUE(TimerManager_resetRtpTs(rig.get()));
  TimerManager_periodStep(rig.get(), rig.tt() + 20 * kMs);
  // 20 ms on, on the period grid (the first period started on it too).
  EXPECT_EQ(rig->tm.periodTs, ts0 + 960);
}

TEST(PeriodStep, PeriodWordAndBlocksWalkTheRing) {
  RunningRig rig;  // 2 + 2 at 48: 256 periods, index 1 after the first tick
  const size_t periodBytes = 48 * 2 * 4;
  for (int k = 2; k <= 260; ++k) {
    rig.tickAfter(kMs);
    const uint32_t index = static_cast<uint32_t>(k) & 255u;
    ASSERT_EQ(rig->phy.periodWord & 1023u, index);
    ASSERT_EQ(rig->phy.periodWord & ~uint64_t{1023}, rig.tt() & ~uint64_t{1023});
    ASSERT_EQ(reinterpret_cast<const uint8_t*>(rig.ep.lastRenderFirst),
              rig->renderArea + ((index - 1u) & 255u) * periodBytes);
    ASSERT_EQ(reinterpret_cast<const uint8_t*>(rig.ep.lastCaptureFirst),
              rig->captureArea + ((index + 1u) & 255u) * periodBytes);
  }
}

std::vector<int32_t> ramp(size_t n, int32_t base) {
  std::vector<int32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = base + static_cast<int32_t>(i) * 65536;
  return v;
}

TEST(PeriodStep, RenderBlockIsSilentAfterTheStep) {
  RunningRig rig;
  rig.unityGains();
  rig.ep.renderFill = ramp(96, 1000);
  rig.tickAfter(kMs);
  const uint8_t* r = reinterpret_cast<const uint8_t*>(rig.ep.lastRenderFirst);
  for (size_t i = 0; i < 48 * 2 * 4; ++i) ASSERT_EQ(r[i], 0) << "byte " << i;
  EXPECT_GT(rig->phy.meterRx.acc[0] + rig->phy.meterRx.acc[1], 0u);  // it was there during the step
}

TEST(PeriodStep, DirectLoopbackCopiesCommonChannels) {
  const struct {
    const char* name;
    int32_t rx, tx;
    bool unity;
  } cases[] = {
      {"4 render into 2 capture", 4, 2, true},
      {"2 render into 4 capture", 2, 4, true},
      {"gains still 0 after load: silence", 4, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.shape(c.rx, c.tx);
    ASSERT_TRUE(rig.start());
    if (c.unity) rig.unityGains();
    rig->tm.isRxDirectTx = 1;
    rig.ep.renderFill = ramp(static_cast<size_t>(48 * c.rx), 7);
    rig.fp.timer.fire();
    rig.tickAfter(kMs);
    ASSERT_EQ(rig.ep.lastCapture.size(), static_cast<size_t>(48 * c.tx));
    for (int32_t f = 0; f < 48; ++f) {
      for (int32_t ch = 0; ch < c.tx; ++ch) {
        const int32_t got = rig.ep.lastCapture[static_cast<size_t>(f * c.tx + ch)];
        const int32_t want = c.unity && ch < c.rx ? rig.ep.renderFill[static_cast<size_t>(f * c.rx + ch)] : 0;
        ASSERT_EQ(got, want) << "frame " << f << " channel " << ch;
      }
    }
  }
}

TEST(PeriodStep, LoopbackOffLeavesCaptureToTheNetwork) {
  RunningRig rig;
  rig.unityGains();
  rig.ep.renderFill = ramp(96, 7);
  rig.tickAfter(kMs);
  for (int32_t s : rig.ep.lastCapture) ASSERT_EQ(s, 0);
}

TEST(PeriodStep, ToneOnEachSide) {
  const struct {
    const char* name;
    uint8_t isTx, loopback;
    bool inCapture;
  } cases[] = {
      {"capture side", 1, 0, true},
      {"render side, heard through the loopback", 0, 1, true},
      {"render side, not in the capture block", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningRig rig;
    rig.unityGains();
    rig->tm.toneIsTx = c.isTx;
    rig->tm.tonePhyChId = 1;
    rig->tm.isRxDirectTx = c.loopback;
    const uint32_t phase0 = rig->tm.tonePhase;
    for (int p = 0; p < 3; ++p) {
      rig.tickAfter(kMs);
      for (int32_t f = 0; f < 48; ++f) {
        const uint32_t phase = phase0 + static_cast<uint32_t>(p * 48 + f + 1);
        const int32_t want = c.inCapture ? TimerManager_toneTable[phase % 24] : 0;
        ASSERT_EQ(rig.ep.lastCapture[static_cast<size_t>(f * 2 + 1)], want) << "period " << p << " frame " << f;
        ASSERT_EQ(rig.ep.lastCapture[static_cast<size_t>(f * 2)], 0);
      }
    }
    EXPECT_EQ(rig->tm.tonePhase, phase0 + 144);
  }
}

TEST(PeriodStep, GainAndMuteOnTheCaptureSide) {
  RunningRig rig;
  rig.unityGains();
  rig->tm.isRxDirectTx = 1;
  rig->phy.phyGainTx[0] = PHY_GAIN_UNITY / 2;
  rig->phy.phyMuteTx[1] = 1;
  rig.ep.renderFill.assign(96, 4000);
  rig.tickAfter(kMs);
  for (int32_t f = 0; f < 48; ++f) {
    ASSERT_EQ(rig.ep.lastCapture[static_cast<size_t>(2 * f)], 2000);
    ASSERT_EQ(rig.ep.lastCapture[static_cast<size_t>(2 * f + 1)], 0);
  }
}

TEST(PeriodStep, LastInterruptRecordEveryTenMilliseconds) {
  RunningRig rig;  // the first period resyncs and records nothing
  EXPECT_EQ(rig->tm.lastIntSeq, 0u);
  const uint64_t t0 = rig.fp.clock.ns;
  const uint64_t ts0 = rig->tm.periodTs;
  uint64_t lastWord = 0;
  int updates = 0;
  for (int k = 1; k <= 24; ++k) {
    rig.tickAfter(kMs);
    LastInterruptRecord rec{};
    ASSERT_TRUE(TimerManager_getLastInterruptTime(rig.get(), &rec));
    if (rec.periodWord == lastWord) continue;
    ++updates;
    // The record of period k: its word, T and the clock's frames minus T.
    EXPECT_EQ(rec.periodWord, rig->phy.periodWord);
    EXPECT_EQ(rec.expectedTs, static_cast<uint32_t>(ts0 + 48u * static_cast<uint64_t>(k)));
    EXPECT_EQ(rec.diff, static_cast<int32_t>(TimerManager_frames(rec.periodWord, 48000) - rec.expectedTs));
    if (lastWord != 0) {
      // About every 10 ms: never sooner, and at most one period later.
      EXPECT_GE(rec.periodWord - lastWord, 10 * kMs - 1024);
      EXPECT_LE(rec.periodWord - lastWord, 11 * kMs + 1024);
    } else {
      EXPECT_EQ(k, 1);  // the first period after the resync records at once
    }
    lastWord = rec.periodWord;
  }
  EXPECT_EQ(updates, 3);
  EXPECT_EQ(rig->tm.lastIntSeq, 6u);
  EXPECT_GT(lastWord, t0);
}

TEST(PeriodStep, PerfCountersFromTheClock) {
  RunningRig rig;
  rig.tickAfter(kMs + 20834);  // one frame late
  EXPECT_EQ(rig->tm.i2s_poll.cur, 1);
  rig.tickAfter(2 * kMs);  // one period ran, so this one is a period and 49 frames late
  const PerfStats s = TimerManager_getPerfStats(rig.get());
  EXPECT_EQ(s.i2s_poll.cur, 49);
  EXPECT_EQ(s.i2s_poll.max, 49);
  EXPECT_EQ(s.nsCost_dspToRtp.cur, 0);  // the fake clock stands still within a step
  TimerManager_resetPerfStats(rig.get());
  EXPECT_EQ(TimerManager_getPerfStats(rig.get()).i2s_poll.max, 0);
}

}  // namespace
