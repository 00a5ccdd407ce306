// Two engines in one process, each with its own fake clock and timer, joined
// by an in-memory network that delays every datagram. Seeded schedules make
// the ticks late (up to 2.9 periods, the timer skipping the expiries it
// missed, as the Linux timer does), early, bunched, and the datagrams slow or
// reordered. Card A renders a frame counter on every channel; card B must
// record, for every frame and channel, exactly what A rendered at the
// constant delay linkOffset - 2 periods, or silence on all channels of the
// stream where the data could not be kept:
//  - nothing was sent for that media time, or
//  - the datagram came when B had already read that time, or when its ring
//    had no free room for it: the ring holds ring-length frames from the next
//    frame B reads, so a block [W, W + 48) must fit in [N, N + 576), or
//  - B re-anchored its window (a tick more than three periods late) between
//    the datagram's arrival and the read.
// Never anything else: no stale ring data, no one channel of a stream silent
// while another plays.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <vector>

#include "driver/TimerManager.h"
#include "rtp/RtpTestKit.h"

using namespace rtptest;

namespace {

constexpr uint32_t kIpA = ip(10, 0, 0, 1);
constexpr uint32_t kIpB = ip(10, 0, 0, 2);
constexpr uint32_t kGroup = ip(239, 69, 1, 2);
constexpr int32_t kFpp = 48;
constexpr int32_t kRingFrames = 576;  // 48000 Hz, 48 frames
constexpr uint64_t kTimerNs = 1'010'000;
constexpr int kChannels = 7;  // B's capture channels checked

// Two streams from A to B: unicast L24 (render 0..3 -> rings 0..3) and
// multicast 4-byte (render 4..6 -> rings 4..6); B's capture channel i plays
// ring i.
struct StreamShape {
  bool multicast;
  uint8_t sbn;
  int firstCh;
  int chNum;
};
constexpr StreamShape kStreams[2] = {{false, 3, 0, 4}, {true, 4, 4, 3}};

// Render sample of channel c at A's render frame n: frame counter and channel
// in the top 24 bits, so that L24 carries all of it and no sample is zero.
int32_t label(uint32_t n, int c) {
  return static_cast<int32_t>(((n + 1u) & 0xFFFFFu) << 12 | static_cast<uint32_t>(c + 1) << 8);
}

struct Sim;

struct SimTransport : FakeTransport {
  Sim* sim = nullptr;
  uint32_t self = 0;
  void send(uint8_t* buf, uint32_t dstIp, uint8_t tos) override;
};

// A records, per period, the media time its render block covers and the
// frame counter of its first frame; B records each period's timestamp, its
// window epoch and what the capture block holds.
struct SimEndpoints : EngineEndpoints {
  Engine* e = nullptr;
  uint32_t rendered = 0;
  std::map<uint32_t, uint32_t> sentAt;  // A: block start ts -> frame counter
  struct Period {
    uint32_t ts;
    uint32_t epoch;
    std::vector<int32_t> samples;  // 48 frames x kChannels
  };
  std::vector<Period> captured;  // B
  uint32_t epoch = 0;
  bool anchored = false;
  uint32_t lastTs = 0;
  void setSampleRate(int32_t) override {}
  bool registerEndpoints(int32_t, int32_t) override { return true; }
  void renderPull(const AudioBlock& r) override {
    for (int f = 0; f < r.frameNum; ++f, ++rendered)
      for (int ch = 0; ch < r.chNum; ++ch) r.first[f * r.strideBytes / 4 + ch] = label(rendered, ch);
  }
  void capturePush(const AudioBlock& k) override {
    const auto ts = static_cast<uint32_t>(e->tm.periodTs);
    if (!anchored || ts != lastTs + kFpp) ++epoch;  // the window re-anchors
    anchored = true;
    lastTs = ts;
    sentAt[ts - kFpp] = rendered - static_cast<uint32_t>(kFpp);
    Period p{ts, epoch, std::vector<int32_t>(static_cast<size_t>(kFpp * kChannels))};
    for (int f = 0; f < kFpp; ++f)
      for (int ch = 0; ch < kChannels; ++ch) p.samples[static_cast<size_t>(f * kChannels + ch)] = k.first[f * k.strideBytes / 4 + ch];
    captured.push_back(std::move(p));
  }
};

struct SimNode : LinkNode<SimTransport, SimEndpoints> {
  SimNode(Sim* sim, uint32_t addr, const char* addrText)
      : LinkNode(addr, addrText, [sim](SimTransport& t, SimEndpoints& ep, Engine* e) {
          t.sim = sim;
          ep.e = e;
        }) {
    EXPECT_TRUE(opened);
  }
};

// What B's state allowed for one datagram when it arrived.
struct Arrival {
  bool mustKeep;
  uint32_t epoch;
  bool taken;  // B took datagrams (running, anchored, not resyncing)
};

struct Schedule {
  double lateProb;                // chance that a tick is stalled
  std::vector<double> latePeriods;  // stall lengths to pick from, in periods
  double earlyProb;               // chance that a tick comes up to half a period early
  double burstProb;               // chance that the receive thread stalls and delivers a bunch
  double maxDelayShare;           // network delay up to this share of linkOffset - 2 periods
};

struct Sim {
  struct Event {
    uint64_t at;
    uint64_t seq;
    int node;                   // 0 A, 1 B: a tick; -1: a datagram for B
    std::vector<uint8_t> data;  // IPv4 datagram
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  uint64_t seq = 0;
  uint64_t now = 0;
  std::mt19937_64 rng;
  Schedule sched;
  int32_t linkOffset;
  SimNode a{this, kIpA, "10.0.0.1"};
  SimNode b{this, kIpB, "10.0.0.2"};
  std::map<uint32_t, Arrival> arrivals[2];  // per stream: datagram ts -> what B allowed
  uint64_t receiveStallUntil = 0;

