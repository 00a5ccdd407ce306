// Route table operations: checks in order, reason texts, and the table after.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "RouteFakes.h"
#include "myAes67Route/routeApi.h"

namespace {

// Host addresses used as stream sources or unicast destinations. The 239.x constants below are
// multicast destinations and must stay distinct, because an entry is found by its destination and
// a repeated transmit dstIp is refused.
constexpr uint32_t kSrcA = ip4(10, 0, 0, 2);
constexpr uint32_t kSrcB = ip4(10, 0, 0, 3);
constexpr uint32_t kGroup1 = ip4(239, 1, 2, 3);
constexpr uint32_t kGroup2 = ip4(239, 1, 2, 4);
constexpr uint32_t kGroup9 = ip4(239, 1, 2, 9);

// Gives each test its own table plus fakes that record what the route calls send out. Tests change
// the table through the Dev_ functions, then read three linked levels: rxChArr holds an RTP
// channel index for each capture channel, rtpChArr holds that channel's source, and a stream
// entry's rtpChIdArr holds the RTP channel in each slot. The value -1 means unmapped, free or
// empty at the respective level.
class RouteTable : public ::testing::Test {
 protected:
  std::unique_ptr<Dev> devPtr = std::make_unique<Dev>();
  Dev& dev = *devPtr;
  // Joins and leaves are appended here as a history, so a join followed by a leave gives two
  // records. Loops that rebuild dev keep this history unless they clear it.
  FakeNet net;
  FakeTasks tasks;
  LogCapture log;
  // Shared by all calls of a test. A test that compares it with an empty text after a success has
  // to empty it first.
  char reason[ROUTE_REASON_BYTES] = {};

  // The numbers are 8 capture channels, 64 unicast entries and 16 multicast entries. Tests that
  // need other bounds call makeDev again on the same object.
  void SetUp() override { makeDev(dev, 8, 64, 16); }

  // Counts leave requests recorded for the group, not whether it is joined now. A second leave for
  // the same group would give 2, so a check for 1 also catches repeats.
  int leaves(uint32_t group) const {
    int n = 0;
    for (const auto& m : net.memberships) n += (!m.join && m.group == group) ? 1 : 0;
    return n;
  }
  int joins(uint32_t group) const {
    int n = 0;
    for (const auto& m : net.memberships) n += (m.join && m.group == group) ? 1 : 0;
    return n;
  }
  // Compares with a freshly reset entry byte by byte, padding included, so it depends on
  // SdpRx_reset giving every byte a fixed value. A field that a release forgets to restore makes
  // it false.
  bool rxEntryIsReset(const SdpRx& e) const {
    SdpRx r;
    SdpRx_reset(r);
    return memcmp(&e, &r, sizeof r) == 0;
  }
};

// ---------------------------------------------------------------- helpers

TEST(RouteHelpers, UdpLimit) {
  // The expected limits pin the byte budget of a packet: 14 channels of 2 x 48 bytes make 1344 and
  // fit, while 15 would make 1440 and do not. A zero or negative factor gives 1, which avoids a
  // division by zero. In the huge case 4 x 2^30 is 2^32, too large for a 32-bit int, so the
  // product needs wider arithmetic to reach 0.
  const struct {
    const char* name;
    int sampleByteNum, pFrameNum, limit;
  } cases[] = {
      {"L24 at 48 frames", 3, 48, 9},  {"L24 at 64 frames", 3, 64, 7},
      {"L16 at 48 frames", 2, 48, 14}, {"32 bit at 48 frames", 4, 48, 7},
      {"no sample width", 0, 48, 1},   {"no packet size", 3, 0, 1},
      {"huge packet size", 4, 1 << 30, 0}, {"negative packet size", 3, -48, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dev_udpLimit(c.sampleByteNum, c.pFrameNum), c.limit);
  }
}

TEST(RouteHelpers, SdpValidity) {
  // The arguments of makeSdp are srcIp, dstIp, dstPort, chNum, sampleByteNum and rtpTsOffset, in
  // that order.
  const sdpInfo good = makeSdp(kSrcA, kGroup1, 5004, 2, 3, 0);
  struct Case {
    const char* name;
    sdpInfo sdp;
    bool valid;
  };
  // Every row starts as a copy of the valid description and at most one field is changed below, so
  // a wrong result points at that field. The changes go by index and must follow the row order.
  // The pairs 8 and 9 for chNum, and 4 and 5 for sampleByteNum, sit on both sides of the upper
  // bounds.
  Case cases[] = {{"good", good, true},           {"chNum 0", good, false},
                  {"chNum 9", good, false},        {"chNum 8", good, true},
                  {"sampleByteNum 0", good, false}, {"sampleByteNum 5", good, false},
                  {"sampleByteNum 4", good, true},  {"srcIp 0", good, false},
                  {"dstIp 0", good, false},         {"dstPort 0", good, false}};
  cases[1].sdp.chNum = 0;
  cases[2].sdp.chNum = 9;
  cases[3].sdp.chNum = 8;
  cases[4].sdp.sampleByteNum = 0;
  cases[5].sdp.sampleByteNum = 5;
  cases[6].sdp.sampleByteNum = 4;
  cases[7].sdp.srcIp = 0;
  cases[8].sdp.dstIp = 0;
  cases[9].sdp.dstPort = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sdpInfo_isValid(c.sdp), c.valid);
  }
}

