// The periodic driver sync against the real SonvexAudio process in a
// namespace: what one pass reads and sets, counted at the control socket.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "../route/RouteFakes.h"
#include "EngineKit.h"
#include "InProcEngine.h"
#include "myAes67Route/periodWork_c.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeNet.h"

namespace {

constexpr const char* kDevId = "dUvuZuze-0000beef";

int notes(const FakeNet& net, const Dev& dev, const std::string& ops) {
  int n = 0;
  for (const Sent& s : net.sent)
    if (s.sock == dev.groupSock && s.data == "{\"ops\":\"" + ops + "\"}" && s.ip == dev.mcastIp) ++n;
  return n;
}

class SyncWithEngine : public ::testing::Test {
 protected:
  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<EngineProcess> engine;
  std::unique_ptr<EngineChannel> channel;
  std::unique_ptr<Dev> devp = std::make_unique<Dev>();
  Dev& dev = *devp;
  FakeNet net;
  LogCapture log;
  int hosts = 1;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (netns)";
    lab = std::make_unique<NetnsLab>(hosts, "psy", "10.47.0");
    ASSERT_TRUE(lab->ok()) << lab->error();
    engine = std::make_unique<EngineProcess>(*lab, hosts - 1, "sx-proto-en");
    ASSERT_EQ(engine->start(protoSetup(8, 4)), "") << engine->log();
    channel = std::make_unique<EngineChannel>(engine->socket());
    const std::string file = engine->folder() + "/_route";
    ASSERT_TRUE(Dev_init(dev, 7, 6, "dUvuZuze", kDevId, lab->addressHost(hosts - 1), 9995, file.c_str(),
                         ip4(239, 0, 0, 188), false, false));
    ASSERT_EQ(dev.chNumRx, 8);
    ASSERT_EQ(dev.ucastNumRx, 4);
  }
  void TearDown() override { channel.reset(); }

  // One pass; the requests it made.
  std::vector<std::string> pass() {
    EngineChannel::requests.clear();
    net.sent.clear();
    log.clear();
    periodWork_syncToKo(dev);
    return EngineChannel::requests;
  }
  // A route with every kind of entry: a multicast receive stream, a
  // multicast transmit stream, a local loopback channel, a unicast receive
  // stream, a gain and a mute.
  void buildRoute() {
    char reason[ROUTE_REASON_BYTES];
    const uint32_t self = lab->addressHost(hosts - 1);
    ASSERT_TRUE(Dev_setRxCh_mcast(dev, makeSdp(ip4(10, 47, 0, 9), ip4(239, 1, 2, 3), 5004, 2, 3, 0), 1, 0, reason))
        << reason;
    const int32_t chans[2] = {2, 3};
    ASSERT_TRUE(Dev_setSdpTx_mcast(dev, "main", makeSdp(self, ip4(239, 4, 5, 6), 5004, 2, 3, 0), chans, reason))
        << reason;
    ASSERT_TRUE(Dev_setRxCh_ucast(dev, kDevId, 5, 3, reason)) << reason;  // our own channel 5
    SdpRx& u = dev.ucastArrRx[2];
    u.sdp = makeSdp(ip4(10, 47, 0, 20), self, 5004, 1, 3, 0);
    ASSERT_TRUE(Dev_setRxCh_ucast(dev, "peer-1", 0, 4, reason)) << reason;
    u.rtpChIdArr[0] = dev.rxChArr[4];
    dev.phyGainArrTx[0] = -6.0f;
    dev.phyMuteArrRx[1] = 1;
  }
};

TEST(SyncConversions, GainsAndLevels) {
  struct {
    float db;
    int32_t factor;
  } gains[] = {{0.0f, 1048576}, {-6.0f, 525532}, {6.0f, 2092184}, {-200.0f, 0}, {200.0f, INT32_MAX},
               {NAN, 0}, {-INFINITY, 0}, {INFINITY, INT32_MAX}};
  for (const auto& g : gains) {
    SCOPED_TRACE(g.db);
    EXPECT_EQ(periodWork_gainFactor(g.db), g.factor);
  }
  EXPECT_TRUE(std::isinf(periodWork_levelDb(0)) && periodWork_levelDb(0) < 0);
  // A full-scale sine of the top 16 bits: mean square 32767^2 / 2 -> about 0 dB.
  EXPECT_NEAR(periodWork_levelDb(536838144u), 0.0f, 0.01f);
  EXPECT_NEAR(periodWork_levelDb(536838144u / 4), -6.02f, 0.01f);
  EXPECT_TRUE(std::isfinite(periodWork_levelDb(UINT32_MAX)));
}

