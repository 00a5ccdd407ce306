// Engines on the real Linux layers (timer thread, UDP transport) inside the
// private namespaces of a NetnsLab, with endpoints that render a known
// signal and record what the capture side delivers. Shared by the network
// tests and the benches.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/TimerManager.h"
#include "driver/linux/LinuxPlatform.h"
#include "myAes67Comm/Engine.h"
#include "myAes67Comm/Relaxed.h"
#include "rtp/RtpTestKit.h"
#include "support/Netns.h"

namespace rtpnet {

// What the render side plays, by media frame label (the RTP timestamp the
// frame leaves with): a label code on channels 0 and 1, or a sine.
enum class RenderSignal { Silence, Label, Sine };

// Channel 0: label in the top 24 bits (and 0x5A below, which L24 drops);
// channel 1: label ^ 0xA5A5A5A5 in all 32 bits.
inline int32_t labelCh0(uint32_t label) { return static_cast<int32_t>(label << 8 | 0x5Au); }
inline int32_t labelCh1(uint32_t label) { return static_cast<int32_t>(label ^ 0xA5A5A5A5u); }

struct CapturedFrame {
  uint32_t label;  // media frame of the capture position (T - fpp + f)
  int32_t ch0;
  int32_t ch1;
};

struct LabEndpoints : EngineEndpoints {
  Engine* engine = nullptr;
  RenderSignal signal = RenderSignal::Silence;
  double sineHz = 1000.0;
  double sineLevel = 0.5;  // of full scale
  std::vector<CapturedFrame> captured;  // written by the timer thread only
  std::atomic<size_t> capturedCount{0};
  std::atomic<bool> recording{false};

  explicit LabEndpoints(size_t maxFrames) : captured(maxFrames) {}
  // The capture side records for about ms (captured, capturedCount).
  void recordFor(std::chrono::milliseconds ms) {
    recording = true;
    std::this_thread::sleep_for(ms);
    recording = false;
  }
  void setSampleRate(int32_t) override {}
  bool registerEndpoints(int32_t, int32_t) override { return true; }

  // The period timestamp this step will take (step 4 of the period step runs
  // after the render pull): the clock's on a resync, else one period on.
  uint32_t nextPeriodTs() const {
    const TimerManager& tm = engine->tm;
    const int32_t fpp = sonvex::ld(engine->phy.frameNumPerPeriod);
    if (sonvex::ld(tm.resync) != 0)
      return static_cast<uint32_t>(TimerManager_frames(sonvex::ld(engine->phy.periodWord), sonvex::ld(engine->phy.sampleRate)));
    return static_cast<uint32_t>(sonvex::ld(tm.periodTs) + static_cast<uint64_t>(fpp));
  }

  void renderPull(const AudioBlock& r) override {
    if (signal == RenderSignal::Silence) return;
    const uint32_t first = nextPeriodTs() - static_cast<uint32_t>(r.frameNum);
    const int32_t rate = sonvex::ld(engine->phy.sampleRate);
    for (int f = 0; f < r.frameNum; ++f) {
      int32_t* frame = r.first + f * r.strideBytes / 4;
      const uint32_t label = first + static_cast<uint32_t>(f);
      if (signal == RenderSignal::Label) {
        frame[0] = labelCh0(label);
        if (r.chNum > 1) frame[1] = labelCh1(label);
        continue;
      }
      const double phase = 2.0 * M_PI * sineHz * static_cast<double>(label % static_cast<uint32_t>(rate)) / rate;
      const auto s = static_cast<int32_t>(std::lround(sineLevel * 2147483647.0 * std::sin(phase)));
      for (int c = 0; c < r.chNum; ++c) frame[c] = s;
    }
  }

  void capturePush(const AudioBlock& k) override {
    if (!recording.load(std::memory_order_relaxed)) return;
    const uint32_t first = static_cast<uint32_t>(sonvex::ld(engine->tm.periodTs)) - static_cast<uint32_t>(k.frameNum);
    size_t n = capturedCount.load(std::memory_order_relaxed);
    for (int f = 0; f < k.frameNum && n < captured.size(); ++f, ++n) {
      const int32_t* frame = k.first + f * k.strideBytes / 4;
      captured[n] = CapturedFrame{first + static_cast<uint32_t>(f), frame[0], k.chNum > 1 ? frame[1] : 0};
    }
    capturedCount.store(n, std::memory_order_release);
  }
};

// One engine on host `host` of the lab: 8 render and 8 capture channels at
// 48000 Hz / 48 frames, gains at unity, transport open on the host address.
struct LabEngine {
  LinuxPlatform plat;
  LabEndpoints endpoints;
  std::unique_ptr<Engine> engine{new Engine()};
  bool opened = false;