TEST(RouteHelpers, MulticastMac) {
  uint8_t mac[6];
  Dev_mcastMac(ip4(239, 129, 2, 3), mac);  // the 24th bit is not carried
  const uint8_t want[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
  EXPECT_EQ(memcmp(mac, want, 6), 0);
}

// ---------------------------------------------------------------- unicast receive

TEST_F(RouteTable, SharedUnicastChannelKeptThenFreed) {
  // Both calls name the same device and source channel, so they have to share RTP channel 0
  // instead of taking one each.
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 3, 0, reason));
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 3, 1, reason));
  EXPECT_EQ(dev.rxChArr[0], 0);
  EXPECT_EQ(dev.rxChArr[1], 0);
  EXPECT_EQ(dev.rtpChArr[0].srcChId, 3);
  EXPECT_STREQ(dev.rtpChArr[0].srcDevId, "devB");
  EXPECT_EQ(dev.rtpChArr[1].srcChId, -1);
  EXPECT_EQ(tasks.count("whoIsSonvex"), 1);  // asked once, for the new channel

  // B's announcement builds the receive stream carrying RTP channel 0.
  DevInfo b{};
  // The announcement needs a name, a devId and the table's own sample rate, or it would be ignored
  // and no entry would appear.
  strcpy(b.devId, "devB");
  strcpy(b.name, "B");
  b.ip = kSrcB;
  b.sampleRate = 48000;
  b.chNumTx = 4;
  b.pFrameNum = 48;
  // Mapping alone only reserves the RTP channel. The stream entry is built here, once the source's
  // address and format are known.
  Dev_sync_newSrcDev(dev, b);
  ASSERT_TRUE(SdpRx_isActive(dev.ucastArrRx[0]));

  // The RTP channel may be freed only when no element of rxChArr refers to it. Capture channel 1
  // still does, so both the channel and its stream stay.
  ASSERT_TRUE(Dev_clrRxCh(dev, 0, reason));
  EXPECT_EQ(dev.rxChArr[0], -1);
  EXPECT_EQ(dev.rtpChArr[0].srcChId, 3) << "still used by capture channel 1";
  EXPECT_TRUE(SdpRx_isActive(dev.ucastArrRx[0]));

  // The last user goes, and the release runs down the levels: the RTP channel is freed, its stream
  // slot is emptied, and the entry without any used slot is reset.
  ASSERT_TRUE(Dev_clrRxCh(dev, 1, reason));
  EXPECT_EQ(dev.rtpChArr[0].srcChId, -1);
  EXPECT_STREQ(dev.rtpChArr[0].srcDevId, "");
  EXPECT_TRUE(rxEntryIsReset(dev.ucastArrRx[0])) << "last slot emptied: entry reset";
  EXPECT_TRUE(net.memberships.empty()) << "unicast entries join no group";
}

TEST_F(RouteTable, UnicastMappingChecks) {
  // An id of 63 characters is accepted and one of 64 is refused, which leaves room for the
  // terminating zero in 64 bytes.
  const std::string tooLong(64, 'x');
  const std::string longest(63, 'x');
  const struct {
    const char* name;
    const char* srcDevId;
    int srcChId, dstChId;
    bool ok;
    const char* reason;
  } cases[] = {
      {"null srcDevId", nullptr, 0, 0, false, "invalid srcDevId"},
      {"empty srcDevId", "", 0, 0, false, "invalid srcDevId"},
      {"64-character srcDevId", tooLong.c_str(), 0, 0, false, "invalid srcDevId"},
      {"negative srcChId", "devB", -1, 0, false, "invalid srcChId"},
      {"dstChId -1", "devB", 0, -1, false, "invalid dstChId"},
      {"dstChId = chNumRx", "devB", 0, 8, false, "invalid dstChId"},
      {"63-character srcDevId", longest.c_str(), 0, 0, true, ""},
      {"last capture channel", "devB", 5, 7, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty table, so a successful mapping is expected in RTP channel 0
    // whatever the rows before it did.
    makeDev(dev, 8, 64, 16);
    strcpy(reason, "");
    log.clear();
    EXPECT_EQ(Dev_setRxCh_ucast(dev, c.srcDevId, c.srcChId, c.dstChId, reason), c.ok);
    EXPECT_STREQ(reason, c.reason);
    if (c.ok) {
      EXPECT_EQ(dev.rxChArr[c.dstChId], 0);
      EXPECT_EQ(dev.rtpChArr[0].srcChId, c.srcChId);
    } else {
      // A refused mapping must leave all 8 capture channels of this table untouched.
      for (int k = 0; k < 8; ++k) EXPECT_EQ(dev.rxChArr[k], -1);
      EXPECT_TRUE(log.has("error: file=myAes67Route/routeApi func="));
    }
  }
}

TEST_F(RouteTable, OwnChannelNeedsNoDiscovery) {
  // The card knows its own channels, so no discovery request goes out for its own devId.
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, dev.devId, 1, 0, reason));
  EXPECT_EQ(tasks.count("whoIsSonvex"), 0);
  // The second mapping shows that the fake does record requests, so the zero above is not just a
  // silent recorder.
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 1, 1, reason));
  // Asserted rather than expected, because calls.back() on the next line needs at least one
  // recorded call.
  ASSERT_EQ(tasks.count("whoIsSonvex"), 1);
  EXPECT_EQ(tasks.calls.back().text, "devB");
}

TEST_F(RouteTable, RemappingReleasesTheOldChannelFirst) {
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 3, 0, reason));
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 4, 0, reason));
  // The old channel was freed before the new one was taken: lowest free is 0.
  EXPECT_EQ(dev.rxChArr[0], 0);
  // If the new channel were taken before the old one was released, channel 4 of devB would land in
  // RTP channel 1 and index 0 would be left free.
  EXPECT_EQ(dev.rtpChArr[0].srcChId, 4);
  EXPECT_EQ(dev.rtpChArr[1].srcChId, -1);
}