TEST(SyncConversions, TransmitComparisonAndTheMacException) {
  SdpTx route, drv;
  SdpTx_reset(route);
  SdpTx_reset(drv);
  route.sdp = makeSdp(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 5004, 2, 3, 7);
  route.srcChIdArr[0] = 0;
  route.srcChIdArr[1] = 1;
  memset(route.dstMac, 0xff, 6);
  drv = route;
  drv.srcChIdArr[5] = 9;  // beyond chNum: not compared
  EXPECT_FALSE(periodWork_txDiffers(route, drv));
  drv.srcChIdArr[1] = 4;
  EXPECT_TRUE(periodWork_txDiffers(route, drv));
  drv = route;
  drv.dstMac[3] = 1;
  EXPECT_TRUE(periodWork_txDiffers(route, drv));
  memset(route.dstMac, 0, 6);
  route.dstMac[5] = 1;  // 00-00-00-00-00-01: equal whatever the driver holds
  SdpTx_reset(drv);
  EXPECT_FALSE(periodWork_txDiffers(route, drv));
  route.dstMac[5] = 0;  // all zero: compared
  EXPECT_TRUE(periodWork_txDiffers(route, drv));
  route.dstMac[5] = 1;
  route.sdp.dstIp = 0;  // no destination: compared
  EXPECT_TRUE(periodWork_txDiffers(route, drv));
}

TEST_F(SyncWithEngine, FirstPassPushesTheRouteThenASettledPassOnlyReads) {
  buildRoute();
  std::vector<std::string> first = pass();
  const auto sets = EngineChannel::withPrefix("set");
  EXPECT_EQ(EngineChannel::withPrefix("setMcastRx").size(), 1u);
  EXPECT_EQ(EngineChannel::withPrefix("setMcastTx").size(), 1u);
  EXPECT_EQ(EngineChannel::withPrefix("setUcastRx").size(), 1u);
  EXPECT_EQ(EngineChannel::withPrefix("setAllChRx").size(), 1u);
  ASSERT_EQ(EngineChannel::withPrefix("setAllChTx").size(), 1u);
  EXPECT_NE(EngineChannel::withPrefix("setAllChTx")[0].find("\"rtpChIdArr\":[\"-1\",\"-1\",\"-1\",\"-1\",\"-1\",\"1\",\"-1\",\"-1\"]"),
            std::string::npos)
      << "transmit channel 5 feeds RTP channel 1 inside the driver: " << EngineChannel::withPrefix("setAllChTx")[0];
  // A fresh engine's gains differ from unity: every one is set, channel 0 to -6 dB.
  ASSERT_GE(EngineChannel::withPrefix("setPhyGainTx").size(), 1u);
  EXPECT_EQ(EngineChannel::withPrefix("setPhyGainTx")[0], "{\"ops\":\"setPhyGainTx\",\"chId\":\"0\",\"ppm\":\"525532\"}");
  EXPECT_EQ(EngineChannel::withPrefix("setPhyMuteRx"),
            std::vector<std::string>{"{\"ops\":\"setPhyMuteRx\",\"chId\":\"1\",\"mute\":\"1\"}"});
  EXPECT_EQ(notes(net, dev, "updateRoute"), 1);
  EXPECT_EQ(notes(net, dev, "updateActive"), 0);
  // Each stream and map set was announced on the console.
  EXPECT_EQ(log.count("=== updateKo "), 5) << log.text;
  EXPECT_NE(engine->ask("{\"ops\":\"getAllPhyGainTx\"}").find("\"arr\":[\"525532\""), std::string::npos);

  // Settled: reads only, and no notification.
  const std::vector<std::string> second = pass();
  EXPECT_EQ(EngineChannel::withPrefix("set"), std::vector<std::string>{}) << log.text;
  EXPECT_EQ(EngineChannel::withPrefix("clr"), std::vector<std::string>{});
  EXPECT_TRUE(net.sent.empty());
  // One read per stream slot (4 x 4) and the eleven table reads.
  EXPECT_EQ(second.size(), 16u + 11u);
  EXPECT_EQ(log.count("=== updateKo "), 0);
}