  LabEngine(NetnsLab& lab, int host, int32_t channels = 8, size_t maxCaptureFrames = 48000 * 4)
      : endpoints(maxCaptureFrames) {
    plat.endpoints = &endpoints;
    TimerManager_init(e(), plat.platform());
    endpoints.engine = e();
    lab.runIn(host, [&] { opened = plat.transport.open(lab.address(host).c_str()); });
    rtptest::unityChannels(e(), channels);
  }
  ~LabEngine() { TimerManager_stop(e()); }
  LabEngine(const LabEngine&) = delete;
  LabEngine& operator=(const LabEngine&) = delete;
  Engine* e() { return engine.get(); }
  // Stopped -> prepared -> running.
  bool start() { return TimerManager_stepStatus(e()) && TimerManager_stepStatus(e()); }
};

// A socket in the host's namespace that joins group on veth0, as the route
// daemon does for the engine. Closed by the destructor.
struct GroupMember {
  int fd = -1;
  GroupMember(NetnsLab& lab, int host, uint32_t group) {
    lab.runIn(host, [&] {
      fd = socket(AF_INET, SOCK_DGRAM, 0);
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(group);
      m.imr_ifindex = static_cast<int>(if_nametoindex("veth0"));
      if (fd >= 0 && setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0) {
        ::close(fd);
        fd = -1;
      }
    });
  }
  ~GroupMember() {
    if (fd >= 0) ::close(fd);
  }
  GroupMember(const GroupMember&) = delete;
  GroupMember& operator=(const GroupMember&) = delete;
  bool ok() const { return fd >= 0; }
};

inline std::string dotted(uint32_t a) {
  char b[20];
  std::snprintf(b, sizeof(b), "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return b;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The least delay (offset 0, in frames) of the last accepted packet of st,
// packets of frames frames, over samples taken 5 ms apart; INT32_MAX when
// none was seen. A sample whose timestamp changed while it was read is left
// out.
inline int32_t leastDelayFrames(const RxStreamStats& st, uint32_t frames, int samples) {
  int32_t least = INT32_MAX;
  for (int i = 0; i < samples; ++i) {
    const uint32_t ts = sonvex::ld(st.lastTs);
    const uint64_t arrival = sonvex::ld(st.lastArrival);
    if (ts != 0 && ts == sonvex::ld(st.lastTs)) {
      least = std::min(least, static_cast<int32_t>(static_cast<uint32_t>(arrival) - ts - frames));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return least;
}

// The rtpTsOffset that puts a stream whose least delay with offset 0 is seen
// frames (leastDelayFrames) behind frames behind the media clock.
inline int32_t aimedTsOffset(int32_t seen, uint32_t behind) {
  return static_cast<int32_t>(behind - static_cast<uint32_t>(seen));
}

// Tone figures of a block of samples (full scale 1.0): frequency from the
// rising zero crossings, and the RMS level.
struct Tone {
  double hz = 0;
  double rms = 0;
};

inline Tone measureTone(const std::vector<double>& x, double rate) {
  Tone t;
  if (x.size() < 2) return t;
  double sum = 0;
  int first = -1, last = -1, crossings = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sum += x[i] * x[i];
    if (i > 0 && x[i - 1] < 0 && x[i] >= 0) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++crossings;
    }
  }
  t.rms = std::sqrt(sum / static_cast<double>(x.size()));
  if (crossings >= 2) t.hz = (crossings - 1) * rate / (last - first);
  return t;
}

// The last `window` samples of x that hold no gap (a run of 8 or more exact
// zeros: packets that came too late, or a resync on a loaded machine), so a
// tone is measured on audio that arrived. Empty when there is none.
inline std::vector<double> lastCleanWindow(const std::vector<double>& x, size_t window) {
  size_t end = x.size();
  size_t zeros = 0;
  for (size_t i = x.size(); i-- > 0;) {
    zeros = x[i] == 0.0 ? zeros + 1 : 0;
    if (zeros >= 8) {
      end = i;  // restart the window below the gap
      zeros = 0;
      continue;
    }
    if (end - i >= window) return std::vector<double>(x.begin() + static_cast<std::ptrdiff_t>(i), x.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return {};
}

}  // namespace rtpnet
