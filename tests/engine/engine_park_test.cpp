// Parking of an idle card on the fake platform: with nothing to move the
// tick parks the timer after TM_PARK_AFTER_NS and steps no period, the card
// still running; each kind of work keeps it stepping; a stream or a client
// that comes while parked wakes it and gets its first period at once, on the
// media grid, without a resync, missed tick or lateness in the figures.
#include <gtest/gtest.h>

#include <memory>

#include "driver/TimerManager.h"
#include "driver/TimerPark.h"
#include "myAes67Comm/Relaxed.h"
#include "support/FakePlatform.h"

namespace {

constexpr uint64_t kPeriodNs = 1'000'000;
constexpr uint32_t kIpA = 0x7f000001, kIpB = 0x0a000002, kGroup = 0xef010101;

struct ParkingTimer : FakeTimer {
  int parks = 0;
  uint64_t parkedUntilNs = 0;
  int wakes = 0;
  void park(uint64_t ns) override {
    ++parks;
    parkedUntilNs = ns;
  }
  void wake() override { ++wakes; }
};

struct ClientEndpoints : FakeEndpoints {
  bool clients = false;
  int keepAlives = 0;
  void (*hook)(void*) = nullptr;
  void* hookCtx = nullptr;
  bool clientsThere() const override { return clients; }
  void onClientCome(void (*h)(void*), void* ctx) override {
    hook = h;
    hookCtx = ctx;
  }
  void keepAlive() override { ++keepAlives; }
  void come() {
    clients = true;
    hook(hookCtx);
  }
};

struct ParkRig {
  FakeClock clock;
  ParkingTimer timer;
  FakeTransport transport;
  ClientEndpoints endpoints;
  std::unique_ptr<Engine> e = std::make_unique<Engine>();

  ParkRig() {
    TimerManager_init(e.get(), EnginePlatform{&clock, &timer, &transport, &endpoints});
    transport.open("127.0.0.1");
    e->phy.phyRx = 2;
    e->phy.phyTx = 2;
    e->phy.sampleRate = 48000;
    e->phy.frameNumPerPeriod = 48;
    EXPECT_TRUE(TimerManager_stepStatus(e.get()) && TimerManager_stepStatus(e.get())) << e->reason;
  }
  ~ParkRig() { TimerManager_stop(e.get()); }
  ParkRig(const ParkRig&) = delete;
  ParkRig& operator=(const ParkRig&) = delete;