  Sim(uint64_t seed, const Schedule& s, int32_t lo) : rng(seed), sched(s), linkOffset(lo) {}

  double uni() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

  void push(uint64_t at, int node, std::vector<uint8_t> data = {}) { events.push(Event{at, seq++, node, std::move(data)}); }

  // Delivery time of a datagram sent now: a delay within the link offset's
  // budget, sometimes held back by a stalled receive thread (which then
  // delivers everything it holds at once, in order).
  uint64_t deliveryTime() {
    const double budgetNs = (linkOffset - 2 * kFpp) * 1e9 / 48000.0;
    uint64_t at = now + static_cast<uint64_t>(uni() * sched.maxDelayShare * budgetNs);
    if (receiveStallUntil > now) {
      at = std::max(at, receiveStallUntil);
    } else if (uni() < sched.burstProb) {
      receiveStallUntil = now + static_cast<uint64_t>((0.5 + 2.0 * uni()) * 1e6);
      at = std::max(at, receiveStallUntil);
    }
    return at;
  }

  void onSend(uint32_t from, uint32_t dstIp, const std::vector<uint8_t>& udp) {
    std::vector<uint8_t> payload(udp.begin() + 8, udp.end());
    push(deliveryTime(), -1, makeIpv4Udp(from, dstIp, 5004, payload));
  }