// ---------------------------------------------------------------- multicast receive

TEST_F(RouteTable, SharedMulticastSlotKeptThenFreedAndGroupLeft) {
  const sdpInfo s = makeSdp(kSrcA, kGroup1, 5004, 2, 3, 0);
  // Channel 1 of the stream goes to capture channel 0. The link then runs from rxChArr[0] to RTP
  // channel 0, and slot 1 of the stream entry holds that same index.
  ASSERT_TRUE(Dev_setRxCh_mcast(dev, s, 1, 0, reason));
  ASSERT_TRUE(Dev_setRxCh_mcast(dev, s, 1, 4, reason));
  EXPECT_EQ(dev.rxChArr[0], 0);
  EXPECT_EQ(dev.rxChArr[4], 0);
  EXPECT_EQ(dev.mcastArrRx[0].rtpChIdArr[1], 0);
  EXPECT_EQ(dev.rtpChArr[0].srcChId, 1);
  // A multicast channel has no source device: srcDevId stays empty and srcChId is the channel
  // number inside the stream.
  EXPECT_STREQ(dev.rtpChArr[0].srcDevId, "");
  // The second mapping finds the existing entry, so the group is joined once for two listeners.
  EXPECT_EQ(joins(kGroup1), 1);

  // Capture channel 4 still listens, so the group must not be left yet. Leaving now would cut off
  // its audio.
  ASSERT_TRUE(Dev_clrRxCh(dev, 0, reason));
  EXPECT_TRUE(SdpRx_isActive(dev.mcastArrRx[0]));
  EXPECT_EQ(leaves(kGroup1), 0);
  ASSERT_TRUE(Dev_clrRxCh(dev, 4, reason));
  EXPECT_EQ(dev.rtpChArr[0].srcChId, -1);
  EXPECT_TRUE(rxEntryIsReset(dev.mcastArrRx[0]));
  EXPECT_EQ(leaves(kGroup1), 1);
  EXPECT_TRUE(log.has("libCallUser_mcastJoin(239.1.2.3, isJoin=0) result=1\n"));
}

TEST_F(RouteTable, MulticastEntryResetOnlyWhenLastSlotEmpties) {
  const sdpInfo s = makeSdp(kSrcA, kGroup1, 5004, 2, 3, 0);
  // Unlike the shared slot above, each mapping here takes its own slot and its own RTP channel
  // within one entry.
  ASSERT_TRUE(Dev_setRxCh_mcast(dev, s, 0, 0, reason));
  ASSERT_TRUE(Dev_setRxCh_mcast(dev, s, 1, 1, reason));
  EXPECT_EQ(dev.mcastArrRx[0].rtpChIdArr[0], 0);
  EXPECT_EQ(dev.mcastArrRx[0].rtpChIdArr[1], 1);

  // Only slot 0 is emptied. The entry and the membership depend on whether some slot is still
  // used, not on which one was cleared.
  ASSERT_TRUE(Dev_clrRxCh(dev, 0, reason));
  EXPECT_EQ(dev.mcastArrRx[0].rtpChIdArr[0], -1);
  EXPECT_EQ(dev.mcastArrRx[0].rtpChIdArr[1], 1);
  EXPECT_TRUE(SdpRx_isActive(dev.mcastArrRx[0]));
  EXPECT_EQ(leaves(kGroup1), 0);

  // No slot is left in use, so the entry is reset and the group is left exactly once.
  ASSERT_TRUE(Dev_clrRxCh(dev, 1, reason));
  EXPECT_TRUE(rxEntryIsReset(dev.mcastArrRx[0]));
  EXPECT_EQ(leaves(kGroup1), 1);
}

TEST_F(RouteTable, InvalidSdpLeavesCaptureChannelUnmapped) {
  const sdpInfo good = makeSdp(kSrcA, kGroup1, 5004, 2, 3, 0);
  struct Case {
    const char* name;
    sdpInfo sdp;
  };
  // Each row spoils one field of a valid description by index below, so the order of the rows and
  // of the assignments must match.
  Case cases[] = {{"chNum 0", good},   {"chNum 9", good},  {"sampleByteNum 5", good},
                  {"srcIp 0", good},   {"dstIp 0", good},  {"dstPort 0", good}};
  cases[0].sdp.chNum = 0;
  cases[1].sdp.chNum = 9;
  cases[2].sdp.sampleByteNum = 5;
  cases[3].sdp.srcIp = 0;
  cases[4].sdp.dstIp = 0;
  cases[5].sdp.dstPort = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeDev(dev, 8, 64, 16);
    // The fake outlives makeDev, so leaves from earlier rows would otherwise add up and break the
    // count of 1.
    net.memberships.clear();
    ASSERT_TRUE(Dev_setRxCh_mcast(dev, good, 0, 3, reason));
    // A failing call is not without effect: the mapping made on the line above is gone afterwards.
    // A caller that needs the old mapping back must set it again.
    EXPECT_FALSE(Dev_setRxCh_mcast(dev, c.sdp, 0, 3, reason));
    EXPECT_STREQ(reason, "invalid sdpInfo");
    EXPECT_EQ(dev.rxChArr[3], -1) << "old mapping released before the check";
    EXPECT_EQ(dev.rtpChArr[0].srcChId, -1);
    EXPECT_TRUE(rxEntryIsReset(dev.mcastArrRx[0]));
    // The release is a full one and also leaves the group of the old stream.
    EXPECT_EQ(leaves(kGroup1), 1);
  }
}

