// Transmit step: wire format of both stream kinds, sample conversion,
// sequence numbers, send slots, pause and the local route into the rings.
#include <gtest/gtest.h>

#include "rtp/RtpTestKit.h"

using namespace rtptest;

namespace {

constexpr uint32_t kSrc = ip(192, 168, 1, 20);
constexpr uint32_t kGroup = ip(239, 1, 2, 3);
constexpr uint32_t kPeer = ip(192, 168, 1, 30);

// Render sample of channel c in frame f: distinct in all four bytes.
int32_t pattern(int f, int c) { return static_cast<int32_t>(0x81000000u + (static_cast<uint32_t>(c) << 16) + (static_cast<uint32_t>(f) << 8) + 0x5Au); }

// The block is filled once in SetUp, so each step sends the same samples unless a test overwrites
// them. Datagrams pile up in sent() across steps, and tests index them by position or clear the
// vector between cases.
struct TxFixture : ::testing::Test {
  TestEngine t;
  Block render{8, 48};
  void SetUp() override {
    startRecords(t, 8, 8);
    // The second byte names the channel and the third the frame. Frame 3 of channel 4 is
    // 0x8104035A, which goes out as 81 04 03 in L24, so a swapped channel or a shifted frame shows
    // in the bytes.
    for (int f = 0; f < 48; ++f)
      for (int c = 0; c < 8; ++c) render.at(f, c) = pattern(f, c);
  }
  // periodTs is the end of the period: the headers carry the time of the block's first frame,
  // periodTs - 48.
  void step(uint32_t periodTs) { RtpAudio_transmitStep(t.e(), render.blk, periodTs); }
  std::vector<SentDatagram>& sent() { return t.fake.transport.sent; }
};

TEST_F(TxFixture, MulticastL24StereoWireFormat) {
  setTx(t.rtp().mcastTx[0], sdp(kSrc, kGroup, 5004, 2, 3), {1, 4});
  step(10000);
  ASSERT_EQ(sent().size(), 1u);
  const SentDatagram& d = sent()[0];
  EXPECT_EQ(d.dstIp, kGroup);
  EXPECT_EQ(d.dstPort, 5004);
  // DSCP fills the upper six bits of the TOS byte, hence the factor 4: 34 becomes 136.
  EXPECT_EQ(d.tos, 34 * 4);
  ASSERT_EQ(d.udp.size(), 308u);  // 8 + 12 + 2 * 3 * 48
  const uint8_t* u = d.udp.data();
  // The captured bytes begin with the UDP header: source port, destination port, length and
  // checksum, two bytes each and big-endian.
  EXPECT_EQ(rd16(u + 0), 5004u);
  EXPECT_EQ(rd16(u + 2), 5004u);
  EXPECT_EQ(rd16(u + 4), 308u);
  // In UDP over IPv4 a zero checksum means that none was computed.
  EXPECT_EQ(rd16(u + 6), 0u);
  // RTP version 2 with no padding, extension or contributing sources; the next byte is payload
  // type 96 with the marker clear.
  EXPECT_EQ(u[8], 0x80);
  EXPECT_EQ(u[9], 0x60);
  EXPECT_EQ(rd16(u + 10), 0u);
  EXPECT_EQ(rd32(u + 12), 10000u - 48);
  // The SSRC field is zero.
  EXPECT_EQ(rd32(u + 16), 0u);
  for (int f = 0; f < 48; ++f)
    for (int j = 0; j < 2; ++j) {
      // The list {1, 4} maps stream channels to render channels: stream channel 0 carries render
      // channel 1, and stream channel 1 carries render channel 4.
      const int src = j == 0 ? 1 : 4;
      // Multicast samples are interleaved by frame. Frame 1, channel 1 starts at 20 + (1 * 2 + 1)
      // * 3 = 29.
      const uint8_t* s = u + 20 + (f * 2 + j) * 3;
      const uint32_t want = static_cast<uint32_t>(pattern(f, src));
      EXPECT_EQ(s[0], want >> 24);
      EXPECT_EQ(s[1], (want >> 16) & 0xFF);
      EXPECT_EQ(s[2], (want >> 8) & 0xFF) << "frame " << f << " channel " << j;
    }
  // One step hands its sends over with a single flush.
  EXPECT_EQ(t.fake.transport.flushes, 1);
}

TEST_F(TxFixture, SequenceRunsPerRecordAndWraps) {
  setTx(t.rtp().mcastTx[0], sdp(kSrc, kGroup, 5004, 2, 3), {0, 1});
  setTx(t.rtp().mcastTx[1], sdp(kSrc, kGroup + 1, 5004, 1, 2), {0});
  for (uint32_t p = 0; p < 3; ++p) step(1000 + 48 * p);
  ASSERT_EQ(sent().size(), 6u);
  for (uint32_t p = 0; p < 3; ++p) {
    // Each step sends record 0 and then record 1, so period p sits at indexes 2p and 2p + 1. Both
    // records count from 0 on their own.
    EXPECT_EQ(rd16(sent()[2 * p].udp.data() + 10), p);
    EXPECT_EQ(rd16(sent()[2 * p + 1].udp.data() + 10), p);
    EXPECT_EQ(rd32(sent()[2 * p].udp.data() + 12), 1000u + 48 * p - 48);
  }
  // Index 6 now carries 65535 and index 8 the wrapped 0; the odd indexes between them belong to
  // record 1.
  t.rtp().mcastTx[0].seq = 65535;
  step(2000);
  step(2048);
  EXPECT_EQ(rd16(sent()[6].udp.data() + 10), 65535u);
  EXPECT_EQ(rd16(sent()[8].udp.data() + 10), 0u);
  // Setting the record again restarts its sequence.
  setTx(t.rtp().mcastTx[0], sdp(kSrc, kGroup, 5004, 2, 3), {0, 1});
  step(2096);
  EXPECT_EQ(rd16(sent()[10].udp.data() + 10), 0u);
}

TEST_F(TxFixture, ChannelNamingNoRenderChannelCarriesZeros) {
  // Channel 5 names none; channel 7 names render channel 8, beyond rtpChNumTx.
  setTx(t.rtp().mcastTx[0], sdp(kSrc, kGroup, 5004, 8, 3), {0, 1, 2, 3, 4, -1, 6, 8});
  step(500);
  ASSERT_EQ(sent().size(), 1u);
  const uint8_t* u = sent()[0].udp.data();
  // Silent channels keep their place in the frame, so the length is still that of 8 channels: 20 +
  // 1152 bytes.
  ASSERT_EQ(sent()[0].udp.size(), 20u + 8 * 3 * 48);
  for (int f = 0; f < 48; ++f)
    for (int j = 0; j < 8; ++j) {
      const uint8_t* s = u + 20 + (f * 8 + j) * 3;
      const bool silent = j == 5 || j == 7;
      SCOPED_TRACE(testing::Message() << "frame " << f << " channel " << j);
      if (silent) {
        EXPECT_EQ(s[0] | s[1] | s[2], 0);
      } else {
        EXPECT_EQ(s[0], static_cast<uint32_t>(pattern(f, j)) >> 24);
        EXPECT_EQ(s[1], j);
        EXPECT_EQ(s[2], f);
      }
    }
}

// A unicast datagram has an 8-byte header after the UDP header, holding the channel mask, the slot
// and the timestamp. The samples follow as one block of 48 frames per carried channel, not
// interleaved.
TEST_F(TxFixture, UnicastMaskSlotAndPlanarSamples) {
  // Channels 0, -1, 2, 3 -> mask 0x0D; rtpTsOffset 7 is the receiver's slot.
  setTx(t.rtp().ucastTx[0], sdp(kSrc, kPeer, 5004, 4, 3, 7), {0, -1, 2, 3});
  step(7000);
  ASSERT_EQ(sent().size(), 1u);
  const SentDatagram& d = sent()[0];
  EXPECT_EQ(d.dstIp, kPeer);
  EXPECT_EQ(d.dstPort, 5004);
  const uint8_t* u = d.udp.data();
  ASSERT_EQ(d.udp.size(), 16u + 3 * 48 * 3);
  EXPECT_EQ(rd16(u + 4), d.udp.size());
  EXPECT_EQ(u[8], 0);
  EXPECT_EQ(u[9], 0x0D);
  EXPECT_EQ(u[10], 0x00);
  EXPECT_EQ(u[11], 0x07);
  EXPECT_EQ(rd32(u + 12), 7000u - 48);  // no offset added
  // A channel left out of the mask takes no space, so block 1 holds channel 2 and not channel 1.
  const int carried[] = {0, 2, 3};
  for (int b = 0; b < 3; ++b)
    for (int f = 0; f < 48; ++f) {
      // Block 1, frame 2 starts at 16 + (1 * 48 + 2) * 3 = 166.
      const uint8_t* s = u + 16 + (b * 48 + f) * 3;
      EXPECT_EQ(s[1], carried[b]) << "block " << b << " frame " << f;
      EXPECT_EQ(s[2], f);
    }
}

TEST_F(TxFixture, UnicastSlotIsLow16BitsAndEmptyMaskSendsHeaderOnly) {
  setTx(t.rtp().ucastTx[0], sdp(kSrc, kPeer, 5004, 2, 2, 0x12340102), {-1, -1});
  step(100);
  ASSERT_EQ(sent().size(), 1u);
  const std::vector<uint8_t>& u = sent()[0].udp;
  // 8 bytes of UDP header and 8 of stream header: with no channel carried the datagram still goes
  // out, without samples.
  ASSERT_EQ(u.size(), 16u);
  EXPECT_EQ(u[9], 0);
  EXPECT_EQ(rd16(u.data() + 10), 0x0102u);
}

TEST_F(TxFixture, EveryDatagramGoesToPort5004) {
  // Port 6000 makes the record active, as any nonzero port would, but has no say in where the
  // datagram goes.
  setTx(t.rtp().mcastTx[0], sdp(kSrc, kGroup, 6000, 1, 3), {0});
  setTx(t.rtp().ucastTx[2], sdp(kSrc, kPeer, 6000, 1, 3, 2), {0});
  step(100);
  ASSERT_EQ(sent().size(), 2u);
  for (const SentDatagram& d : sent()) {
    EXPECT_EQ(d.dstPort, 5004);
    EXPECT_EQ(rd16(d.udp.data()), 5004u);
  }
}

TEST_F(TxFixture, SampleConversionTakesTopBytes) {
  const struct {
    const char* name;
    int32_t sample;
    uint8_t sbn;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"L24", 0x12345678, 3, {0x12, 0x34, 0x56}},
      {"L16", 0x12345678, 2, {0x12, 0x34}},
      {"8 bit", 0x12345678, 1, {0x12}},
      {"32 bit", 0x12345678, 4, {0x12, 0x34, 0x56, 0x78}},
      {"negative L24", static_cast<int32_t>(0xFEDCBA98u), 3, {0xFE, 0xDC, 0xBA}},
      {"full scale negative L16", INT32_MIN, 2, {0x80, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent().clear();
    // Frame 0 of channel 0 is the first sample in both layouts, so its bytes directly follow the
    // header: at 16 in unicast and at 20 in multicast.
    render.at(0, 0) = c.sample;
    setTx(t.rtp().mcastTx[0], sdp(kSrc, kGroup, 5004, 1, c.sbn), {0});
    setTx(t.rtp().ucastTx[0], sdp(kSrc, kPeer, 5004, 1, c.sbn, 0), {0});
    step(4800);
    ASSERT_EQ(sent().size(), 2u);
    // Unicast records are sent ahead of multicast ones, whatever order they were set in.
    const std::vector<uint8_t> ucast(sent()[0].udp.begin() + 16, sent()[0].udp.begin() + 16 + c.sbn);
    const std::vector<uint8_t> mcast(sent()[1].udp.begin() + 20, sent()[1].udp.begin() + 20 + c.sbn);
    EXPECT_EQ(ucast, c.wire);
    EXPECT_EQ(mcast, c.wire);
  }
}

TEST_F(TxFixture, InactiveAndOversizedRecordsSendNothing) {
  const struct {
    const char* name;
    sdpInfo d;
  } cases[] = {
      {"dstPort 0", sdp(kSrc, kGroup, 0, 2, 3)},
      {"srcIp 0", sdp(0, kGroup, 5004, 2, 3)},
      {"dstIp 0", sdp(kSrc, 0, 5004, 2, 3)},
      {"chNum 0", sdp(kSrc, kGroup, 5004, 0, 3)},
      {"chNum 9", sdp(kSrc, kGroup, 5004, 9, 3)},
      {"sampleByteNum 0", sdp(kSrc, kGroup, 5004, 2, 0)},
      {"sampleByteNum 5", sdp(kSrc, kGroup, 5004, 2, 5)},
      {"8 x 4 bytes x 48 frames over the 1460-byte budget", sdp(kSrc, kGroup, 5004, 8, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent().clear();
    // Each case replaces the same record, so nothing from the previous case can send. The last
    // case needs 8 * 4 * 48 = 1536 bytes of samples.
    setTx(t.rtp().mcastTx[0], c.d, {0, 1, 2, 3, 4, 5, 6, 7});
    step(100);
    EXPECT_TRUE(sent().empty());
  }
  // 7 x 4 x 48 = 1344 fits; a record at the exact budget edge is sent.
  setTx(t.rtp().mcastTx[0], sdp(kSrc, kGroup, 5004, 7, 4), {0, 1, 2, 3, 4, 5, 6});
  step(100);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].udp.size(), 20u + 1344);
}

// The counts bound the record index: with ucastNumTx 2, record 1 is sent and record 2 is not,
// although it is fully set.
TEST_F(TxFixture, RecordsBeyondSlotCountsAreSkipped) {
  t.rtp().ucastNumTx = 2;
  t.rtp().mcastNumTx = 1;
  setTx(t.rtp().ucastTx[1], sdp(kSrc, kPeer, 5004, 1, 3, 1), {0});
  setTx(t.rtp().ucastTx[2], sdp(kSrc, kPeer, 5004, 1, 3, 2), {0});
  setTx(t.rtp().mcastTx[0], sdp(kSrc, kGroup, 5004, 1, 3), {0});
  setTx(t.rtp().mcastTx[1], sdp(kSrc, kGroup + 1, 5004, 1, 3), {0});
  step(100);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[0].dstIp, kPeer);
  // In a unicast datagram these two bytes are the receiver's slot, here 1, and not a sequence
  // number.
  EXPECT_EQ(rd16(sent()[0].udp.data() + 10), 1u);
  EXPECT_EQ(sent()[1].dstIp, kGroup);
}

TEST_F(TxFixture, BusySlotDropsTheDatagramAndSequenceContinues) {
  setTx(t.rtp().mcastTx[0], sdp(kSrc, kGroup, 5004, 1, 3), {0});
  step(100);
  t.fake.transport.busy.assign(SEND_POOL_SLOTS, true);  // every send outstanding
  step(148);
  EXPECT_EQ(sent().size(), 1u);
  // The step flushes even when its datagram was dropped.
  EXPECT_EQ(t.fake.transport.flushes, 2);
  t.fake.transport.completeAll();
  step(196);
  ASSERT_EQ(sent().size(), 2u);
  // The dropped period uses up no sequence number, so the numbers run 0, 1. The gap shows in the
  // timestamps, which go from 52 to 148.
  EXPECT_EQ(rd16(sent()[1].udp.data() + 10), 1u);
  EXPECT_EQ(rd32(sent()[1].udp.data() + 12), 196u - 48);
}

TEST_F(TxFixture, DscpMarksTos) {
  setTx(t.rtp().mcastTx[0], sdp(kSrc, kGroup, 5004, 1, 3), {0});
  const struct {
    uint8_t dscp;
    uint8_t tos;
  } cases[] = {{34, 136}, {0, 0}, {46, 184}, {63, 252}};
  for (const auto& c : cases) {
    sent().clear();
    // The record is not set again, so the new value must take effect at the next step.
    t.rtp().dscp = c.dscp;
    step(100);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].tos, c.tos) << "dscp " << int(c.dscp);
  }
}

