// Discovery: the announcement's keys and order, the handler's rules for
// iAmSonvex and whoIsSonvex, and the unresolved-source lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RouteFakes.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/discovery_c.h"
#include "myAes67Route/main_c.h"

namespace {

// The group address the sends are checked against; QueryAndNotificationsGoToTheGroup expects it on
// port 9996.
constexpr uint32_t kGroup = ip4(239, 0, 0, 188);
constexpr uint32_t kPeerIp = ip4(10, 0, 0, 2);

// The announcement of peer B as its daemon sends it.
std::string peerAnnouncement(const std::string& devId = "dUvuZuze-0000000b", int sampleRate = 48000) {
  // devId and sampleRate are parameters because the handler's decision turns on them; the other
  // values stay fixed, and tests alter them with without() or replaced().
  return R"({"ops":"iAmSonvex","protVer":"0.1","devId":")" + devId +
         R"(","name":"stage box","ip":"10.0.0.2","port":"9995","chNumRx":"8","chNumTx":"8",)"
         R"("ucastNumRx":"64","ucastNumTx":"64","mcastNumRx":"16","mcastNumTx":"16","sampleRate":")" +
         std::to_string(sampleRate) +
         R"(","sampleByteNum":"3","pFrameNum":"48","delayUs":"5000","dscp":"34",)"
         R"("myClkId":"00-00-00-00-00-00-00-00","gmClkId":"00-00-00-00-00-00-00-00","model":"dUvuZuze",)"
         R"("phyChNumRx":"8","phyChNumTx":"8","canWork":"1"})";
}

// Removes "key":"value", from an announcement.
std::string without(const std::string& text, const std::string& key) {
  // The key is searched with its quotes and colon, so "ip" cannot match inside a longer key. The
  // value must be a quoted text without escaped quotes, because the next quote is taken as its
  // end.
  const size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return text;
  // Adding 2 to the colon's position skips the colon and the opening quote, so the search starts
  // at the value's first character. For an empty value that is already the closing quote.
  const size_t valueEnd = text.find('"', text.find(':', at) + 2);
  size_t end = valueEnd + 1;
  // The comma after the value goes too, so the next key follows directly on the previous one.
  if (text[end] == ',') ++end;
  return text.substr(0, at) + text.substr(end);
}

// Changes the first occurrence only, and returns the text unchanged if there is none. A misspelled
// search text would therefore leave a test running on the plain announcement.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Hands text to the handler in a fresh, writable buffer of the receive size. copy() adds no
// terminating 0; the zero fill supplies it, so text must be shorter than the buffer.
bool handle(Dev& dev, std::string text, uint32_t ip = kPeerIp, uint16_t port = 9996) {
  std::vector<char> buf(ROUTE_RX_BUF_BYTES, 0);
  text.copy(buf.data(), text.size());
  return discovery_handle(dev, buf.data(), static_cast<long>(text.size()), ip, port);
}

// Starts each test with one mapping and no receive entry: channel 3 of B is wanted, but B has not
// announced itself. Tests can then tell whether an announcement had an effect.
class Discovery : public ::testing::Test {
 protected:
  Dev dev;
  FakeNet net;
  void SetUp() override {
    makeDev(dev, 8, 64, 16);
    char reason[ROUTE_REASON_BYTES] = "";
    // Capture channel 0 wants channel 3 of B: an RTP channel for (B, 3).
    ASSERT_TRUE(Dev_setRxCh_ucast(dev, "dUvuZuze-0000000b", 3, 0, reason)) << reason;
    // Mapping a new source sends a whoIsSonvex at once, so that query is dropped here. Otherwise
    // the tests that count datagrams would start at one.
    net.sent.clear();
  }
  // Counts entries by SdpRx_isActive, which is not the same as the field named active:
  // LookupAsksOncePerSilentSource has one entry counted here while that field still has to be set.
  int activeRxEntries() const {
    int n = 0;
    for (int i = 0; i < dev.ucastNumRx; ++i) n += SdpRx_isActive(dev.ucastArrRx[i]) ? 1 : 0;
    return n;
  }
};

