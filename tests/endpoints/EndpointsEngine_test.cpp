// The endpoint model under the real timer manager: registration at the start
// step, the rate written before each start, and the period step's copies.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/Endpoints.h"
#include "driver/TimerManager.h"
#include "support/EngineOnFake.h"
#include "support/FakePlatform.h"

namespace {

struct Arena {
  std::vector<std::vector<uint8_t>> mem = std::vector<std::vector<uint8_t>>(ENDPOINT_SUBDEVICE_NUM);
  EndpointHooks hooks() {
    EndpointHooks h{};
    h.ctx = this;
    h.allocateBuffer = [](void* c, int sub, int32_t bytes) -> uint8_t* {
      auto& m = static_cast<Arena*>(c)->mem[static_cast<size_t>(sub)];
      m.assign(static_cast<size_t>(bytes), 0);
      return m.data();
    };
    return h;
  }
};

// The common in-process engine with the real endpoint registry on an arena,
// its transport open on 127.0.0.1.
struct Rig {
  Arena arena;
  Endpoints eps{arena.hooks()};  // before the engine: its stop at the end still calls them
  EngineOnFake core{&eps};
  FakePlatform& fp = core.fake;
  std::unique_ptr<Engine>& e = core.engine;
  Rig() { fp.transport.open("127.0.0.1"); }
  EndpointSet* set() { return eps.set(); }
  bool start(int32_t rx, int32_t tx, int32_t rate = 48000) {
    e->phy.phyRx = rx;
    e->phy.phyTx = tx;
    e->phy.sampleRate = rate;
    return core.stepToRunning();
  }
};

std::vector<std::string> registered(const EndpointSet* set) {
  std::vector<std::string> v;
  for (const auto& s : set->sub) {
    if (s.registered != 0) v.emplace_back(s.name);
  }
  return v;
}

TEST(EndpointsEngine, StartRegistersTheChannelCounts) {
  const struct {
    const char* name;
    int32_t rx, tx;
    bool ok;
    std::vector<std::string> names;
  } cases[] = {
      {"phyRx 8 phyTx 4", 8, 4, true,
       {"out_stereo-00", "in_stereo-00", "out_stereo-01", "in_stereo-01", "out_stereo-02", "out_stereo-03"}},
      {"render count 3", 3, 4, false, {}},
      {"capture count 0", 8, 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    EXPECT_EQ(rig.start(c.rx, c.tx), c.ok);
    EXPECT_EQ(registered(rig.set()), c.names);
    if (!c.ok) {
      EXPECT_EQ(std::string(rig.e->reason),
                "error at: file=TimerManager func=TimerManager_stepStatus line=197 msg=");
      EXPECT_EQ(rig.e->tm.state, TM_STOPPED);
    }
  }
}

TEST(EndpointsEngine, EndpointsStayAfterAStartWithFewerChannels) {
  Rig rig;
  ASSERT_TRUE(rig.start(8, 8));
  ASSERT_TRUE(TimerManager_stepStatus(rig.e.get()));  // stop
  ASSERT_TRUE(rig.start(2, 2));
  EXPECT_EQ(registered(rig.set()).size(), 8u);
}

TEST(EndpointsEngine, RateIsWrittenBeforeEachStart) {
  Rig rig;
  EXPECT_EQ(rig.set()->format.sampleRate, 48000);
  ASSERT_TRUE(rig.start(2, 2, 44100));
  EXPECT_EQ(rig.set()->format.sampleRate, 44100);
  EXPECT_EQ(rig.set()->format.byteRate, 352800);
  EXPECT_EQ(rig.set()->range.minRate, 44100);
  EXPECT_EQ(rig.set()->range.maxRate, 44100);
  ASSERT_TRUE(TimerManager_stepStatus(rig.e.get()));
  ASSERT_TRUE(rig.start(2, 2, 96000));
  EXPECT_EQ(rig.set()->format.byteRate, 768000);
}

// A render stream played through the real period step comes back on the
// capture stream of the same pair (render-to-capture loopback, unity gains).
TEST(EndpointsEngine, RenderStreamThroughThePeriodStepReachesTheCaptureStream) {
  Rig rig;
  ASSERT_TRUE(rig.start(4, 4));
  rig.e->tm.isRxDirectTx = 1;
  for (int c = 0; c < 4; ++c) {
    rig.e->phy.phyGainRx[c] = PHY_GAIN_UNITY;
    rig.e->phy.phyGainTx[c] = PHY_GAIN_UNITY;
  }
  EndpointSet* set = rig.set();
  // Render out_stereo-01 (subdevice 2): 9600 bytes = 1200 frames, frame n = (n + 1, -(n + 1)).
  ASSERT_TRUE(Endpoints_newStream(set, 2, false));
  ASSERT_TRUE(Endpoints_allocateBuffer(set, 2, 9600, nullptr));
  auto* play = reinterpret_cast<int32_t*>(rig.arena.mem[2].data());
  for (int n = 0; n < 1200; ++n) {
    play[2 * n] = n + 1;
    play[2 * n + 1] = -(n + 1);
  }
  // Capture in_stereo-01 (subdevice 3), the same size.
  ASSERT_TRUE(Endpoints_newStream(set, 3, true));
  ASSERT_TRUE(Endpoints_allocateBuffer(set, 3, 9600, nullptr));
  Endpoints_setState(set, 2, ENDPOINT_RUN);
  Endpoints_setState(set, 3, ENDPOINT_RUN);
  uint64_t tt = 1'000'000'000'000ull;
  for (int period = 1; period <= 50; ++period) {
    TimerManager_periodStep(rig.e.get(), tt += 1'000'000);
    SCOPED_TRACE(period);
    EXPECT_EQ(Endpoints_getPosition(set, 2), (period * 384) % 9600);
    if (period % 25 == 0) {
      EXPECT_EQ(Endpoints_getPosition(set, 2), 0) << "wraps every 25 periods";
    }
  }
  const auto* rec = reinterpret_cast<const int32_t*>(rig.arena.mem[3].data());
  for (int n = 0; n < 1200; ++n) {
    if (rec[2 * n] != n + 1 || rec[2 * n + 1] != -(n + 1)) {
      ADD_FAILURE() << "capture frame " << n << " is " << rec[2 * n];
      break;
    }
  }
}

}  // namespace
