// The route file: creation, loading rules, corrections, bounds, and the
// replace-by-rename write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "RouteFakes.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeImpl_c.h"
#include "support/ProgramKit.h"

namespace {

// Runs loading and saving against a real file in a private directory, while network and driver
// calls end in fakes. A test writes a text to path, calls Dev_initFromFile, and then reads the
// table, the log and the recorded calls. SetUp prepares the table but leaves the file missing, so
// a test that writes nothing sees the first start.
class RouteFile : public ::testing::Test {
 protected:
  std::unique_ptr<Dev> devPtr = std::make_unique<Dev>();
  Dev& dev = *devPtr;
  FakeNet net;
  FakeDriver driver;
  LogCapture log;
  std::string dir, path;

  void SetUp() override {
    char tmpl[] = "/tmp/sonvex-route-file-XXXXXX";
    // mkdtemp replaces the six X characters in place, so the template must be a writable array.
    // The unique directory keeps parallel runs apart.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/_route";
    fresh(dev);
  }
  void TearDown() override {
    // Removes the whole directory, because tests also leave links, a .bad file or a directory
    // named .tmp beside the route file.
    const std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // The table as Dev_init leaves it before the load: 4 network channels
  // each way, 2 playback and 4 capture channels, 48 kHz, 48 frames.
  void fresh(Dev& d) {
    makeDev(d, 4, 64, 16);
    d.phyChNumRx = 2;
    d.phyChNumTx = 4;
    d.chNumTx = 2;
    // The table keeps only a pointer into path, so path must stay unchanged while the table is
    // used. Every table prepared here works on the same file.
    d.filePath = path.c_str();
  }
  // Gives the last offset sent, since a loop may have sent several, or an empty text when there
  // was none.
  std::string linkOffsetSent() const {
    const auto r = driver.withOps("setLinkOffset");
    return r.empty() ? "" : r.back();
  }
};

// The exact bytes of a new file. Numbers are written as strings, empty mappings as empty arrays,
// and the name, gain and mute arrays have as many elements as the table has channels: 4 and 2 for
// the network, 2 and 4 for the hardware.
const char* kCreated =
    R"({"name":"dUvuZuze-0000abcd","sampleByteNum":"3","delayUs":"5000","dscp":"34",)"
    R"("rxChArr":[],"rtpChArr":[],"mcastArrRx":[],"mcastArrTx":[],)"
    R"("chNameArrRx":["","","",""],"chNameArrTx":["",""],"phyChNameArrRx":["",""],)"
    R"("phyChNameArrTx":["","","",""],"phyGainArrRx":["0","0"],"phyGainArrTx":["0","0","0","0"],)"
    R"("phyMuteArrRx":["0","0"],"phyMuteArrTx":["0","0","0","0"],"customStr":""})";

TEST_F(RouteFile, MissingFileIsCreatedWithDefaults) {
  // The second argument is the name used when the file gives none.
  ASSERT_TRUE(Dev_initFromFile(dev, "dUvuZuze-0000abcd"));
  EXPECT_EQ(Kit_readFile(path), kCreated);
  EXPECT_STREQ(dev.name, "dUvuZuze-0000abcd");
  EXPECT_EQ(dev.sampleByteNum, 3);
  EXPECT_EQ(dev.delayUs, 5000);
  EXPECT_EQ(dev.dscp, 34);
  // 5000 us at 48 kHz are 240 frames, which is 5 packets of 48.
  EXPECT_EQ(linkOffsetSent(), R"({"ops":"setLinkOffset","frameNum":"240"})");
  // The failed open is printed even on a normal first start, although the call succeeds.
  EXPECT_TRUE(log.has("=== error: open file fail, filePath=" + path + " \n"));
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "no temporary left";
}

TEST_F(RouteFile, CreationFailureIsReported) {
  // The parent directory does not exist, so the file can be neither read nor created.
  dev.filePath = "/nonexistent-dir/_route";
  EXPECT_FALSE(Dev_initFromFile(dev, "x"));
  EXPECT_STREQ(dev.name, "x") << "the defaults stay in memory";
}

TEST_F(RouteFile, FileHoldingOnlyName) {
  Kit_writeFile(path, R"({"name":"Studio 1"})");
  ASSERT_TRUE(Dev_initFromFile(dev, "devId"));
  EXPECT_STREQ(dev.name, "Studio 1");
  EXPECT_EQ(dev.sampleByteNum, 3);
  // An absent delay counts as 0 and is corrected to 4000. The 5000 of a new file applies only when
  // the file is created.
  EXPECT_EQ(dev.delayUs, 4000);
  EXPECT_EQ(dev.dscp, 34);
  EXPECT_TRUE(log.has("waning sampleByteNum=0 correct=3\n"));
  EXPECT_TRUE(log.has("waning delayUs=0 correct=4000\n"));
  EXPECT_EQ(linkOffsetSent(), R"({"ops":"setLinkOffset","frameNum":"192"})");
  EXPECT_EQ(driver.withOps("setDscp").back(), R"({"ops":"setDscp","dscp":"34"})");
  for (int c = 0; c < 4; ++c) EXPECT_EQ(dev.rxChArr[c], -1);
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(SdpRx_isActive(dev.mcastArrRx[i]));
  EXPECT_EQ(Kit_readFile(path), R"({"name":"Studio 1"})") << "corrections are written only with the next save";
}

TEST_F(RouteFile, CorrectedValuesWithTheirWarnings) {
  // An unusable width becomes 3. A delay of 20000 falls back to 4000 and is not cut to the largest
  // allowed value. The driver must get the corrected delay: 4000 us gives 192 frames, not the 216
  // of 4500 us.
  const struct {
    const char* name;
    const char* text;
    int sampleByteNum, delayUs, linkFrames;
    const char* warning;
  } cases[] = {
      {"sample width 5", R"({"name":"n","sampleByteNum":"5","delayUs":"5000"})", 3, 5000, 240,
       "waning sampleByteNum=5 correct=3\n"},
      {"sample width 0", R"({"name":"n","sampleByteNum":"0","delayUs":"5000"})", 3, 5000, 240,
       "waning sampleByteNum=0 correct=3\n"},
      {"sample width 2 stays", R"({"name":"n","sampleByteNum":"2","delayUs":"5000"})", 2, 5000, 240, ""},
      {"delay 4500", R"({"name":"n","sampleByteNum":"3","delayUs":"4500"})", 3, 4000, 192,
       "waning delayUs=4500 correct=4000\n"},
      {"delay 20000", R"({"name":"n","sampleByteNum":"3","delayUs":"20000"})", 3, 4000, 192,
       "waning delayUs=20000 correct=4000\n"},
      {"delay 18000 stays", R"({"name":"n","sampleByteNum":"3","delayUs":"18000"})", 3, 18000, 864, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(dev);
    log.clear();
    Kit_writeFile(path, c.text);
    ASSERT_TRUE(Dev_initFromFile(dev, "d"));
    EXPECT_EQ(dev.sampleByteNum, c.sampleByteNum);
    EXPECT_EQ(dev.delayUs, c.delayUs);
    EXPECT_EQ(linkOffsetSent(), R"({"ops":"setLinkOffset","frameNum":")" + std::to_string(c.linkFrames) + "\"}");
    // Rows without a correction expect no warning at all, the others exactly one.
    EXPECT_EQ(log.count("waning"), c.warning[0] == 0 ? 0 : 1);
    if (c.warning[0] != 0) {
      EXPECT_TRUE(log.has(c.warning));
    }
  }
}

TEST(RouteDelay, CorrectionAndLinkFrames) {
  // The delay is rounded down to whole packets, here 1 ms each, so 18999 becomes 18000. A value
  // outside the range gives 4000, whichever side it is on. The link offset is the number of
  // packets times the frames: 18 x 48 = 864, or 5 x 96 = 480 at 96 kHz. The last row is the
  // largest int, which would overflow if multiplied by the rate in 32 bits.
  const struct {
    int us, rate, frames, corrected, link;
  } cases[] = {
      {5000, 48000, 48, 5000, 240},  {4000, 48000, 48, 4000, 192},  {4500, 48000, 48, 4000, 192},
      {0, 48000, 48, 4000, 192},     {20000, 48000, 48, 4000, 192}, {18000, 48000, 48, 18000, 864},
      {18999, 48000, 48, 18000, 864}, {3000, 48000, 48, 4000, 192}, {-5000, 48000, 48, 4000, 192},
      {5000, 96000, 96, 5000, 480},  {4000, 96000, 96, 4000, 384},  {6000, 48000, 48, 6000, 288},
      {2147483647, 48000, 48, 4000, 192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.us) + " us at " + std::to_string(c.rate));
    EXPECT_EQ(Dev_correctDelayUs(c.us, c.rate, c.frames), c.corrected);
    EXPECT_EQ(Dev_linkFrames(c.corrected, c.rate, c.frames), c.link);
  }
  // Every whole millisecond from 4 to 18 must pass unchanged, both ends included.
  for (int ms = 4; ms <= 18; ++ms) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(Dev_correctDelayUs(ms * 1000, 48000, 48), ms * 1000);
  }
}

