// Driver access: the lookup and exchange messages, the cached path, and the
// answer-reading rules of the request functions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "RouteFakes.h"
#include "ipc/ControlChannel.h"
#include "myAes67Route/reqKo.h"
#include "myAes67Route/routeApi.h"

namespace {

// Each TEST_F gets its own fixture object, so canned answers, fake time and captured log text set
// in one test don't carry over into the next through these members.
class ReqKo : public ::testing::Test {
 protected:
  FakeDriver driver;
  LogCapture log;
  // Must stay declared above dev: members are initialised in declaration order, and dev binds to
  // the object this pointer owns.
  std::unique_ptr<Dev> devPtr = std::make_unique<Dev>();
  Dev& dev = *devPtr;
  void SetUp() override { Dev_reset(dev); }
};

// With no engine every request still looks it up (so it is found at the
// next request once it runs), but says so only at a slowing interval: the
// first failure at once, then after 1, 2, 4, ... s, each report naming the
// run directory and the failures it covers.
TEST_F(ReqKo, DriverNotRunningIsReportedAtASlowingInterval) {
  // With no socket to find, each request fails in the lookup, before anything can be sent.
  driver.sockets.clear();
  // Argument order is physical receive, physical transmit, from network, to network, sample rate,
  // frames per packet, unicast slots, multicast slots.
  driver.setCounts(2, 2, 0, 0, 48000, 48, 64, 16);
  const std::string where =
      std::string("its control socket is looked for in ") + ControlChannel_runDir() + " (SONVEX_RUN_DIR), ";
  // The rows are one continuous run, so their order matters: interval and failure count carry over
  // from row to row. A report is due one interval after the previous report, e.g. 1000 + 2000 =
  // 3000 and 3000 + 4000 = 7000. Its count includes the silent failures since then plus the
  // current one: at 1000 those are the requests at 1, 999 and 1000, hence 3.
  const struct {
    uint64_t atMs;
    std::string report;  // "" when the failure is not reported
  } cases[] = {
      {0, where + "1 failed requests, next report in 1 s"},
      {1, ""},
      {999, ""},
      {1000, where + "3 failed requests, next report in 2 s"},
      {2999, ""},
      {3000, where + "2 failed requests, next report in 4 s"},
      {6999, ""},
      {7000, where + "2 failed requests, next report in 8 s"},
      {15000, where + "1 failed requests, next report in 16 s"},
      {31000, where + "1 failed requests, next report in 32 s"},
      {63000, where + "1 failed requests, next report in 64 s"},
      {127000, where + "1 failed requests, next report in 64 s"},  // at most a minute apart
      {190999, ""},
      {191000, where + "2 failed requests, next report in 64 s"},
  };
  int32_t rate = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atMs);
    driver.nowMs = c.atMs;
    log.clear();
    // Taken before the request so that the check sees exactly one new lookup, in the silent rows
    // too.
    const int lookups = driver.lookups;
    EXPECT_FALSE(reqKo_getScalar("getSampleRate", "sampleRate", &rate));
    EXPECT_EQ(driver.lookups, lookups + 1) << "looked up every time";
    const int said = c.report.empty() ? 0 : 1;
    EXPECT_EQ(log.count("Error: No active device interfaces found. Is the sample driver loaded? \n"), said);
    EXPECT_EQ(log.count("error: G_DevicePath= \n"), said);
    if (said != 0) {
      EXPECT_EQ(log.count("=== engine not answering: " + c.report + " \n"), 1) << log.text;
    } else {
      EXPECT_EQ(log.text, "");
    }
  }
  // None of the failed requests got as far as an exchange.
  EXPECT_TRUE(driver.requests.empty());
  driver.sockets = {"/run/sonvex/SonvexAudio.ioCtl"};
  // One millisecond after the last report, long before the next is due at 255000: recovery is
  // announced without waiting for the interval. The count is 0 because the report at 191000
  // already covered every failure so far.
  driver.nowMs = 191001;
  log.clear();
  EXPECT_TRUE(reqKo_getScalar("getSampleRate", "sampleRate", &rate));
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(log.text, "=== engine answers again at /run/sonvex/SonvexAudio.ioCtl (0 more failed requests) \n");
  EXPECT_STREQ(reqKo_devicePath(), "/run/sonvex/SonvexAudio.ioCtl");
  // A new run of failures is reported at once again.
  driver.exchangeErrno = ECONNREFUSED;
  // The path is cached by now, so this failure comes from the exchange and not from the lookup.
  // The clock still stands at 191001, yet the report is immediate and names 1 s again: the success
  // reset both the interval and the count.
  log.clear();
  EXPECT_FALSE(reqKo_getScalar("getSampleRate", "sampleRate", &rate));
  EXPECT_EQ(log.count("error: CreateFileW() 111 \n"), 1);
  EXPECT_EQ(log.count("1 failed requests, next report in 1 s \n"), 1) << log.text;
}