TEST_F(RouteTable, MulticastChecksInOrder) {
  const sdpInfo good = makeSdp(kSrcA, kGroup1, 5004, 2, 3, 0);
  sdpInfo bad = good;
  bad.chNum = 0;
  // Rows combine several wrong arguments, and the reason shows which check comes first: multicast
  // support, then dstChId, then the description, then sdpChId. In the first row all of them are
  // wrong, yet only "not support" is reported. The stream has 2 channels, so slots 0 and 1 are
  // valid and 2 is already outside.
  const struct {
    const char* name;
    int mcastNumRx;
    sdpInfo sdp;
    int sdpChId, dstChId;
    const char* reason;
  } cases[] = {
      {"no multicast slots beats a bad channel", 0, bad, 9, 99, "not support"},
      {"bad dstChId beats a bad sdp", 16, bad, 0, 8, "invalid dstChId"},
      {"bad sdp beats a bad slot", 16, bad, 9, 0, "invalid sdpInfo"},
      {"slot 8", 16, good, 8, 0, "invalid sdpChId"},
      {"slot -1", 16, good, -1, 0, "invalid sdpChId"},
      {"slot beyond the stream's channels", 16, good, 2, 0, "invalid sdpChId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeDev(dev, 8, 64, c.mcastNumRx);
    EXPECT_FALSE(Dev_setRxCh_mcast(dev, c.sdp, c.sdpChId, c.dstChId, reason));
    EXPECT_STREQ(reason, c.reason);
    EXPECT_FALSE(SdpRx_isActive(dev.mcastArrRx[0]));
    // A refusal at any of these checks must not leave an RTP channel taken, as nothing would refer
    // to it.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(dev.rtpChArr[k].srcChId, -1);
  }
}

TEST_F(RouteTable, StreamsDifferingOnlyInSourceOrOffsetShareAnEntry) {
  // Four fields decide whether two streams are the same: dstIp, dstPort, chNum and sampleByteNum.
  // The source address and the timestamp offset are not compared.
  const sdpInfo base = makeSdp(kSrcA, kGroup1, 5004, 4, 3, 100);
  struct Case {
    const char* name;
    sdpInfo other;
    int entry;  // entry the second stream lands in
  };
  Case cases[] = {{"other srcIp", base, 0},        {"other rtpTsOffset", base, 0},
                  {"other dstIp", base, 1},        {"other dstPort", base, 1},
                  {"other chNum", base, 1},        {"other sampleByteNum", base, 1}};
  cases[0].other.srcIp = kSrcB;
  cases[1].other.rtpTsOffset = 999;
  cases[2].other.dstIp = kGroup2;
  cases[3].other.dstPort = 5006;
  // Three channels still include channel 1, which the second mapping asks for. A count of 1 would
  // fail the slot check instead of opening a second entry.
  cases[4].other.chNum = 3;
  cases[5].other.sampleByteNum = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeDev(dev, 8, 64, 16);
    ASSERT_TRUE(Dev_setRxCh_mcast(dev, base, 0, 0, reason));
    ASSERT_TRUE(Dev_setRxCh_mcast(dev, c.other, 1, 1, reason));
    EXPECT_EQ(dev.mcastArrRx[c.entry].rtpChIdArr[1], 1);
    // Entry 1 may be in use only when the second stream counted as different. Otherwise its
    // channel joins slot 1 of entry 0.
    EXPECT_EQ(SdpRx_isActive(dev.mcastArrRx[1]), c.entry == 1);
    // A shared entry keeps the description it was created with.
    EXPECT_EQ(dev.mcastArrRx[0].sdp.srcIp, kSrcA);
    EXPECT_EQ(dev.mcastArrRx[0].sdp.rtpTsOffset, 100);
  }
}

TEST_F(RouteTable, SixteenMulticastEntriesThenNoFreeSdpId) {
  // Capture channels 0 to 16 are used, so the table needs more than the fixture's 8. Otherwise
  // dstChId would be refused before the entries run out.
  makeDev(dev, 64, 64, 16);
  for (int i = 0; i < 16; ++i) {
    // The groups differ by one from step to step, so no stream matches an earlier one and every
    // pass takes a new entry.
    const sdpInfo s = makeSdp(kSrcA, kGroup1 + static_cast<uint32_t>(i), 5004, 1, 3, 0);
    ASSERT_TRUE(Dev_setRxCh_mcast(dev, s, 0, i, reason)) << i;
  }
  const sdpInfo s17 = makeSdp(kSrcA, ip4(239, 9, 9, 9), 5004, 1, 3, 0);
  // The search for an entry has to come before an RTP channel is taken. In the other order a full
  // table would lose one channel with each failed call.
  EXPECT_FALSE(Dev_setRxCh_mcast(dev, s17, 0, 16, reason));
  EXPECT_STREQ(reason, "no free sdpId");
  EXPECT_EQ(dev.rxChArr[16], -1);
  EXPECT_EQ(dev.rtpChArr[16].srcChId, -1) << "no RTP channel taken";
  EXPECT_EQ(joins(ip4(239, 9, 9, 9)), 0);
  // A known stream still finds its entry.
  const sdpInfo s0 = makeSdp(kSrcA, kGroup1, 5004, 1, 3, 0);
  EXPECT_TRUE(Dev_setRxCh_mcast(dev, s0, 0, 16, reason));
  // Lookup of a matching entry comes before the search for a free one, so a full table still
  // accepts known streams. The capture channel shares RTP channel 0 with capture channel 0.
  EXPECT_EQ(dev.rxChArr[16], 0);
}