TEST_F(RouteFile, UnknownDriverFormatKeepsTheDelay) {
  // With a rate of 0 the packet time cannot be worked out. The stored delay then stays as it is
  // and no offset is sent to the driver.
  dev.sampleRate = 0;
  Kit_writeFile(path, R"({"name":"n","delayUs":"4500"})");
  ASSERT_TRUE(Dev_initFromFile(dev, "d"));
  EXPECT_EQ(dev.delayUs, 4500);
  EXPECT_EQ(driver.count("setLinkOffset"), 0);
  EXPECT_TRUE(log.has("error: file=myAes67Route/routeImpl_c func="));
}

TEST_F(RouteFile, DriverRefusalsOnlyPrint) {
  // From here on the fake answers these two operations with a refusal.
  driver.answers["setLinkOffset"] = R"({"result":"fail","reason":"x"})";
  driver.answers["setDscp"] = R"({"result":"fail","reason":"x"})";
  Kit_writeFile(path, R"({"name":"n","dscp":"46","chNameArrRx":["a"]})");
  ASSERT_TRUE(Dev_initFromFile(dev, "d"));
  EXPECT_EQ(dev.dscp, 46);
  EXPECT_STREQ(dev.chNameArrRx[0], "a") << "loading went on";
  // One line for each refused operation, and the next check shows that nothing else complained.
  EXPECT_EQ(log.count("error: file=myAes67Route/routeImpl_c func=Dev_initFromFile line="), 2);
  EXPECT_EQ(log.count("error: file="), 2);
}