TEST_F(ReqKo, ListErrorAndTwoSockets) {
  driver.setCounts(2, 2, 0, 0, 48000, 48, 64, 16);
  // A lookup that itself fails has its own message, distinct from a lookup that works and finds
  // nothing.
  driver.listFails = true;
  int32_t v = 0;
  EXPECT_FALSE(reqKo_getScalar("getSampleRate", "sampleRate", &v));
  EXPECT_TRUE(log.has("Error 0x5 retrieving device interface list size.\n"));

  driver.listFails = false;
  // Several sockets are no failure: the first in list order is used and the request goes through
  // with a warning.
  driver.sockets = {"/run/sonvex/a.ioCtl", "/run/sonvex/b.ioCtl"};
  log.clear();
  EXPECT_TRUE(reqKo_getScalar("getSampleRate", "sampleRate", &v));
  EXPECT_EQ(log.count("Warning: More than one device interface instance found. \nSelecting first matching device.\n\n"), 1);
  EXPECT_STREQ(reqKo_devicePath(), "/run/sonvex/a.ioCtl");
  // Both sockets are still there, so a second lookup would repeat the warning; an empty log shows
  // there was none.
  log.clear();
  EXPECT_TRUE(reqKo_getScalar("getSampleRate", "sampleRate", &v));
  EXPECT_EQ(log.text, "") << "the path is cached: no second lookup";
}

// A cached path lives only as long as it can be opened. Dropping it on a refused connection is
// what makes the next request look again and find a restarted driver under another name.
TEST_F(ReqKo, FailedOpenForgetsThePath) {
  driver.setCounts(2, 2, 0, 0, 48000, 48, 64, 16);
  int32_t v = 0;
  ASSERT_TRUE(reqKo_getScalar("getSampleRate", "sampleRate", &v));
  driver.exchangeErrno = ECONNREFUSED;  // the driver went away
  EXPECT_FALSE(reqKo_getScalar("getSampleRate", "sampleRate", &v));
  EXPECT_TRUE(log.has("error: CreateFileW() 111 \n"));
  EXPECT_STREQ(reqKo_devicePath(), "");
  driver.exchangeErrno = 0;
  // The name differs from the first one, so success here can't come from the old path.
  driver.sockets = {"/run/sonvex/restarted.ioCtl"};
  EXPECT_TRUE(reqKo_getScalar("getSampleRate", "sampleRate", &v));
  EXPECT_STREQ(reqKo_devicePath(), "/run/sonvex/restarted.ioCtl");

  // An errno other than a refused connection is reported as a failed exchange, not a failed open;
  // 90 is EMSGSIZE on Linux.
  driver.exchangeErrno = EMSGSIZE;
  log.clear();
  EXPECT_FALSE(reqKo_getScalar("getSampleRate", "sampleRate", &v));
  EXPECT_TRUE(log.has("error: DeviceIoControl() 90 \n"));
}

