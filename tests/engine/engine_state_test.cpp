// The state machine, the start step and the operations of the commands.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "EngineRig.h"

namespace {

// Builds the whole reason text for a failed step. The line in it is a fixed part of the message
// that the tests compare, so a changed number fails them even when the step still refuses.
std::string stepReason(int line, const char* msg = "") {
  return "error at: file=TimerManager func=TimerManager_stepStatus line=" + std::to_string(line) + " msg=" + msg;
}

// The same call moves through the whole cycle, one state at a time. Preparing registers the
// endpoint at the card's rate but arms no timer and installs no handler. Those come with the step
// to running, and the third step takes them away again.
TEST(StepStatus, StoppedPreparedRunningStopped) {
  EngineRig rig;
  rig.shape(4, 6, 44100, 48);
  ASSERT_TRUE(TimerManager_stepStatus(rig.get())) << rig->reason;
  EXPECT_EQ(rig->tm.state, TM_PREPARED);
  EXPECT_EQ(rig.ep.rate, 44100);
  EXPECT_EQ(rig.ep.registerCalls, 1);
  EXPECT_FALSE(rig.fp.timer.armed);
  EXPECT_EQ(rig.fp.transport.handler, nullptr);

  ASSERT_TRUE(TimerManager_stepStatus(rig.get())) << rig->reason;
  EXPECT_EQ(rig->tm.state, TM_RUNNING);
  // Set on entry to running, so the first tick takes its timestamp from the clock.
  EXPECT_EQ(rig->tm.resync, 1);
  EXPECT_TRUE(rig.fp.timer.armed);
  EXPECT_EQ(rig.fp.timer.firstNs, 1000000u);         // 1 ms, relative
  // 11002 is the period of 48 frames at 44100 Hz made 1 % longer, in units of 100 ns.
  EXPECT_EQ(rig.fp.timer.periodNs, 11002u * 100u);  // 44100 / 48
  EXPECT_NE(rig.fp.transport.handler, nullptr);
  EXPECT_EQ(rig.fp.transport.handlerCtx, rig.get());

  ASSERT_TRUE(TimerManager_stepStatus(rig.get()));
  EXPECT_EQ(rig->tm.state, TM_STOPPED);
  EXPECT_FALSE(rig.fp.timer.armed);
  EXPECT_EQ(rig.fp.transport.handler, nullptr);
  EXPECT_EQ(rig->reason[0], '\0');  // nothing failed on the way
}

// A refused step must change nothing: the state stays, the timer is not armed and no handler is
// installed. Only then can the caller remove the cause and start as if nothing had happened.
TEST(StepStatus, FailuresLeaveStateAndSayWhy) {
  struct Case {
    const char* name;
    std::function<void(EngineRig&)> breakIt;
    std::function<void(EngineRig&)> fixIt;
    int line;
    const char* msg;
  };
  // Each breakIt leaves one cause, so the step reaches the check under test. 1000 frames with 2
  // channels fit the card's rings, but six such periods do not fit a channel ring. 6 frames at
  // 96000 Hz last 62.5 us and are refused, while the 12 of the fix last exactly 0.125 ms and pass.
  const Case cases[] = {
      {"timer not allocated", [](EngineRig& r) { r.fp.timer.destroy(); },
       [](EngineRig& r) { r.fp.timer.allocated = true; }, 189, ""},
      {"render count 3", [](EngineRig& r) { r->phy.phyRx = 3; }, [](EngineRig& r) { r->phy.phyRx = 2; }, 197, ""},
      {"capture count 0", [](EngineRig& r) { r->phy.phyTx = 0; }, [](EngineRig& r) { r->phy.phyTx = 2; }, 197, ""},
      {"no socket", [](EngineRig& r) { r.fp.transport.close(); },
       [](EngineRig& r) { r.fp.transport.open("127.0.0.1"); }, 199, ""},
      {"format check: 64 channels at 480 frames", [](EngineRig& r) { r.shape(64, 64, 48000, 480); },
       [](EngineRig& r) { r.shape(64, 64, 48000, 48); }, 201, ""},
      {"channel ring shorter than one period", [](EngineRig& r) { r.shape(2, 2, 48000, 1000); },
       [](EngineRig& r) { r.shape(2, 2, 48000, 48); }, TM_LINE_RING_TOO_SHORT, "channel ring shorter than one period"},
      {"period shorter than 0.125 ms: 96000 Hz at 6 frames", [](EngineRig& r) { r.shape(2, 2, 96000, 6); },
       [](EngineRig& r) { r.shape(2, 2, 96000, 12); }, TM_LINE_PERIOD_TOO_SHORT, "period shorter than 0.125 ms"},
      {"unknown state", [](EngineRig& r) { r->tm.state = 7; }, [](EngineRig& r) { r->tm.state = TM_STOPPED; }, 228, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    c.breakIt(rig);
    // Read after breakIt, since the last case changes the state itself.
    const uint32_t stateBefore = rig->tm.state;
    EXPECT_FALSE(TimerManager_stepStatus(rig.get()));
    EXPECT_EQ(rig->tm.state, stateBefore);
    EXPECT_EQ(std::string(rig->reason), stepReason(c.line, c.msg));
    EXPECT_FALSE(rig.fp.timer.armed);
    EXPECT_EQ(rig.fp.transport.handler, nullptr);
    // The caller may fix the cause and step again.
    c.fixIt(rig);
    EXPECT_TRUE(rig.start()) << rig->reason;
    EXPECT_EQ(rig->tm.state, TM_RUNNING);
  }
}

// The step from prepared to running checks the timer again, because it may be lost after
// preparing. The state stays prepared and does not fall back to stopped.
TEST(StepStatus, TimerLostWhilePreparedFailsAt189) {
  EngineRig rig;
  ASSERT_TRUE(TimerManager_stepStatus(rig.get()));
  rig.fp.timer.destroy();
  EXPECT_FALSE(TimerManager_stepStatus(rig.get()));
  EXPECT_EQ(rig->tm.state, TM_PREPARED);
  EXPECT_EQ(std::string(rig->reason), stepReason(189));
}

// Stop does more than the step down from running: it also gives up the ring pointers, the timer
// and the socket.
TEST(StepStatus, StopStepsDownAndReleases) {
  EngineRig rig;
  ASSERT_TRUE(rig.start());
  TimerManager_stop(rig.get());
  EXPECT_EQ(rig->tm.state, TM_STOPPED);
  EXPECT_EQ(rig->phy.renderRing, nullptr);
  EXPECT_EQ(rig->phy.captureRing, nullptr);
  EXPECT_FALSE(rig.fp.timer.isAllocated());
  EXPECT_FALSE(rig.fp.transport.isOpen());
  EXPECT_EQ(rig.fp.transport.handler, nullptr);
}

// No step leads out of state 7, yet stop must still disarm the timer and remove the handler. The
// handler's context is the engine itself, so a datagram arriving later would otherwise reach an
// engine whose rings are gone.
TEST(StepStatus, StopForcesDownAStateThatCannotStep) {
  EngineRig rig;
  ASSERT_TRUE(rig.start());
  rig->tm.state = 7;
  TimerManager_stop(rig.get());
  EXPECT_EQ(rig->tm.state, TM_STOPPED);
  EXPECT_FALSE(rig.fp.timer.armed);
  EXPECT_EQ(rig.fp.transport.handler, nullptr);
  EXPECT_FALSE(rig.fp.timer.isAllocated());
}

// The offset is held between four periods and the ring less two periods. At 48 frames the ring has
// 576, so the range is 192 to 480. At 96 and 192 frames the ring is just six periods long and both
// limits meet, at 384 and 768, so a ring shorter than six periods would leave no valid offset.
TEST(RtpAudioStart, LinkOffsetFloorOfFourPeriods) {
  const struct {
    const char* name;
    int32_t frames, before, after;
  } cases[] = {
      {"never set", 48, 0, 192}, {"set lower", 48, 100, 192},     {"exactly four periods", 48, 192, 192},
      {"set higher", 48, 500, 500}, {"96 frames", 96, 0, 384}, {"negative", 48, -5, 192},
      {"192 frames: four periods, held by the ring of 1152", 192, 0, 768},
      // Kept from a run at 192000 Hz (ring 2304): brought within the ring of 576.
      {"more than the ring holds", 48, 2000, 480},
      {"largest the ring holds", 48, 480, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.shape(2, 2, 48000, c.frames);
    rig->tm.rtp.linkOffsetFrameNum = c.before;
    ASSERT_TRUE(TimerManager_stepStatus(rig.get())) << rig->reason;
    EXPECT_EQ(rig->tm.rtp.linkOffsetFrameNum, c.after);
  }
}

// Names cross over here: the receiving side is sized by the capture channels and the sending side
// by the render channels. Unicast counts are filled in only when they are 0, else kept up to 64.
// Multicast counts follow the channel count up to 4, so 6 capture channels give 4 and 2 give 2.
TEST(RtpAudioStart, SlotCountDefaults) {
  const struct {
    const char* name;
    int32_t capture, render, ucastRxBefore, ucastTxBefore;
    int32_t ucastRx, ucastTx, mcastRx, mcastTx;
  } cases[] = {
      {"6 capture + 2 render, nothing set", 6, 2, 0, 0, 6, 4, 4, 2},
      {"2 + 2", 2, 2, 0, 0, 2, 4, 2, 2},
      {"64 + 64", 64, 64, 0, 0, 64, 64, 4, 4},
      {"counts already set stay", 6, 8, 10, 3, 10, 3, 4, 4},
      {"counts above 64 are capped", 2, 2, 100, 65, 64, 64, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    // The table lists capture first, but shape takes the render count first.
    rig.shape(c.render, c.capture);
    rig->tm.rtp.ucastNumRx = c.ucastRxBefore;
    rig->tm.rtp.ucastNumTx = c.ucastTxBefore;
    ASSERT_TRUE(TimerManager_stepStatus(rig.get())) << rig->reason;
    const RtpAudio& r = rig->tm.rtp;
    EXPECT_EQ(r.rtpChNumRx, c.capture);
    EXPECT_EQ(r.rtpChNumTx, c.render);
    EXPECT_EQ(r.ucastNumRx, c.ucastRx);
    EXPECT_EQ(r.ucastNumTx, c.ucastTx);
    EXPECT_EQ(r.mcastNumRx, c.mcastRx);
    EXPECT_EQ(r.mcastNumTx, c.mcastTx);
  }
}

// Preparing resets the channel ids to -1, since old ids may name channels that the new shape does
// not have. The stream descriptions next to them must survive.
TEST(RtpAudioStart, EveryMapAndStreamChannelIdIsCleared) {
  EngineRig rig;
  RtpAudio& r = rig->tm.rtp;
  const sdpInfo sdp{0x0a000001, 0xef000001, 5004, 8, 3, 77};
  auto poison = [](int16_t* ids, int n) {
    // Any value but -1 would do, as long as an id that the step skips shows up.
    for (int i = 0; i < n; ++i) ids[i] = 5;
  };
  poison(r.chRx, RTP_MAX_CH_NUM);
  poison(r.chTx, RTP_MAX_CH_NUM);
  // The comma keeps both actions in the body of the loop without braces.
  for (auto& s : r.ucastRx) s.sdp = sdp, poison(s.rtpChIdArr, STREAM_MAX_CH_NUM);
  for (auto& s : r.mcastRx) s.sdp = sdp, poison(s.rtpChIdArr, STREAM_MAX_CH_NUM);
  for (auto& s : r.ucastTx) s.sdp = sdp, poison(s.srcChIdArr, STREAM_MAX_CH_NUM);
  for (auto& s : r.mcastTx) s.sdp = sdp, poison(s.srcChIdArr, STREAM_MAX_CH_NUM);
  ASSERT_TRUE(TimerManager_stepStatus(rig.get()));
  auto allNone = [](const int16_t* ids, int n) {
    for (int i = 0; i < n; ++i) {
      if (ids[i] != -1) return false;
    }
    return true;
  };
  EXPECT_TRUE(allNone(r.chRx, RTP_MAX_CH_NUM));
  EXPECT_TRUE(allNone(r.chTx, RTP_MAX_CH_NUM));
  int records = 0;
  // The ids are fetched through a function because receiving and sending records name their arrays
  // differently.
  auto check = [&](const auto& table, auto ids) {
    for (const auto& s : table) {
      ++records;
      EXPECT_TRUE(allNone(ids(s), STREAM_MAX_CH_NUM)) << "record " << records;
      EXPECT_EQ(std::memcmp(&s.sdp, &sdp, sizeof(sdp)), 0) << "record " << records;
    }
  };
  check(r.ucastRx, [](const RtpRxStream& s) { return s.rtpChIdArr; });
  check(r.mcastRx, [](const RtpRxStream& s) { return s.rtpChIdArr; });
  check(r.ucastTx, [](const RtpTxStream& s) { return s.srcChIdArr; });
  check(r.mcastTx, [](const RtpTxStream& s) { return s.srcChIdArr; });
  // 136 is twice 64 + 4, the largest unicast and multicast counts for both directions. Records
  // beyond the slots in use are cleared too, as this 2 + 2 shape uses far fewer.
  EXPECT_EQ(records, 136);
}

TEST(RtpAudioStart, CaptureViewsOnThePeriodAfterTheIndex) {
  EngineRig rig;
  rig.shape(2, 6);
  ASSERT_TRUE(TimerManager_stepStatus(rig.get()));
  const RtpAudio& r = rig->tm.rtp;
  // The views skip one period of 48 frames * 6 channels * 4 bytes, 1152 bytes. Each channel then
  // starts 4 bytes after the one before and advances 24 bytes a frame.
  const uint8_t* block = rig->captureArea + 1 * 48 * 6 * 4;  // index 0 after the format check
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(r.captureViews[i].first), block + 4 * i);
    EXPECT_EQ(r.captureViews[i].strideBytes, 24);
  }
}

TEST(CommandOps, StoppedRefusesLastInterruptAndResync) {
  EngineRig rig;
  LastInterruptRecord rec{};
  EXPECT_FALSE(TimerManager_getLastInterruptTime(rig.get(), &rec));
  EXPECT_EQ(std::string(rig->reason),
            "error at: file=myAes67Comm/TimerManager_c func=TimerManager_getLastInterruptTime line=241 "
            "msg=timer manager not running");
  EXPECT_FALSE(TimerManager_resetRtpTs(rig.get()));
  EXPECT_EQ(std::string(rig->reason),
            "error at: file=myAes67Comm/TimerManager_c func=TimerManager_resetRtpTs line=265 "
            "msg=timer manager not running");
  ASSERT_TRUE(TimerManager_stepStatus(rig.get()));  // prepared is not running either
  EXPECT_FALSE(TimerManager_resetRtpTs(rig.get()));
  EXPECT_FALSE(TimerManager_getLastInterruptTime(rig.get(), &rec));
  ASSERT_TRUE(TimerManager_stepStatus(rig.get()));
  EXPECT_TRUE(TimerManager_getLastInterruptTime(rig.get(), &rec));
  // Starting has already set the flag, so without clearing it the check below would pass even if
  // the reset did nothing.
  rig->tm.resync = 0;
  EXPECT_TRUE(TimerManager_resetRtpTs(rig.get()));
  EXPECT_EQ(rig->tm.resync, 1);
}

// Microseconds are stored as nanoseconds, and INT64_MAX * 1000 would overflow. The value is
// therefore limited to 9223372036854775 us on either side of zero, a whole number of microseconds
// that reads back exactly.
TEST(CommandOps, PtpOffsetMicroseconds) {
  const struct {
    const char* name;
    int64_t us, ns;
  } cases[] = {
      {"-1500 us", -1500, -1500000}, {"zero", 0, 0}, {"one second", 1000000, 1000000000},
      {"saturates high", INT64_MAX, INT64_MAX / 1000 * 1000}, {"saturates low", INT64_MIN, -(INT64_MAX / 1000) * 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    TimerManager_setPtpOffsetUs(rig.get(), c.us);
    EXPECT_EQ(rig->tm.ptpOffsetNs, c.ns);
    EXPECT_EQ(TimerManager_getPtpOffsetUs(rig.get()), c.ns / 1000);
  }
  // Written straight to the field, because the setter only stores multiples of 1000 and could not
  // show the rounding.
  EngineRig rig;
  rig->tm.ptpOffsetNs = -1999;  // truncates toward zero, not down
  EXPECT_EQ(TimerManager_getPtpOffsetUs(rig.get()), -1);
  rig->tm.ptpOffsetNs = 1999;
  EXPECT_EQ(TimerManager_getPtpOffsetUs(rig.get()), 1);
}

TEST(CommandOps, SystemNanosecondsAndPerfStats) {
  EngineRig rig;
  rig.fp.clock.ns = 123456789012345ull;
  EXPECT_EQ(TimerManager_sysNs(rig.get()), 123456789012345);
  // Current value first, then the maximum. The six numbers differ, so a mixed up counter or field
  // would be seen.
  rig->tm.nsCost_dspToRtp = {5, 9};
  rig->tm.nsCost_rtpToDsp = {6, 10};
  rig->tm.i2s_poll = {7, 11};
  const PerfStats s = TimerManager_getPerfStats(rig.get());
  EXPECT_EQ(s.nsCost_dspToRtp.max, 9);
  EXPECT_EQ(s.nsCost_rtpToDsp.cur, 6);
  EXPECT_EQ(s.i2s_poll.max, 11);
  TimerManager_resetPerfStats(rig.get());
  const PerfStats z = TimerManager_getPerfStats(rig.get());
  for (const PerfCounter& c : {z.nsCost_dspToRtp, z.nsCost_rtpToDsp, z.i2s_poll}) {
    EXPECT_EQ(c.cur, 0);
    EXPECT_EQ(c.max, 0);
  }
}

}  // namespace