// Lines printed while loading name the operation, not the helper or lambda
// that noticed (each file prints exactly one diagnostic line).
TEST_F(RouteFile, DiagnosticsNameTheLoad) {
  // The destination is a unicast address on purpose: it makes the last row fail. In the two rows
  // with id 16 the id has to be refused first, or a second line would appear.
  const std::string sdp =
      R"("sdp":{"srcIp":"1.1.1.1","dstIp":"10.1.1.1","dstPort":"5004","chNum":"1","sampleByteNum":"3","rtpTsOffset":"0"})";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"rtpChId beyond the table", R"({"name":"n","rxChArr":[{"id":"0","rtpChId":"9"}]})"},
      {"over-long srcDevId",
       R"({"name":"n","rtpChArr":[{"id":"0","srcDevId":")" + std::string(64, 'd') + R"(","srcChId":"0"}]})"},
      {"receive id beyond the table", R"({"name":"n","mcastArrRx":[{"id":"16",)" + sdp + R"(,"rtpChIdArr":["0"]}]})"},
      {"transmit id beyond the table",
       R"({"name":"n","mcastArrTx":[{"id":"16",)" + sdp + R"(,"srcChIdArr":["0"],"name":"x"}]})"},
      {"transmit stream to a unicast group",
       R"({"name":"n","mcastArrTx":[{"id":"0",)" + sdp + R"(,"srcChIdArr":["0"],"name":"x"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(dev);
    log.clear();
    Kit_writeFile(path, c.text);
    // The result is not checked, since these rows are only about the text in the log.
    Dev_initFromFile(dev, "d");
    EXPECT_EQ(log.count("error: file=myAes67Route/routeImpl_c func=Dev_initFromFile line="), 1) << log.text;
    EXPECT_EQ(log.count("error: file="), 1) << log.text;
  }
}