TEST_F(ReqKo, ChannelCounts) {
  const struct {
    const char* name;
    int phyRx, phyTx, fromNet, toNet;
    int chNumRx, chNumTx;
  } cases[] = {
      {"network counts of their own", 2, 4, 8, 6, 8, 6},
      {"no network counts: capture and playback", 2, 4, 0, 0, 4, 2},
      {"only receive given", 2, 4, 8, 0, 8, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver.setCounts(c.phyRx, c.phyTx, c.fromNet, c.toNet, 48000, 48, 64, 16);
    // Clears the previous row's counts, so they can't satisfy this row's checks.
    Dev_reset(dev);
    ASSERT_TRUE(reqKo_getChNum(dev));
    EXPECT_EQ(dev.phyChNumRx, c.phyRx);
    EXPECT_EQ(dev.phyChNumTx, c.phyTx);
    EXPECT_EQ(dev.chNumRx, c.chNumRx);
    EXPECT_EQ(dev.chNumTx, c.chNumTx);
  }
  // Three of the four counts are present. The absent one is not taken as 0, which would have
  // selected the physical counts instead.
  driver.answers["getChNum"] = R"({"result":"succ","phyRx":"2","phyTx":"2","dspFromNet":"0"})";
  EXPECT_FALSE(reqKo_getChNum(dev)) << "a missing member fails";
}

TEST_F(ReqKo, ScalarGettersReadTheirMemberWithAutomaticBase) {
  int32_t v = 0;
  driver.answers["getSampleRate"] = R"({"result":"fail","reason":"x"})";
  EXPECT_FALSE(reqKo_getScalar("getSampleRate", "sampleRate", &v)) << "a failed answer has no member";
  // Values travel as strings, and the 0x prefix selects base 16: 0xBB80 is 48000.
  driver.answers["getSampleRate"] = R"({"result":"succ","sampleRate":"0xBB80"})";
  EXPECT_TRUE(reqKo_getScalar("getSampleRate", "sampleRate", &v));
  EXPECT_EQ(v, 48000);
  EXPECT_EQ(driver.requests.back(), R"({"ops":"getSampleRate"})");
}

TEST_F(ReqKo, SettersNeedSucc) {
  // Only an explicit "succ" counts as done; an answer without a result is treated like a refusal.
  const struct {
    const char* name;
    const char* answer;
    bool ok;
  } cases[] = {{"succ", R"({"result":"succ"})", true},
               {"fail", R"({"result":"fail","reason":"r"})", false},
               {"no result", R"({"reason":"r"})", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver.answers["setLinkOffset"] = c.answer;
    driver.answers["setPhyGainTx"] = c.answer;
    EXPECT_EQ(reqKo_setLinkOffset(240), c.ok);
    // Numbers are sent as quoted decimal strings, and the request goes out in the same form
    // whatever the answer will be.
    EXPECT_EQ(driver.requests.back(), R"({"ops":"setLinkOffset","frameNum":"240"})");
    EXPECT_EQ(reqKo_setPhyGain("setPhyGainTx", 1, 525532), c.ok);
    EXPECT_EQ(driver.requests.back(), R"({"ops":"setPhyGainTx","chId":"1","ppm":"525532"})");
  }
}

TEST_F(ReqKo, GetSdpTxCountMessagesAndMac) {
  // Three source channels against a chNum of 2: the mismatch is logged but the stream is still
  // accepted, and the third entry is kept.
  driver.answers["getUcastTx"] =
      R"({"result":"succ","sdp":{"srcIp":"10.0.0.1","dstIp":"10.0.0.2","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"-1"},"srcChIdArr":["4","5","6"],"dstMac":["255","255","255","255","255","511"]})";
  SdpTx e;
  ASSERT_TRUE(reqKo_getSdpTx("getUcastTx", 3, e));
  EXPECT_EQ(driver.requests.back(), R"({"ops":"getUcastTx","sdpId":"3"})");
  // The check stops at "line=" so that the line number in the message may change.
  EXPECT_TRUE(log.has("error: file=myAes67Route/routeImpl_c func=reqKo_getSdpTx line="));
  EXPECT_EQ(e.sdp.srcIp, ip4(10, 0, 0, 1));
  EXPECT_EQ(e.sdp.dstIp, ip4(10, 0, 0, 2));
  EXPECT_EQ(e.sdp.dstPort, 5004);
  EXPECT_EQ(e.sdp.chNum, 2);
  EXPECT_EQ(static_cast<uint32_t>(e.sdp.rtpTsOffset), 0xffffffffu) << "read as unsigned";
  EXPECT_EQ(e.srcChIdArr[2], 6);
  // Slots beyond the entries in the answer read -1, though the caller did not reset e.
  EXPECT_EQ(e.srcChIdArr[3], -1);
  EXPECT_EQ(e.dstMac[5], 0xff) << "low byte of 511";

  // Here the channel list matches chNum and the MAC is in range, which leaves the absent
  // rtpTsOffset as the only reason to fail.
  driver.answers["getUcastTx"] =
      R"({"result":"succ","sdp":{"srcIp":"10.0.0.1","dstIp":"10.0.0.2","dstPort":"5004","chNum":"2","sampleByteNum":"3"},"srcChIdArr":["4","5"],"dstMac":["1","2","3","4","5","6"]})";
  EXPECT_FALSE(reqKo_getSdpTx("getUcastTx", 3, e)) << "missing rtpTsOffset";
  driver.answers["getUcastTx"] = R"({"result":"fail","reason":"x"})";
  EXPECT_FALSE(reqKo_getSdpTx("getUcastTx", 3, e));
}

