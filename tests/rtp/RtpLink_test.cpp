// Two engines in one process joined by an in-memory network: a known signal
// on A's render channels arrives on B's capture channels sample-exact, with a
// delay of exactly linkOffsetFrameNum - 2 * frameNumPerPeriod media frames.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "driver/TimerManager.h"
#include "rtp/RtpTestKit.h"

using namespace rtptest;

namespace {

constexpr uint32_t kIpA = ip(10, 0, 0, 1);
constexpr uint32_t kIpB = ip(10, 0, 0, 2);
constexpr uint32_t kGroup = ip(239, 69, 1, 1);

// A transport that also hands every datagram to the network: unicast to the
// engine that owns the destination address, multicast to every other engine.
struct MemNet;
struct LinkedTransport : FakeTransport {
  MemNet* net = nullptr;
  uint32_t self = 0;
  void send(uint8_t* buf, uint32_t dstIp, uint8_t tos) override;
};

struct MemNet {
  struct Pending {
    uint32_t from;
    uint32_t to;
    std::vector<uint8_t> ipDatagram;
  };
  std::map<uint32_t, LinkedTransport*> nodes;
  std::deque<Pending> inFlight;
  // Delivers everything sent so far, as the receive thread would.
  void deliverAll() {
    while (!inFlight.empty()) {
      const Pending p = std::move(inFlight.front());
      inFlight.pop_front();
      for (auto& [addr, node] : nodes) {
        const bool wanted = isMulticastIp(p.to) ? addr != p.from : addr == p.to;
        if (wanted) node->deliver(p.ipDatagram);
      }
    }
  }
};

void LinkedTransport::send(uint8_t* buf, uint32_t dstIp, uint8_t tos) {
  FakeTransport::send(buf, dstIp, tos);
  const SentDatagram& d = sent.back();
  // The IPv4 + UDP framing as the receiving transport hands it on.
  std::vector<uint8_t> payload(d.udp.begin() + 8, d.udp.end());
  net->inFlight.push_back({self, dstIp, makeIpv4Udp(self, dstIp, d.dstPort, payload)});
  sent.clear();  // keep memory flat over long runs
}

bool receiveThunk(void* ctx, const uint8_t* d, size_t len) {
  return RtpAudio_receive(static_cast<Engine*>(ctx), d, len);
}

// Render sample of channel c at media frame ts. For L24 only the top 24 bits
// travel, for 4-byte samples all 32.
int32_t signal(uint32_t ts, int c) {
  uint32_t x = ts * 2654435761u ^ static_cast<uint32_t>(c) * 40503u;
  x ^= x >> 13;
  return static_cast<int32_t>(x * 0x9E3779B1u);
}

struct Node {
  TestEngine t;
  LinkedTransport transport;
  Block render{8, 48};
  Block capture{8, 48};
  Node(MemNet& net, uint32_t addr) {
    transport.net = &net;
    transport.self = addr;
    net.nodes[addr] = &transport;
    t.engine->plat.transport = &transport;
    startRecords(t, 8, 8);
    transport.receiveOn(receiveThunk, t.e());
  }
};

struct LinkCase {
  const char* name;
  bool multicast;
  uint8_t sbn;
  int32_t linkOffset;
  int32_t tsOffset;           // multicast: sender's and receiver's rtpTsOffset
  std::vector<int16_t> src;   // A's render channel per stream channel
  std::vector<int16_t> ring;  // B's ring per stream channel
};

// Printed by name: the default printer dumps the bytes (pointers included),
// which would make the test names change from run to run.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

std::string linkCaseName(const ::testing::TestParamInfo<LinkCase>& p) { return p.param.name; }

const LinkCase kLinkCases[] = {
    {"mcastL24", true, 3, 192, 0, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"mcast32bit", true, 4, 192, 0, {7, 6, 5, 4, 3, 2, -1}, {0, 1, 2, 3, 4, 5, 6}},
    {"mcastL16TsOffsetLongLink", true, 2, 384, 0x7654321, {0, 1}, {3, 2}},
    {"ucastL24", false, 3, 192, 0, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"ucast32bitGaps", false, 4, 192, 0, {0, -1, 2, 3}, {4, 5, -1, 7}},
    {"ucast8bitLongLink", false, 1, 288, 0, {1, 3, 5}, {6, 0, 2}},
};

class TwoEngines : public ::testing::TestWithParam<LinkCase> {};

TEST_P(TwoEngines, SignalArrivesSampleExactAfterLinkOffsetLessTwoPeriods) {
  const LinkCase& c = GetParam();
  MemNet net;
  Node a(net, kIpA);
  Node b(net, kIpB);
  const uint8_t chNum = static_cast<uint8_t>(c.src.size());
  b.t.rtp().linkOffsetFrameNum = c.linkOffset;
  if (c.multicast) {
    setTx(a.t.rtp().mcastTx[0], sdp(kIpA, kGroup, 5004, chNum, c.sbn, c.tsOffset), c.src);
    setRx(b.t.rtp().mcastRx[0], sdp(kIpA, kGroup, 5004, chNum, c.sbn, c.tsOffset), c.ring);
  } else {
    // The unicast record's offset is B's slot for the stream.
    setTx(a.t.rtp().ucastTx[0], sdp(kIpA, kIpB, 5004, chNum, c.sbn, 5), c.src);
    setRx(b.t.rtp().ucastRx[5], sdp(kIpA, kIpB, 5004, chNum, c.sbn), c.ring);
  }
  // B's capture channel i plays ring i.
  for (int i = 0; i < 8; ++i) b.t.rtp().chRx[i] = static_cast<int16_t>(i);
  // Which render channel feeds each capture channel, and its mask of bits.
  int renderOf[8];
  std::fill(std::begin(renderOf), std::end(renderOf), -1);
  for (size_t j = 0; j < c.src.size(); ++j)
    if (c.ring[j] >= 0) renderOf[c.ring[j]] = c.src[j];
  const uint32_t keep = c.sbn == 4 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (8 * c.sbn));