// A stored transmit stream needs its name, like its other members: one
// without is skipped with a warning, and the elements after it still load.
TEST_F(RouteFile, StoredTransmitStreamWithoutNameIsSkipped) {
  // The text stops inside the address. The lambda adds the last octet, id + 1, so each element
  // gets its own group and cannot be refused as a duplicate.
  const std::string sdp = R"("sdp":{"srcIp":"1.1.1.1","dstIp":"239.5.5.)";
  auto element = [&](int id, const std::string& tail) {
    return R"({"id":")" + std::to_string(id) + "\"," + sdp + std::to_string(id + 1) +
           R"(","dstPort":"5004","chNum":"1","sampleByteNum":"3","rtpTsOffset":"0"},"srcChIdArr":["0"])" + tail + "}";
  };
  // The four elements have no name, an empty one, a number in its place and a valid one. The key
  // after the array shows that loading goes on behind it.
  Kit_writeFile(path, R"({"name":"n","mcastArrTx":[)" + element(0, "") + "," + element(1, R"(,"name":"")") + "," +
                          element(2, R"(,"name":7)") + "," + element(3, R"(,"name":"kept")") +
                          R"(],"customStr":"after"})");
  ASSERT_TRUE(Dev_initFromFile(dev, "d"));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(SdpTx_isActive(dev.mcastArrTx[i]));
    EXPECT_EQ(log.count("waning mcastArrTx id=" + std::to_string(i) + " without name, skipped\n"), 1) << log.text;
  }
  // The stream stays in the entry given by its id and does not move into the skipped ones.
  ASSERT_TRUE(SdpTx_isActive(dev.mcastArrTx[3]));
  EXPECT_STREQ(dev.mcastArrTx[3].name, "kept");
  EXPECT_STREQ(dev.customStr, "after") << "the load went on";
}

TEST_F(RouteFile, UnlistenedRtpChannelIsFreed) {
  Kit_writeFile(
      path, R"({"name":"n","rxChArr":[{"id":"1","rtpChId":"0"}],)"
            R"("rtpChArr":[{"id":"0","srcDevId":"devB","srcChId":"3"},{"id":"2","srcDevId":"devC","srcChId":"1"}]})");
  ASSERT_TRUE(Dev_initFromFile(dev, "d"));
  // RTP channel 0 is kept because capture channel 1 refers to it.
  EXPECT_EQ(dev.rxChArr[1], 0);
  EXPECT_EQ(dev.rtpChArr[0].srcChId, 3);
  EXPECT_STREQ(dev.rtpChArr[0].srcDevId, "devB");
  // No capture channel refers to RTP channel 2, so it is freed after loading. Otherwise it would
  // stay taken with nobody able to release it.
  EXPECT_EQ(dev.rtpChArr[2].srcChId, -1);
  EXPECT_STREQ(dev.rtpChArr[2].srcDevId, "");
}