// ---------------------------------------------------------------- multicast transmit

TEST_F(RouteTable, MulticastTransmitChecks) {
  // Element k is the source channel for slot k of the stream. The array must hold at least chNum
  // elements.
  const int32_t chans[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::string longName(64, 'n');
  const sdpInfo s = makeSdp(dev.ip, kGroup1, 5004, 2, 3, 0);
  sdpInfo eight = s;
  eight.chNum = 8;
  sdpInfo unicast = s;
  unicast.dstIp = kSrcB;
  // With 3-byte samples the limit is 9 channels at 48 frames and 7 at 64, so the same 8-channel
  // stream passes once and fails once. The two duplicate rows each repeat only one of name and
  // dstIp, which shows that either alone is enough for a refusal.
  const struct {
    const char* name;
    int pFrameNum;
    const char* streamName;
    sdpInfo sdp;
    bool ok;
    const char* reason;
  } cases[] = {
      {"8 channels within the limit of 9", 48, "s8", eight, true, ""},
      {"8 channels over the limit of 7", 64, "s8", eight, false, "exceed udp limit"},
      {"unicast destination", 48, "u", unicast, false, "invalid dstIp"},
      {"empty name", 48, "", s, false, "invalid name"},
      {"null name", 48, nullptr, s, false, "invalid name"},
      {"64-character name", 48, longName.c_str(), s, false, "invalid name"},
      {"duplicate name with a new dstIp", 48, "first", makeSdp(dev.ip, kGroup2, 5004, 2, 3, 0),
       false, "duplicate name"},
      {"new name with a dstIp in use", 48, "second", makeSdp(dev.ip, kGroup9, 5004, 2, 3, 0), false,
       "duplicate dstIp"},
      {"new name, new dstIp", 48, "second", makeSdp(dev.ip, kGroup2, 5004, 2, 3, 0), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeDev(dev, 8, 64, 16, 48000, c.pFrameNum);
    // An existing stream "first" on kGroup9 (with a 1-channel description,
    // so it passes the limit at any packet size).
    ASSERT_TRUE(Dev_setSdpTx_mcast(dev, "first", makeSdp(dev.ip, kGroup9, 5004, 1, 3, 0), chans, reason));
    // Drops the announcement made for "first", so the count below belongs to this row alone.
    tasks.calls.clear();
    strcpy(reason, "");
    EXPECT_EQ(Dev_setSdpTx_mcast(dev, c.streamName, c.sdp, chans, reason), c.ok);
    EXPECT_STREQ(reason, c.reason);
    // The stream "first" holds entry 0, so an accepted second stream lands in entry 1.
    EXPECT_EQ(SdpTx_isActive(dev.mcastArrTx[1]), c.ok);
    EXPECT_EQ(tasks.count("sapAnnounce"), c.ok ? 1 : 0) << "announced at once";
    if (c.ok) {
      const SdpTx& e = dev.mcastArrTx[1];
      EXPECT_STREQ(e.name, c.streamName);
      // Slots from chNum on are set to -1. The last row has 2 channels, which gives 0, 1 and then
      // six times -1.
      for (int k = 0; k < 8; ++k) EXPECT_EQ(e.srcChIdArr[k], k < c.sdp.chNum ? k : -1);
      EXPECT_EQ(e.dstMac[0], 0x01);
      EXPECT_EQ(e.dstMac[2], 0x5e);
      EXPECT_EQ(e.ageMs, 0);
    }
  }
}

// The stream leaves from this card: whatever srcIp the controller wrote, the
// entry (and so its announcement) carries the card's own address.
TEST_F(RouteTable, MulticastTransmitSourceIsTheOwnAddress) {
  const int32_t chans[1] = {0};
  // The description is checked with the given address, before the replacement: a given 0 is
  // refused although the card has an address of its own. When the card's address is still 0 there
  // is nothing to replace it with, and the given one stays.
  const struct {
    const char* name;
    uint32_t ownIp;
    uint32_t given;
    bool ok;
    uint32_t stored;
  } cases[] = {
      {"the controller's address", ip4(10, 0, 0, 1), ip4(10, 0, 0, 77), true, ip4(10, 0, 0, 1)},
      {"a stale address of the card", ip4(10, 0, 0, 1), ip4(192, 168, 5, 5), true, ip4(10, 0, 0, 1)},
      {"the own address", ip4(10, 0, 0, 1), ip4(10, 0, 0, 1), true, ip4(10, 0, 0, 1)},
      {"no address is still no stream", ip4(10, 0, 0, 1), 0, false, 0},
      {"own address unknown: kept", 0, ip4(10, 0, 0, 77), true, ip4(10, 0, 0, 77)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeDev(dev, 8, 64, 16);
    // Set after makeDev, which would overwrite it.
    dev.ip = c.ownIp;
    EXPECT_EQ(Dev_setSdpTx_mcast(dev, "s", makeSdp(c.given, kGroup1, 5004, 1, 3, 0), chans, reason), c.ok);
    EXPECT_EQ(dev.mcastArrTx[0].sdp.srcIp, c.stored);
  }
}

TEST_F(RouteTable, MulticastTransmitNotSupportedAndFull) {
  const int32_t chans[1] = {0};
  // The number of multicast entries is 0 here, and that switches off transmit as well as receive,
  // for setting and clearing alike.
  makeDev(dev, 8, 64, 0);
  EXPECT_FALSE(Dev_setSdpTx_mcast(dev, "x", makeSdp(dev.ip, kGroup1, 5004, 1, 3, 0), chans, reason));
  EXPECT_STREQ(reason, "not support");
  EXPECT_FALSE(Dev_clrSdpTx_mcast(dev, "x", reason));
  EXPECT_STREQ(reason, "not support");

  makeDev(dev, 8, 64, 16);
  for (int i = 0; i < 16; ++i) {
    // Both name and group change with every pass. A repeat of either would be reported as a
    // duplicate before the table is full.
    const std::string name = "s" + std::to_string(i);
    ASSERT_TRUE(Dev_setSdpTx_mcast(dev, name.c_str(),
                                   makeSdp(dev.ip, kGroup1 + static_cast<uint32_t>(i), 5004, 1, 3, 0),
                                   chans, reason));
  }
  EXPECT_FALSE(Dev_setSdpTx_mcast(dev, "s16", makeSdp(dev.ip, ip4(239, 9, 9, 9), 5004, 1, 3, 0), chans, reason));
  EXPECT_STREQ(reason, "no free sdpId");
}

TEST_F(RouteTable, MulticastTransmitClear) {
  const int32_t chans[2] = {0, 1};
  ASSERT_TRUE(Dev_setSdpTx_mcast(dev, "a", makeSdp(dev.ip, kGroup1, 5004, 2, 3, 0), chans, reason));
  // An empty name is refused as such and not looked up, since free entries have an empty name too
  // and could match it.
  EXPECT_FALSE(Dev_clrSdpTx_mcast(dev, "", reason));
  EXPECT_STREQ(reason, "invalid name");
  EXPECT_FALSE(Dev_clrSdpTx_mcast(dev, "b", reason));
  EXPECT_STREQ(reason, "no match");
  // Removes the announcement from the creation, so that calls[0] below is the delete request.
  tasks.calls.clear();
  ASSERT_TRUE(Dev_clrSdpTx_mcast(dev, "a", reason));
  ASSERT_EQ(tasks.count("sapDelete"), 1);
  // The argument is the index of the entry, 0 for the first stream in the table.
  EXPECT_EQ(tasks.calls[0].arg, 0);
  EXPECT_FALSE(SdpTx_isActive(dev.mcastArrTx[0]));
  EXPECT_STREQ(dev.mcastArrTx[0].name, "");
}

// ---------------------------------------------------------------- unicast transmit

TEST_F(RouteTable, UnicastTransmitReuseAndChecks) {
  // The order is mixed on purpose: slot 1 must hold 2, which would not show an error if the array
  // simply counted up.
  const int32_t chans[8] = {3, 2, 1, 0, 4, 5, 6, 7};
  const sdpInfo s = makeSdp(dev.ip, kSrcB, 5004, 2, 3, 5);
  ASSERT_TRUE(Dev_setSdpTx_ucast(dev, s, chans, reason));
  // A made-up age, so that the restart by the repeated request can be seen.
  dev.ucastArrTx[0].ageMs = 2500;
  ASSERT_TRUE(Dev_setSdpTx_ucast(dev, s, chans, reason));
  EXPECT_EQ(dev.ucastArrTx[0].ageMs, 0) << "identical request only restarts the age";
  EXPECT_FALSE(SdpTx_isActive(dev.ucastArrTx[1]));
  // A unicast entry starts with the broadcast MAC, whereas a multicast entry gets one derived from
  // its group.
  const uint8_t ff[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(memcmp(dev.ucastArrTx[0].dstMac, ff, 6), 0);
  EXPECT_EQ(dev.ucastArrTx[0].srcChIdArr[1], 2);
  EXPECT_EQ(dev.ucastArrTx[0].srcChIdArr[2], -1);

  sdpInfo other = s;
  other.rtpTsOffset = 6;  // another receiver slot: another stream
  ASSERT_TRUE(Dev_setSdpTx_ucast(dev, other, chans, reason));
  EXPECT_TRUE(SdpTx_isActive(dev.ucastArrTx[1]));

  sdpInfo mc = s;
  mc.dstIp = kGroup1;
  EXPECT_FALSE(Dev_setSdpTx_ucast(dev, mc, chans, reason));
  EXPECT_STREQ(reason, "invalid dstIp");
  sdpInfo wide = s;
  wide.chNum = 8;
  // Lowers the limit for 3-byte samples from 9 to 7, which the 8 channels of this request exceed.
  // The streams already in the table are not touched by the change.
  dev.pFrameNum = 64;
  EXPECT_FALSE(Dev_setSdpTx_ucast(dev, wide, chans, reason));
  EXPECT_STREQ(reason, "exceed udp limit");
  sdpInfo bad = s;
  bad.srcIp = 0;
  EXPECT_FALSE(Dev_setSdpTx_ucast(dev, bad, chans, reason));
  EXPECT_STREQ(reason, "invalid sdpInfo");

  // Offset 7 matches neither stored stream, 5 or 6. Clearing compares the offset too, so a
  // receiver can end one of several streams to the same address.
  EXPECT_FALSE(Dev_clrSdpTx_ucast(dev, makeSdp(dev.ip, kSrcB, 5004, 2, 3, 7), reason));
  EXPECT_STREQ(reason, "no match");
  EXPECT_TRUE(Dev_clrSdpTx_ucast(dev, s, reason));
  // The entry is emptied in place and later ones do not move up, so their indexes stay valid.
  EXPECT_FALSE(SdpTx_isActive(dev.ucastArrTx[0]));
  EXPECT_TRUE(SdpTx_isActive(dev.ucastArrTx[1]));
}

TEST_F(RouteTable, UnicastTransmitFull) {
  const int32_t chans[1] = {0};
  // Only 4 unicast entries, and the offsets 0 to 3 below are enough to make four different
  // streams.
  makeDev(dev, 8, 4, 16);
  for (uint32_t i = 0; i < 4; ++i)
    ASSERT_TRUE(Dev_setSdpTx_ucast(dev, makeSdp(dev.ip, kSrcB, 5004, 1, 3, i), chans, reason));
  EXPECT_FALSE(Dev_setSdpTx_ucast(dev, makeSdp(dev.ip, kSrcB, 5004, 1, 3, 4), chans, reason));
  EXPECT_STREQ(reason, "no free sdpId");
  EXPECT_TRUE(log.has("error: file=myAes67Route/routeApi func=Dev_setSdpTx_ucast line="));
}

// ---------------------------------------------------------------- discovery

class NewSrcDev : public RouteTable {
 protected:
  // A valid announcement that tests copy and change. With 8 channels and 48 frames it allows a
  // full 8-channel stream.
  DevInfo peer{};
  void SetUp() override {
    // The base version builds dev. Without this call the tests would work on a table that was
    // never set up.
    RouteTable::SetUp();
    strcpy(peer.devId, "devB");
    strcpy(peer.name, "B");
    peer.ip = kSrcB;
    peer.sampleRate = 48000;
    peer.chNumTx = 8;
    peer.pFrameNum = 48;
  }
};

TEST_F(NewSrcDev, IgnoredAnnouncements) {
  // A channel must be waiting for devB. Without one, no entry would be made even for a valid
  // announcement and the test would prove nothing.
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 0, 0, reason));
  // The changes are lambdas without captures, because only those convert to plain function
  // pointers. The table is passed in for the row that needs its devId.
  const struct {
    const char* name;
    void (*change)(DevInfo&, const Dev&);
  } cases[] = {
      {"empty name", [](DevInfo& p, const Dev&) { p.name[0] = 0; }},
      {"empty devId", [](DevInfo& p, const Dev&) { p.devId[0] = 0; }},
      {"other sample rate", [](DevInfo& p, const Dev&) { p.sampleRate = 44100; }},
      {"own devId", [](DevInfo& p, const Dev& d) { strcpy(p.devId, d.devId); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevInfo p = peer;
    c.change(p, dev);
    Dev_sync_newSrcDev(dev, p);
    EXPECT_FALSE(SdpRx_isActive(dev.ucastArrRx[0]));
  }
}

TEST_F(NewSrcDev, NewStreamThenSlotThenAddressFollowed) {
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 5, 0, reason));
  Dev_sync_newSrcDev(dev, peer);  // c: a new stream
  // A reference into the table, so the checks after each later announcement see the current
  // content of entry 0.
  const SdpRx& e = dev.ucastArrRx[0];
  ASSERT_TRUE(SdpRx_isActive(e));
  EXPECT_EQ(e.sdp.srcIp, kSrcB);
  EXPECT_EQ(e.sdp.dstIp, dev.ip);
  EXPECT_EQ(e.sdp.dstPort, 5004);
  EXPECT_EQ(e.sdp.sampleByteNum, 3);
  EXPECT_EQ(e.sdp.chNum, 8);  // min(8, 8, 8, limit 9)
  EXPECT_EQ(e.sdp.rtpTsOffset, 0) << "the entry's own index";
  // The source channel is 5, but the slot is 0: slots are filled in order and do not follow the
  // channel number at the source.
  EXPECT_EQ(e.rtpChIdArr[0], 0);

  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 6, 1, reason));
  Dev_sync_newSrcDev(dev, peer);  // b: the first empty slot of that stream
  EXPECT_EQ(e.rtpChIdArr[1], 1);
  EXPECT_FALSE(SdpRx_isActive(dev.ucastArrRx[1]));

  DevInfo moved = peer;
  moved.ip = ip4(10, 0, 0, 9);
  // The address is updated in the existing entry. A second entry for the same device would leave
  // the old one waiting for packets from an address no longer used.
  Dev_sync_newSrcDev(dev, moved);  // a: the source changed its address
  EXPECT_EQ(e.sdp.srcIp, ip4(10, 0, 0, 9));
  EXPECT_FALSE(SdpRx_isActive(dev.ucastArrRx[1]));
}