  const int32_t fpp = 48;
  const uint32_t delay = static_cast<uint32_t>(c.linkOffset - 2 * fpp);
  const uint32_t t0 = 0xFFFFF000u;  // run across the 2^32 wrap of the timestamps
  // Both engines ran one period before A's stream starts, so B's ring window
  // is anchored when the first datagram arrives.
  RtpAudio_captureFill(a.t.e(), a.capture.blk, t0 - 48);
  RtpAudio_captureFill(b.t.e(), b.capture.blk, t0 - 48);
  int checked = 0;
  for (int p = 0; p < 60; ++p) {
    const uint32_t periodTs = t0 + static_cast<uint32_t>(p * fpp);
    // The render block of period T holds media frames T - fpp .. T - 1.
    for (int f = 0; f < fpp; ++f)
      for (int ch = 0; ch < 8; ++ch) a.render.at(f, ch) = signal(periodTs - 48 + static_cast<uint32_t>(f), ch);
    a.t.rtp().mediaClockNow = periodTs;
    b.t.rtp().mediaClockNow = periodTs;
    RtpAudio_transmitStep(a.t.e(), a.render.blk, periodTs);
    RtpAudio_transmitStep(b.t.e(), b.render.blk, periodTs);
    net.deliverAll();
    RtpAudio_captureFill(a.t.e(), a.capture.blk, periodTs);
    RtpAudio_captureFill(b.t.e(), b.capture.blk, periodTs);
    // Capture frame f of period T is render frame f of period T - delay.
    const uint32_t renderedPeriod = periodTs - delay;
    const bool arrived = static_cast<int32_t>(renderedPeriod - t0) >= 0;
    for (int ch = 0; ch < 8; ++ch)
      for (int f = 0; f < fpp; ++f) {
        const int32_t got = b.capture.at(f, ch);
        int32_t want = 0;
        if (arrived && renderOf[ch] >= 0)
          want = static_cast<int32_t>(
              static_cast<uint32_t>(signal(renderedPeriod - 48 + static_cast<uint32_t>(f), renderOf[ch])) & keep);
        ASSERT_EQ(got, want) << "period " << p << " capture channel " << ch << " frame " << f;
        checked += arrived && renderOf[ch] >= 0;
      }
  }
  EXPECT_GT(checked, 40 * 48);
  const RtpRxStream& rx = c.multicast ? b.t.rtp().mcastRx[0] : b.t.rtp().ucastRx[5];
  EXPECT_EQ(rx.stats.total, 60u);
  EXPECT_EQ(rx.stats.notContinue, 0u);
  EXPECT_EQ(rx.stats.exceedDelay, 0u);
}

