// Receive handler, statistics, ring writes and the capture fill.
#include <gtest/gtest.h>

#include "rtp/RtpTestKit.h"

using namespace rtptest;

namespace {

constexpr uint32_t kSender = ip(192, 168, 1, 10);
constexpr uint32_t kGroup = ip(239, 1, 2, 3);
constexpr uint32_t kSelf = ip(192, 168, 1, 20);

int32_t wireSample(int f, int j) { return static_cast<int32_t>(0x12000000u + (static_cast<uint32_t>(j) << 20) + (static_cast<uint32_t>(f) << 8)); }

struct RxFixture : ::testing::Test {
  TestEngine t;
  uint32_t base = 100000;  // ring window base after the last capture fill
  void SetUp() override {
    startRecords(t, 8, 8);
    t.rtp().ringWindow = RingWindow{base, 0};
    t.rtp().mediaClockNow = base;
  }
  RtpAudio& a() { return t.rtp(); }
  // ts such that the datagram lands at the window base (link offset 192).
  uint32_t tsAtBase() const { return base - 192; }
  std::vector<uint8_t> mcast(uint32_t ts, int chNum = 2, int sbn = 3, int frames = 48, uint32_t src = kSender,
                             uint32_t dst = kGroup, uint16_t port = 5004) {
    return makeIpv4Udp(src, dst, port, rtpPayload(ts, chNum, sbn, frames, wireSample));
  }
  std::vector<uint8_t> ucast(uint8_t mask, uint16_t slot, uint32_t ts, const std::vector<int>& blocks, int sbn = 3,
                             int frames = 48) {
    return makeIpv4Udp(kSender, kSelf, 5004, ucastPayload(mask, slot, ts, sbn, frames, blocks, wireSample));
  }
};

TEST_F(RxFixture, MulticastL24StereoLandsAtTimestampPlusLinkOffset) {
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {3, 6});
  const auto d = mcast(tsAtBase());
  ASSERT_EQ(d.size(), 20u + 308);
  ASSERT_TRUE(receive(t, d));
  EXPECT_EQ(a().mcastRx[0].stats.total, 1u);
  EXPECT_EQ(a().lastWriteTs[3], base);
  EXPECT_EQ(a().lastWriteTs[6], base);
  for (int f = 0; f < 48; ++f) {
    // bytes 12 j0 f -> sample 12 j0 f 00
    EXPECT_EQ(a().rings[3][f], wireSample(f, 0));
    EXPECT_EQ(a().rings[6][f], wireSample(f, 1));
  }
  EXPECT_EQ(a().rings[3][0], 0x12000000);
  EXPECT_EQ(a().rings[6][1], 0x12100100);
}

TEST_F(RxFixture, MulticastMatchNeedsSourceGroupAndPort) {
  const struct {
    const char* name;
    sdpInfo rec;
    bool accepted;
  } cases[] = {
      {"exact match", sdp(kSender, kGroup, 5004, 2, 3), true},
      {"record dstPort 5006", sdp(kSender, kGroup, 5006, 2, 3), false},
      {"other source", sdp(kSender + 1, kGroup, 5004, 2, 3), false},
      {"other group", sdp(kSender, kGroup + 1, 5004, 2, 3), false},
      {"inactive record", sdp(kSender, kGroup, 5004, 0, 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRx(a().mcastRx[0], c.rec, {0, 1});
    EXPECT_EQ(receive(t, mcast(tsAtBase())), c.accepted);
    EXPECT_EQ(a().mcastRx[0].stats.total, c.accepted ? 1u : 0u);
  }
}

TEST_F(RxFixture, FirstActiveMatchingRecordWinsWithinMcastNumRx) {
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 0), {0, 1});  // inactive
  setRx(a().mcastRx[1], sdp(kSender, kGroup, 5004, 2, 3), {1, 2});
  setRx(a().mcastRx[2], sdp(kSender, kGroup, 5004, 2, 3), {3, 4});
  ASSERT_TRUE(receive(t, mcast(tsAtBase())));
  EXPECT_EQ(a().mcastRx[1].stats.total, 1u);
  EXPECT_EQ(a().mcastRx[2].stats.total, 0u);
  EXPECT_EQ(a().lastWriteTs[3], 0u);
  // A record beyond mcastNumRx is never searched.
  a().mcastNumRx = 1;
  EXPECT_FALSE(receive(t, mcast(tsAtBase())));
  EXPECT_EQ(a().mcastRx[1].stats.total, 1u);
}