TEST_F(RouteFile, StoredMulticastStreamsComeBack) {
  Kit_writeFile(
      path,
      R"({"name":"n","rxChArr":[{"id":"0","rtpChId":"0"}],"rtpChArr":[{"id":"0","srcDevId":"","srcChId":"1"}],)"
      R"("mcastArrRx":[{"id":"3","sdp":{"srcIp":"10.0.0.5","dstIp":"239.1.2.3","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"4294967295"},"rtpChIdArr":["-1","0"]}],)"
      R"("mcastArrTx":[{"id":"1","sdp":{"srcIp":"10.9.9.9","dstIp":"239.5.5.5","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"0"},"srcChIdArr":["0","1"],"name":"main"}]})");
  ASSERT_TRUE(Dev_initFromFile(dev, "d"));
  // The entry comes back at its stored id 3, although 0 to 2 are free.
  const SdpRx& rx = dev.mcastArrRx[3];
  ASSERT_TRUE(SdpRx_isActive(rx));
  EXPECT_EQ(rx.sdp.dstIp, ip4(239, 1, 2, 3));
  // The largest 32-bit value must survive, so the offset cannot be read as a signed number that
  // stops at 2147483647.
  EXPECT_EQ(static_cast<uint32_t>(rx.sdp.rtpTsOffset), 4294967295u);
  EXPECT_EQ(rx.rtpChIdArr[1], 0);
  // Loading has to join the group again, because a membership does not outlast the program.
  ASSERT_EQ(net.memberships.size(), 1u);
  EXPECT_EQ(net.memberships[0].group, ip4(239, 1, 2, 3));
  EXPECT_EQ(net.memberships[0].sock, dev.groupSock);
  EXPECT_TRUE(net.memberships[0].join);
  EXPECT_TRUE(log.has("libCallUser_mcastJoin(239.1.2.3, isJoin=1) result=1\n"));

  const SdpTx& tx = dev.mcastArrTx[1];
  ASSERT_TRUE(SdpTx_isActive(tx));
  // The file says 10.9.9.9. The card may have a new address since the last save, so the stored one
  // is not used.
  EXPECT_EQ(tx.sdp.srcIp, dev.ip) << "follows the current host address";
  EXPECT_STREQ(tx.name, "main");
  const uint8_t mac[6] = {0x01, 0x00, 0x5e, 0x05, 0x05, 0x05};
  // The MAC is not in the file and is worked out from the group 239.5.5.5.
  EXPECT_EQ(memcmp(tx.dstMac, mac, 6), 0);
  EXPECT_EQ(tx.ageMs, 0);
}

TEST_F(RouteFile, MissingStreamKeyEndsTheLoad) {
  Kit_writeFile(
      path,
      R"({"name":"n","rxChArr":[{"id":"0","rtpChId":"0"}],"rtpChArr":[{"id":"0","srcDevId":"","srcChId":"0"},{"id":"1","srcDevId":"devB","srcChId":"0"}],)"
      R"("mcastArrRx":[{"id":"0","sdp":{"srcIp":"10.0.0.5","dstIp":"239.1.2.3","dstPort":"5004","chNum":"1","sampleByteNum":"3","rtpTsOffset":"0"},"rtpChIdArr":["0"]},)"
      R"({"id":"1","sdp":{"srcIp":"10.0.0.5","dstIp":"239.1.2.4","dstPort":"5004","sampleByteNum":"3","rtpTsOffset":"0"},"rtpChIdArr":["1"]}],)"
      R"("chNameArrRx":["a"],"phyGainArrRx":["-6"],"phyMuteArrRx":["1"],"customStr":"c"})");
  // The second stream has no chNum. Unlike a value out of range, a missing key ends the load with
  // false.
  EXPECT_FALSE(Dev_initFromFile(dev, "d"));
  // What was loaded before the error stays, including the joined group. Nothing is rolled back.
  EXPECT_TRUE(SdpRx_isActive(dev.mcastArrRx[0]));
  EXPECT_FALSE(SdpRx_isActive(dev.mcastArrRx[1]));
  EXPECT_EQ(net.memberships.size(), 1u);
  // The keys after the broken stream are not read, so these fields keep their initial values.
  EXPECT_STREQ(dev.chNameArrRx[0], "");
  EXPECT_EQ(dev.phyGainArrRx[0], 0.0f);
  EXPECT_EQ(dev.phyMuteArrRx[0], 0);
  EXPECT_STREQ(dev.customStr, "");
  EXPECT_EQ(dev.rtpChArr[1].srcChId, 0) << "the freeing step is not reached";
}