// Senders and receivers whose periods differ, their grids out of phase and
// the receiver's fill late, in steps of 24 media frames: A sends a stereo
// L24 multicast stream at its period, B reads its rings at its own. B plays
// ring time r = render frame r - linkOffset; only frames that truly came
// after B's reader passed them may be silent, and those, and no others, are
// counted. 4 ms receivers once had rings of 576 frames under a link offset
// of 768, so every fourth 1 ms block was refused unseen; a 4 ms block that
// began before a 1 ms reader's base was dropped whole.
struct PeriodCase {
  const char* name;
  int32_t senderFpp, receiverFpp;
  int32_t linkOffset;      // 0: what B's start sets
  int32_t receiverPhase;   // B's period grid, in frames after A's
  int32_t fillLag;         // B's capture fill this many frames after its grid point
  bool deliverBeforeFill;  // datagrams of a step reach B before its fill of that step
  int32_t pathDelay;       // frames from A's send to B, below A's period
  int32_t lostLead;        // of each datagram, the first frames that come after B read them
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

class MixedPeriods : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(MixedPeriods, OnlyFramesReallyLateAreLostAndEachIsCounted) {
  const PeriodCase& c = GetParam();
  MemNet net;
  TestEngine a;
  TestEngine b;
  LinkedTransport ta;
  LinkedTransport tb;
  ta.net = tb.net = &net;
  ta.self = kIpA;
  tb.self = kIpB;
  net.nodes[kIpA] = &ta;
  net.nodes[kIpB] = &tb;
  a.engine->plat.transport = &ta;
  b.engine->plat.transport = &tb;
  tb.receiveOn(receiveThunk, b.e());
  startRecords(a, 2, 2, 48000, c.senderFpp);
  startRecords(b, 2, 2, 48000, c.receiverFpp);
  if (c.linkOffset != 0) {
    ASSERT_TRUE(RtpAudio_setLinkOffset(b.e(), c.linkOffset, 48000, c.receiverFpp)) << b.e()->reason;
  }
  const int32_t link = b.rtp().linkOffsetFrameNum;
  ASSERT_LT(link + c.receiverFpp, b.rtp().ringLenBytes / 4) << "the ring holds the link offset";
  setTx(a.rtp().mcastTx[0], sdp(kIpA, kGroup, 5004, 2, 3), {0, 1});
  setRx(b.rtp().mcastRx[0], sdp(kIpA, kGroup, 5004, 2, 3), {0, 1});
  b.rtp().chRx[0] = 0;
  b.rtp().chRx[1] = 1;
  Block render{2, c.senderFpp};
  Block capture{2, c.receiverFpp};
  const uint32_t keep = 0xFFFFFF00u;
  const uint32_t t0 = 0x40000000u;  // A's first period carries t0 .. t0 + fpp - 1
  uint32_t sentEnd = t0;            // frames A has sent
  uint32_t arrivedEnd = t0;         // of them, delivered to B
  int64_t played = 0;
  uint32_t datagrams = 0;
  auto fillB = [&](uint32_t tau) {
    const int32_t g = static_cast<int32_t>(tau - t0) - c.fillLag - c.receiverPhase;
    if (g % c.receiverFpp != 0) return;
    const uint32_t periodTs = tau - static_cast<uint32_t>(c.fillLag);
    b.rtp().mediaClockNow = tau;
    RtpAudio_captureFill(b.e(), capture.blk, periodTs);
    for (int f = 0; f < c.receiverFpp; ++f) {
      const uint32_t x = periodTs + static_cast<uint32_t>(c.receiverFpp + f - link);  // render frame played
      // Arrived before this read: it must play. Frames that arrive after it
      // are the late ones and are silent (the read found nothing).
      const bool arrived = static_cast<int32_t>(x - t0) >= 0 && static_cast<int32_t>(x - arrivedEnd) < 0;
      for (int ch = 0; ch < 2; ++ch) {
        const int32_t want = arrived ? static_cast<int32_t>(static_cast<uint32_t>(signal(x, ch)) & keep) : 0;
        ASSERT_EQ(capture.at(f, ch), want)
            << "fill " << periodTs << " frame " << f << " (render frame " << x - t0 << ")";
      }
      if (arrived) ++played;
    }
  };
  const int32_t steps = 200 * 48 / 24;
  for (int32_t i = -16; i < steps; ++i) {
    const uint32_t tau = t0 + static_cast<uint32_t>(i * 24);
    if (i > 0 && (i * 24) % c.senderFpp == 0) {
      const uint32_t periodTs = tau;  // the block holds T - fpp .. T - 1
      for (int f = 0; f < c.senderFpp; ++f)
        for (int ch = 0; ch < 2; ++ch) render.at(f, ch) = signal(periodTs - static_cast<uint32_t>(c.senderFpp - f), ch);
      RtpAudio_transmitStep(a.e(), render.blk, periodTs);
      sentEnd = periodTs;
      ++datagrams;
    }
    const bool arrive = i > 0 && (i * 24 - c.pathDelay) % c.senderFpp == 0;
    auto deliver = [&] {
      net.deliverAll();
      arrivedEnd = sentEnd;
    };
    if (arrive && c.deliverBeforeFill) deliver();
    fillB(tau);
    if (HasFatalFailure()) return;
    if (arrive && !c.deliverBeforeFill) deliver();
  }
  EXPECT_GT(played, 150 * 48 * (c.senderFpp - c.lostLead) / c.senderFpp);
  const RxStreamStats& st = b.rtp().mcastRx[0].stats;
  EXPECT_EQ(st.total, datagrams);
  EXPECT_EQ(st.notContinue, 0u);
  EXPECT_EQ(st.tooEarly, 0u);
  EXPECT_EQ(st.exceedDelay, c.lostLead > 0 ? datagrams : 0u);
  EXPECT_EQ(st.lostFrames, static_cast<uint64_t>(c.lostLead) * datagrams);
}

const PeriodCase kPeriodCases[] = {
    {"ms1to1", 48, 48, 0, 0, 0, true, 0, 0},
    {"ms1to4FillLate", 48, 192, 0, 0, 48, true, 0, 0},
    {"ms4to4OutOfPhaseFillLate", 192, 192, 0, 96, 144, true, 0, 0},
    {"ms2to4FillLate", 96, 192, 0, 48, 96, true, 0, 0},
    // Ring time n + 240 (n: a block's first frame) is behind B's reader
    // (read up to n + 264) when the 4 ms block comes: its first 24 frames
    // are late, the other 168 play.
    {"ms4to1PartlyLate", 192, 48, 240, 24, 0, false, 0, 24},
    // 48 frames on the way: B's window base is n + 264 by then, past the
    // block's start; read up to n + 312, so 72 frames late, 120 play.
    {"ms4to1StraddlingTheBase", 192, 48, 240, 24, 0, false, 48, 72},
};

INSTANTIATE_TEST_SUITE_P(Periods, MixedPeriods, ::testing::ValuesIn(kPeriodCases),
                         [](const ::testing::TestParamInfo<PeriodCase>& p) { return std::string(p.param.name); });

// The same through the engines' real period step: fake clocks tick both
// engines every 1 ms, the endpoints render a frame counter pattern and record
// what the capture side delivers, phy gains are set to unity first.
struct PatternEndpoints : EngineEndpoints {
  uint32_t rendered = 0;          // render frames pulled so far
  std::vector<int32_t> captured;  // every capture frame, 8 channels each
  void setSampleRate(int32_t) override {}
  bool registerEndpoints(int32_t, int32_t) override { return true; }
  void renderPull(const AudioBlock& r) override {
    for (int f = 0; f < r.frameNum; ++f, ++rendered)
      for (int ch = 0; ch < r.chNum; ++ch) r.first[f * r.strideBytes / 4 + ch] = signal(rendered, ch);
  }
  void capturePush(const AudioBlock& k) override {
    for (int f = 0; f < k.frameNum; ++f)
      for (int ch = 0; ch < 8; ++ch) captured.push_back(ch < k.chNum ? k.first[f * k.strideBytes / 4 + ch] : 0);
  }
};

template <class Endpoints = PatternEndpoints>
struct RealNode : LinkNode<LinkedTransport, Endpoints> {
  RealNode(MemNet& net, uint32_t addr, const char* addrText)
      : LinkNode<LinkedTransport, Endpoints>(addr, addrText, [&net, addr](LinkedTransport& t, Endpoints&, Engine*) {
          t.net = &net;
          net.nodes[addr] = &t;
        }) {
    EXPECT_TRUE(this->opened);
  }
  void start() {
    ASSERT_TRUE(TimerManager_stepStatus(this->e())) << this->e()->reason;
    ASSERT_TRUE(TimerManager_stepStatus(this->e())) << this->e()->reason;
    ASSERT_EQ(this->e()->tm.state, TM_RUNNING);
  }
  void tick() {
    this->clock.ns += 1000000;
    this->timer.fire();
  }
};

std::vector<int32_t> ids32(const std::vector<int16_t>& v) { return std::vector<int32_t>(v.begin(), v.end()); }

class TwoEnginesPeriodStep : public ::testing::TestWithParam<LinkCase> {};

TEST_P(TwoEnginesPeriodStep, SignalArrivesSampleExactAfterLinkOffsetLessTwoPeriods) {
  const LinkCase& c = GetParam();
  MemNet net;
  RealNode<> a(net, kIpA, "10.0.0.1");
  RealNode<> b(net, kIpB, "10.0.0.2");
  a.start();
  b.start();
  const uint8_t chNum = static_cast<uint8_t>(c.src.size());
  const uint8_t mac[6] = {};
  ASSERT_TRUE(RtpAudio_setLinkOffset(b.e(), c.linkOffset, 48000, 48)) << b.e()->reason;
  if (c.multicast) {
    ASSERT_TRUE(
        RtpAudio_setMcastTx(a.e(), 0, sdp(kIpA, kGroup, 5004, chNum, c.sbn, c.tsOffset), ids32(c.src).data(), mac))
        << a.e()->reason;
    ASSERT_TRUE(RtpAudio_setMcastRx(b.e(), 0, sdp(kIpA, kGroup, 5004, chNum, c.sbn, c.tsOffset), ids32(c.ring).data()))
        << b.e()->reason;
  } else {
    ASSERT_TRUE(RtpAudio_setUcastTx(a.e(), 0, sdp(kIpA, kIpB, 5004, chNum, c.sbn, 5), ids32(c.src).data(), mac))
        << a.e()->reason;
    ASSERT_TRUE(RtpAudio_setUcastRx(b.e(), 5, sdp(kIpA, kIpB, 5004, chNum, c.sbn), ids32(c.ring).data()))
        << b.e()->reason;
  }
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(RtpAudio_setChRx(b.e(), i, i));
  int renderOf[8];
  std::fill(std::begin(renderOf), std::end(renderOf), -1);
  for (size_t j = 0; j < c.src.size(); ++j)
    if (c.ring[j] >= 0) renderOf[c.ring[j]] = c.src[j];
  const uint32_t keep = c.sbn == 4 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (8 * c.sbn));