TEST_F(RxFixture, RtpTsOffsetIsRemoved) {
  // rtpTsOffset 1000, timestamp 5000 -> ring time 4000 + link offset.
  a().ringWindow = RingWindow{4000 + 192, 0};
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3, 1000), {0, 1});
  ASSERT_TRUE(receive(t, mcast(5000)));
  EXPECT_EQ(a().lastWriteTs[0], 4000u + 192);
  EXPECT_EQ(ringAt(t, 0, 4000 + 192), wireSample(0, 0));
  EXPECT_EQ(a().mcastRx[0].stats.lastTs, 4000u);
}

TEST_F(RxFixture, FramesFollowUdpLengthAndSampleSize) {
  const struct {
    const char* name;
    int chNum, sbn, frames;
  } cases[] = {{"L24 stereo", 2, 3, 48}, {"L16 8 ch", 8, 2, 48}, {"32-bit mono", 1, 4, 48}, {"8-bit 3 ch", 3, 1, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, static_cast<uint8_t>(c.chNum), static_cast<uint8_t>(c.sbn)),
          {0});
    a().lastWriteTs[0] = 0;
    std::fill(std::begin(a().rings[0]), std::end(a().rings[0]), 0);
    ASSERT_TRUE(receive(t, mcast(tsAtBase(), c.chNum, c.sbn, c.frames)));
    for (int f = 0; f < c.frames; ++f) {
      const uint32_t want = static_cast<uint32_t>(wireSample(f, 0)) & (0xFFFFFFFFu << (32 - 8 * c.sbn));
      ASSERT_EQ(static_cast<uint32_t>(a().rings[0][f]), want) << "frame " << f;
    }
    EXPECT_EQ(a().rings[0][c.frames], 0);
  }
}

TEST_F(RxFixture, UnicastMaskSkipsUnmappedChannelBlock) {
  // 4-channel record, channel 2 maps to no ring; mask 0x0D carries 0, 2, 3.
  setRx(a().ucastRx[5], sdp(kSender, kSelf, 5004, 4, 3), {4, 5, -1, 7});
  ASSERT_TRUE(receive(t, ucast(0x0D, 5, tsAtBase(), {0, 2, 3})));
  EXPECT_EQ(a().ucastRx[5].stats.total, 1u);
  for (int f = 0; f < 48; ++f) {
    EXPECT_EQ(a().rings[4][f], wireSample(f, 0));
    EXPECT_EQ(a().rings[7][f], wireSample(f, 3)) << "block 3 follows the skipped block 2";
  }
  EXPECT_EQ(a().lastWriteTs[5], 0u);  // bit 1 clear: ring 5 untouched
  EXPECT_EQ(a().rings[5][0], 0);
}

// Unicast blocks are turned into engine samples many at a time: every
// sample size, block lengths around the step and chunk sizes, and writes
// that wrap at the ring's end must give what getSample gives one by one.
// Every byte of every sample differs, so a byte out of place shows; the
// datagram is exactly sized, so ASan sees a read past the last block.
TEST_F(RxFixture, UnicastBlocksConvertExactlyAtEverySizeAndWrap) {
  auto busy = [](int f, int j) {
    return static_cast<int32_t>(0x9E3779B9u * static_cast<uint32_t>(f * 8 + j + 1) ^ 0x5A5A5A5Au);
  };
  setRx(a().ucastRx[2], sdp(kSender, kSelf, 5004, 2, 3), {1, 2});
  a().ringWindow = RingWindow{base, 2112};  // read position at frame 528 of 576
  for (int sbn = 1; sbn <= 4; ++sbn) {
    a().ucastRx[2].sdp.sampleByteNum = static_cast<uint8_t>(sbn);
    for (int frames : {1, 3, 5, 6, 7, 8, 13, 47, 48, 63, 64, 65, 130}) {
      for (int32_t offset : {0, 40, 500}) {  // 40: wraps after 8 frames
        if (offset + frames > 576 + 48) continue;
        SCOPED_TRACE(::testing::Message() << "sbn " << sbn << " frames " << frames << " offset " << offset);
        a().lastWriteTs[1] = a().lastWriteTs[2] = 0;
        const auto d =
            makeIpv4Udp(kSender, kSelf, 5004,
                        ucastPayload(0x03, 2, tsAtBase() + static_cast<uint32_t>(offset), sbn, frames, {0, 1}, busy));
        ASSERT_TRUE(receive(t, d));
        const uint32_t keep = 0xFFFFFFFFu << (32 - 8 * sbn);
        for (int f = 0; f < frames; ++f) {
          const uint32_t w = base + static_cast<uint32_t>(offset + f);
          ASSERT_EQ(static_cast<uint32_t>(ringAt(t, 1, w)), static_cast<uint32_t>(busy(f, 0)) & keep) << "frame " << f;
          ASSERT_EQ(static_cast<uint32_t>(ringAt(t, 2, w)), static_cast<uint32_t>(busy(f, 1)) & keep) << "frame " << f;
        }
      }
    }
  }
}