TEST_F(NewSrcDev, ChannelCountOfANewStream) {
  // The count is the smallest of the peer's transmit channels, the own receive channels, 8 and the
  // packet limit. That limit combines the peer's frames with the own sample width: 3 x 64 bytes
  // gives 7, and 4 x 96 = 384 bytes gives 3. In the third row the limit would be 14, so the fixed
  // 8 decides.
  const struct {
    const char* name;
    int peerChNumTx, ownChNumRx, peerPFrameNum, ownSampleByteNum, chNum;
  } cases[] = {
      {"peer sends 2", 2, 8, 48, 3, 2},
      {"own receives 4", 8, 4, 48, 3, 4},
      {"at most 8", 64, 64, 48, 2, 8},
      {"peer's packet size limits to 7", 8, 8, 64, 3, 7},
      {"own sample width limits to 3", 8, 8, 96, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeDev(dev, c.ownChNumRx, 64, 16);
    dev.sampleByteNum = c.ownSampleByteNum;
    ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 0, 0, reason));
    DevInfo p = peer;
    p.chNumTx = c.peerChNumTx;
    p.pFrameNum = c.peerPFrameNum;
    Dev_sync_newSrcDev(dev, p);
    ASSERT_TRUE(SdpRx_isActive(dev.ucastArrRx[0]));
    EXPECT_EQ(dev.ucastArrRx[0].sdp.chNum, c.chNum);
  }
}