  const int periods = 80;
  for (int p = 0; p < periods; ++p) {
    a.tick();
    b.tick();
    net.deliverAll();
  }
  ASSERT_EQ(b.endpoints.captured.size(), static_cast<size_t>(periods * 48 * 8));
  // Capture frame m holds render frame m - (linkOffset - 2 * 48) of A.
  const int64_t delay = c.linkOffset - 2 * 48;
  int64_t checked = 0;
  for (int64_t m = 0; m < periods * 48; ++m)
    for (int ch = 0; ch < 8; ++ch) {
      const int64_t n = m - delay;
      int32_t want = 0;
      if (n >= 0 && renderOf[ch] >= 0) {
        want = static_cast<int32_t>(static_cast<uint32_t>(signal(static_cast<uint32_t>(n), renderOf[ch])) & keep);
        ++checked;
      }
      ASSERT_EQ(b.endpoints.captured[static_cast<size_t>(m * 8 + ch)], want)
          << "capture frame " << m << " channel " << ch;
    }
  EXPECT_GT(checked, 60 * 48);
  const RtpRxStream& rx = c.multicast ? b.e()->tm.rtp.mcastRx[0] : b.e()->tm.rtp.ucastRx[5];
  EXPECT_EQ(rx.stats.total, static_cast<uint32_t>(periods));
  EXPECT_EQ(rx.stats.notContinue, 0u);
  EXPECT_EQ(rx.stats.exceedDelay, 0u);
}

