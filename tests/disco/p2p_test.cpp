// Peer unicast negotiation: the source role's answers, the receiver's
// request text, answers consumed, the 64-entry table and its ageing, and two
// tables negotiating with each other in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RouteFakes.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/discovery_c.h"
#include "myAes67Route/main_c.h"
#include "myAes67Route/p2p_c.h"

namespace {

// The requester's address. It must equal the dstIp in setReq(), since a request for another
// destination is refused.
constexpr uint32_t kReceiverIp = ip4(10, 0, 0, 7);

// Numbers are passed as texts because the protocol quotes them, which also lets a test send values
// outside a field's range. slots is the raw inside of the array, quotes included; an empty text
// gives an empty array.
std::string request(const std::string& ops, const std::string& srcIp, const std::string& dstIp,
                    const std::string& chNum, const std::string& offset, const std::string& slots,
                    const std::string& port = "5004", const std::string& bytes = "3") {
  return R"({"ops":")" + ops + R"(","sdp":{"srcIp":")" + srcIp + R"(","dstIp":")" + dstIp +
         R"(","dstPort":")" + port + R"(","chNum":")" + chNum + R"(","sampleByteNum":")" + bytes +
         R"(","rtpTsOffset":")" + offset + R"("},"srcChIdArr":[)" + slots + "]}";
}

std::string setReq(const std::string& offset, const std::string& chNum = "2",
                   const std::string& slots = R"("3","-1")") {
  return request("setUcastTx", "10.0.0.1", "10.0.0.7", chNum, offset, slots);
}

class P2p : public ::testing::Test {
 protected:
  Dev dev;  // the source, 10.0.0.1
  FakeNet net;
  LogCapture log;
  void SetUp() override {
    makeDev(dev, 8, 64, 16);
    dev.canWork = 0;  // no driver sync
  }
  // Hands text to the handler as the main loop does; returns what it answered.
  std::string send(const std::string& text, bool* handled = nullptr) {
    // Must have the full receive size, not the text's size, because the handler builds its answer
    // in this same buffer.
    std::vector<char> buf(ROUTE_RX_BUF_BYTES, 0);
    text.copy(buf.data(), text.size());
    // Earlier datagrams are dropped first, so what is returned belongs to this request. An empty
    // return means nothing was sent.
    net.sent.clear();
    const bool h = p2p_handle(dev, buf.data(), static_cast<long>(text.size()), kReceiverIp, 9995);
    if (handled != nullptr) *handled = h;
    if (net.sent.empty()) return "";
    EXPECT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].sock, dev.ctlSock);
    EXPECT_EQ(net.sent[0].ip, kReceiverIp);
    EXPECT_EQ(net.sent[0].port, 9995);
    EXPECT_EQ(net.sent[0].srcIp, dev.ip) << "every negotiation datagram leaves from bindIp";
    return net.sent[0].data;
  }
  // Counts the source role's table, so tests can tell a request that was served from one that was
  // merely answered.
  int txEntries() const {
    int n = 0;
    for (int i = 0; i < dev.ucastNumTx; ++i) n += SdpTx_isActive(dev.ucastArrTx[i]) ? 1 : 0;
    return n;
  }
};

// An answer is the request's own text with its closing brace replaced by the result, so the
// receiver gets back the description it sent.
std::string succ(const std::string& req) { return req.substr(0, req.size() - 1) + R"(,"result":"succ"})"; }
// As succ(), with the reason added. The reason is inserted without escaping, so it must not
// contain quotes.
std::string fail(const std::string& req, const std::string& reason) {
  return req.substr(0, req.size() - 1) + R"(,"result":"fail","reason":")" + reason + "\"}";
}