TEST(DiscoveryMessages, AnnouncementCarriesEveryKeyInItsOrder) {
  Dev dev;
  makeDev(dev, 8, 64, 16);
  // The quotes in the name check the escaping: each one must leave as a backslash and a quote, or
  // the text would end early for the reader.
  route_copyText(dev.name, sizeof dev.name, "Studio \"A\"");
  route_copyText(dev.model, sizeof dev.model, "dUvuZuze");
  // Differs from the 8 of chNumRx, so the expected text shows that phyChNumRx comes from its own
  // field.
  dev.phyChNumRx = 16;
  char out[DISCOVERY_MSG_BYTES];
  const size_t n = discovery_buildIAmSonvex(dev, out, sizeof out);
  EXPECT_EQ(std::string(out, n),
            R"({"ops":"iAmSonvex","protVer":"0.1","devId":"dUvuZuze-00000001","name":"Studio \"A\"",)"
            R"("ip":"10.0.0.1","port":"9995","chNumRx":"8","chNumTx":"8","ucastNumRx":"64","ucastNumTx":"64",)"
            R"("mcastNumRx":"16","mcastNumTx":"16","sampleRate":"48000","sampleByteNum":"3","pFrameNum":"48",)"
            R"("delayUs":"5000","dscp":"34","myClkId":"00-00-00-00-00-00-00-00",)"
            R"("gmClkId":"00-00-00-00-00-00-00-00","model":"dUvuZuze","phyChNumRx":"16","phyChNumTx":"8",)"
            R"("canWork":"1"})");
  // Exact fit and one byte short.
  char exact[DISCOVERY_MSG_BYTES];
  // The returned length n leaves out the terminating 0, so n + 1 bytes are the smallest capacity
  // that works.
  EXPECT_EQ(discovery_buildIAmSonvex(dev, exact, n + 1), n);
  // With capacity n the last byte the builder may touch is exact[n - 1]. The fill makes a write to
  // exact[n] visible, and a text that does not fit must return 0 instead of a shortened length.
  memset(exact, 0xab, sizeof exact);
  EXPECT_EQ(discovery_buildIAmSonvex(dev, exact, n), 0u);
  EXPECT_EQ(static_cast<unsigned char>(exact[n]), 0xabu) << "nothing written past the capacity";
}

// The datagrams are checked by position, so the order of the calls must match the indexes below.
TEST(DiscoveryMessages, QueryAndNotificationsGoToTheGroup) {
  Dev dev;
  makeDev(dev, 2, 4, 2);
  FakeNet net;
  discovery_sendWhoIsSonvex(dev, "dUvuZuze-0000000b");
  discovery_sendWhoIsSonvex(dev, "");
  discovery_sendUpdateRoute(dev);
  discovery_sendUpdateActive(dev);
  discovery_sendIAmSonvex(dev, kGroup, 9996);
  ASSERT_EQ(net.sent.size(), 5u);
  EXPECT_EQ(net.sent[0].data, R"({"ops":"whoIsSonvex","devId":"dUvuZuze-0000000b"})");
  EXPECT_EQ(net.sent[1].data, R"({"ops":"whoIsSonvex","devId":""})");
  EXPECT_EQ(net.sent[2].data, R"({"ops":"updateRoute"})");
  EXPECT_EQ(net.sent[3].data, R"({"ops":"updateActive"})");
  // rfind with start position 0 can match only at the beginning, which makes this a prefix check.
  // The full text is pinned by AnnouncementCarriesEveryKeyInItsOrder.
  EXPECT_EQ(net.sent[4].data.rfind(R"({"ops":"iAmSonvex","protVer":"0.1",)", 0), 0u);
  for (const Sent& s : net.sent) {
    EXPECT_EQ(s.sock, dev.groupSock);
    EXPECT_EQ(s.ip, kGroup);
    EXPECT_EQ(s.port, 9996);
  }
}

TEST_F(Discovery, AnnouncementOfTheWantedSourceBuildsTheReceiveEntry) {
  EXPECT_TRUE(handle(dev, peerAnnouncement()));
  ASSERT_EQ(activeRxEntries(), 1);
  const SdpRx& e = dev.ucastArrRx[0];
  EXPECT_EQ(e.sdp.srcIp, kPeerIp);
  EXPECT_EQ(e.sdp.dstIp, dev.ip);
  EXPECT_EQ(e.sdp.dstPort, 5004);
  EXPECT_EQ(e.sdp.sampleByteNum, 3);
  EXPECT_EQ(e.sdp.rtpTsOffset, 0) << "the entry index";
  // The slot holds the same RTP channel id that capture channel 0 points to, which ties the
  // stream's first channel to the mapping made in SetUp.
  EXPECT_EQ(e.rtpChIdArr[0], dev.rxChArr[0]);
  EXPECT_TRUE(net.sent.empty()) << "an announcement is never answered";

  // The source moves: the entry follows its address.
  EXPECT_TRUE(handle(dev, replaced(peerAnnouncement(), "10.0.0.2", "10.0.0.9")));
  // Still one entry: the new address replaces the old one in place, and no second entry is built
  // for the same source.
  EXPECT_EQ(activeRxEntries(), 1);
  EXPECT_EQ(dev.ucastArrRx[0].sdp.srcIp, ip4(10, 0, 0, 9));
}