// One impulse on render channel 0 at render frame kImpulse (counted from the
// first period step) and, per step, the period timestamp; the capture side
// notes the step and the place where the impulse comes out on channel 0.
struct ImpulseEndpoints : EngineEndpoints {
  static constexpr int64_t kImpulse = 4000;
  const Engine* engine = nullptr;
  int64_t rendered = 0;
  std::vector<uint64_t> stepTs;  // the period timestamp of each step
  int64_t pullStep = -1, pullPlace = -1, pushStep = -1, pushPlace = -1;
  void setSampleRate(int32_t) override {}
  bool registerEndpoints(int32_t, int32_t) override { return true; }
  void renderPull(const AudioBlock& r) override {
    for (int f = 0; f < r.frameNum; ++f, ++rendered)
      if (rendered == kImpulse) {
        r.first[f * r.strideBytes / 4] = 0x40000000;
        pullStep = static_cast<int64_t>(stepTs.size());
        pullPlace = f;
      }
  }
  void capturePush(const AudioBlock& k) override {
    for (int f = 0; f < k.frameNum; ++f)
      if (k.first[f * k.strideBytes / 4] != 0 && pushStep < 0) {
        pushStep = static_cast<int64_t>(stepTs.size());
        pushPlace = f;
      }
    stepTs.push_back(engine->tm.periodTs);
  }
  // Media frame of the impulse: render, its timestamp; capture, the frame of
  // the capture period that carried it.
  int64_t pulledAt() const { return static_cast<int64_t>(stepTs.at(static_cast<size_t>(pullStep))) - 48 + pullPlace; }
  int64_t pushedAt() const { return static_cast<int64_t>(stepTs.at(static_cast<size_t>(pushStep))) - 48 + pushPlace; }
};