TEST_F(ReqKo, GetSdpRx) {
  driver.answers["getMcastRx"] =
      R"({"result":"succ","sdp":{"srcIp":"10.0.0.1","dstIp":"239.1.2.3","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"7"},"rtpChIdArr":["0","1"]})";
  SdpRx e;
  ASSERT_TRUE(reqKo_getSdpRx("getMcastRx", 0, e));
  // Two entries for a chNum of 2, so the mismatch message must not appear.
  EXPECT_FALSE(log.has("error:"));
  EXPECT_EQ(e.rtpChIdArr[1], 1);
  EXPECT_EQ(e.sdp.rtpTsOffset, 7);
  // Unlike a mere mismatch with chNum, a list longer than the array is refused, not cut to fit.
  driver.answers["getMcastRx"] =
      R"({"result":"succ","sdp":{"srcIp":"10.0.0.1","dstIp":"239.1.2.3","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"7"},"rtpChIdArr":["0","1","2","3","4","5","6","7","8"]})";
  EXPECT_FALSE(reqKo_getSdpRx("getMcastRx", 0, e)) << "9 entries exceed the 8 slots";
}

TEST_F(ReqKo, StreamSetRequestsAndTheirPrint) {
  driver.answers["setMcastTx"] = R"({"result":"succ"})";
  SdpTx e;
  SdpTx_reset(e);
  // The offset has its top bit set, so printing it as signed would give a negative number in place
  // of 2147483648.
  e.sdp = makeSdp(ip4(10, 0, 0, 1), ip4(239, 1, 2, 3), 5004, 2, 3, 0x80000000u);
  e.srcChIdArr[0] = 0;
  e.srcChIdArr[1] = 1;
  Dev_mcastMac(e.sdp.dstIp, e.dstMac);
  ASSERT_TRUE(reqKo_setSdpTx("setMcastTx", 2, e));
  const std::string want =
      R"({"ops":"setMcastTx","sdpId":"2","sdp":{"srcIp":"10.0.0.1","dstIp":"239.1.2.3","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"2147483648"},"srcChIdArr":["0","1"],"dstMac":["0x1","0x0","0x5e","0x1","0x2","0x3"]})";
  EXPECT_EQ(driver.requests.back(), want);
  EXPECT_TRUE(log.has("=== updateKo " + want + "\n"));

  // In a whole channel map -1 is sent as an entry of its own, since position identifies the
  // channel and leaving it out would shift those after it.
  const int32_t map[3] = {-1, 0, 2};
  driver.answers["setAllChRx"] = R"({"result":"succ"})";
  ASSERT_TRUE(reqKo_setAllCh("setAllChRx", map, 3));
  EXPECT_EQ(driver.requests.back(), R"({"ops":"setAllChRx","rtpChIdArr":["-1","0","2"]})");
}

TEST_F(ReqKo, ArrayReaders) {
  // The largest 32-bit unsigned value, which a signed read could not return.
  driver.answers["getAllVolumeRx"] = R"({"result":"succ","arr":["4294967295","0","7"]})";
  uint32_t levels[64];
  // In and out: the capacity of the array going in, the number of entries read coming out.
  int n = 64;
  ASSERT_TRUE(reqKo_getAllVolume("getAllVolumeRx", levels, &n));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(levels[0], 4294967295u);

  // An empty list is a valid answer with count 0, not a missing member.
  driver.answers["getAllActiveSdpId"] = R"({"result":"succ","ucastIdArr":["1","3"],"mcastIdArr":[]})";
  int32_t u[64], m[16];
  int nu = 64, nm = 16;
  ASSERT_TRUE(reqKo_getAllActiveSdpId(u, &nu, m, &nm));
  EXPECT_EQ(nu, 2);
  EXPECT_EQ(u[1], 3);
  EXPECT_EQ(nm, 0);

  driver.answers["getAllChRx"] = R"({"rtpChIdArr":["0","1"]})";
  int32_t map[64];
  n = 64;
  EXPECT_FALSE(reqKo_getAllCh("getAllChRx", map, &n)) << "no result";

  driver.answers["getAllPhyMuteTx"] = R"({"result":"succ","arr":["0","1"]})";
  // Two entries for a capacity of 1: the read fails instead of handing back a shortened list.
  n = 1;
  EXPECT_FALSE(reqKo_getAllArr("getAllPhyMuteTx", map, &n)) << "longer than the capacity";
}

