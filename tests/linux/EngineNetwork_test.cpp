// Two engines on their Linux platforms in two namespaces: A sends its render
// test tone as an L24 multicast stream, B (whose host joined the group with
// another socket, as the route daemon does) records it from its capture
// channel sample-exact. This runs the real timer threads, sockets and
// receive thread under the engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "driver/TimerManager.h"
#include "driver/linux/LinuxPlatform.h"
#include "myAes67Comm/Relaxed.h"
#include "support/Netns.h"

namespace {

using namespace std::chrono_literals;
using sonvex::st;

constexpr uint32_t GROUP = 239u << 24 | 69u << 16 | 2u << 8 | 1u;
constexpr int32_t RECORD_FRAMES = 48000;  // 1 s

// Endpoints that accept the counts and record capture channels 0 and 1.
// Written by the timer thread only; read after the engine has stopped.
struct RecordingEndpoints final : EngineEndpoints {
  std::vector<int32_t> ch0 = std::vector<int32_t>(RECORD_FRAMES);
  std::vector<int32_t> ch1 = std::vector<int32_t>(RECORD_FRAMES);
  std::atomic<int32_t> frames{0};
  void setSampleRate(int32_t) override {}
  bool registerEndpoints(int32_t r, int32_t c) override { return r == 2 && c == 2; }
  void renderPull(const AudioBlock&) override {}
  void capturePush(const AudioBlock& k) override {
    int32_t n = frames.load(std::memory_order_relaxed);
    for (int32_t f = 0; f < k.frameNum && n < RECORD_FRAMES; ++f, ++n) {
      const auto* frame =
          reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(k.first) + f * k.strideBytes);
      ch0[static_cast<size_t>(n)] = frame[0];
      ch1[static_cast<size_t>(n)] = frame[1];
    }
    frames.store(n, std::memory_order_release);
  }
};

struct Node {
  std::unique_ptr<Engine> engine{new Engine()};
  LinuxPlatform platform;
  RecordingEndpoints endpoints;
  Engine* e() { return engine.get(); }
};

// Longest run of frames where ch0 follows the tone table (top 24 bits, as L24
// carries them) at one phase and ch1 stays silent.
int32_t longestToneRun(const RecordingEndpoints& rec) {
  const uint32_t keep = 0xFFFFFF00u;
  int32_t best = 0;
  int32_t run = 0;
  int phase = -1;
  const int32_t n = rec.frames.load(std::memory_order_acquire);
  for (int32_t f = 0; f < n; ++f) {
    const auto s = static_cast<uint32_t>(rec.ch0[static_cast<size_t>(f)]);
    const bool silent1 = rec.ch1[static_cast<size_t>(f)] == 0;
    const bool next = phase >= 0 && s == (static_cast<uint32_t>(TimerManager_toneTable[(phase + 1) % TONE_TABLE_LEN]) & keep);
    if (next && silent1) {
      phase = (phase + 1) % TONE_TABLE_LEN;
      ++run;
    } else {
      run = 0;
      phase = -1;
      // A non-zero sample that is in the table starts a new run (zero is at
      // two phases, so it cannot).
      for (int p = 0; p < TONE_TABLE_LEN && s != 0 && silent1; ++p) {
        if (s == (static_cast<uint32_t>(TimerManager_toneTable[p]) & keep)) {
          phase = p;
          run = 1;
          break;
        }
      }
    }
    if (run > best) best = run;
  }
  return best;
}

TEST(EngineOverNetwork, ToneFromOneEngineArrivesSampleExactAtTheOther) {
  NetnsLab lab(2, "e2e");
  ASSERT_TRUE(lab.ok()) << lab.error();
  Node a, b;
  Node* nodes[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    Node& n = *nodes[i];
    n.platform.endpoints = &n.endpoints;
    TimerManager_init(n.e(), n.platform.platform());
    bool opened = false;
    lab.runIn(i, [&] { opened = n.platform.transport.open(lab.address(i).c_str()); });
    ASSERT_TRUE(opened) << n.platform.transport.lastError();
    ASSERT_TRUE(TimerManager_stepStatus(n.e())) << n.e()->reason;
    ASSERT_TRUE(TimerManager_stepStatus(n.e())) << n.e()->reason;
    ASSERT_EQ(sonvex::ld(n.e()->tm.state), TM_RUNNING);
  }
  // The route daemon's part on B's host: join the group.
  int joined = -1;
  lab.runIn(1, [&] {
    joined = socket(AF_INET, SOCK_DGRAM, 0);
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(GROUP);
    m.imr_ifindex = static_cast<int>(if_nametoindex("veth0"));
    if (setsockopt(joined, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0) joined = -1;
  });
  ASSERT_GE(joined, 0);
  // The routes, as the daemon's sync pass would set them while running.
  const sdpInfo stream{lab.addressHost(0), GROUP, 5004, 2, 3, 0};
  const int32_t render[2] = {0, 1};
  const int32_t rings[2] = {0, 1};
  const uint8_t mac[MAC_ADDR_LEN] = {0x01, 0x00, 0x5e, 0x45, 0x02, 0x01};
  ASSERT_TRUE(RtpAudio_setMcastRx(b.e(), 0, stream, rings)) << b.e()->reason;
  ASSERT_TRUE(RtpAudio_setChRx(b.e(), 0, 0)) << b.e()->reason;
  ASSERT_TRUE(RtpAudio_setChRx(b.e(), 1, 1)) << b.e()->reason;
  // Gains are zero at load (silent until set): unity on A's render and B's
  // capture channels, as setPhyGainRx / setPhyGainTx would set them.
  for (int ch = 0; ch < 2; ++ch) {
    st(a.e()->phy.phyGainRx[ch], PHY_GAIN_UNITY);
    st(b.e()->phy.phyGainTx[ch], PHY_GAIN_UNITY);
  }
  st(a.e()->tm.tonePhyChId, 0);  // tone on A's render channel 0 (isTx 0: render side)
  ASSERT_TRUE(RtpAudio_setMcastTx(a.e(), 0, stream, render, mac)) << a.e()->reason;

  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (b.endpoints.frames.load() < RECORD_FRAMES && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
  }
  TimerManager_stop(a.e());
  TimerManager_stop(b.e());
  close(joined);
  ASSERT_EQ(b.endpoints.frames.load(), RECORD_FRAMES);
  EXPECT_GT(a.platform.transport.stats().sent, 500u);
  EXPECT_GT(b.platform.transport.stats().delivered, 500u);
  // At least 50 ms in one piece (a tick late by more than three periods
  // resyncs and may break a run on a loaded machine, so not the whole second).
  EXPECT_GE(longestToneRun(b.endpoints), 2400) << "B's capture does not carry A's tone";
}

}  // namespace