struct LatencyCase {
  const char* name;
  bool looped;       // one card to itself, else card A to card B
  uint64_t phaseNs;  // how far B's (or the card's) ticks lie behind the grid
  int32_t linkOffset;
};
void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

const LatencyCase kLatencyCases[] = {
    {"loopedOnGrid", true, 0, 192},           {"loopedOffGrid", true, 437'000, 240},
    {"loopedLongLink", true, 913'000, 480},   {"cardToCardSamePhase", false, 0, 240},
    {"cardToCardLateB", false, 437'000, 240}, {"cardToCardLateBLongLink", false, 979'000, 288},
};

class Latency : public ::testing::TestWithParam<LatencyCase> {};

// Both cards' clocks show the same (PTP) time; B's timer fires phaseNs after
// A's. The impulse pulled at media frame m by the render step of media
// frame T comes out as capture frame m + linkOffset - 2 periods, in the
// capture step of T + linkOffset - 2 periods, to the frame, whatever the
// phase of the cards' ticks: the periods start on the media grid.
TEST_P(Latency, ImpulseComesOutLinkOffsetLessTwoPeriodsLaterToTheFrame) {
  const LatencyCase& c = GetParam();
  MemNet net;
  RealNode<ImpulseEndpoints> a(net, kIpA, "10.0.0.1");
  RealNode<ImpulseEndpoints> bNode(net, kIpB, "10.0.0.2");
  RealNode<ImpulseEndpoints>& b = c.looped ? a : bNode;
  const uint32_t ipB = c.looped ? kIpA : kIpB;
  a.endpoints.engine = a.e();
  b.endpoints.engine = b.e();
  b.clock.ns += c.phaseNs;
  a.start();
  if (!c.looped) b.start();
  ASSERT_TRUE(RtpAudio_setLinkOffset(b.e(), c.linkOffset, 48000, 48)) << b.e()->reason;
  const uint8_t mac[6] = {};
  const int32_t src[2] = {0, 1};
  ASSERT_TRUE(RtpAudio_setUcastTx(a.e(), 0, sdp(kIpA, ipB, 5004, 2, 3, 5), src, mac)) << a.e()->reason;
  ASSERT_TRUE(RtpAudio_setUcastRx(b.e(), 5, sdp(kIpA, ipB, 5004, 2, 3), src)) << b.e()->reason;
  ASSERT_TRUE(RtpAudio_setChRx(b.e(), 0, 0));
  for (int p = 0; p < 120; ++p) {
    a.tick();
    if (!c.looped) {
      b.clock.ns = a.clock.ns + c.phaseNs;
      b.timer.fire();
    }
    net.deliverAll();
  }
  const ImpulseEndpoints& tx = a.endpoints;
  const ImpulseEndpoints& rx = b.endpoints;
  ASSERT_GE(tx.pullStep, 0);
  ASSERT_GE(rx.pushStep, 0) << "the impulse never came out";
  const int64_t latency = TimerManager_latencyFrames(b.e());
  EXPECT_EQ(latency, c.linkOffset - 96);
  EXPECT_EQ(rx.pushedAt() - tx.pulledAt(), latency);
  // The step that pushes it runs that much after the step that pulled it,
  // at the same place in its period.
  EXPECT_EQ(
      static_cast<int64_t>(rx.stepTs[static_cast<size_t>(rx.pushStep)] - tx.stepTs[static_cast<size_t>(tx.pullStep)]),
      latency);
  EXPECT_EQ(rx.pushPlace, tx.pullPlace);
  EXPECT_EQ(tx.stepTs.front() % 48, 0u);
  EXPECT_EQ(rx.stepTs.front() % 48, 0u);
}

INSTANTIATE_TEST_SUITE_P(Impulse, Latency, ::testing::ValuesIn(kLatencyCases),
                         [](const ::testing::TestParamInfo<LatencyCase>& p) { return std::string(p.param.name); });

// Through the real state machine: prepared, running before the first period
// (resync still set) and stopped again all ignore datagrams; only a running
// engine whose first period has re-anchored the timestamp takes them.
TEST(RtpStates, DatagramsCountOnlyWhileRunningAndAnchored) {
  MemNet net;
  RealNode<> b(net, kIpB, "10.0.0.2");
  const int32_t rings[2] = {0, 1};
  auto datagram = [&] {
    const uint32_t ts = static_cast<uint32_t>(b.e()->tm.periodTs);
    return makeIpv4Udp(kIpA, kGroup, 5004, rtpPayload(ts, 2, 3, 48, [](int f, int) { return f << 8; }));
  };
  auto total = [&] { return b.e()->tm.rtp.mcastRx[0].stats.total; };
  auto direct = [&] {
    const std::vector<uint8_t> d = datagram();
    return RtpAudio_receive(b.e(), d.data(), d.size());
  };
  ASSERT_TRUE(TimerManager_stepStatus(b.e())) << b.e()->reason;  // prepared
  ASSERT_TRUE(RtpAudio_setMcastRx(b.e(), 0, sdp(kIpA, kGroup, 5004, 2, 3), rings)) << b.e()->reason;
  EXPECT_FALSE(direct());
  ASSERT_TRUE(TimerManager_stepStatus(b.e())) << b.e()->reason;  // running, resync set
  ASSERT_EQ(b.e()->tm.state, TM_RUNNING);
  EXPECT_FALSE(b.transport.deliver(datagram()));
  b.tick();  // first period: timestamp anchored, resync cleared
  EXPECT_TRUE(b.transport.deliver(datagram()));
  EXPECT_EQ(total(), 1u);
  ASSERT_TRUE(TimerManager_resetRtpTs(b.e()));  // resync requested by a command
  EXPECT_FALSE(b.transport.deliver(datagram()));
  b.tick();
  EXPECT_TRUE(b.transport.deliver(datagram()));
  ASSERT_TRUE(TimerManager_stepStatus(b.e()));  // stopped
  EXPECT_FALSE(direct());
  EXPECT_EQ(total(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Formats, TwoEngines, ::testing::ValuesIn(kLinkCases), linkCaseName);

INSTANTIATE_TEST_SUITE_P(Formats, TwoEnginesPeriodStep, ::testing::ValuesIn(kLinkCases), linkCaseName);

}  // namespace

// A stall of the whole machine (a virtual machine whose host did not run it):
// both cards' ticks come late together, the receiver's first. It must not
// read the periods whose data the sender owes from the stall before the
// sender's own catch-up has sent it: no frame is lost while both can catch
// up (the stall within the rings' bound: 6 ms at a 5 ms link offset).
struct StallCase {
  const char* name;
  uint64_t stallNs;
  int32_t linkOffset;
  // Each period the receiver's tick runs before the sender's, and the stall
  // begins between them: the sender's datagram of that period was still to
  // be sent (a stall inside its step looks the same to the receiver).
  bool receiverFirst;
  // Only the sender stalls (its timer thread held up); the receiver ticks on.
  bool senderOnly = false;
  // The sender resumes this long after the receiver (its catch-up reaches
  // the network that much later: a slow first step after the stall).
  uint64_t senderLaterNs = 0;
  // The receiver's stall begins this long after the sender's, and it
  // resumes first (too little late to hold by its own lateness alone).
  uint64_t receiverStallsLaterByNs = 0;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

const StallCase kStallCases[] = {
    {"stall2800us", 2'800'000, 240, false},
    {"stall3700us", 3'700'000, 240, false},
    {"stall4200us", 4'200'000, 240, false},
    {"stall5500us", 5'500'000, 240, false},
    {"stall4600usLinkOffset6ms", 4'600'000, 288, false},
    {"stall2900usInsideTheSendersStep", 2'900'000, 240, true},
    {"stall3400usInsideTheSendersStep", 3'400'000, 240, true},
    // Past ring - link offset - 1 period (3 ms at 8 ms): still caught up.
    {"stall4200usLinkOffset8ms", 4'200'000, 384, false},
    {"senderAloneStall5500usLinkOffset8ms", 5'500'000, 384, false, true},
    {"stall3100usSendersCatchUp800usLater", 3'100'000, 240, false, false, 800'000},
    {"senderStall3000usReceiverStall1900us", 3'000'000, 240, false, false, 0, 1'100'000},
};

class WholeMachineStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(WholeMachineStall, ReceiverWaitsForTheSendersCatchUp) {
  const StallCase& c = GetParam();
  MemNet net;
  RealNode<> a(net, kIpA, "10.0.0.1");
  RealNode<> b(net, kIpB, "10.0.0.2");
  a.start();
  b.start();
  // Both cards receive with this link offset (A's own receive side sets its
  // catch-up bound as a sender too).
  ASSERT_TRUE(RtpAudio_setLinkOffset(a.e(), c.linkOffset, 48000, 48)) << a.e()->reason;
  ASSERT_TRUE(RtpAudio_setLinkOffset(b.e(), c.linkOffset, 48000, 48)) << b.e()->reason;
  const uint8_t mac[6] = {};
  const int32_t src[2] = {0, 1};
  ASSERT_TRUE(RtpAudio_setUcastTx(a.e(), 0, sdp(kIpA, kIpB, 5004, 2, 4, 5), src, mac)) << a.e()->reason;
  ASSERT_TRUE(RtpAudio_setUcastRx(b.e(), 5, sdp(kIpA, kIpB, 5004, 2, 4), src)) << b.e()->reason;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(RtpAudio_setChRx(b.e(), i, i));
  // Both clocks show one time; each tick wakes a little after its deadline,
  // A before B (or B first), and the network delivers what a tick sent before the next
  // tick runs (a veth: the receive work runs inside the send).
  uint64_t now = a.clock.ns;
  const uint64_t stallAt = now + 60'000'000;
  bool stalled = false;
  auto fire = [&](RealNode<>& n, uint64_t at) {
    n.clock.ns = at;
    n.timer.fire();
    net.deliverAll();
  };
  a.timer.nextExpiryNs = b.timer.nextExpiryNs = now + 1'000'000;
  for (int i = 0; i < 800; ++i) {
    const uint64_t dueA = a.timer.nextExpiryNs + (c.receiverFirst ? 50'000 : 20'000);
    const uint64_t dueB = b.timer.nextExpiryNs + (c.receiverFirst ? 20'000 : 50'000);
    now = std::min(dueA, dueB);
    if (!stalled && now >= stallAt && c.receiverStallsLaterByNs != 0) {
      // A stalls from here, B a little later; B resumes at the end, A 100 us after it.
      stalled = true;
      a.timer.nextExpiryNs = stallAt + c.stallNs + 100'000 - 20'000;
      continue;
    }
    if (stalled && c.receiverStallsLaterByNs != 0 && dueB < dueA && dueB >= stallAt + c.receiverStallsLaterByNs &&
        dueB < stallAt + c.stallNs) {
      b.timer.nextExpiryNs = stallAt + c.stallNs - 50'000;
      continue;
    }
    if (!stalled && now >= stallAt && c.senderOnly) {
      // The sender's next tick comes at the stall's end; B runs on meanwhile.
      stalled = true;
      a.timer.nextExpiryNs = stallAt + c.stallNs - 20'000;
      continue;
    }
    if (!stalled && now >= stallAt && (!c.receiverFirst || dueA <= dueB)) {
      // Nothing runs from stallAt on; then both at once, the receiver first.
      stalled = true;
      now = stallAt + c.stallNs;
      fire(b, now);
      if (c.senderLaterNs == 0)
        fire(a, now);
      else
        a.timer.nextExpiryNs = now + c.senderLaterNs - 20'000;
      continue;
    }
    if (dueA <= dueB)
      fire(a, dueA);
    else
      fire(b, dueB);
  }
  const RtpRxStream& rx = b.e()->tm.rtp.ucastRx[5];
  EXPECT_EQ(rx.stats.exceedDelay, 0u);
  EXPECT_EQ(rx.stats.lostFrames, 0u);
  // B's capture holds A's render, sample-exact, linkOffset - 2 periods later
  // (from the 20th period on: the streams are set up after the start).
  const int64_t delay = c.linkOffset - 2 * 48;
  const int64_t frames = static_cast<int64_t>(b.endpoints.captured.size() / 8);
  ASSERT_GT(frames, 300 * 48);
  for (int64_t m = 20 * 48; m < frames; ++m)
    for (int ch = 0; ch < 2; ++ch)
      ASSERT_EQ(b.endpoints.captured[static_cast<size_t>(m * 8 + ch)], signal(static_cast<uint32_t>(m - delay), ch))
          << "capture frame " << m << " channel " << ch;
}

INSTANTIATE_TEST_SUITE_P(Stall, WholeMachineStall, ::testing::ValuesIn(kStallCases),
                         [](const ::testing::TestParamInfo<StallCase>& p) { return std::string(p.param.name); });