TEST_F(Discovery, AnnouncementsThatChangeNothing) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Most texts differ from a working announcement in one point, so a failure names the broken
  // rule. The long devId begins with B's full id, which a prefix comparison would accept. The cut
  // at 120 characters falls inside the chNumRx key, after devId, name, ip and port have arrived
  // complete.
  std::vector<Case> cases = {
      {"another sample rate", peerAnnouncement("dUvuZuze-0000000b", 44100)},
      {"the own announcement", peerAnnouncement(dev.devId)},
      {"a device nobody listens to", peerAnnouncement("dUvuZuze-0000000c")},
      {"an empty name", replaced(peerAnnouncement(), "stage box", "")},
      {"a number instead of a text", replaced(peerAnnouncement(), R"("pFrameNum":"48")", R"("pFrameNum":48)")},
      {"a devId longer than its field",
       replaced(peerAnnouncement(), "dUvuZuze-0000000b", "dUvuZuze-0000000b" + std::string(60, 'x'))},
      {"no JSON", "iAmSonvex"},
      {"cut off", peerAnnouncement().substr(0, 120)},
  };
  // Every required key, one missing at a time (later keys stay in place).
  for (const char* key : {"devId", "name", "ip", "port", "chNumRx", "chNumTx", "ucastNumRx", "ucastNumTx",
                          "mcastNumRx", "mcastNumTx", "sampleRate", "sampleByteNum", "pFrameNum"})
    cases.push_back({key, without(peerAnnouncement(), key)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one table without a reset, so each must leave it as it was. The byte
    // comparison with this copy also catches changes outside the receive entries.
    Dev before = dev;
    handle(dev, c.text);
    EXPECT_EQ(activeRxEntries(), 0);
    EXPECT_EQ(memcmp(&before, &dev, sizeof dev), 0) << "the table is untouched";
    EXPECT_TRUE(net.sent.empty());
  }
  // Keys the handler does not need may be missing.
  EXPECT_TRUE(handle(dev, without(without(peerAnnouncement(), "canWork"), "model")));
  // Also the counter-check for the loop above: the same table does accept an announcement, so the
  // refusals came from the texts.
  EXPECT_EQ(activeRxEntries(), 1);
}

// Answered and handled are separate results. A query for another device is recognised and returns
// true but stays silent, while an unknown ops returns false.
TEST_F(Discovery, QueriesAreAnsweredForThisDeviceOrForAll) {
  struct Case {
    const char* name;
    std::string text;
    bool answered;
    bool handled;
  };
  const Case cases[] = {
      {"every device", R"({"ops":"whoIsSonvex","devId":""})", true, true},
      {"this device", R"({"ops":"whoIsSonvex","devId":"dUvuZuze-00000001"})", true, true},
      {"another device", R"({"ops":"whoIsSonvex","devId":"dUvuZuze-0000000b"})", false, true},
      {"a prefix of this device", R"({"ops":"whoIsSonvex","devId":"dUvuZuze-0000000"})", false, true},
      {"no devId", R"({"ops":"whoIsSonvex"})", false, true},
      {"devId not a text", R"({"ops":"whoIsSonvex","devId":0})", false, true},
      {"updateRoute", R"({"ops":"updateRoute"})", false, true},
      {"updateActive", R"({"ops":"updateActive"})", false, true},
      {"unknown ops", R"({"ops":"hello"})", false, false},
      {"no ops", R"({"devId":""})", false, false},
      {"empty datagram", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net.sent.clear();
    // The sender's address and port differ from the group and 9996, so a reply sent to the group
    // by mistake would show.
    EXPECT_EQ(handle(dev, c.text, ip4(10, 0, 0, 77), 40001), c.handled);
    if (!c.answered) {
      EXPECT_TRUE(net.sent.empty());
      continue;
    }
    ASSERT_EQ(net.sent.size(), 1u);
    char expected[DISCOVERY_MSG_BYTES];
    // Built by the same function as the answer, so this compares what is sent with the device's
    // present state and does not pin the wording.
    discovery_buildIAmSonvex(dev, expected, sizeof expected);
    EXPECT_EQ(net.sent[0].data, expected);
    EXPECT_EQ(net.sent[0].sock, dev.groupSock);
    EXPECT_EQ(net.sent[0].ip, ip4(10, 0, 0, 77)) << "to the sender";
    EXPECT_EQ(net.sent[0].port, 40001);
  }
}

TEST_F(Discovery, MappingANewSourceAsksForItAtOnce) {
  char reason[ROUTE_REASON_BYTES] = "";
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "dUvuZuze-0000000c", 1, 1, reason));
  // SetUp dropped the query for B, so the single datagram is the one for C.
  ASSERT_EQ(net.sent.size(), 1u);
  EXPECT_EQ(net.sent[0].data, R"({"ops":"whoIsSonvex","devId":"dUvuZuze-0000000c"})");
  EXPECT_EQ(net.sent[0].ip, kGroup);
  // A second capture channel on the same source channel: no new query.
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "dUvuZuze-0000000c", 1, 2, reason));
  EXPECT_EQ(net.sent.size(), 1u);
  // Its own channels are not asked for.
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, dev.devId, 0, 3, reason));
  EXPECT_EQ(net.sent.size(), 1u);
}

