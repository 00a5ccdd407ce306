// Cost of one period step with 64 render and 64 capture channels: endpoint
// copies, gain (not unity, so every sample is multiplied), a mute, meters on
// both sides and the test tone, on the fake platform. Prints the median and
// p99 of many steps beside the goal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/TimerManager.h"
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
  return 0;
}
