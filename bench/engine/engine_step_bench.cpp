// Cost of one period step with 64 render and 64 capture channels: endpoint
// copies, gain (not unity, so every sample is multiplied), a mute, meters on
// both sides and the test tone, on the fake platform. Prints the median and
// p99 of many steps beside the goal.
//
// Then the scale table: at 4, 16 and 64 channels each way and 0, 1, 12 and
// 64 unicast streams (up to 8 channels each), the sender's period step, the
// receiver's handler per datagram and its period step (capture fill of the
// rings the datagrams wrote), and the sender's cost per datagram above its
// step without streams. Flat per-datagram figures down a column mean no
// search over streams or channels grows with their number. The transport
// here only hands the datagrams over (no system call): the kernel's share is
// the whole-process bench's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/TimerManager.h"
#include "myAes67Comm/rtp/RtpAudio.h"
#include "support/FakePlatform.h"

namespace {

constexpr int kChannels = 64;
constexpr int kFrames = 48;
constexpr int kWarmup = 2000;
constexpr int kSteps = 200000;
constexpr double kGoalNs = 5000.0;

// Stands in for the endpoint layer: one period in from a render buffer, one
// period out to a capture buffer, as the shared-memory endpoints do.
struct CopyEndpoints : FakeEndpoints {
  std::vector<int32_t> renderSrc = std::vector<int32_t>(kChannels * kFrames);
  std::vector<int32_t> captureDst = std::vector<int32_t>(kChannels * kFrames);
  void renderPull(const AudioBlock& b) override {
    std::memcpy(b.first, renderSrc.data(), static_cast<size_t>(b.frameNum) * static_cast<size_t>(b.strideBytes));
  }
  void capturePush(const AudioBlock& b) override {
    std::memcpy(captureDst.data(), b.first, static_cast<size_t>(b.frameNum) * static_cast<size_t>(b.strideBytes));
  }
};

// A transport that keeps the period's datagrams for the receiver: each
// send buffer gets an IPv4 header in front of its UDP header, as the
// receive handler expects them.
struct HandOverTransport : FakeTransport {
  uint32_t srcIp = 0x7f000001u;
  std::vector<uint8_t*> queued;
  uint8_t* nextFreeSendBuffer() override {
    uint8_t* b = pool[static_cast<size_t>(next)].data();
    next = (next + 1) % SEND_POOL_SLOTS;
    return b;
  }
  void send(uint8_t* buf, uint32_t dstIp, uint8_t) override {
    uint8_t* ip = buf + SEND_UDP_OFFSET - 20;
    std::memset(ip, 0, 20);
    ip[0] = 0x45;
    ip[9] = 17;
    for (int i = 0; i < 4; ++i) {
      ip[12 + i] = static_cast<uint8_t>(srcIp >> (24 - 8 * i));
      ip[16 + i] = static_cast<uint8_t>(dstIp >> (24 - 8 * i));
    }
    queued.push_back(ip);
  }
  void flush() override {}
};

struct ScaleRow {
  double txStepNs, rxPerDatagramNs, rxStepNs;
  uint64_t accepted;
};

double medianNs(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool startEngine(Engine* e, FakePlatform& fp, EngineTransport* transport, int channels) {
  EnginePlatform plat = fp.platform();
  plat.transport = transport;
  TimerManager_init(e, plat);
  transport->open("127.0.0.1");
  e->phy.phyRx = channels;
  e->phy.phyTx = channels;
  return TimerManager_stepStatus(e) && TimerManager_stepStatus(e);
}

// streams unicast streams of min(8, channels) channels from a sender engine
// to a receiver engine, both stepped on one clock.
ScaleRow scaleRow(int channels, int streams, int periods) {
  FakePlatform txp, rxp;
  HandOverTransport net;
  auto tx = std::make_unique<Engine>();
  auto rx = std::make_unique<Engine>();
  if (!startEngine(tx.get(), txp, &net, channels) || !startEngine(rx.get(), rxp, &rxp.transport, channels)) {
    std::fprintf(stderr, "engine did not start: %s %s\n", tx->reason, rx->reason);
    return {};
  }
  const int perStream = std::min(channels, STREAM_MAX_CH_NUM);
  RtpAudio_setUcastNumTx(tx.get(), streams);
  RtpAudio_setUcastNumRx(rx.get(), streams);
  for (int c = 0; c < channels; ++c) RtpAudio_setChRx(rx.get(), c, c);
  for (int s = 0; s < streams; ++s) {
    int32_t ids[STREAM_MAX_CH_NUM];
    for (int j = 0; j < perStream; ++j) ids[j] = (s * perStream + j) % channels;
    const sdpInfo sdp{0x7f000001u, 0x7f000002u, 5004, static_cast<uint8_t>(perStream), 3, s};
    const uint8_t mac[MAC_ADDR_LEN] = {};
    if (!RtpAudio_setUcastTx(tx.get(), s, sdp, ids, mac) || !RtpAudio_setUcastRx(rx.get(), s, sdp, ids)) {
      std::fprintf(stderr, "stream %d refused: %s %s\n", s, tx->reason, rx->reason);
      return {};
    }
  }
  std::vector<double> txNs, rxNs, rxStepNs;
  uint64_t handed = 0;
  for (int i = 0; i < kWarmup + periods; ++i) {
    txp.clock.ns += 1000000;
    rxp.clock.ns = txp.clock.ns;
    net.queued.clear();
    auto t0 = std::chrono::steady_clock::now();
    TimerManager_periodStep(tx.get(), txp.clock.ns);
    auto t1 = std::chrono::steady_clock::now();
    for (uint8_t* ip : net.queued) {
      const size_t len = 20 + static_cast<size_t>(ip[24] << 8 | ip[25]);
      RtpAudio_receive(rx.get(), ip, len);
    }
    auto t2 = std::chrono::steady_clock::now();
    TimerManager_periodStep(rx.get(), rxp.clock.ns);
    auto t3 = std::chrono::steady_clock::now();
    if (i < kWarmup) continue;
    handed += net.queued.size();
    txNs.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    if (!net.queued.empty()) {
      const double handler = std::chrono::duration<double, std::nano>(t2 - t1).count();
      rxNs.push_back(handler / static_cast<double>(net.queued.size()));
    }
    rxStepNs.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count());
  }
  uint64_t accepted = 0;
  for (int s = 0; s < streams; ++s) accepted += rx->tm.rtp.ucastRx[s].stats.total;
  ScaleRow row{medianNs(txNs), rxNs.empty() ? 0.0 : medianNs(rxNs), medianNs(rxStepNs), accepted};
  if (handed != 0 && accepted < handed) std::fprintf(stderr, "  (%d ch, %d streams: %llu of %llu datagrams accepted)\n",
                                                     channels, streams, static_cast<unsigned long long>(accepted),
                                                     static_cast<unsigned long long>(handed));
  TimerManager_stop(tx.get());
  TimerManager_stop(rx.get());
  return row;
}

void printScale() {
  constexpr int kPeriods = 20000;
  std::printf("\nscale: sender and receiver engines, unicast streams of up to 8 channels, L24, 48 frames, median of %d "
              "periods\n", kPeriods);
  std::printf("  %-9s %-8s %14s %16s %18s %16s\n", "channels", "streams", "tx step ns", "tx ns/datagram",
              "rx handler ns/dg", "rx step ns");
  for (int channels : {4, 16, 64}) {
    const ScaleRow none = scaleRow(channels, 0, kPeriods);
    for (int streams : {0, 1, 12, 64}) {
      const ScaleRow r = streams == 0 ? none : scaleRow(channels, streams, kPeriods);
      char perDg[32] = "-", rxDg[32] = "-";
      if (streams > 0) {
        std::snprintf(perDg, sizeof perDg, "%.0f", (r.txStepNs - none.txStepNs) / streams);
        std::snprintf(rxDg, sizeof rxDg, "%.0f", r.rxPerDatagramNs);
      }
      std::printf("  %-9d %-8d %14.0f %16s %18s %16.0f\n", channels, streams, r.txStepNs, perDg, rxDg, r.rxStepNs);
    }
  }
}

}  // namespace