  // The next tick of a node after the one at `woke`: on the 1.01 ms grid,
  // late by a stall now and then (the expiries it overran are skipped), or a
  // little early.
  uint64_t nextTick(uint64_t& grid, uint64_t woke) {
    grid += kTimerNs;
    while (grid <= woke + 20'000) grid += kTimerNs;  // missed expiries are dropped
    uint64_t at = grid + static_cast<uint64_t>(uni() * 20'000);
    const double r = uni();
    if (r < sched.lateProb && !sched.latePeriods.empty()) {
      const double p = sched.latePeriods[static_cast<size_t>(uni() * static_cast<double>(sched.latePeriods.size()))];
      at = grid + static_cast<uint64_t>((p + 0.05 * uni()) * 1e6);
    } else if (r < sched.lateProb + sched.earlyProb) {
      const uint64_t early = static_cast<uint64_t>(uni() * 500'000);
      at = std::max(woke + 30'000, grid - std::min(grid, early));
    }
    return at;
  }

  void deliver(const std::vector<uint8_t>& d) {
    // Which stream, and the datagram's timestamp (unicast header and RTP
    // header both carry it at UDP payload bytes 4..7).
    const int stream = isMulticastIp(rd32(d.data() + 16)) ? 1 : 0;
    const uint32_t ts = rd32(d.data() + 28 + 4);
    Engine* e = b.e();
    Arrival arr{false, b.endpoints.epoch, false};
    if (e->tm.state == TM_RUNNING && e->tm.resync == 0 && b.endpoints.anchored) {
      arr.taken = true;
      // B has read up to ring time T + 95 of its last period T: the next
      // frame it reads is N = T + 96, and the ring has room for N .. N + 575.
      const uint32_t next = static_cast<uint32_t>(e->tm.periodTs) + 2 * kFpp;
      const uint32_t w = ts + static_cast<uint32_t>(linkOffset);
      const auto ahead = static_cast<int32_t>(w - next);
      arr.mustKeep = ahead >= 0 && ahead + kFpp <= kRingFrames;
    }
    arrivals[stream][ts] = arr;
    b.transport.deliver(d);
  }

  void run(int periods) {
    const uint8_t mac[6] = {};
    for (SimNode* n : {&a, &b}) {
      ASSERT_TRUE(TimerManager_stepStatus(n->e())) << n->e()->reason;
      ASSERT_TRUE(TimerManager_stepStatus(n->e())) << n->e()->reason;
    }
    ASSERT_TRUE(RtpAudio_setLinkOffset(b.e(), linkOffset, 48000, kFpp)) << b.e()->reason;
    const int32_t uSrc[4] = {0, 1, 2, 3}, uRing[4] = {0, 1, 2, 3};
    const int32_t mSrc[3] = {4, 5, 6}, mRing[3] = {4, 5, 6};
    ASSERT_TRUE(RtpAudio_setUcastTx(a.e(), 0, sdp(kIpA, kIpB, 5004, 4, 3, 2), uSrc, mac)) << a.e()->reason;
    ASSERT_TRUE(RtpAudio_setUcastRx(b.e(), 2, sdp(kIpA, kIpB, 5004, 4, 3), uRing)) << b.e()->reason;
    ASSERT_TRUE(RtpAudio_setMcastTx(a.e(), 0, sdp(kIpA, kGroup, 5004, 3, 4), mSrc, mac)) << a.e()->reason;
    ASSERT_TRUE(RtpAudio_setMcastRx(b.e(), 0, sdp(kIpA, kGroup, 5004, 3, 4), mRing)) << b.e()->reason;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(RtpAudio_setChRx(b.e(), i, i));

    const uint64_t start = a.clock.ns;
    uint64_t grid[2] = {start, start + static_cast<uint64_t>(uni() * static_cast<double>(kTimerNs))};
    push(grid[0], 0);
    push(grid[1], 1);
    const uint64_t end = start + static_cast<uint64_t>(periods) * 1'000'000;
    while (!events.empty()) {
      Event ev = events.top();
      events.pop();
      if (ev.at > end) break;
      now = ev.at;
      if (ev.node < 0) {
        deliver(ev.data);
        continue;
      }
      SimNode& n = ev.node == 0 ? a : b;
      n.clock.ns = now;
      n.timer.fire();
      push(nextTick(grid[ev.node], now), ev.node);
    }
  }
};

// A's sample for channel ch at media time ts, or 0 when A sent nothing for it;
// the datagram's timestamp comes back in dgTs.
int32_t sentSample(const Sim& sim, uint32_t ts, int ch, uint32_t* dgTs) {
  const auto& at = sim.a.endpoints.sentAt;
  auto it = at.upper_bound(ts);
  if (it == at.begin()) return 0;
  --it;
  if (ts - it->first >= static_cast<uint32_t>(kFpp)) return 0;
  *dgTs = it->first;
  return label(it->second + (ts - it->first), ch);
}

struct Tally {
  uint64_t kept = 0;      // frames that had to arrive and did
  uint64_t lostOk = 0;    // silent where the rules allow it
  uint64_t keptOk = 0;    // arrived although the rules would have let them go
  uint64_t bad = 0;       // anything else
  std::string first;      // the first bad frame, described
  // Per stream: frames that played silent although their datagram came
  // while B took datagrams, in the window epoch of the read (so neither
  // ignored nor wiped by a re-anchor), and those datagrams.
  uint64_t silentTaken[2] = {};
  std::set<uint32_t> silentDatagrams[2];
};

void check(const Sim& sim, Tally& t) {
  for (const auto& p : sim.b.endpoints.captured) {
    for (int f = 0; f < kFpp; ++f) {
      const uint32_t ts = p.ts + static_cast<uint32_t>(kFpp + f) - static_cast<uint32_t>(sim.linkOffset);
      for (int s = 0; s < 2; ++s) {
        const StreamShape& sh = kStreams[s];
        uint32_t dgTs = 0;
        bool allWant = true, allZero = true;
        bool must = false;
        bool taken = false;
        int32_t want0 = 0, got0 = 0;
        for (int j = 0; j < sh.chNum; ++j) {
          const int ch = sh.firstCh + j;
          const int32_t want = sentSample(sim, ts, ch, &dgTs);
          const int32_t got = p.samples[static_cast<size_t>(f * kChannels + ch)];
          if (j == 0) {
            want0 = want;
            got0 = got;
            if (want != 0) {
              auto it = sim.arrivals[s].find(dgTs);
              must = it != sim.arrivals[s].end() && it->second.mustKeep && it->second.epoch == p.epoch;
              taken = it != sim.arrivals[s].end() && it->second.taken && it->second.epoch == p.epoch;
            }
          }
          allWant = allWant && got == want;
          allZero = allZero && got == 0;
        }
        if (allWant && want0 != 0) {
          ++(must ? t.kept : t.keptOk);
        } else if (allWant) {
          // nothing sent, silence recorded
        } else if (allZero && !must) {
          ++t.lostOk;
          if (taken) {
            ++t.silentTaken[s];
            t.silentDatagrams[s].insert(dgTs);
          }
        } else {
          if (t.bad++ == 0) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "B period ts %u frame %d stream %d: channel %d got %08x want %08x (%s), all zero %d, "
                          "datagram had to be kept %d",
                          p.ts, f, s, sh.firstCh, static_cast<uint32_t>(got0), static_cast<uint32_t>(want0),
                          allZero ? "silent" : "other data", allZero, must);
            t.first = text;
          }
        }
      }
    }
  }
}

struct GlitchCase {
  const char* name;
  Schedule sched;
  std::vector<int32_t> linkOffsets;
  int seeds;
  int periods;
};

void PrintTo(const GlitchCase& c, std::ostream* os) { *os << c.name; }
std::string glitchName(const ::testing::TestParamInfo<GlitchCase>& p) { return p.param.name; }

const std::vector<int32_t> kAllOffsets = {192, 240, 288, 336, 384, 432, 480};

const GlitchCase kGlitchCases[] = {
    {"steady", {0.0, {}, 0.0, 0.0, 0.5}, kAllOffsets, 3, 600},
    {"lateTicks", {0.02, {1.3, 2.0, 2.6, 2.9}, 0.0, 0.0, 0.5}, kAllOffsets, 6, 1500},
    {"lateAndEarlyTicks", {0.02, {0.5, 1.6, 2.6, 2.9}, 0.03, 0.0, 0.6}, kAllOffsets, 6, 1500},
    {"lateTicksBurstyReceive", {0.02, {2.0, 2.6, 2.9}, 0.02, 0.02, 0.4}, kAllOffsets, 6, 1500},
    // Beyond three periods the engines re-anchor by design: what was in B's
    // rings may go, but never play as anything but itself.
    {"resyncStalls", {0.01, {2.9, 3.4, 4.5}, 0.01, 0.01, 0.5}, kAllOffsets, 4, 1500},
};

class GlitchLink : public ::testing::TestWithParam<GlitchCase> {};

TEST_P(GlitchLink, EveryFrameExactOrSilentOnlyWhereTheRingCouldNotKeepIt) {
  const GlitchCase& c = GetParam();
  Tally all;
  for (const int32_t lo : c.linkOffsets) {
    for (int seed = 0; seed < c.seeds; ++seed) {
      SCOPED_TRACE(testing::Message() << c.name << " link offset " << lo << " seed " << seed);
      Sim sim(static_cast<uint64_t>(seed) * 7919u + static_cast<uint64_t>(lo), c.sched, lo);
      sim.run(c.periods);
      if (HasFatalFailure()) return;
      Tally t;
      check(sim, t);
      EXPECT_EQ(t.bad, 0u) << t.first;
      // No frame lost without a count: every datagram B took whose frames
      // played silent counts in exceedDelay or tooEarly, and those frames in
      // lostFrames. Without a re-anchor (one epoch) lostFrames holds no more
      // than those, but for frames still to be read when the run ends.
      for (int s = 0; s < 2; ++s) {
        const RxStreamStats& st = s == 0 ? sim.b.e()->tm.rtp.ucastRx[2].stats : sim.b.e()->tm.rtp.mcastRx[0].stats;
        SCOPED_TRACE(testing::Message() << "stream " << s);
        EXPECT_GE(static_cast<uint64_t>(st.exceedDelay) + st.tooEarly, t.silentDatagrams[s].size());
        EXPECT_GE(st.lostFrames, t.silentTaken[s]);
        all.silentTaken[0] += t.silentTaken[s];
        all.silentTaken[1] += st.lostFrames;
        if (sim.b.endpoints.epoch == 1) {
          EXPECT_LE(st.lostFrames, t.silentTaken[s] + static_cast<uint64_t>(kRingFrames + lo + 2 * kFpp));
        }
      }
      // The schedule must leave most frames to check.
      EXPECT_GT(t.kept, static_cast<uint64_t>(c.periods) * 48 * 2 / 2);
      all.kept += t.kept;
      all.lostOk += t.lostOk;
      all.keptOk += t.keptOk;
      all.bad += t.bad;
    }
  }
  std::printf("%s: %llu stream frames kept as they had to be, %llu kept beyond that, %llu silent where allowed "
              "(%llu of them after B took the datagram; lostFrames %llu), %llu bad\n",
              c.name, static_cast<unsigned long long>(all.kept), static_cast<unsigned long long>(all.keptOk),
              static_cast<unsigned long long>(all.lostOk), static_cast<unsigned long long>(all.silentTaken[0]),
              static_cast<unsigned long long>(all.silentTaken[1]), static_cast<unsigned long long>(all.bad));
}

INSTANTIATE_TEST_SUITE_P(Schedules, GlitchLink, ::testing::ValuesIn(kGlitchCases), glitchName);

void SimTransport::send(uint8_t* buf, uint32_t dstIp, uint8_t tos) {
  FakeTransport::send(buf, dstIp, tos);
  sim->onSend(self, dstIp, sent.back().udp);
  sent.clear();
}

}  // namespace
