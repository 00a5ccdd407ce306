// The receive rings one fault at a time: one engine, one stereo L24 stream
// into rings 0 and 1 (capture channels 0 and 1), link offset 192, 576-frame
// rings. Every sample names its ring time and channel, so a period that
// plays anything but its own frames or silence shows.
#include <gtest/gtest.h>

#include <functional>

#include "rtp/RtpTestKit.h"

using namespace rtptest;

namespace {

constexpr uint32_t kSender = ip(10, 2, 0, 1);
constexpr uint32_t kGroup = ip(239, 2, 0, 1);
constexpr uint32_t kLinkOffset = 192;
constexpr uint32_t kT0 = 100000;  // first period timestamp: base 100048

int32_t label(uint32_t ringTime, int ch) {
  return static_cast<int32_t>((ringTime & 0xFFFFFu) << 12 | static_cast<uint32_t>(ch + 1) << 8);
}

struct Rings : ::testing::Test {
  TestEngine t;
  Block capture{8, 48};
  void SetUp() override {
    startRecords(t, 8, 8);
    setRx(t.rtp().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
    t.rtp().chRx[0] = 0;
    t.rtp().chRx[1] = 1;
  }
  // A block of `frames` frames at ring time w (timestamp w - link offset).
  void deliver(uint32_t w, int frames = 48) {
    ASSERT_TRUE(receive(t, makeIpv4Udp(kSender, kGroup, 5004,
                                       rtpPayload(w - kLinkOffset, 2, 3, frames, [w](int f, int j) {
                                         return label(w + static_cast<uint32_t>(f), j);
                                       }))));
  }
  // The capture fill of period T, which plays ring time T + 48 .. T + 95;
  // `has` says which of those ring times must hold their own frames, all
  // others must be silent, on both channels.
  void fillAndExpect(uint32_t periodTs, const std::function<bool(uint32_t)>& has) {
    std::fill(capture.data.begin(), capture.data.end(), 0x5555);
    RtpAudio_captureFill(t.e(), capture.blk, periodTs);
    for (int f = 0; f < 48; ++f) {
      const uint32_t r = periodTs + 48 + static_cast<uint32_t>(f);
      for (int ch = 0; ch < 2; ++ch) {
        ASSERT_EQ(capture.at(f, ch), has(r) ? label(r, ch) : 0)
            << "period " << periodTs << " ring time " << r << " channel " << ch;
      }
    }
  }
  static bool none(uint32_t) { return false; }
  static bool all(uint32_t) { return true; }
};

TEST_F(Rings, LostDatagramPlaysSilenceOnEveryRingNotAudioFromOneRingBefore) {
  // Blocks on time, one period ahead of the reader, for 30 periods (the
  // first comes before the window exists and is dropped); the one for
  // period 20 never comes. The sweep used to wipe one ring per pass of
  // the reader: here ring 1's slot held the audio of 576 frames before while
  // ring 0's was zero (one channel silent, the other 12 ms old).
  for (uint32_t p = 0; p < 30; ++p) {
    const uint32_t periodTs = kT0 + 48 * p;
    if (p != 19) deliver(periodTs + 96);  // read by the next period
    SCOPED_TRACE(p);
    fillAndExpect(periodTs, p <= 1 || p == 20 ? none : all);
  }
}

TEST_F(Rings, BlockFitsIntoThePeriodReadLast) {
  // After the fill of T0 the reader has taken 100048..100095 and wiped it;
  // the next read is 100096, so the ring has room up to 100096 + 575. The
  // block at 100048 + 576 fits exactly; of the block one frame further its
  // last frame does not fit and is counted too early, the others are kept.
  fillAndExpect(kT0, none);
  const RxStreamStats& s = t.rtp().mcastRx[0].stats;
  deliver(kT0 + 48 + 576);
  EXPECT_EQ(t.rtp().lastWriteTs[0], kT0 + 48 + 576);
  EXPECT_EQ(s.tooEarly, 0u);
  deliver(kT0 + 48 + 577);
  EXPECT_EQ(t.rtp().lastWriteTs[0], kT0 + 48 + 577);
  EXPECT_EQ(s.tooEarly, 1u) << "one frame beyond the ring";
  EXPECT_EQ(s.lostFrames, 1u);
  for (uint32_t p = 1; p <= 12; ++p) {
    SCOPED_TRACE(p);
    fillAndExpect(kT0 + 48 * p, p == 12 ? all : none);
  }
}

TEST_F(Rings, ReorderedBlocksKeepTheRingFresh) {
  // The blocks for the next two reads come in reverse order (a burst after a
  // stall). The last block written is then the older one; judging freshness
  // by it silenced the second period although its frames were in the ring.
  fillAndExpect(kT0, none);
  deliver(kT0 + 144);
  deliver(kT0 + 96);
  fillAndExpect(kT0 + 48, all);
  fillAndExpect(kT0 + 96, all);
}

TEST_F(Rings, BlockThatBeganBeforeTheBaseStillPlays) {
  // Two cards' periods do not line up: the block at 100134 (48 frames) holds
  // 100134..100181, and the next one is still on its way when the reader is
  // at 100144. Its frames play, the rest is silent; judging freshness by its
  // start alone silenced the whole period.
  fillAndExpect(kT0, none);
  deliver(kT0 + 134);
  fillAndExpect(kT0 + 48, [](uint32_t r) { return r >= kT0 + 134; });
  fillAndExpect(kT0 + 96, [](uint32_t r) { return r < kT0 + 134 + 48; });
}

TEST_F(Rings, LateFramesAreNotWrittenIntoThePeriodJustRead) {
  // The reader has taken 100048..100095; a block at 100068 comes late. Its
  // frames from 100096 on play; the 28 late ones must not stay behind in the
  // period just read, where they would play one ring later (100644..100671)
  // when the block for that time does not come while others keep the ring
  // fresh.
  fillAndExpect(kT0, none);
  deliver(kT0 + 48 + 20);
  fillAndExpect(kT0 + 48, [](uint32_t r) { return r < kT0 + 48 + 20 + 48; });
  for (uint32_t p = 2; p <= 11; ++p) {
    const uint32_t periodTs = kT0 + 48 * p;
    if (periodTs + 144 != kT0 + 624) deliver(periodTs + 144);  // read two periods on
    SCOPED_TRACE(p);
    fillAndExpect(periodTs, p >= 4 ? all : none);
  }
  fillAndExpect(kT0 + 576, none);  // ring time 100624..100671: nothing came
  EXPECT_EQ(t.rtp().lastWriteTs[0], kT0 + 48 * 11 + 144) << "the ring counted as fresh";
}

TEST_F(Rings, ReanchorSilencesWhatTheOldWindowPlaced) {
  // Blocks placed by one window sit at positions of that window. A resync
  // moves the timestamp by 30 frames and the window restarts at position 0:
  // reading them there would play each at the wrong time (the last write
  // still looked fresh). Until new blocks come, silence.
  fillAndExpect(kT0, none);
  for (uint32_t w = kT0 + 96; w < kT0 + 96 + 48 * 8; w += 48) deliver(w);
  fillAndExpect(kT0 + 48, all);
  const uint32_t jumped = kT0 + 96 + 30;
  for (uint32_t p = 0; p < 6; ++p) {
    SCOPED_TRACE(p);
    fillAndExpect(jumped + 48 * p, none);
  }
  // New blocks land by the new window and play.
  deliver(jumped + 48 * 7);
  fillAndExpect(jumped + 48 * 6, all);
}

}  // namespace