int main() {
  FakePlatform fp;
  CopyEndpoints ep;
  for (size_t i = 0; i < ep.renderSrc.size(); ++i) ep.renderSrc[i] = static_cast<int32_t>(0x9e3779b9u * (i + 1));
  auto engine = std::make_unique<Engine>();
  EnginePlatform plat = fp.platform();
  plat.endpoints = &ep;
  TimerManager_init(engine.get(), plat);
  fp.transport.open("127.0.0.1");
  Engine* e = engine.get();
  e->phy.phyRx = kChannels;
  e->phy.phyTx = kChannels;
  for (int c = 0; c < kChannels; ++c) {
    e->phy.phyGainRx[c] = PHY_GAIN_UNITY - 1;
    e->phy.phyGainTx[c] = PHY_GAIN_UNITY - 1;
  }
  e->phy.phyMuteRx[5] = 1;
  e->phy.phyMuteTx[6] = 1;
  e->tm.tonePhyChId = 3;
  e->tm.toneIsTx = 0;
  if (!TimerManager_stepStatus(e) || !TimerManager_stepStatus(e)) {
    std::fprintf(stderr, "engine did not start: %s\n", e->reason);
    return 1;
  }

  // The two per-sample algorithms alone, on one 64 x 48 block.
  auto medianOf = [](auto fn) {
    std::vector<double> v(20000);
    for (double& x : v) {
      const auto t0 = std::chrono::steady_clock::now();
      fn();
      const auto t1 = std::chrono::steady_clock::now();
      x = std::chrono::duration<double, std::nano>(t1 - t0).count();
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<int32_t> block(ep.renderSrc);
  const AudioBlock b{kChannels, kFrames, block.data(), kChannels * 4};
  const double gainNs = medianOf([&] { PhyCard_applyGainMute(b, e->phy.phyGainRx, e->phy.phyMuteRx); });
  LevelMeter meter{};
  const double meterNs = medianOf([&] { PhyCard_meter(&meter, b, 48000); });

  std::vector<double> ns(kSteps);
  for (int i = 0; i < kWarmup + kSteps; ++i) {
    fp.clock.ns += 1000000;
    const auto t0 = std::chrono::steady_clock::now();
    TimerManager_periodStep(e, fp.clock.ns);
    const auto t1 = std::chrono::steady_clock::now();
    if (i >= kWarmup) ns[static_cast<size_t>(i - kWarmup)] = std::chrono::duration<double, std::nano>(t1 - t0).count();
  }
  std::sort(ns.begin(), ns.end());
  const double median = ns[ns.size() / 2];
  const double p99 = ns[ns.size() * 99 / 100];
  const double max = ns.back();
  std::printf("period step, %d render + %d capture channels, %d frames (gain, mute, meters, tone)\n",
              kChannels, kChannels, kFrames);
  std::printf("  steps   %d\n", kSteps);
  std::printf("  median  %.0f ns   (goal < %.0f ns: %s)\n", median, kGoalNs, median < kGoalNs ? "met" : "MISSED");
  std::printf("  p99     %.0f ns   (goal < %.0f ns: %s)\n", p99, kGoalNs, p99 < kGoalNs ? "met" : "MISSED");
  std::printf("  max     %.0f ns\n", max);
  std::printf("one 64 x 48 block: gain and mute %.0f ns, level meter %.0f ns (median)\n", gainNs, meterNs);
  TimerManager_stop(e);
  printScale();
  return 0;
}