TEST_F(NewSrcDev, StreamOverTheOwnLimitIsRebuilt) {
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 0, 0, reason));
  Dev_sync_newSrcDev(dev, peer);
  ASSERT_EQ(dev.ucastArrRx[0].sdp.chNum, 8);
  // The 8-channel entry now exceeds the limit of 7, so the next announcement drops it and the
  // waiting channel gets a new one.
  dev.pFrameNum = 64;  // own limit now 7
  Dev_sync_newSrcDev(dev, peer);
  ASSERT_TRUE(SdpRx_isActive(dev.ucastArrRx[0]));
  EXPECT_EQ(dev.ucastArrRx[0].sdp.chNum, 8) << "rebuilt with the peer's packet size (48)";
  // The RTP channel has to be placed again after the rebuild, or the capture channel would stay
  // mapped without a stream.
  EXPECT_EQ(dev.ucastArrRx[0].rtpChIdArr[0], 0);
}

TEST_F(NewSrcDev, NoFreeEntryLeavesTheTable) {
  makeDev(dev, 8, 2, 16);
  // Two full streams from other sources occupy both entries.
  for (int i = 0; i < 2; ++i) {
    // Written directly, without the route functions. One channel with its one slot used means the
    // entry is full and cannot take the channel of devB.
    SdpRx& e = dev.ucastArrRx[i];
    e.sdp = makeSdp(ip4(10, 0, 1, static_cast<uint32_t>(i + 1)), dev.ip, 5004, 1, 3, static_cast<uint32_t>(i));
    e.rtpChIdArr[0] = 7 - i;
  }
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 0, 0, reason));
  // Taken after the mapping, so the comparison covers only what the announcement does. It compares
  // the whole Dev, and so also notices a half-built entry.
  auto before = std::make_unique<Dev>(dev);
  log.clear();
  Dev_sync_newSrcDev(dev, peer);
  EXPECT_EQ(memcmp(before.get(), &dev, sizeof dev), 0) << "table unchanged";
  EXPECT_TRUE(log.has("error: file=myAes67Route/routeApi func=Dev_sync_newSrcDev line="));
}