TEST_F(RouteFile, OutOfTableValuesAreRefusedOrCut) {
  // Both texts are longer than their fields, so they must be cut and still end with a zero.
  const std::string longName(100, 'n');
  const std::string longCustom(2000, 'c');
  // "é" is two bytes: 62 ASCII bytes then "é" does not fit 63 bytes whole.
  const std::string utf8Name = std::string(62, 'u') + "\xc3\xa9" + "tail";
  Kit_writeFile(
      path,
      R"({"name":")" + longName +
          R"(","rxChArr":[{"id":"0","rtpChId":"64"},{"id":"64","rtpChId":"0"},{"id":"1","rtpChId":"-7"},{"id":"2","rtpChId":"1"}],)"
          R"("rtpChArr":[{"id":"1","srcDevId":")" +
          std::string(64, 'd') +
          R"(","srcChId":"0"},{"id":"64","srcDevId":"x","srcChId":"0"}],)"
          R"("mcastArrRx":[{"id":"16","sdp":{"srcIp":"1.1.1.1","dstIp":"239.1.1.1","dstPort":"5004","chNum":"1","sampleByteNum":"3","rtpTsOffset":"0"},"rtpChIdArr":["0"]}],)"
          R"("chNameArrRx":[")" +
          utf8Name +
          R"(","b","c","d","e","f"],"phyMuteArrRx":["5","0","1"],)"
          R"("customStr":")" +
          longCustom + R"("})");
  ASSERT_TRUE(Dev_initFromFile(dev, "d"));
  EXPECT_EQ(std::string(dev.name), std::string(63, 'n'));
  // Ids and indexes of 64 or below 0 are dropped. The mapping of capture channel 2 is in range,
  // but its RTP channel 1 was refused for the long srcDevId, so the mapping goes too.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(dev.rxChArr[c], -1) << c;
  EXPECT_EQ(dev.rtpChArr[1].srcChId, -1) << "an over-long srcDevId is refused";
  // The two-byte character would end at byte 64. Cutting at 63 would leave half of it, which is
  // not valid UTF-8.
  EXPECT_EQ(std::string(dev.chNameArrRx[0]), std::string(62, 'u')) << "cut before the split character";
  EXPECT_STREQ(dev.chNameArrRx[3], "d");
  EXPECT_STREQ(dev.chNameArrRx[4], "") << "beyond chNumRx: not loaded";
  // A mute value other than 0 is stored as 1, so 5 becomes 1.
  EXPECT_EQ(dev.phyMuteArrRx[0], 1);
  EXPECT_EQ(dev.phyMuteArrRx[2], 0) << "beyond phyChNumRx";
  EXPECT_EQ(strlen(dev.customStr), sizeof dev.customStr - 1);
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(SdpRx_isActive(dev.mcastArrRx[i]));
  // The refused stream with id 16 must not join its group either.
  EXPECT_TRUE(net.memberships.empty());
}

TEST_F(RouteFile, StreamSlotBoundsAndValidity) {
  Kit_writeFile(
      path,
      R"({"name":"n","rxChArr":[{"id":"0","rtpChId":"0"},{"id":"1","rtpChId":"1"}],)"
      R"("rtpChArr":[{"id":"0","srcDevId":"","srcChId":"0"},{"id":"1","srcDevId":"","srcChId":"1"}],)"
      R"("mcastArrRx":[{"id":"0","sdp":{"srcIp":"1.1.1.1","dstIp":"239.1.1.1","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"0"},"rtpChIdArr":["0","70","1","1","1","1","1","1","1","1"]},)"
      R"({"id":"1","sdp":{"srcIp":"1.1.1.1","dstIp":"239.1.1.2","dstPort":"5004","chNum":"9","sampleByteNum":"3","rtpTsOffset":"0"},"rtpChIdArr":["1"]}]})");
  ASSERT_TRUE(Dev_initFromFile(dev, "d"));
  const SdpRx& e = dev.mcastArrRx[0];
  ASSERT_TRUE(SdpRx_isActive(e));
  EXPECT_EQ(e.rtpChIdArr[0], 0);
  EXPECT_EQ(e.rtpChIdArr[1], -1) << "70 names no channel";
  // The file lists ten slots for a stream of two channels. Only slots 0 and 1 are taken over, and
  // the ninth and tenth must not be written past the array of 8.
  for (int k = 2; k < 8; ++k) EXPECT_EQ(e.rtpChIdArr[k], -1) << "beyond chNum";
  EXPECT_FALSE(SdpRx_isActive(dev.mcastArrRx[1])) << "chNum 9 is no stream";
  // Only the valid stream joins. The one with chNum 9 is refused before its group is used.
  EXPECT_EQ(net.memberships.size(), 1u);
}