TEST_F(Discovery, LookupAsksOncePerSilentSource) {
  char reason[ROUTE_REASON_BYTES] = "";
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "dUvuZuze-0000000b", 4, 1, reason));  // second channel of B
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "dUvuZuze-0000000c", 0, 2, reason));
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, dev.devId, 1, 3, reason));           // own channel
  net.sent.clear();

  // Returns the texts sent since the last call and empties the list, so each check sees the result
  // of one lookup.
  auto queries = [&] {
    std::vector<std::string> q;
    for (const Sent& s : net.sent) q.push_back(s.data);
    net.sent.clear();
    return q;
  };
  const std::string askB = R"({"ops":"whoIsSonvex","devId":"dUvuZuze-0000000b"})";
  const std::string askC = R"({"ops":"whoIsSonvex","devId":"dUvuZuze-0000000c"})";

  discovery_lookupSources(dev);
  // B is wanted on two channels, 3 and 4, but is asked for once. The own device is mapped too and
  // gets no query.
  EXPECT_EQ(queries(), (std::vector<std::string>{askB, askC})) << "no entries yet";

  handle(dev, peerAnnouncement());
  ASSERT_EQ(activeRxEntries(), 1);
  discovery_lookupSources(dev);
  EXPECT_EQ(queries(), (std::vector<std::string>{askB, askC})) << "B's entry exists but is not active yet";

  // Set by hand, as no audio arrives in this test. The lookup stops asking for B on this field,
  // not on the existence of the entry.
  dev.ucastArrRx[0].active = 1;
  discovery_lookupSources(dev);
  EXPECT_EQ(queries(), (std::vector<std::string>{askC}));

  // C's channel no longer listened to: not asked for.
  ASSERT_TRUE(Dev_clrRxCh(dev, 2, reason));
  discovery_lookupSources(dev);
  EXPECT_TRUE(queries().empty());
}

TEST_F(Discovery, LookupRunsAtTheFirstStepAndEvery120SecondsOfIdleTime) {
  dev.canWork = 0;  // no driver sync in this test
  std::vector<uint32_t> askedMs;
  for (int pass = 0; pass < 30500; ++pass) {  // 244 s of idle time
    // B stays mapped and never answers, so each lookup sends exactly one query and the recorded
    // times are the times of the lookups.
    route_periodWork(dev, ROUTE_IDLE_STEP_MS);
    for (const Sent& s : net.sent)
      if (s.data.find("whoIsSonvex") != std::string::npos) askedMs.push_back(dev.timeMs);
    net.sent.clear();
  }
  // 30500 steps of 8 ms make 244 s, enough for the lookups near 0, 120 and 240 s but not for a
  // fourth. The bounds below are one step wide, because time advances in steps of 8 ms.
  ASSERT_EQ(askedMs.size(), 3u);
  EXPECT_EQ(askedMs[0], static_cast<uint32_t>(ROUTE_IDLE_STEP_MS));  // a daemon started again asks at once
  EXPECT_GE(askedMs[1], 119992u);
  EXPECT_LE(askedMs[1], 120000u);
  EXPECT_GE(askedMs[2], 239992u);
  EXPECT_LE(askedMs[2], 240000u);
}

}  // namespace