TEST_F(NewSrcDev, PeerWithoutTransmitChannelsMakesNoEntry) {
  ASSERT_TRUE(Dev_setRxCh_ucast(dev, "devB", 0, 0, reason));
  DevInfo p = peer;
  // Zero transmit channels make the smallest count 0, and a stream without channels is not valid.
  p.chNumTx = 0;
  Dev_sync_newSrcDev(dev, p);
  for (int i = 0; i < 64; ++i) EXPECT_FALSE(SdpRx_isActive(dev.ucastArrRx[i]));
  EXPECT_EQ(dev.ucastArrRx[0].rtpChIdArr[0], -1);
}

}  // namespace

namespace {

// The SAP seam with the real announcement builder and receiver.
TEST(RouteSap, AnnouncementOnCreationAndReceiverUpdatesAnEntry) {
  // The fixture is not used here because its task fake would catch the announcements. Without it
  // the packets reach the network fake.
  auto devPtr = std::make_unique<Dev>();
  Dev& dev = *devPtr;
  FakeNet net;
  LogCapture log;
  makeDev(dev, 8, 64, 16);
  dev.ip = ip4(192, 168, 1, 10);
  char reason[ROUTE_REASON_BYTES];
  const int32_t chans[2] = {0, 1};
  // A controller's own address as srcIp: the card's is announced.
  ASSERT_TRUE(
      Dev_setSdpTx_mcast(dev, "abc", makeSdp(ip4(192, 168, 1, 99), ip4(239, 1, 2, 3), 5004, 2, 3, 0), chans, reason));
  ASSERT_EQ(net.sent.size(), 1u);
  // A copy, since sent grows with the delete packet and the data is needed again for the receiver.
  const Sent s = net.sent[0];
  EXPECT_EQ(s.sock, dev.groupSock);
  EXPECT_EQ(s.ip, ip4(239, 255, 255, 255));
  EXPECT_EQ(s.port, 9875);
  ASSERT_GT(s.data.size(), 24u);
  // The first byte of a SAP packet holds the version in its top bits: 0x20 is version 1 with type
  // announce. The delete packet below differs by the type bit 0x04, which gives 0x24.
  EXPECT_EQ(static_cast<uint8_t>(s.data[0]), 0x20);
  EXPECT_NE(s.data.find("o=- 6513249 6513249 IN IP4 192.168.1.10\n"), std::string::npos);

  ASSERT_TRUE(Dev_clrSdpTx_mcast(dev, "abc", reason));
  ASSERT_EQ(net.sent.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(net.sent[1].data[0]), 0x24);

  // Our own announcement, received by a table that takes the stream, moves
  // the entry to the announced source and offset.
  ASSERT_TRUE(Dev_setRxCh_mcast(dev, makeSdp(ip4(10, 0, 0, 99), ip4(239, 1, 2, 3), 5004, 2, 3, 77), 0, 0, reason));
  // The handler gets a pointer to writable data, so it works on its own copy of the packet.
  std::string datagram = s.data;
  const RouteTasks& t = routeTasks();
  EXPECT_TRUE(t.handleSap(dev, datagram.data(), static_cast<long>(datagram.size()), 0, 0));
  EXPECT_EQ(dev.mcastArrRx[0].sdp.srcIp, ip4(192, 168, 1, 10));
  EXPECT_EQ(dev.mcastArrRx[0].sdp.rtpTsOffset, 0);
}

}  // namespace