TEST_F(RouteFile, FileWithoutNameIsKeptAndReplaced) {
  Kit_writeFile(path, R"({"sampleByteNum":"2"})");
  ASSERT_TRUE(Dev_initFromFile(dev, "dUvuZuze-0000abcd"));
  // A file without a name counts as unusable as a whole: its sample width of 2 is not taken over,
  // and the new file holds the defaults. The old text stays readable in the .bad file.
  EXPECT_EQ(Kit_readFile(path), kCreated);
  EXPECT_EQ(Kit_readFile(path + ".bad"), R"({"sampleByteNum":"2"})");
}

// A table with every kind of content, made by the route operations.
void populate(Dev& dev) {
  // Catches the discovery request and the announcement that the calls below would start. A failed
  // ASSERT in this helper leaves only the helper, not the test that called it.
  FakeTasks tasks;
  char reason[ROUTE_REASON_BYTES];
  // Capture channels 0 and 2 share RTP channel 0, so the multicast mapping below takes RTP channel
  // 1.
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 3, 0, reason));
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 3, 2, reason));
  ASSERT_TRUE(Dev_setRxCh_mcast(dev, makeSdp(ip4(10, 0, 0, 5), ip4(239, 1, 2, 3), 5004, 2, 3, 0xfffffff0u), 1, 1,
                                reason));
  // The second slot has no source, so the file must be able to hold -1 there.
  const int32_t chans[2] = {1, -1};
  ASSERT_TRUE(Dev_setSdpTx_mcast(dev, "out \"A\"\\", makeSdp(dev.ip, ip4(239, 7, 7, 7), 5004, 2, 3, 0), chans, reason));
  // These texts, together with the stream name above and customStr below, cover what a JSON string
  // must escape or keep: quotes, backslash, tab, newline and UTF-8 bytes.
  strcpy(dev.chNameArrRx[1], "Mic \xe4\xb8\xad");
  strcpy(dev.chNameArrTx[0], "tab\there");
  strcpy(dev.phyChNameArrTx[3], "last");
  // Both gains can be held exactly as binary fractions, so they can be compared with == after the
  // trip through text.
  dev.phyGainArrRx[1] = -6.5f;
  dev.phyGainArrTx[0] = 12.25f;
  dev.phyMuteArrTx[2] = 1;
  strcpy(dev.customStr, "{\"x\":1}\n");
  dev.dscp = 46;
  dev.delayUs = 6000;
}

TEST_F(RouteFile, SaveLoadSaveGivesTheSameBytes) {
  populate(dev);
  ASSERT_TRUE(Dev_saveToFile(dev));
  const std::string first = Kit_readFile(path);
  auto again = std::make_unique<Dev>();
  // The second table is prepared separately but points to the same file, so it gets its content
  // only from what was saved.
  fresh(*again);
  ASSERT_TRUE(Dev_initFromFile(*again, "d"));
  EXPECT_EQ(again->rxChArr[0], dev.rxChArr[0]);
  EXPECT_EQ(again->rxChArr[1], dev.rxChArr[1]);
  EXPECT_STREQ(again->mcastArrTx[0].name, "out \"A\"\\");
  EXPECT_EQ(again->phyGainArrRx[1], -6.5f);
  EXPECT_STREQ(again->customStr, "{\"x\":1}\n");
  ASSERT_TRUE(Dev_saveToFile(*again));
  // Equal bytes show that no value is lost or changed by the round trip, also for fields not
  // compared one by one above.
  EXPECT_EQ(Kit_readFile(path), first);
  // The offset 0xfffffff0 is written unsigned as 4294967280. Slot 1 holds RTP channel 1 and the
  // unused slot 0 is written as -1.
  EXPECT_NE(first.find(R"("mcastArrRx":[{"id":"0","sdp":{"srcIp":"10.0.0.5","dstIp":"239.1.2.3","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"4294967280"},"rtpChIdArr":["-1","1"]}])"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find(R"("phyGainArrRx":["0","-6.5"])"), std::string::npos);
}