// A read the driver refused holds nothing, whatever entries its answer
// carries: every array reader reports no entries.
TEST_F(ReqKo, RefusedArrayReadsReportNoEntries) {
  // The second tail has a trailing space, so "succ" must match exactly; the third has no result at
  // all.
  const char* const tails[] = {R"("result":"fail","reason":"x")", R"("result":"succ ")", R"("reason":"x")"};
  for (const char* tail : tails) {
    SCOPED_TRACE(tail);
    // Carries entries under the member names of all four readers, so that each finds its list
    // present and only the result can make it fail.
    const std::string entries = R"("rtpChIdArr":["0","1"],"arr":["3","4"],"ucastIdArr":["1"],"mcastIdArr":["2"],)";
    for (const char* ops : {"getAllChRx", "getAllPhyMuteTx", "getAllVolumeRx", "getAllActiveSdpId"})
      driver.answers[ops] = "{" + entries + tail + "}";
    int32_t arr[64];
    uint32_t levels[64];
    // Starting from 64 shows that the reader itself sets the count to 0 on failure; a caller
    // looping over n then touches nothing.
    int n = 64;
    EXPECT_FALSE(reqKo_getAllCh("getAllChRx", arr, &n));
    EXPECT_EQ(n, 0) << "map";
    n = 64;
    EXPECT_FALSE(reqKo_getAllArr("getAllPhyMuteTx", arr, &n));
    EXPECT_EQ(n, 0) << "mutes";
    n = 64;
    EXPECT_FALSE(reqKo_getAllVolume("getAllVolumeRx", levels, &n));
    EXPECT_EQ(n, 0) << "levels";
    int32_t m[16];
    int nu = 64, nm = 16;
    EXPECT_FALSE(reqKo_getAllActiveSdpId(arr, &nu, m, &nm));
    EXPECT_EQ(nu + nm, 0) << "active ids";
  }
}

TEST_F(ReqKo, StatisticsHandTheWholeAnswer) {
  driver.answers["getUcastStats"] = R"({"result":"succ","total":"10"})";
  char out[256];
  ASSERT_TRUE(reqKo_getStats("getUcastStats", 1, out, sizeof out));
  EXPECT_STREQ(out, R"({"result":"succ","total":"10"})");
  // The answer is 30 characters long, so it can't fit; the call fails and does not hand over a
  // truncated text.
  char small[8];
  EXPECT_FALSE(reqKo_getStats("getUcastStats", 1, small, sizeof small));
}

}  // namespace