  Engine* get() { return e.get(); }
  // The tick at absolute system time ns.
  void tickAt(uint64_t ns) {
    clock.ns = ns;
    timer.fire();
  }
  // Ticks on the period grid for ms milliseconds, where a parked timer
  // would call back (at its park's time).
  void run(int ms) {
    const uint64_t end = clock.ns + static_cast<uint64_t>(ms) * kPeriodNs;
    while (clock.ns < end) {
      const bool parked = timer.parks > 0 && sonvex::ld(e->tm.parked) != 0;
      tickAt(parked ? timer.parkedUntilNs : clock.ns + kPeriodNs);
    }
  }
  bool parked() const { return sonvex::ld(e->tm.parked) != 0; }
  void addUcastTx() {
    const int32_t src[2] = {0, 1};
    const uint8_t mac[6] = {};
    ASSERT_TRUE(RtpAudio_setUcastTx(e.get(), 0, sdpInfo{kIpA, kIpB, 5004, 2, 3, 0}, src, mac)) << e->reason;
  }
};

uint32_t rtpTs(const SentDatagram& d) {
  const uint8_t* p = d.udp.data() + 8 + 4;
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

TEST(EnginePark, IdleCardParksAfterTheLingerStillRunningAndTicksOnlyToKeepAlive) {
  ParkRig rig;
  // The first tick (a period after the start) finds nothing to move.
  const uint64_t idleFrom = rig.clock.ns + kPeriodNs;
  while (!rig.parked() && rig.clock.ns < idleFrom + 2 * TM_PARK_AFTER_NS) rig.tickAt(rig.clock.ns + kPeriodNs);
  ASSERT_TRUE(rig.parked());
  EXPECT_EQ(rig.clock.ns, idleFrom + TM_PARK_AFTER_NS) << "parked at another time than TM_PARK_AFTER_NS idle";
  EXPECT_EQ(rig.timer.parks, 1);
  EXPECT_EQ(rig.timer.parkedUntilNs, rig.clock.ns + TM_PARK_BEAT_NS);
  const int pulls = rig.endpoints.renderPulls;
  const uint64_t ticks = rig.e->tm.timing.ticks;
  rig.run(1000);  // ten parked ticks
  EXPECT_EQ(rig.endpoints.renderPulls, pulls) << "a parked card stepped a period";
  EXPECT_EQ(rig.e->tm.timing.ticks, ticks);
  EXPECT_EQ(rig.timer.parks, 11);
  EXPECT_GE(rig.endpoints.keepAlives, 10);
  EXPECT_EQ(rig.e->tm.state, TM_RUNNING);
  const TimingSummary t = TimerManager_getTimingStats(rig.get());
  EXPECT_EQ(t.missedTicks, 0u);
  EXPECT_EQ(t.resyncs, 0u);
}

TEST(EnginePark, EachKindOfWorkKeepsTheCardStepping) {
  const struct {
    const char* name;
    void (*give)(ParkRig&);
  } cases[] = {
      {"unicast transmit", [](ParkRig& r) { r.addUcastTx(); }},
      {"multicast transmit",
       [](ParkRig& r) {
         const int32_t src[2] = {0, 1};
         const uint8_t mac[6] = {};
         ASSERT_TRUE(RtpAudio_setMcastTx(r.get(), 0, sdpInfo{kIpA, kGroup, 5004, 2, 3, 0}, src, mac));
       }},
      {"unicast receive",
       [](ParkRig& r) {
         const int32_t rings[2] = {0, 1};
         ASSERT_TRUE(RtpAudio_setUcastRx(r.get(), 0, sdpInfo{kIpB, kIpA, 5004, 2, 3, 0}, rings)) << r.e->reason;
       }},
      {"multicast receive",
       [](ParkRig& r) {
         const int32_t rings[2] = {0, 1};
         ASSERT_TRUE(RtpAudio_setMcastRx(r.get(), 0, sdpInfo{kIpB, kGroup, 5004, 2, 3, 0}, rings));
       }},
      {"test tone", [](ParkRig& r) { r.e->tm.tonePhyChId = 0; }},
      {"a client at an endpoint", [](ParkRig& r) { r.endpoints.clients = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParkRig rig;
    c.give(rig);
    rig.run(500);
    EXPECT_EQ(rig.timer.parks, 0);
    EXPECT_GE(rig.endpoints.renderPulls, 499);
  }
}

// The stream comes 5.3 s into the park at a time that is not on a period
// boundary; the control request wakes the timer, whose callback comes at
// once: that tick sends the period of the media grid that holds the wake-up
// (timestamp T - 1 period, as every period step), then every period on.
TEST(EnginePark, StreamAddedWhileParkedSendsItsFirstPeriodAtOnceOnTheGrid) {
  ParkRig rig;
  rig.run(300);
  ASSERT_TRUE(rig.parked());
  rig.run(5000);
  rig.addUcastTx();
  TimerPark_wakeForWork(rig.get());
  EXPECT_EQ(rig.timer.wakes, 1);
  const uint64_t wokeNs = rig.clock.ns + 37'777'123;
  rig.tickAt(wokeNs);
  ASSERT_FALSE(rig.parked());
  ASSERT_EQ(rig.transport.sent.size(), 1u);
  const uint64_t frames = TimerManager_frames(wokeNs, 48000);
  const uint64_t grid = frames - frames % 48;
  EXPECT_EQ(rtpTs(rig.transport.sent[0]), static_cast<uint32_t>(grid - 48));
  EXPECT_EQ(rig.e->tm.periodTs, grid);
  EXPECT_EQ(rig.timer.nextExpiryNs, TimerManager_nsOfFrames(grid + 48, 48000));
  for (int i = 1; i <= 5; ++i) rig.tickAt(rig.timer.nextExpiryNs);
  ASSERT_EQ(rig.transport.sent.size(), 6u);
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(rtpTs(rig.transport.sent[i]) - rtpTs(rig.transport.sent[i - 1]), 48u);
  const TimingSummary t = TimerManager_getTimingStats(rig.get());
  EXPECT_EQ(t.resyncs, 0u) << "the re-anchor after a park counted as a fault";
  EXPECT_EQ(t.missedTicks, 0u) << "the park counted as missed ticks";
  EXPECT_EQ(t.lateMaxUs, 0u) << "the park counted as lateness";
  EXPECT_EQ(rig.e->tm.state, TM_RUNNING);
}

// A client that opens an endpoint: the layer's hook wakes the timer and the
// next tick steps a period for it (render pull and capture push), on the grid.
TEST(EnginePark, ClientThatComesWhileParkedIsServedAtTheNextTick) {
  ParkRig rig;
  rig.run(300);
  ASSERT_TRUE(rig.parked());
  const int pulls = rig.endpoints.renderPulls;
  rig.endpoints.come();
  EXPECT_EQ(rig.timer.wakes, 1);
  const uint64_t wokeNs = rig.clock.ns + 1'234'567;
  rig.tickAt(wokeNs);
  EXPECT_FALSE(rig.parked());
  EXPECT_EQ(rig.endpoints.renderPulls, pulls + 1);
  EXPECT_EQ(rig.endpoints.capturePushes, pulls + 1);
  const uint64_t frames = TimerManager_frames(wokeNs, 48000);
  EXPECT_EQ(rig.e->tm.periodTs, frames - frames % 48);
}

// Work that comes without a wake (no request, no hook) is seen at the next
// parked tick; a wake without work wakes nothing.
TEST(EnginePark, ParkedTickFindsWorkThatNoWakeAnnounced) {
  ParkRig rig;
  rig.run(300);
  ASSERT_TRUE(rig.parked());
  TimerPark_wakeForWork(rig.get());
  EXPECT_EQ(rig.timer.wakes, 0) << "woken with nothing to move";
  rig.e->tm.tonePhyChId = 1;
  const int pulls = rig.endpoints.renderPulls;
  rig.tickAt(rig.timer.parkedUntilNs);
  EXPECT_FALSE(rig.parked());
  EXPECT_EQ(rig.endpoints.renderPulls, pulls + 1);
}
