// The daemon's SAP glue: an announcement when a multicast transmit stream is
// created, again every 10 s of idle time, a deletion when it is removed; the
// receiver updates only a matching active receive entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RouteFakes.h"
#include "myAes67Route/main_c.h"
#include "myAes67Route/sap.h"
#include "myAes67Route/sap_c.h"

namespace {

constexpr uint32_t kGroup = ip4(239, 1, 2, 3);

// Each test gets its own device and a FakeNet whose sent list is the only evidence of an
// announcement.
class SapGlue : public ::testing::Test {
 protected:
  Dev dev;
  FakeNet net;
  LogCapture log;
  void SetUp() override {
    makeDev(dev, 8, 64, 16);
    dev.canWork = 0;
  }
  // Picks out the datagrams for the SAP group and port, so other traffic in net.sent does not
  // count. It returns copies, which stay valid after net.sent.clear().
  std::vector<Sent> sapSent() const {
    std::vector<Sent> out;
    for (const Sent& s : net.sent)
      if (s.ip == SAP_GROUP_IP && s.port == SAP_PORT) out.push_back(s);
    return out;
  }
  // Builds a stereo stream of 3-byte samples from dev.ip, fed by channels 0 and 1. The refusal
  // text is dropped, so callers see only whether the stream was accepted.
  bool createStream(const char* name, uint32_t group) {
    char reason[ROUTE_REASON_BYTES] = "";
    const int32_t chans[2] = {0, 1};
    return Dev_setSdpTx_mcast(dev, name, makeSdp(dev.ip, group, 5004, 2, 3, 0), chans, reason);
  }
};

TEST_F(SapGlue, AnnouncedOnCreationEveryTenSecondsAndDeletedOnRemoval) {
  ASSERT_TRUE(createStream("abc", kGroup));
  std::vector<Sent> s = sapSent();
  ASSERT_EQ(s.size(), 1u) << "one announcement at once";
  EXPECT_EQ(s[0].sock, dev.groupSock);
  SapAnnounce a{};
  ASSERT_TRUE(Sap_parse(reinterpret_cast<const uint8_t*>(s[0].data.data()), s[0].data.size(), &a)) << a.reason;
  EXPECT_EQ(a.flags, SAP_FLAGS_ANNOUNCE);
  EXPECT_STREQ(a.name, "abc");
  EXPECT_EQ(a.sdp.srcIp, dev.ip);
  EXPECT_EQ(a.sdp.dstIp, kGroup);
  EXPECT_EQ(a.sdp.chNum, 2);
  EXPECT_EQ(a.pFrameNum, 48);
  EXPECT_NE(s[0].data.find("o=- 6513249 6513249 IN IP4 10.0.0.1\n"), std::string::npos);
  net.sent.clear();

  // Repeats on the idle clock: after 10 s, then every 10 s.
  std::vector<uint32_t> at;
  // 3800 passes of 8 ms make 30400 ms, room for three repeats but not for a fourth.
  for (int pass = 0; pass < 3800; ++pass) {  // 30.4 s
    route_periodWork(dev, ROUTE_IDLE_STEP_MS);
    for (const Sent& x : sapSent()) {
      EXPECT_EQ(static_cast<uint8_t>(x.data[0]), SAP_FLAGS_ANNOUNCE);
      at.push_back(dev.timeMs);
    }
    // Without this, the next pass would count the same datagram again.
    net.sent.clear();
  }
  ASSERT_EQ(at.size(), 3u);
  // Repeats land 10008 ms apart, which is 1251 steps of 8 ms where 10000 ms would be 1250. The
  // extra step carries over, so the third comes at 30024 and not at 30008.
  EXPECT_EQ(at[0], 10008u);
  EXPECT_EQ(at[1], 20016u);
  EXPECT_EQ(at[2], 30024u);

  char reason[ROUTE_REASON_BYTES] = "";
  ASSERT_TRUE(Dev_clrSdpTx_mcast(dev, "abc", reason));
  // No route_periodWork pass lies between the removal and this check, so the deletion has to go
  // out within Dev_clrSdpTx_mcast itself.
  s = sapSent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(static_cast<uint8_t>(s[0].data[0]), SAP_FLAGS_DELETE);
  ASSERT_TRUE(Sap_parse(reinterpret_cast<const uint8_t*>(s[0].data.data()), s[0].data.size(), &a));
  EXPECT_STREQ(a.name, "abc") << "the same SDP text";
  EXPECT_FALSE(SdpTx_isActive(dev.mcastArrTx[0]));
  net.sent.clear();
  // 1300 passes are 10400 ms, longer than one 10008 ms repeat interval, so a timer left running
  // would show.
  for (int pass = 0; pass < 1300; ++pass) route_periodWork(dev, ROUTE_IDLE_STEP_MS);
  EXPECT_TRUE(sapSent().empty()) << "a removed stream is not announced";
}

TEST_F(SapGlue, RefusedStreamsAndUnicastAreNotAnnounced) {
  ASSERT_TRUE(createStream("abc", kGroup));
  // Drops the announcement of the accepted stream, so whatever is found later comes from the calls
  // below.
  net.sent.clear();
  // Each refused request repeats just one key, here the name with a new group and next the group
  // with a new name, so each rule is tested alone.
  EXPECT_FALSE(createStream("abc", ip4(239, 1, 2, 4))) << "duplicate name";
  EXPECT_FALSE(createStream("def", kGroup)) << "duplicate dstIp";
  char reason[ROUTE_REASON_BYTES] = "";
  const int32_t chans[1] = {0};
  ASSERT_TRUE(Dev_setSdpTx_ucast(dev, makeSdp(dev.ip, ip4(10, 0, 0, 7), 5004, 1, 3, 0), chans, reason));
  EXPECT_FALSE(Dev_clrSdpTx_mcast(dev, "nope", reason));
  EXPECT_TRUE(sapSent().empty());
  // Out-of-range ids send nothing.
  sap_sendStream(dev, -1, false);
  sap_sendStream(dev, ROUTE_MAX_MCAST_NUM, false);
  EXPECT_TRUE(sapSent().empty());
}

// Builds a SAP packet as a remote sender would: the header, the payload type, then an SDP text.
// srcIp goes into the o= line and group into the c= line, while the header's own source field
// stays zero.
std::string packetFor(uint32_t srcIp, uint32_t group, int chNum, int bits, uint32_t offset,
                      uint16_t port = 5004) {
  char text[600];
  snprintf(text, sizeof text,
           "v=0\no=- 1 1 IN IP4 %u.%u.%u.%u\ns=remote\nc=IN IP4 %u.%u.%u.%u/32\nt=0 0\n"
           "m=audio %u RTP/AVP 96\na=rtpmap:96 L%d/48000/%d\na=ptime:1\na=mediaclk:direct=%u\n"
           "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\n",
           srcIp >> 24, (srcIp >> 16) & 255, (srcIp >> 8) & 255, srcIp & 255, group >> 24, (group >> 16) & 255,
           (group >> 8) & 255, group & 255, port, bits, chNum, offset);
  // 8 header bytes plus 16 for the payload type give 24.
  std::string p(24, '\0');
  // SAP version 1 in the top three bits; the clear bits below mean an IPv4 announcement, neither
  // encrypted nor compressed.
  p[0] = 0x20;
  // The count of 16 includes the terminating NUL, which separates the type from the SDP text.
  memcpy(&p[8], "application/sdp", 16);
  return p + text;
}

TEST_F(SapGlue, ReceiverUpdatesOnlyAMatchingActiveEntry) {
  char reason[ROUTE_REASON_BYTES] = "";
  const uint32_t oldSrc = ip4(10, 0, 0, 2), newSrc = ip4(10, 0, 0, 22);
  ASSERT_TRUE(Dev_setRxCh_mcast(dev, makeSdp(oldSrc, kGroup, 5004, 2, 3, 0), 0, 0, reason)) << reason;
  ASSERT_TRUE(Dev_setRxCh_mcast(dev, makeSdp(oldSrc, ip4(239, 1, 2, 9), 5004, 2, 3, 0), 1, 1, reason));
  // An entry beyond the slot count in use: never looked at.
  dev.mcastArrRx[15] = dev.mcastArrRx[0];
  // Entry 15 is a copy of entry 0 and would match the last packet too, so only this count keeps it
  // from being updated.
  dev.mcastNumRx = 2;
  const Dev start = dev;

  struct Case {
    const char* name;
    std::string packet;
    bool updates;
  };
  // All packets carry the new source, so the source cannot be part of the match. The entries hold
  // 3-byte samples, hence L24 matches and L16 does not. The cut packet keeps 24 header bytes and
  // 36 of text, ending inside the s= line.
  const Case cases[] = {
      {"another port", packetFor(newSrc, kGroup, 2, 24, 77, 5006), false},
      {"another channel count", packetFor(newSrc, kGroup, 4, 24, 77), false},
      {"another sample size", packetFor(newSrc, kGroup, 2, 16, 77), false},
      {"another group", packetFor(newSrc, ip4(239, 9, 9, 9), 2, 24, 77), false},
      {"not valid (no channels)", packetFor(newSrc, kGroup, 0, 24, 77), false},
      {"cut before its markers", packetFor(newSrc, kGroup, 2, 24, 77).substr(0, 60), false},
      {"matching", packetFor(newSrc, kGroup, 2, 24, 77), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev = start;
    std::vector<char> buf(ROUTE_RX_BUF_BYTES, 0);
    c.packet.copy(buf.data(), c.packet.size());
    // True is expected for ignored and malformed packets as well, so the result does not tell
    // whether an entry changed; the comparisons below do.
    EXPECT_TRUE(sap_handleRx(dev, buf.data(), static_cast<long>(c.packet.size()), newSrc, 9875));
    if (!c.updates) {
      // Comparing the whole device also catches a change outside the receive entries.
      EXPECT_EQ(memcmp(&dev, &start, sizeof dev), 0);
      continue;
    }
    EXPECT_EQ(dev.mcastArrRx[0].sdp.srcIp, newSrc) << "the source address followed";
    EXPECT_EQ(dev.mcastArrRx[0].sdp.rtpTsOffset, 77) << "the media clock offset taken over";
    EXPECT_EQ(dev.mcastArrRx[0].rtpChIdArr[0], start.mcastArrRx[0].rtpChIdArr[0]) << "slots kept";
    EXPECT_EQ(memcmp(&dev.mcastArrRx[1], &start.mcastArrRx[1], sizeof(SdpRx)), 0);
    EXPECT_EQ(memcmp(&dev.mcastArrRx[15], &start.mcastArrRx[15], sizeof(SdpRx)), 0);
    EXPECT_EQ(memcmp(dev.ucastArrRx, start.ucastArrRx, sizeof dev.ucastArrRx), 0);
  }

  // Announcements never create entries.
  Dev_reset(dev);
  // The packet that matched above now meets a device with no receive entries.
  makeDev(dev, 8, 64, 16);
  const std::string p = packetFor(newSrc, kGroup, 2, 24, 77);
  std::vector<char> buf(ROUTE_RX_BUF_BYTES, 0);
  p.copy(buf.data(), p.size());
  sap_handleRx(dev, buf.data(), static_cast<long>(p.size()), newSrc, 9875);
  for (const SdpRx& e : dev.mcastArrRx) EXPECT_FALSE(SdpRx_isActive(e));
}

}  // namespace