TEST_F(RxFixture, UnicastDrops) {
  setRx(a().ucastRx[1], sdp(kSender, kSelf, 5004, 2, 3), {0, 1});
  const struct {
    const char* name;
    std::vector<uint8_t> d;
  } cases[] = {
      {"byte 0 not zero", [&] { auto d = ucast(0x03, 1, tsAtBase(), {0, 1}); d[28] = 0x80; return d; }()},
      {"mask 0", ucast(0x00, 1, tsAtBase(), {})},
      {"slot at ucastNumRx", ucast(0x03, 8, tsAtBase(), {0, 1})},
      {"slot 65535", ucast(0x03, 0xFFFF, tsAtBase(), {0, 1})},
      {"slot of an inactive record", ucast(0x03, 2, tsAtBase(), {0, 1})},
      {"mask bits only above chNum", ucast(0x0C, 1, tsAtBase(), {2, 3})},
      {"wrong source", makeIpv4Udp(kSender + 1, kSelf, 5004, ucastPayload(0x03, 1, tsAtBase(), 3, 48, {0, 1}, wireSample))},
      {"wrong port", makeIpv4Udp(kSender, kSelf, 5005, ucastPayload(0x03, 1, tsAtBase(), 3, 48, {0, 1}, wireSample))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(receive(t, c.d));
  }
  EXPECT_EQ(a().ucastRx[1].stats.total, 0u);
  EXPECT_EQ(a().lastWriteTs[0], 0u);
  EXPECT_TRUE(receive(t, ucast(0x03, 1, tsAtBase(), {0, 1})));
}

TEST_F(RxFixture, UnicastTimestampHasNoOffset) {
  setRx(a().ucastRx[0], sdp(kSender, kSelf, 5004, 1, 3, 1000), {0});
  ASSERT_TRUE(receive(t, ucast(0x01, 0, tsAtBase(), {0})));
  EXPECT_EQ(a().lastWriteTs[0], base);
}

TEST_F(RxFixture, NotContinueCountsGaps) {
  const struct {
    const char* name;
    std::vector<uint32_t> ts;
    uint32_t notContinue;
  } cases[] = {
      {"100 then 148", {100, 148}, 0},
      {"100 then 196", {100, 196}, 1},
      {"reordered", {100, 196, 148}, 2},
      {"repeat", {100, 100}, 1},
      {"wrap across 2^32", {0xFFFFFFE0u, 0x10u}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
    for (uint32_t ts : c.ts) ASSERT_TRUE(receive(t, mcast(ts)));
    EXPECT_EQ(a().mcastRx[0].stats.notContinue, c.notContinue);
    EXPECT_EQ(a().mcastRx[0].stats.total, c.ts.size());
  }
}

TEST_F(RxFixture, LateFramesCountExceedDelayAndAreNotWritten) {
  // No capture fill has stored how far it read: the base is the first frame
  // in time.
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
  a().rings[0][575] = 0x7777;
  ASSERT_TRUE(receive(t, mcast(tsAtBase() - 1)));  // first frame one before the base
  EXPECT_EQ(a().mcastRx[0].stats.exceedDelay, 1u);
  EXPECT_EQ(a().mcastRx[0].stats.lostFrames, 1u);
  EXPECT_EQ(a().mcastRx[0].stats.total, 1u);
  EXPECT_EQ(a().lastWriteTs[0], base - 1);
  EXPECT_EQ(ringAt(t, 0, base), wireSample(1, 0));
  EXPECT_EQ(ringAt(t, 0, base + 46), wireSample(47, 0));
  EXPECT_EQ(a().rings[0][575], 0x7777) << "the late frame is not written";
  ASSERT_TRUE(receive(t, mcast(tsAtBase())));
  EXPECT_EQ(a().mcastRx[0].stats.exceedDelay, 1u);
  EXPECT_EQ(a().lastWriteTs[0], base);
  // Before the first capture fill (base 0) nothing counts as late.
  a().ringWindow = RingWindow{0, 0};
  ASSERT_TRUE(receive(t, mcast(5)));
  EXPECT_EQ(a().mcastRx[0].stats.exceedDelay, 1u);
  EXPECT_EQ(a().mcastRx[0].stats.lostFrames, 1u);
}

TEST_F(RxFixture, AcceptWindowEdges) {
  // Ring 576 frames, no fill stored how far it read: a 48-frame block fits
  // whole at offsets 0 .. 576 (576 lands in the period read last); beyond,
  // or before the base, the frames that fit are kept.
  const struct {
    const char* name;
    int32_t offset;
    int32_t from, to;  // frames of the block written
  } cases[] = {{"at base", 0, 0, 48},          {"old last fit", 528, 0, 48}, {"into the period read last", 576, 0, 48},
               {"wraps at ring end", 24, 0, 48}, {"one past", 577, 0, 47},   {"before", -1, 1, 48},
               {"all beyond", 624, 0, 0},       {"all before", -48, 0, 0}};
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 1, 3), {0});
  a().ringWindow = RingWindow{base, 2112};  // read position at frame 528
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a().lastWriteTs[0] = 0;
    std::fill(std::begin(a().rings[0]), std::end(a().rings[0]), 0);
    ASSERT_TRUE(receive(t, mcast(tsAtBase() + static_cast<uint32_t>(c.offset), 1)));
    EXPECT_EQ(a().lastWriteTs[0] != 0, c.to > c.from);
    for (int f = c.from; f < c.to; ++f)
      EXPECT_EQ(ringAt(t, 0, base + static_cast<uint32_t>(c.offset + f)), wireSample(f, 0)) << "frame " << f;
    const int32_t nonzero = static_cast<int32_t>(
        std::count_if(std::begin(a().rings[0]), std::end(a().rings[0]), [](int32_t v) { return v != 0; }));
    EXPECT_EQ(nonzero, c.to - c.from);
  }
}