TEST_F(SyncWithEngine, RestartedDriverIsRestoredInOnePass) {
  buildRoute();
  pass();
  ASSERT_TRUE(EngineChannel::withPrefix("set").size() > 0);
  pass();
  ASSERT_EQ(EngineChannel::withPrefix("set").size(), 0u);
  // A new engine process: maps and streams -1 / empty again.
  engine->stop(SIGKILL, 2000);
  ASSERT_EQ(engine->start(protoSetup(8, 4)), "") << engine->log();
  pass();
  EXPECT_EQ(EngineChannel::withPrefix("setAllChRx").size(), 1u);
  EXPECT_EQ(EngineChannel::withPrefix("setAllChTx").size(), 1u);
  EXPECT_EQ(EngineChannel::withPrefix("setMcastRx").size(), 1u);
  EXPECT_EQ(EngineChannel::withPrefix("setMcastTx").size(), 1u);
  EXPECT_EQ(EngineChannel::withPrefix("setUcastRx").size(), 1u);
  ASSERT_GE(EngineChannel::withPrefix("setPhyGainTx").size(), 1u);
  EXPECT_EQ(EngineChannel::withPrefix("setPhyGainTx")[0], "{\"ops\":\"setPhyGainTx\",\"chId\":\"0\",\"ppm\":\"525532\"}");
  EXPECT_EQ(notes(net, dev, "updateRoute"), 1);
  EXPECT_EQ(notes(net, dev, "updateActive"), 0);
  pass();
  EXPECT_EQ(EngineChannel::withPrefix("set"), std::vector<std::string>{});
  EXPECT_TRUE(net.sent.empty());
}

TEST_F(SyncWithEngine, PlaceholderMacUnicastTransmitIsNeverPushed) {
  // The driver holds something else in slot 0.
  ASSERT_EQ(engine->ask("{\"ops\":\"setUcastTx\",\"sdpId\":\"0\",\"sdp\":{\"srcIp\":\"" + lab->address(0) +
                        "\",\"dstIp\":\"10.47.0.77\",\"dstPort\":\"5004\",\"chNum\":\"1\",\"sampleByteNum\":\"3\","
                        "\"rtpTsOffset\":\"0\"},\"srcChIdArr\":[\"0\"],\"dstMac\":[\"0x2\",\"0x0\",\"0x0\",\"0x0\",\"0x0\",\"0x9\"]}"),
            "{\"result\":\"succ\"}");
  SdpTx& e = dev.ucastArrTx[0];
  SdpTx_reset(e);
  e.sdp = makeSdp(lab->addressHost(0), ip4(10, 47, 0, 30), 5004, 2, 3, 1);
  e.srcChIdArr[0] = 0;
  e.srcChIdArr[1] = 1;
  memset(e.dstMac, 0, 6);
  e.dstMac[5] = 1;
  for (int k = 0; k < 2; ++k) {
    pass();
    EXPECT_EQ(EngineChannel::withPrefix("setUcastTx").size(), 0u) << "pass " << k;
    EXPECT_EQ(notes(net, dev, "updateRoute"), 0);
  }
  // The same entry with a real address is pushed.
  memset(e.dstMac, 0xff, 6);
  pass();
  EXPECT_EQ(EngineChannel::withPrefix("setUcastTx").size(), 1u);
  EXPECT_EQ(notes(net, dev, "updateRoute"), 1);
}

TEST_F(SyncWithEngine, GainReachesTheDriverOnceAndSilenceIsMinusInfinity) {
  pass();  // the driver now holds unity gains and no mute
  ASSERT_EQ(EngineChannel::withPrefix("set").size(), 16u) << "a fresh engine's gains are not unity";
  pass();
  ASSERT_EQ(EngineChannel::withPrefix("set").size(), 0u);
  for (float& v : dev.volumeDbTx) v = 5.0f;
  for (float& v : dev.phyVolumeDbRx) v = 5.0f;
  dev.phyGainArrTx[0] = -6.0f;
  dev.phyMuteArrTx[2] = 1;
  pass();
  EXPECT_EQ(EngineChannel::withPrefix("setPhyGain"),
            std::vector<std::string>{"{\"ops\":\"setPhyGainTx\",\"chId\":\"0\",\"ppm\":\"525532\"}"});
  EXPECT_EQ(EngineChannel::withPrefix("setPhyMute"),
            std::vector<std::string>{"{\"ops\":\"setPhyMuteTx\",\"chId\":\"2\",\"mute\":\"1\"}"});
  EXPECT_TRUE(net.sent.empty()) << "gains and mutes send no notification";
  pass();
  EXPECT_EQ(EngineChannel::withPrefix("set"), std::vector<std::string>{});
  // Nothing plays: every level read 0, stored as minus infinity dB.
  for (int c = 0; c < 8; ++c) {
    EXPECT_TRUE(std::isinf(dev.volumeDbTx[c]) && dev.volumeDbTx[c] < 0) << c;
    EXPECT_TRUE(std::isinf(dev.phyVolumeDbRx[c]) && dev.phyVolumeDbRx[c] < 0) << c;
  }
  EXPECT_EQ(dev.volumeDbTx[8], 5.0f) << "beyond the count: untouched";
}