namespace {

// Dev_init against a driver of given counts.
class DevInit : public ::testing::Test {
 protected:
  FakeDriver driver;
  FakeNet net;
  LogCapture log;
  std::unique_ptr<Dev> devPtr = std::make_unique<Dev>();
  Dev& dev = *devPtr;
  std::string path;
  void SetUp() override {
    // mkstemp replaces the X characters in place and creates the file. Only the unique name is
    // wanted, so the file is removed again and Dev_init starts without a route file.
    char tmpl[] = "/tmp/sonvex-route-init-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(tmpl);
    path = tmpl;
  }
  // Dev_init leaves a file at this path, so each test has to remove it.
  void TearDown() override { unlink(path.c_str()); }
  bool init(bool noMcastRx = false, bool noMcastTx = false) {
    // 7 and 6 are plain numbers that the tests expect back as groupSock and ctlSock.
    return Dev_init(dev, 7, 6, "dUvuZuze", "dUvuZuze-0000abcd", ip4(10, 0, 0, 1), 9995, path.c_str(),
                    ip4(239, 0, 0, 188), noMcastRx, noMcastTx);
  }
};

TEST_F(DevInit, CountsFlagsAndIdentity) {
  // No network counts, so the physical ones cross over: 8 receive and 4 transmit become chNumRx 4
  // and chNumTx 8.
  driver.setCounts(8, 4, 0, 0, 48000, 48, 64, 16);
  ASSERT_TRUE(init(true, false));
  EXPECT_TRUE(log.has("self: sampleRate=48000 chNumRx=4 chNumTx=8 pFrameNum=48\n"));
  // The log still shows 16 multicast receive slots although noMcastRx leaves 0 in dev: the line
  // gives the driver's count, not the one in force.
  EXPECT_TRUE(log.has("self: ucastNumRx=64 ucastNumTx=64 mcastNumRx=16 mcastNumTx=16\n"));
  EXPECT_EQ(dev.mcastNumRx, 0) << "noMcastRx";
  EXPECT_EQ(dev.mcastNumTx, 16);
  EXPECT_STREQ(dev.devId, "dUvuZuze-0000abcd");
  EXPECT_STREQ(dev.model, "dUvuZuze");
  EXPECT_STREQ(dev.name, "dUvuZuze-0000abcd") << "no route file: the devId";
  EXPECT_STREQ(dev.myClkId, "00-00-00-00-00-00-00-00");
  EXPECT_STREQ(dev.gmClkId, "00-00-00-00-00-00-00-00");
  EXPECT_EQ(dev.canWork, 1u);
  EXPECT_EQ(dev.port, 9995);
  EXPECT_EQ(dev.groupSock, 7);
  EXPECT_EQ(dev.ctlSock, 6);
  EXPECT_EQ(dev.mcastIp, ip4(239, 0, 0, 188));
  EXPECT_EQ(dev.timeMs, 0u);
  for (int c = 0; c < 64; ++c) EXPECT_EQ(dev.rxChArr[c], -1);
  // No route file existed before the call, so the start itself wrote one.
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST_F(DevInit, ImpossibleCountsEndTheStart) {
  // The limits are 64 channels and 16 multicast slots, and the last row sits exactly on them. Each
  // other row exceeds a single limit, so its refusal has one possible cause.
  const struct {
    const char* name;
    int phyRx, phyTx, fromNet, toNet, ucast, mcast;
    bool ok;
  } cases[] = {
      {"65 network channels", 2, 2, 65, 2, 64, 16, false},
      {"65 physical channels", 65, 2, 0, 0, 64, 16, false},
      {"17 multicast slots", 2, 2, 0, 0, 64, 17, false},
      {"64 and 16 fit", 64, 64, 64, 64, 64, 16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver.setCounts(c.phyRx, c.phyTx, c.fromNet, c.toNet, 48000, 48, c.ucast, c.mcast);
    log.clear();
    EXPECT_EQ(init(), c.ok);
    EXPECT_EQ(log.has("error chNum, exit, avoid system crash \n"), !c.ok);
    // An accepted row writes the route file; removing it lets each row start without one.
    unlink(path.c_str());
  }
}

TEST_F(DevInit, UnicastSlotsBeyondTheTableAreCut) {
  // Too many unicast slots do not end the start as too many multicast slots do: 100 is cut to 64
  // and the start goes on.
  driver.setCounts(2, 2, 0, 0, 48000, 48, 100, 4);
  ASSERT_TRUE(init());
  EXPECT_EQ(dev.ucastNumRx, 64);
  EXPECT_EQ(dev.ucastNumTx, 64);
  // One message for each direction. The broader count below is also 2, which rules out errors from
  // anywhere else.
  EXPECT_EQ(log.count("error: file=myAes67Route/routeApi func=Dev_init line="), 2) << log.text;
  EXPECT_EQ(log.count("error: file="), 2) << log.text;
}

TEST_F(DevInit, NoDriverLeavesZeros) {
  driver.sockets.clear();
  // An absent driver does not fail the start: the counts stay 0, which is within the limits, and
  // the identity is still filled in.
  ASSERT_TRUE(init());
  EXPECT_TRUE(log.has("self: sampleRate=0 chNumRx=0 chNumTx=0 pFrameNum=0\n"));
  EXPECT_TRUE(log.has("self: ucastNumRx=0 ucastNumTx=0 mcastNumRx=0 mcastNumTx=0\n"));
  // A lower bound, because the exact number of failed reads is not part of what is checked.
  EXPECT_GE(log.count("error: file=myAes67Route/routeApi func=Dev_init line="), 3);
  EXPECT_STREQ(dev.name, "dUvuZuze-0000abcd");
  EXPECT_EQ(dev.delayUs, 5000);
}

}  // namespace