TEST_F(P2p, SetUcastTxCreatesTheEntryAndAnswers) {
  const std::string req = setReq("5");
  EXPECT_EQ(send(req), succ(req));
  ASSERT_EQ(txEntries(), 1);
  const SdpTx& e = dev.ucastArrTx[0];
  EXPECT_EQ(e.sdp.srcIp, ip4(10, 0, 0, 1));
  EXPECT_EQ(e.sdp.dstIp, kReceiverIp);
  EXPECT_EQ(e.sdp.dstPort, 5004);
  EXPECT_EQ(e.sdp.chNum, 2);
  EXPECT_EQ(e.sdp.rtpTsOffset, 5);
  EXPECT_EQ(e.srcChIdArr[0], 3);
  EXPECT_EQ(e.srcChIdArr[1], -1);
  // The flag stays 0 because the receiver repeats its request about every half second, which
  // rebuilds the entry after a restart.
  EXPECT_EQ(dev.needSave, 0) << "unicast streams are not stored";

  // The same description again only restarts its age.
  dev.ucastArrTx[0].ageMs = 2000;
  // An age of 2000 ms is below the timeout of about 3 s, so the entry is still there to be found.
  // The repeat must set the age to 0 and must not take a second entry.
  EXPECT_EQ(send(req), succ(req));
  EXPECT_EQ(txEntries(), 1);
  EXPECT_EQ(dev.ucastArrTx[0].ageMs, 0);
  // Another receiver slot is another stream.
  EXPECT_EQ(send(setReq("6")), succ(setReq("6")));
  // Source, destination and port are unchanged; the different rtpTsOffset alone makes it a second
  // stream.
  EXPECT_EQ(txEntries(), 2);
  EXPECT_EQ(log.text.find("p2p()"), std::string::npos);
}