TEST_F(RouteFile, SaveReplacesByRenameKeepingModeAndLink) {
  Kit_writeFile(path, R"({"name":"old"})");
  // A mode that a newly created file would not normally get, so it must have been copied from the
  // old file.
  chmod(path.c_str(), 0640);
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  // Saving goes through the link. A rename onto the link's own name would replace the link with a
  // file, so the target has to be resolved first.
  dev.filePath = link.c_str();
  strcpy(dev.name, "new");
  ASSERT_TRUE(Dev_saveToFile(dev));
  struct stat st {};
  // lstat looks at the link itself, while the stat below follows the path to the file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Kit_readFile(path).substr(0, 16), R"({"name":"new","s)");
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

TEST_F(RouteFile, FailedWriteLeavesTheOldFile) {
  Kit_writeFile(path, R"({"name":"old"})");
  // A directory in the place of the temporary makes opening it for writing fail for every user,
  // which removing permissions would not do for root.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);  // the temporary cannot be opened
  strcpy(dev.name, "new");
  EXPECT_FALSE(Dev_saveToFile(dev));
  // The old file is replaced only after the new text is complete, so a failure before the rename
  // leaves it whole.
  EXPECT_EQ(Kit_readFile(path), R"({"name":"old"})");
  EXPECT_TRUE(log.has("=== error: write file fail, filePath=" + path + " (Is a directory) \n")) << log.text;
  EXPECT_FALSE(log.has("open file fail")) << "that is the load's text";
}

TEST_F(RouteFile, TableTooLargeForTheBufferIsNotWritten) {
  char small[64];
  // A text that does not fit gives -1 and not a cut text, which would be saved as a broken file.
  EXPECT_EQ(Dev_buildFileText(dev, small, sizeof small), -1);
  std::unique_ptr<char[]> big(new char[ROUTE_FILE_BUF_BYTES]);
  const long n = Dev_buildFileText(dev, big.get(), ROUTE_FILE_BUF_BYTES);
  ASSERT_GT(n, 0);
  // The returned length does not count the terminating zero.
  EXPECT_EQ(static_cast<size_t>(n), strlen(big.get()));
}

}  // namespace

namespace {

TEST(RouteFileText, BareNumbersAndNonStringValues) {
  FakeNet net;
  FakeDriver driver;
  LogCapture log;
  auto dev = std::make_unique<Dev>();
  // The result is 1 when a name was read and -1 when there is none. In the row with cut text the
  // unfinished "4" is not taken as a value: dscp gets its default 34 and the missing sample width
  // becomes 3.
  const struct {
    const char* name;
    const char* text;
    int result, sampleByteNum, dscp;
  } cases[] = {
      {"bare numbers are their values", R"({"name":"n","sampleByteNum":2,"dscp":46})", 1, 2, 46},
      {"a number as name is no name", R"({"name":-3,"delayUs":".0cc)", -1, 0, 0},
      {"an object as name is no name", R"({"name":{"a":"b"}})", -1, 0, 0},
      {"cut text after the name", R"({"name":"n","dscp":"4)", 1, 3, 34},
      {"empty text", "", -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeDev(*dev, 4, 64, 16);
    // Both fields start at 0, so a value of 3 or 34 must come from the load, and a 0 after a
    // result of -1 shows that nothing was set.
    dev->sampleByteNum = 0;
    dev->dscp = 0;
    // The text in a buffer of exactly its length, so that a read past it shows.
    std::unique_ptr<char[]> text(new char[strlen(c.text) + 1]);
    memcpy(text.get(), c.text, strlen(c.text) + 1);
    // The length is passed without the terminating zero, which is also in the buffer.
    EXPECT_EQ(Dev_loadText(*dev, text.get(), strlen(c.text)), c.result);
    EXPECT_EQ(dev->sampleByteNum, c.sampleByteNum);
    EXPECT_EQ(dev->dscp, c.dscp);
  }
}

}  // namespace