// Where the frames of one datagram go once the reader has read the base
// period (read up to base + 48, as after every capture fill): frames before
// that are late, frames at or beyond base + 576 + 48 too early, the rest is
// kept. Each shape of datagram that the ring cannot take whole counts once,
// and its lost frames in lostFrames. A 4 ms datagram that straddles the
// reader's period keeps the frames of the next periods.
TEST_F(RxFixture, FramesOutsideTheRingAreCountedAndTheRestKept) {
  const struct {
    const char* name;
    int32_t offset, frames, sbn;
    int32_t from, to;  // frames of the datagram written
    uint32_t exceedDelay, tooEarly;
  } cases[] = {
      {"next to read", 48, 48, 3, 0, 48, 0, 0},
      {"last that fits", 576, 48, 3, 0, 48, 0, 0},
      {"straddles the read: 18 late", 30, 48, 3, 18, 48, 1, 0},
      {"the period just read", 0, 48, 3, 48, 48, 1, 0},
      {"one period before it", -48, 48, 3, 48, 48, 1, 0},
      {"4 ms block straddling two reads", -100, 192, 3, 148, 192, 1, 0},
      {"4 ms block beginning in the period just read", 20, 192, 3, 28, 192, 1, 0},
      {"half beyond the ring", 600, 48, 3, 0, 24, 0, 1},
      {"all beyond the ring", 624, 48, 3, 48, 48, 0, 1},
      {"longer than the ring", 0, 1000, 1, 48, 48 + 576, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 1, static_cast<uint8_t>(c.sbn)), {0});
    a().readUpToTs = base + 48;
    a().lastWriteTs[0] = 0;
    std::fill(std::begin(a().rings[0]), std::end(a().rings[0]), 0);
    ASSERT_TRUE(receive(t, mcast(tsAtBase() + static_cast<uint32_t>(c.offset), 1, c.sbn, c.frames)));
    const RxStreamStats& st = a().mcastRx[0].stats;
    EXPECT_EQ(st.total, 1u);
    EXPECT_EQ(st.exceedDelay, c.exceedDelay);
    EXPECT_EQ(st.tooEarly, c.tooEarly);
    EXPECT_EQ(st.lostFrames, static_cast<uint64_t>(c.frames - (c.to - c.from)));
    const uint32_t keep = 0xFFFFFFFFu << (32 - 8 * c.sbn);
    for (int f = c.from; f < c.to; ++f) {
      ASSERT_EQ(static_cast<uint32_t>(ringAt(t, 0, base + static_cast<uint32_t>(c.offset + f))),
                static_cast<uint32_t>(wireSample(f, 0)) & keep)
          << "frame " << f;
    }
    const int32_t nonzero = static_cast<int32_t>(
        std::count_if(std::begin(a().rings[0]), std::end(a().rings[0]), [](int32_t v) { return v != 0; }));
    EXPECT_EQ(nonzero, c.to - c.from) << "nothing else written";
    EXPECT_EQ(a().lastWriteTs[0] != 0, c.to > c.from);
  }
}

