// An engine on the fake platform, with endpoints that feed the render block
// and keep what the capture block held.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "driver/TimerManager.h"
#include "myAes67Comm/Relaxed.h"
#include "support/EngineOnFake.h"
#include "support/FakePlatform.h"

struct RecordingEndpoints : FakeEndpoints {
  Engine* engine = nullptr;
  // Sample of channel c in frame f of every render period: renderFill[f * ch + c]
  // while in range, else left as the ring holds it.
  std::vector<int32_t> renderFill;
  std::vector<int32_t> lastCapture;  // frame by frame, as the block held it
  std::vector<uint64_t> periodTs;    // T of each period, seen at the capture push
  const int32_t* lastRenderFirst = nullptr;
  const int32_t* lastCaptureFirst = nullptr;

  void renderPull(const AudioBlock& b) override {
    FakeEndpoints::renderPull(b);
    lastRenderFirst = b.first;
    const size_t n = static_cast<size_t>(b.chNum) * static_cast<size_t>(b.frameNum);
    for (size_t i = 0; i < n && i < renderFill.size(); ++i) b.first[i] = renderFill[i];
  }
  void capturePush(const AudioBlock& b) override {
    FakeEndpoints::capturePush(b);
    lastCaptureFirst = b.first;
    lastCapture.assign(b.first, b.first + static_cast<size_t>(b.chNum) * static_cast<size_t>(b.frameNum));
    if (engine != nullptr) periodTs.push_back(sonvex::ld(engine->tm.periodTs));
  }
};

// The common in-process engine (support/EngineOnFake.h) with these
// endpoints, its transport open on 127.0.0.1.
struct EngineRig {
  RecordingEndpoints ep;  // first: the engine's stop at the end still calls it
  EngineOnFake core{&ep};
  FakePlatform& fp = core.fake;
  std::unique_ptr<Engine>& e = core.engine;

  EngineRig() {
    ep.engine = e.get();
    fp.transport.open("127.0.0.1");
  }
  EngineRig(const EngineRig&) = delete;
  EngineRig& operator=(const EngineRig&) = delete;

  Engine* operator->() { return e.get(); }
  Engine* get() { return e.get(); }

  void shape(int32_t rx, int32_t tx, int32_t rate = 48000, int32_t frames = 48) { core.shape(rx, tx, rate, frames); }
  bool start() { return core.stepToRunning(); }
  void unityGains() {
    for (int c = 0; c < PHY_MAX_CH_NUM; ++c) {
      e->phy.phyGainRx[c] = PHY_GAIN_UNITY;
      e->phy.phyGainTx[c] = PHY_GAIN_UNITY;
    }
  }
  uint64_t tt() const { return fp.clock.ns + static_cast<uint64_t>(e->tm.ptpOffsetNs); }
  void tickAfter(uint64_t ns) {
    fp.clock.ns += ns;
    fp.timer.fire();
  }
};