TEST(SyncCounts, MismatchOnlyPrintsAndTheDriversCountIsUsed) {
  InProcEngine drv;
  ASSERT_TRUE(drv.start(4, 2, 2));
  FakeNet net;
  LogCapture log;
  std::unique_ptr<Dev> devp = std::make_unique<Dev>();
  Dev& dev = *devp;
  makeDev(dev, 8, 2, 2);  // the daemon believes in 8 channels, the driver has 4
  for (int c = 0; c < 8; ++c) dev.rxChArr[c] = -1;
  dev.rxChArr[1] = 3;
  dev.rxChArr[6] = 5;  // beyond the driver's count: not sent
  strcpy(dev.rtpChArr[3].srcDevId, "peer");
  dev.rtpChArr[3].srcChId = 0;
  periodWork_syncToKo(dev);
  const std::string diag = "error: file=myAes67Route/routeImpl_c func=periodWork_syncToKo line=";
  // The two maps and the eight level, gain and mute lists all report 4.
  EXPECT_EQ(log.count(diag), 10) << log.text;
  EXPECT_NE(log.text.find("=== updateKo {\"ops\":\"setAllChRx\",\"rtpChIdArr\":[\"-1\",\"3\",\"-1\",\"-1\"]}\n"),
            std::string::npos)
      << log.text;
  // Nothing is set beyond the driver's four channels.
  for (int c = 4; c < 8; ++c) dev.phyGainArrTx[c] = -20.0f;
  drv.sets = 0;
  periodWork_syncToKo(dev);
  EXPECT_EQ(drv.sets, 0);
}

class SyncActivity : public SyncWithEngine {
 protected:
  void SetUp() override {
    hosts = 2;
    SyncWithEngine::SetUp();
  }
};

TEST_F(SyncActivity, StreamCarryingPacketsTurnsActiveInOnePass) {
  // Host 1 (this device) receives a unicast stream from host 0 in slot 1.
  EngineProcess source(*lab, 0, "sx-proto-en");
  ASSERT_EQ(source.start(protoSetup(8, 4)), "") << source.log();
  char reason[ROUTE_REASON_BYTES];
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "peer-0", 0, 0, reason));
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "peer-0", 1, 1, reason));
  SdpRx& e = dev.ucastArrRx[1];
  e.sdp = makeSdp(lab->addressHost(0), lab->addressHost(1), 5004, 2, 3, 0);
  e.rtpChIdArr[0] = dev.rxChArr[0];
  e.rtpChIdArr[1] = dev.rxChArr[1];
  pass();
  EXPECT_EQ(notes(net, dev, "updateRoute"), 1);
  EXPECT_EQ(e.active, 0);
  pass();
  EXPECT_TRUE(net.sent.empty()) << "no packets yet: nothing changed";

  // The source sends into the receiver's slot 1 (low 16 bits of rtpTsOffset).
  ASSERT_EQ(source.ask("{\"ops\":\"setUcastTx\",\"sdpId\":\"0\",\"sdp\":{\"srcIp\":\"" + lab->address(0) +
                       "\",\"dstIp\":\"" + lab->address(1) +
                       "\",\"dstPort\":\"5004\",\"chNum\":\"2\",\"sampleByteNum\":\"3\",\"rtpTsOffset\":\"1\"},"
                       "\"srcChIdArr\":[\"0\",\"1\"],\"dstMac\":[\"0x2\",\"0x0\",\"0x0\",\"0x0\",\"0x0\",\"0x1\"]}"),
            "{\"result\":\"succ\"}");
  ASSERT_TRUE(Kit_waitUntil([&] {
    return engine->ask("{\"ops\":\"getAllActiveSdpId\"}").find("\"ucastIdArr\":[\"1\"]") != std::string::npos;
  })) << engine->log();
  pass();
  EXPECT_EQ(e.active, 1);
  EXPECT_EQ(notes(net, dev, "updateActive"), 1);
  EXPECT_EQ(notes(net, dev, "updateRoute"), 0);
  pass();
  EXPECT_TRUE(net.sent.empty()) << "still active: nothing to tell";

  // The engine goes away: every read fails, nothing is set, activity drops.
  engine->stop(SIGKILL, 2000);
  pass();
  EXPECT_EQ(e.active, 0);
  EXPECT_EQ(notes(net, dev, "updateActive"), 1);
  EXPECT_EQ(EngineChannel::withPrefix("set"), std::vector<std::string>{});
}

}  // namespace