// A datagram of a stream that carries less than one frame is still the
// stream's packet: counted in total and the delay histogram, and, as it
// brings none of the frames its timestamp stands for, in notContinue; the
// next datagram continues from it. Nothing is written.
TEST_F(RxFixture, DatagramWithoutAWholeFrameIsCounted) {
  auto udpLen = [](std::vector<uint8_t> d, uint32_t n) {
    d.resize(20 + n);
    d[24] = static_cast<uint8_t>(n >> 8);
    d[25] = static_cast<uint8_t>(n);
    return d;
  };
  const struct {
    const char* name;
    bool multicast;
    uint32_t udpLen;
  } cases[] = {
      {"multicast: header only", true, 20},
      {"multicast: payload short of one frame", true, 25},
      {"unicast: header only", false, 16},
      {"unicast: payload short of one frame per channel", false, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
    setRx(a().ucastRx[0], sdp(kSender, kSelf, 5004, 2, 3), {0, 1});
    const RxStreamStats& st = c.multicast ? a().mcastRx[0].stats : a().ucastRx[0].stats;
    auto at = [&](uint32_t ts) { return c.multicast ? mcast(ts) : ucast(0x03, 0, ts, {0, 1}); };
    const uint32_t ts0 = tsAtBase();
    a().mediaClockNow = ts0 + 48;  // on time: in125
    ASSERT_TRUE(receive(t, at(ts0)));
    a().lastWriteTs[0] = 0;
    std::fill(std::begin(a().rings[0]), std::end(a().rings[0]), 0);
    a().mediaClockNow = ts0 + 48 + 100;  // 100 frames after its timestamp: 2083 us
    EXPECT_TRUE(receive(t, udpLen(at(ts0 + 48), c.udpLen)));
    EXPECT_EQ(st.total, 2u);
    EXPECT_EQ(st.in4ms, 1u);
    EXPECT_EQ(st.notContinue, 1u);
    EXPECT_EQ(st.lastTs, ts0 + 48);
    EXPECT_EQ(st.lastArrival, ts0 + 148u);
    EXPECT_EQ(st.lostFrames, 0u);
    EXPECT_EQ(a().lastWriteTs[0], 0u);
    EXPECT_TRUE(std::all_of(std::begin(a().rings[0]), std::end(a().rings[0]), [](int32_t v) { return v == 0; }));
    ASSERT_TRUE(receive(t, at(ts0 + 96)));
    EXPECT_EQ(st.notContinue, 1u);
    EXPECT_EQ(st.total, 3u);
  }
}

TEST_F(RxFixture, StatisticsDelayHistogramAndMax) {
  // now - ts - frames = delay in frames; at 48 kHz a frame is 20833 ns.
  const struct {
    const char* name;
    int32_t delayFrames;
    int32_t us;
    uint32_t RxStreamStats::*bucket;
  } cases[] = {
      {"on time", 0, 0, &RxStreamStats::in125},
      {"5 frames", 5, 104, &RxStreamStats::in125},
      {"6 frames", 6, 124, &RxStreamStats::in125},
      {"7 frames", 7, 145, &RxStreamStats::in250},
      {"early 12 frames", -12, -249, &RxStreamStats::in250},
      {"20 frames", 20, 416, &RxStreamStats::in500},
      {"one period", 48, 999, &RxStreamStats::in1ms},
      {"49 frames", 49, 1020, &RxStreamStats::in2ms},
      {"150 frames", 150, 3124, &RxStreamStats::in4ms},
      {"192 frames", 192, 3999, &RxStreamStats::in4ms},
      {"193 frames", 193, 4020, &RxStreamStats::out4ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
    a().mediaClockNow = 50000;
    const uint32_t ts = 50000 - 48 - static_cast<uint32_t>(c.delayFrames);
    ASSERT_TRUE(receive(t, mcast(ts)));
    const RxStreamStats& s = a().mcastRx[0].stats;
    EXPECT_EQ(s.*c.bucket, 1u);
    uint32_t sum = s.in125 + s.in250 + s.in500 + s.in1ms + s.in2ms + s.in4ms + s.out4ms;
    EXPECT_EQ(sum, 1u);
    EXPECT_EQ(s.delaySumUs, static_cast<uint64_t>(std::abs(c.us)));
    EXPECT_EQ(s.maxUs, c.us);
    EXPECT_EQ(s.maxRtpTsOffset, c.delayFrames);
    EXPECT_EQ(s.lastArrival, 50000u);
  }
}

TEST_F(RxFixture, MaxKeepsLargestAbsoluteDelay) {
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
  a().mediaClockNow = 50000;
  for (int32_t delay : {10, -30, 20}) ASSERT_TRUE(receive(t, mcast(50000 - 48 - static_cast<uint32_t>(delay))));
  const RxStreamStats& s = a().mcastRx[0].stats;
  EXPECT_EQ(s.maxRtpTsOffset, -30);
  EXPECT_EQ(s.maxUs, -624);
  EXPECT_EQ(s.delaySumUs, 208u + 624 + 416);
  EXPECT_EQ(s.total, 3u);
}

TEST_F(RxFixture, IgnoredUnlessRunningAndNotResyncing) {
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
  const struct {
    const char* name;
    uint32_t state;
    uint8_t resync;
    bool accepted;
  } cases[] = {{"stopped", TM_STOPPED, 0, false},
               {"prepared", TM_PREPARED, 0, false},
               {"running, resyncing", TM_RUNNING, 1, false},
               {"unknown state", 7, 0, false},
               {"running", TM_RUNNING, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.tm().state = c.state;
    t.tm().resync = c.resync;
    EXPECT_EQ(receive(t, mcast(tsAtBase())), c.accepted);
    EXPECT_EQ(a().mcastRx[0].stats.total, c.accepted ? 1u : 0u);
    EXPECT_EQ(a().lastWriteTs[0] != 0, c.accepted);
  }
}

// Every malformed datagram is dropped without reading past it (each case is
// delivered in an allocation of exactly its size, so ASan sees an over-read)
// and writes nothing.
TEST_F(RxFixture, MalformedDatagramsAreDropped) {
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
  setRx(a().ucastRx[0], sdp(kSender, kSelf, 5004, 2, 3), {2, 3});
  const std::vector<uint8_t> good = mcast(tsAtBase());
  const std::vector<uint8_t> goodU = ucast(0x03, 0, tsAtBase(), {0, 1});
  auto with = [](std::vector<uint8_t> d, size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  auto cut = [](std::vector<uint8_t> d, size_t n) {
    d.resize(n);
    return d;
  };
  auto udpLen = [](std::vector<uint8_t> d, uint32_t n) {
    d[24] = static_cast<uint8_t>(n >> 8);
    d[25] = static_cast<uint8_t>(n);
    return d;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> d;
  } cases[] = {
      {"empty", {}},
      {"one byte", {0x45}},
      {"19 bytes of IPv4 header", cut(good, 19)},
      {"IPv4 header only", cut(good, 20)},
      {"IPv4 header and 7 UDP bytes", cut(good, 27)},
      {"version 6", with(good, 0, 0x65)},
      {"IHL 4", with(good, 0, 0x44)},
      {"IHL 0", with(good, 0, 0x40)},
      {"IHL 15 beyond a short datagram", cut(with(good, 0, 0x4F), 60)},
      {"protocol TCP", with(good, 9, 6)},
      {"UDP length one byte beyond the datagram", cut(good, good.size() - 1)},
      {"UDP length 65535", udpLen(good, 65535)},
      {"UDP length below the UDP header", udpLen(good, 7)},
      {"UDP length 0", udpLen(good, 0)},
      {"multicast: UDP length below RTP header", udpLen(good, 19)},
      {"unicast: UDP length below its header", udpLen(goodU, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(receive(t, c.d));
  }
  for (int r = 0; r < 4; ++r) EXPECT_EQ(a().lastWriteTs[r], 0u) << r;
  EXPECT_EQ(a().mcastRx[0].stats.total, 0u);
  EXPECT_EQ(a().ucastRx[0].stats.total, 0u);
  // The exact fits are accepted.
  EXPECT_TRUE(receive(t, good));
  EXPECT_TRUE(receive(t, goodU));
}

TEST_F(RxFixture, TruncatedPayloadTakesWholeFramesOnly) {
  // UDP length one byte short of 48 stereo L24 frames: 47 frames, and the
  // 48th frame of the ring stays as it was.
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
  auto d = mcast(tsAtBase());
  d.pop_back();
  d[24] = static_cast<uint8_t>(307 >> 8);
  d[25] = static_cast<uint8_t>(307 & 0xFF);
  a().rings[0][47] = 0x7777;
  ASSERT_TRUE(receive(t, d));
  EXPECT_EQ(a().rings[0][46], wireSample(46, 0));
  EXPECT_EQ(a().rings[0][47], 0x7777);
  EXPECT_EQ(a().mcastRx[0].stats.lastTs, tsAtBase());
}

TEST_F(RxFixture, Ipv4OptionsAreSkipped) {
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
  std::vector<uint8_t> plain = mcast(tsAtBase());
  std::vector<uint8_t> d(plain.begin(), plain.begin() + 20);
  d[0] = 0x46;                               // IHL 6: four bytes of options
  d.insert(d.end(), {0x01, 0x01, 0x01, 0x00});  // NOP NOP NOP EOL
  d.insert(d.end(), plain.begin() + 20, plain.end());
  ASSERT_TRUE(receive(t, d));
  EXPECT_EQ(a().rings[0][5], wireSample(5, 0));
}

TEST_F(RxFixture, RingIdsOutsideRingCountAreIgnored) {
  a().rtpChNumRx = 4;
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {4, 63});
  ASSERT_TRUE(receive(t, mcast(tsAtBase())));
  EXPECT_EQ(a().lastWriteTs[4], 0u);
  EXPECT_EQ(a().lastWriteTs[63], 0u);
  EXPECT_EQ(a().mcastRx[0].stats.total, 1u);
}

// Capture fill: window, freshness, pause and the sweep.
struct CaptureFixture : RxFixture {
  Block capture{8, 48};
  void fill(uint32_t periodTs) { RtpAudio_captureFill(t.e(), capture.blk, periodTs); }
};

TEST_F(CaptureFixture, WindowAdvancesWhileTimestampsContinueElseReanchors) {
  a().ringWindow = RingWindow{0, 0};
  const struct {
    const char* name;
    uint32_t periodTs;
    RingWindow after;
  } steps[] = {
      {"first period anchors", 1000, {1048, 0}},
      {"continues", 1048, {1096, 192}},
      {"continues", 1096, {1144, 384}},
      {"jump re-anchors", 5000, {5048, 0}},
      {"continues", 5048, {5096, 192}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    fill(s.periodTs);
    EXPECT_EQ(a().ringWindow.baseTs, s.after.baseTs);
    EXPECT_EQ(a().ringWindow.readPos, s.after.readPos);
  }
  // readPos wraps at the ring length: 2304 bytes = 12 periods.
  a().ringWindow = RingWindow{9000, 2112};
  fill(9000);
  EXPECT_EQ(a().ringWindow.readPos, 0u);
}

TEST_F(CaptureFixture, DeliversFreshRingsAndSilenceOtherwise) {
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
  a().chRx[0] = 0;   // fresh ring
  a().chRx[1] = 1;   // fresh ring
  a().chRx[2] = -1;  // none
  a().chRx[3] = 2;   // ring never written
  a().chRx[4] = 64;  // no such ring
  a().chRx[5] = 0;   // the same ring twice
  // The period with timestamp T delivers ring time T + 48 .. T + 95.
  const uint32_t periodTs = base - 48;
  a().ringWindow = RingWindow{periodTs, 2304 - 192};
  ASSERT_TRUE(receive(t, mcast(base - 192)));  // lands at ring time base
  std::fill(capture.data.begin(), capture.data.end(), 0x5555);
  fill(periodTs);
  EXPECT_EQ(a().ringWindow.baseTs, base);
  for (int f = 0; f < 48; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(capture.at(f, 0), wireSample(f, 0));
    EXPECT_EQ(capture.at(f, 1), wireSample(f, 1));
    EXPECT_EQ(capture.at(f, 2), 0);
    EXPECT_EQ(capture.at(f, 3), 0);
    EXPECT_EQ(capture.at(f, 4), 0);
    EXPECT_EQ(capture.at(f, 5), wireSample(f, 0));
    EXPECT_EQ(capture.at(f, 6), 0);
  }
}

TEST_F(CaptureFixture, StaleRingIsSilent) {
  // A ring whose last write lies before the window base plays silence.
  a().chRx[0] = 0;
  a().rings[0][0] = 1234;
  a().lastWriteTs[0] = base - 48;
  a().ringWindow = RingWindow{base - 48, 2304 - 192};
  fill(base - 48);
  EXPECT_EQ(capture.at(0, 0), 0);
  // Last write a full ring ahead of the base is not fresh either.
  a().lastWriteTs[0] = base + 48 + 576;
  a().rings[0][192 / 4] = 99;
  fill(base);
  EXPECT_EQ(capture.at(0, 0), 0);
}

TEST_F(CaptureFixture, PauseSilencesCaptureWhileDatagramsStillLand) {
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
  a().chRx[0] = 0;
  a().rtpPause = 1;
  a().ringWindow = RingWindow{base - 48, 2304 - 192};
  ASSERT_TRUE(receive(t, mcast(base - 192)));
  EXPECT_EQ(a().mcastRx[0].stats.total, 1u);
  EXPECT_EQ(a().lastWriteTs[0], base);
  std::fill(capture.data.begin(), capture.data.end(), 0x5555);
  fill(base - 48);
  EXPECT_TRUE(std::all_of(capture.data.begin(), capture.data.end(), [](int32_t s) { return s == 0; }));
}

TEST_F(CaptureFixture, SweepWipesThePeriodJustReadInEveryRing) {
  // Every ring in use loses the period just read, so that a block that never
  // comes plays silence a ring later, never the audio of 12 ms before; rings
  // beyond rtpChNumRx and frames beyond the ring length stay untouched.
  a().rtpChNumRx = 3;
  for (int r = 0; r < 4; ++r) std::fill(std::begin(a().rings[r]), std::end(a().rings[r]), r + 1);
  a().ringWindow = RingWindow{0, 0};
  uint32_t periodTs = 1000;
  fill(periodTs);  // re-anchors: the rings in use are wiped whole
  for (int r = 0; r < 3; ++r) std::fill(std::begin(a().rings[r]), std::begin(a().rings[r]) + 576, r + 1);
  for (int p = 1; p <= 12; ++p) {
    periodTs += 48;
    fill(periodTs);
    const int at = static_cast<int>(a().ringWindow.readPos / 4);
    SCOPED_TRACE(testing::Message() << "period " << p);
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(a().rings[r][at], 0) << "ring " << r;
      EXPECT_EQ(a().rings[r][at + 47], 0) << "ring " << r;
      // The next period, not read yet, keeps its samples (until the pass ends).
      if (p < 12) {
        EXPECT_EQ(a().rings[r][(at + 48) % 576], r + 1) << "ring " << r;
      }
    }
  }
  for (int r = 0; r < 3; ++r) {
    const int left = static_cast<int>(std::count(std::begin(a().rings[r]), std::begin(a().rings[r]) + 576, r + 1));
    EXPECT_EQ(left, 0) << "ring " << r;
  }
  EXPECT_EQ(a().rings[3][0], 4) << "a ring beyond rtpChNumRx is not touched";
  EXPECT_EQ(a().rings[0][576], 1) << "beyond the ring length nothing is touched";
}

TEST_F(CaptureFixture, RingShorterThanAPeriodDeliversSilence) {
  // 48000 Hz with 1000 frames a period: RTP_CH_BUF_IN_FRAME is 0.
  Block big{8, 1000};
  startRecords(t, 8, 8, 48000, 1000);
  EXPECT_EQ(a().ringLenBytes, 0);
  a().chRx[0] = 0;
  std::fill(big.data.begin(), big.data.end(), 7);
  RtpAudio_captureFill(t.e(), big.blk, 1000);
  EXPECT_TRUE(std::all_of(big.data.begin(), big.data.end(), [](int32_t s) { return s == 0; }));
  // Nothing is accepted into such rings either.
  setRx(a().mcastRx[0], sdp(kSender, kGroup, 5004, 1, 1), {0});
  EXPECT_TRUE(receive(t, mcast(5000, 1, 1, 1000)));
  EXPECT_EQ(a().lastWriteTs[0], 0u);
}

}  // namespace