TEST_F(P2p, RefusedRequests) {
  struct Case {
    const char* name;
    std::string req;
    const char* reason;
  };
  // Each expected reason shows which check refused the request. Eight channels of 4 bytes over 48
  // frames make 1536 bytes, above the limit. Nine slots of 1 byte make only 432, so there the slot
  // count decides. 258 cut to one byte would be 2 and match the two elements, so it must be
  // compared before it is narrowed. Channel 8 is just past the last channel, 7.
  const Case cases[] = {
      {"fewer elements than chNum", setReq("0", "2", R"("3")"), "invalid chNum"},
      {"more elements than chNum", setReq("0", "1", R"("3","4")"), "invalid chNum"},
      {"empty array", setReq("0", "1", ""), "invalid chNum"},
      {"multicast dstIp", request("setUcastTx", "10.0.0.1", "239.1.2.3", "2", "0", R"("3","-1")"), "invalid dstIp"},
      {"above the UDP limit", request("setUcastTx", "10.0.0.1", "10.0.0.7", "8", "0",
                                      R"("0","1","2","3","4","5","6","7")", "5004", "4"),
       "exceed udp limit"},
      {"dstPort 0", request("setUcastTx", "10.0.0.1", "10.0.0.7", "2", "0", R"("3","-1")", "0"), "invalid sdpInfo"},
      {"nine slots", request("setUcastTx", "10.0.0.1", "10.0.0.7", "9", "0",
                             R"("0","1","2","3","4","5","6","7","0")", "5004", "1"),
       "invalid sdpInfo"},
      {"chNum that wraps a byte", request("setUcastTx", "10.0.0.1", "10.0.0.7", "258", "0", R"("3","4")"),
       "invalid chNum"},
      {"no transmit channel named", setReq("0", "2", R"("8","-1")"), "invalid srcChIdArr"},
      {"a destination other than the requester",
       request("setUcastTx", "10.0.0.1", "10.0.0.8", "2", "0", R"("3","-1")"), "invalid dstIp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool handled = false;
    EXPECT_EQ(send(c.req, &handled), fail(c.req, c.reason));
    // A refusal still counts as handled, so the datagram is not offered to another handler.
    EXPECT_TRUE(handled);
    EXPECT_EQ(txEntries(), 0);
  }
}

TEST_F(P2p, SlotsOutsideTheTransmitChannelsAreEmpty) {
  const std::string req = setReq("0", "3", R"("2","64","-7")");
  // One valid channel is enough to be served. 64 and -7 become -1 and keep their positions, so
  // channel 2 stays in slot 0; a request with no valid channel at all is refused in
  // RefusedRequests.
  EXPECT_EQ(send(req), succ(req));
  ASSERT_EQ(txEntries(), 1);
  EXPECT_EQ(dev.ucastArrTx[0].srcChIdArr[0], 2);
  EXPECT_EQ(dev.ucastArrTx[0].srcChIdArr[1], -1);
  EXPECT_EQ(dev.ucastArrTx[0].srcChIdArr[2], -1);
}

TEST_F(P2p, RequestsMissingAKeyAreTakenWithoutAnswer) {
  const std::string full = setReq("0");
  for (const char* key : {"srcIp", "dstIp", "dstPort", "chNum", "sampleByteNum", "rtpTsOffset"}) {
    SCOPED_TRACE(key);
    std::string req = full;
    const size_t at = req.find(std::string("\"") + key + "\"");
    // Overwriting one letter keeps the text valid JSON of the same length, so the missing key is
    // the only difference.
    req.replace(at + 1, 1, "X");  // "Xkey": the key is gone
    bool handled = false;
    EXPECT_EQ(send(req, &handled), "");
    EXPECT_TRUE(handled);
    EXPECT_EQ(txEntries(), 0);
  }
  bool handled = false;
  // Here a whole part is missing: first sdp, then srcChIdArr, then both. These too are taken
  // without an answer.
  EXPECT_EQ(send(R"({"ops":"setUcastTx","srcChIdArr":["3"]})", &handled), "");
  EXPECT_TRUE(handled);
  EXPECT_EQ(send(R"({"ops":"setUcastTx","sdp":{"srcIp":"10.0.0.1","dstIp":"10.0.0.7","dstPort":"5004",)"
                 R"("chNum":"1","sampleByteNum":"3","rtpTsOffset":"0"}})",
                 &handled),
            "");
  EXPECT_TRUE(handled);
  EXPECT_EQ(send(R"({"ops":"clrUcastTx"})", &handled), "");
  EXPECT_TRUE(handled);
  EXPECT_EQ(txEntries(), 0);
}

TEST_F(P2p, ClrUcastTxNeedsTheExactDescription) {
  ASSERT_EQ(send(setReq("5")), succ(setReq("5")));
  // Differs from the stored stream in rtpTsOffset alone, 6 instead of 5, and must leave the entry
  // in place.
  const std::string otherOffset = request("clrUcastTx", "10.0.0.1", "10.0.0.7", "2", "6", "");
  EXPECT_EQ(send(otherOffset), fail(otherOffset, "no match"));
  EXPECT_EQ(txEntries(), 1);
  const std::string exact = request("clrUcastTx", "10.0.0.1", "10.0.0.7", "2", "5", "");
  // The slots are empty here although the entry was made with two, so the channel list takes no
  // part in the match.
  EXPECT_EQ(send(exact), succ(exact));
  EXPECT_EQ(txEntries(), 0);
  // Clearing is not repeatable: once the entry is gone, the same request fails with "no match".
  EXPECT_EQ(send(exact), fail(exact, "no match"));
}

// An answer carries the ops and sdp of the request it repeats, so the result key must be looked at
// first. Otherwise two devices could keep answering each other, and a returned request would
// create an entry.
TEST_F(P2p, AnswersAreConsumedAndFailuresPrinted) {
  struct Case {
    const char* name;
    std::string text;
    bool printed;
  };
  const Case cases[] = {
      {"fail", fail(setReq("0"), "no free sdpId"), true},
      {"succ", succ(setReq("0")), false},
      {"result of another command", R"({"ops":"getAllRxCh","idStart":"0","result":"fail","reason":"x"})", true},
      {"result not a text", R"({"ops":"setUcastTx","result":1})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    bool handled = false;
    EXPECT_EQ(send(c.text, &handled), "") << "an answer is never answered";
    EXPECT_TRUE(handled);
    EXPECT_EQ(txEntries(), 0) << "not treated as a request";
    // Compares the whole log, so a second line would fail as well. Any result other than the text
    // "succ" is printed, including the number 1 and a failure of another command.
    EXPECT_EQ(log.text, c.printed ? "p2p() srcDev resp error, json=" + c.text + " \n" : "");
  }
}

TEST_F(P2p, OtherDatagramsArePassedOn) {
  for (const std::string& text :
       {std::string(R"({"ops":"setUcastRx","srcDevId":"b","srcChId":"3","dstChId":"0"})"),
        std::string(R"({"idStart":"0"})"), std::string("1110"), std::string("")}) {
    SCOPED_TRACE(text);
    // Starts as true so that the check for false proves the handler's return value reached it.
    bool handled = true;
    EXPECT_EQ(send(text, &handled), "");
    EXPECT_FALSE(handled);
  }
}

TEST_F(P2p, AnswerBuiltInPlaceFitsTheReceiveBuffer) {
  // Requests padded so that the answer (request + 17 bytes of
  // ,"result":"succ"}) fills the 1500-byte buffer exactly with its 0, or
  // would need one byte more: then nothing is sent and nothing is written
  // past the buffer.
  const std::string base = setReq("0");
  // The 17 new bytes replace the closing brace, so an answer is 16 bytes longer than its request.
  const size_t tail = succ(base).size() - base.size();
  struct Case {
    const char* name;
    size_t answerLen;
    bool sent;
  };
  const Case cases[] = {
      {"exact fit", ROUTE_RX_BUF_BYTES - 1, true},
      {"one byte over", ROUTE_RX_BUF_BYTES, false},
      {"request at the datagram limit", 1499 + tail, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one table, so it is emptied first; otherwise the entry of the previous case
    // would satisfy the check for one entry.
    Dev_reset(dev);
    makeDev(dev, 8, 64, 16);
    std::string req = base;
    // The key, its quotes and the comma take 9 characters besides the padding. For the exact fit
    // the request becomes 1499 - 16 = 1483 bytes long; one byte over starts from 1484.
    req.insert(1, "\"pad\":\"" + std::string(c.answerLen - tail - base.size() - 9, 'p') + "\",");
    ASSERT_EQ(req.size() + tail, c.answerLen);
    // send() is not used because the buffer needs 16 marked bytes behind its end to show a write
    // past it.
    std::vector<char> buf(ROUTE_RX_BUF_BYTES + 16, static_cast<char>(0xab));
    req.copy(buf.data(), req.size());
    // The buffer is filled with 0xab instead of 0, so the terminating 0 must be set by hand.
    buf[req.size()] = 0;
    net.sent.clear();
    EXPECT_TRUE(p2p_handle(dev, buf.data(), static_cast<long>(req.size()), kReceiverIp, 9995));
    // The entry is created even when the answer does not fit, so a receiver that hears nothing may
    // still be served.
    EXPECT_EQ(txEntries(), 1) << "the request itself was served";
    if (c.sent) {
      ASSERT_EQ(net.sent.size(), 1u);
      EXPECT_EQ(net.sent[0].data, succ(req));
      EXPECT_EQ(buf[ROUTE_RX_BUF_BYTES - 1], 0);
    } else {
      EXPECT_TRUE(net.sent.empty());
    }
    for (size_t k = ROUTE_RX_BUF_BYTES; k < buf.size(); ++k)
      EXPECT_EQ(static_cast<unsigned char>(buf[k]), 0xabu) << k;
  }
}

TEST_F(P2p, FullTableRefusesUntilAnEntryAgesOut) {
  // The 64 requests differ in rtpTsOffset alone and fill the table, entry k holding offset k.
  for (int k = 0; k < 64; ++k) ASSERT_EQ(send(setReq(std::to_string(k))), succ(setReq(std::to_string(k))));
  EXPECT_EQ(txEntries(), 64);
  const std::string extra = setReq("64");
  EXPECT_EQ(send(extra), fail(extra, "no free sdpId"));

  // Every entry but 0 is refreshed about every second of idle time; the
  // 65th receiver keeps asking every half second.
  bool freed = false;
  int refusals = 0;
  for (int pass = 1; pass <= 1000 && !freed; ++pass) {  // 8 s
    route_periodWork(dev, ROUTE_IDLE_STEP_MS);
    // 125 steps of 8 ms are 1 s, well inside the timeout. Entry 0 is left out, so it is the one
    // that ages.
    if (pass % 125 == 0)
      for (int k = 1; k < 64; ++k) send(setReq(std::to_string(k)));
    // 62 steps are 496 ms. The tries at 496, 992, 1488, 1984, 2480 and 2976 ms are refused, and
    // the seventh, at 3472 ms, finds the freed entry; this gives the 6 refusals below.
    if (pass % 62 == 0) {
      const std::string a = send(extra);
      if (a == succ(extra)) {
        freed = true;
        EXPECT_GE(dev.timeMs, 3000u);
        EXPECT_LE(dev.timeMs, 3600u);
      } else {
        EXPECT_EQ(a, fail(extra, "no free sdpId"));
        ++refusals;
      }
    }
  }
  ASSERT_TRUE(freed);
  EXPECT_EQ(refusals, 6);
  EXPECT_EQ(log.count("clear timeout sdpTx, dstIp=10.0.0.7 rtpTsOffset/sdpId=0x0\n"), 1);
  EXPECT_EQ(log.count("clear timeout sdpTx"), 1) << "the refreshed entries stay";
  EXPECT_EQ(dev.ucastArrTx[0].sdp.rtpTsOffset, 64) << "the freed entry serves the new receiver";
  // The one freed entry is taken again, so the table is full as before.
  EXPECT_EQ(send(setReq("65")), fail(setReq("65"), "no free sdpId"));
}

// Receiver A and source B, two tables in one test: what one sends is handed
// to the other's handler.
TEST(P2pPair, ReceiverAndSourceNegotiateAndHeal) {
  // Both tables send through this one fake, so a datagram's sender can be told from its socket
  // alone.
  FakeNet net;
  LogCapture log;
  Dev a, b;
  makeDev(a, 8, 64, 16);
  makeDev(b, 8, 64, 16);
  a.canWork = b.canWork = 0;
  // makeDev gives both tables the same identity, so B needs its own id, address and sockets.
  // Without distinct sockets run() could not tell who sent a message.
  route_copyText(b.devId, sizeof b.devId, "dUvuZuze-0000000b");
  route_copyText(b.name, sizeof b.name, "B");
  b.ip = ip4(10, 0, 0, 2);
  b.ctlSock = 16;
  b.groupSock = 17;

  // A's capture channel 0 from B's channel 3: A asks for B at once.
  char reason[ROUTE_REASON_BYTES] = "";
  ASSERT_TRUE(Dev_setRxCh_ucast(a, b.devId, 3, 0, reason));
  ASSERT_EQ(net.sent.size(), 1u);
  std::vector<char> buf(ROUTE_RX_BUF_BYTES, 0);
  // Plays the network for one datagram. The buffer is cleared each time because a handler may have
  // written a longer answer into it. The port the datagram was sent to also serves as the sender's
  // port.
  auto deliver = [&](Dev& to, const Sent& s, bool (*h)(Dev&, char*, long, uint32_t, uint16_t),
                     uint32_t fromIp) {
    std::fill(buf.begin(), buf.end(), 0);
    s.data.copy(buf.data(), s.data.size());
    return h(to, buf.data(), static_cast<long>(s.data.size()), fromIp, s.port);
  };
  // A copy, not a reference, because clearing the list destroys the element before it is
  // delivered.
  const Sent query = net.sent[0];
  net.sent.clear();
  ASSERT_TRUE(deliver(b, query, discovery_handle, a.ip));  // B answers A
  ASSERT_EQ(net.sent.size(), 1u);
  const Sent announcement = net.sent[0];
  net.sent.clear();
  ASSERT_TRUE(deliver(a, announcement, discovery_handle, b.ip));
  ASSERT_TRUE(SdpRx_isActive(a.ucastArrRx[0]));

  // Pass messages both ways while both run their periodic work.
  auto run = [&](int passes) {
    for (int p = 0; p < passes; ++p) {
      route_periodWork(a, ROUTE_IDLE_STEP_MS);
      route_periodWork(b, ROUTE_IDLE_STEP_MS);
      std::vector<Sent> out;
      // The list is taken over before delivery, since handlers append their answers to net.sent
      // while the loop runs. Those answers are delivered in the next pass.
      out.swap(net.sent);
      for (const Sent& s : out) {
        // The socket names the sender and the address the receiver. Messages on the group sockets
        // match neither line and are dropped.
        if (s.sock == a.ctlSock && s.ip == b.ip) deliver(b, s, p2p_handle, a.ip);
        if (s.sock == b.ctlSock && s.ip == a.ip) deliver(a, s, p2p_handle, b.ip);
      }
    }
  };
  run(62);  // 496 ms: not yet
  EXPECT_FALSE(SdpTx_isActive(b.ucastArrTx[0]));
  run(2);  // 512 ms: the first request was served
  ASSERT_TRUE(SdpTx_isActive(b.ucastArrTx[0]));
  EXPECT_EQ(b.ucastArrTx[0].sdp.srcIp, b.ip);
  EXPECT_EQ(b.ucastArrTx[0].sdp.dstIp, a.ip);
  EXPECT_EQ(b.ucastArrTx[0].sdp.rtpTsOffset, 0);
  EXPECT_EQ(b.ucastArrTx[0].srcChIdArr[0], 3);
  run(1250);  // 10 s of requests: the entry never ages
  EXPECT_TRUE(SdpTx_isActive(b.ucastArrTx[0]));
  // Requests come about every 500 ms, so the age stays near that value and far below the 3 s
  // timeout.
  EXPECT_LE(b.ucastArrTx[0].ageMs, 520);
  EXPECT_EQ(log.count("clear timeout"), 0);
  EXPECT_EQ(log.count("p2p()"), 0);

  // Clearing the mapping stops the requests; B clears its entry 3 s later.
  ASSERT_TRUE(Dev_clrRxCh(a, 0, reason));
  EXPECT_FALSE(SdpRx_isActive(a.ucastArrRx[0]));
  // At most 512 + 2400 = 2912 ms since the last request, still under 3 s. The next 140 passes add
  // 1120 ms and carry the age past the limit.
  run(300);  // 2400 ms: the last request was at most 512 ms earlier
  EXPECT_TRUE(SdpTx_isActive(b.ucastArrTx[0]));
  run(140);
  EXPECT_FALSE(SdpTx_isActive(b.ucastArrTx[0]));
  // B drops the entry by timeout alone, as clearing the mapping sends it no message that this test
  // relies on.
  EXPECT_EQ(log.count("clear timeout sdpTx, dstIp=10.0.0.1 rtpTsOffset/sdpId=0x0\n"), 1);
}

TEST(P2pRequest, TextOfTheReceiverEntry) {
  Dev a;
  makeDev(a, 8, 64, 16);
  // Two lookups lead to a slot's text: slot 0 holds RTP channel 2, whose source channel is 3, and
  // slot 2 holds 5, which gives 7. Slot 1 was never set and must leave as -1, so that the later
  // channel keeps its position.
  a.rtpChArr[2].srcChId = 3;
  a.rtpChArr[5].srcChId = 7;
  SdpRx& e = a.ucastArrRx[9];
  e.sdp = makeSdp(ip4(10, 0, 0, 2), a.ip, 5004, 3, 3, 9);
  e.rtpChIdArr[0] = 2;
  e.rtpChIdArr[2] = 5;
  char out[ROUTE_RX_BUF_BYTES];
  const size_t n = p2p_buildSetUcastTx(a, 9, out, sizeof out);
  const std::string want =
      R"({"ops":"setUcastTx","sdp":{"srcIp":"10.0.0.2","dstIp":"10.0.0.1","dstPort":"5004","chNum":"3",)"
      R"("sampleByteNum":"3","rtpTsOffset":"9"},"srcChIdArr":["3","-1","7"]})";
  EXPECT_EQ(std::string(out, n), want);
  // As with the announcement, the capacity must include the terminating 0, which the returned
  // length leaves out.
  EXPECT_EQ(p2p_buildSetUcastTx(a, 9, out, want.size() + 1), want.size()) << "exact fit";
  EXPECT_EQ(p2p_buildSetUcastTx(a, 9, out, want.size()), 0u) << "one byte short";
  // -1 and 64 lie just outside the 64 entries, 0 to 63; such an index gives length 0 and no text.
  EXPECT_EQ(p2p_buildSetUcastTx(a, -1, out, sizeof out), 0u);
  EXPECT_EQ(p2p_buildSetUcastTx(a, 64, out, sizeof out), 0u);

  FakeNet net;
  p2p_sendSetUcastTx(a, 9);
  ASSERT_EQ(net.sent.size(), 1u);
  EXPECT_EQ(net.sent[0].data, want);
  EXPECT_EQ(net.sent[0].sock, a.ctlSock);
  // The request goes to the source named in the entry, not to the group, and to the control port
  // 9995.
  EXPECT_EQ(net.sent[0].ip, ip4(10, 0, 0, 2));
  EXPECT_EQ(net.sent[0].port, 9995);
  EXPECT_EQ(net.sent[0].srcIp, a.ip) << "from bindIp, not the interface's primary address";
}

}  // namespace