// The local route writes render channels into their rings at W = T - fpp + L.
struct LocalRoute : TxFixture {
  void SetUp() override {
    TxFixture::SetUp();
    // Render channel 2 is routed into ring 5.
    t.rtp().chTx[2] = 5;
    t.rtp().chTx[3] = 64;  // no such ring: ignored
    // Window as a capture fill of the previous period T - 48 leaves it.
    t.rtp().ringWindow = RingWindow{10000, 1920};
  }
};

TEST_F(LocalRoute, WritesAtLinkOffset) {
  step(10000);
  // W is 10144, which is 144 frames after the window's base of 10000.
  const uint32_t w = 10000 - 48 + 192;
  EXPECT_EQ(t.rtp().lastWriteTs[5], w);
  // readPos 1920 + 4 * 144 = 2496 -> 192 bytes after the wrap.
  for (int f = 0; f < 48; ++f) EXPECT_EQ(t.rtp().rings[5][48 + f], pattern(f, 2)) << f;
  EXPECT_EQ(ringAt(t, 5, w), pattern(0, 2));
  // Ring 4 is no channel's target and keeps its initial write time.
  EXPECT_EQ(t.rtp().lastWriteTs[4], 0u);
}

// W is 10144 in the first and third cases: before the base 10200, then 134 frames after 10010,
// which is no multiple of 48. With link offset 624, W is 10576, and a block starting at frame 576
// lies past the 576-frame ring.
TEST_F(LocalRoute, NothingWrittenOutsideWindowOrOffPeriod) {
  const struct {
    const char* name;
    RingWindow win;
    int32_t linkOffset;
  } cases[] = {
      {"write time before base", RingWindow{10200, 0}, 192},
      {"block past ring end", RingWindow{10000, 0}, 624},
      {"not period aligned after resync", RingWindow{10010, 0}, 192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.rtp().ringWindow = c.win;
    t.rtp().linkOffsetFrameNum = c.linkOffset;
    // Ring and write time are cleared for each case, so a nonzero value can only come from this
    // step.
    t.rtp().lastWriteTs[5] = 0;
    std::fill(std::begin(t.rtp().rings[5]), std::end(t.rtp().rings[5]), 0);
    step(10000);
    EXPECT_EQ(t.rtp().lastWriteTs[5], 0u);
    EXPECT_TRUE(std::all_of(std::begin(t.rtp().rings[5]), std::end(t.rtp().rings[5]), [](int32_t s) { return s == 0; }));
  }
  // The exact fit: block ends at the ring's last frame.
  t.rtp().ringWindow = RingWindow{10000 - 48 + 192 - 528, 0};
  // The base is 9616, so the block starts 528 frames in, a multiple of 48, and fills frames 528 to
  // 575.
  t.rtp().linkOffsetFrameNum = 192;
  step(10000);
  EXPECT_EQ(t.rtp().lastWriteTs[5], 10000u - 48 + 192);
  EXPECT_EQ(t.rtp().rings[5][528], pattern(0, 2));
  EXPECT_EQ(t.rtp().rings[5][575], pattern(47, 2));
}

TEST_F(LocalRoute, PauseSendsNothingAndWritesNoRing) {
  setTx(t.rtp().mcastTx[0], sdp(kSrc, kGroup, 5004, 2, 3), {0, 1});
  t.rtp().rtpPause = 1;
  // The render meter window is 4800 / 40 = 120 frames: three periods close it.
  for (int p = 0; p < 3; ++p) step(10000);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(t.rtp().lastWriteTs[5], 0u);
  // Metering goes on during a pause: 144 frames were counted, one window of 120 closed and 24
  // frames are left in the next.
  EXPECT_EQ(t.rtp().meterTx.frameCount, 144 - 120);
  // Channel 1's samples have top 16 bits 0x8101: h = -32511, h * h = 1056965121.
  EXPECT_EQ(t.rtp().meterTx.level[1], 1056965121u);
  t.rtp().rtpPause = 0;
  step(10000);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(rd16(sent()[0].udp.data() + 10), 0u);  // nothing was used up while paused
  EXPECT_NE(t.rtp().lastWriteTs[5], 0u);
}

}  // namespace
