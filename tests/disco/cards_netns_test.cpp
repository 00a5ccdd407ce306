// Cards in network namespaces on one bridge: each card is a SonvexAudio and
// a SonvexRoute process in its own namespace; the last host is a controller
// that talks to the daemons over UDP. Every check polls until its condition
// holds, with a generous deadline (other builds may load the machine).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Netns.h"
#include "support/ProgramKit.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string devIdOf(int card) {
  char t[32];
  snprintf(t, sizeof t, "dUvuZuze-%08x", 0xa0 + card);
  return t;
}

class Cards : public ::testing::Test {
 protected:
  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<KitDir> folder;
  std::string dir;
  int cards = 0;
  std::unique_ptr<LabCards> kit;  // the cards and the controller, inside the last host

  void makeCards(int n, const char* subnet) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
    cards = n;
    lab = std::make_unique<NetnsLab>(n + 1, "dsc", subnet);
    ASSERT_TRUE(lab->ok()) << lab->error();
    folder = std::make_unique<KitDir>("sonvex-disco");
    dir = folder->path;
    ASSERT_FALSE(dir.empty());
    kit = std::make_unique<LabCards>(*lab, n, "sonvex-disco-card");
    for (int c = 0; c < n; ++c) startAudio(c);
    ASSERT_TRUE(kit->controller().ok());
  }

  void TearDown() override {
    kit.reset();
    lab.reset();
  }

  std::string routeLog(int c) const { return kit->route(c).log(); }
  std::string routeFile(int c) const { return kit->engine(c).folder() + "/_route"; }
  uint32_t ip(int host) const { return lab->addressHost(host); }
  std::string addr(int host) const { return lab->address(host); }

  // The card's engine on address eth (its host's address when empty).
  void startAudio(int c, const std::string& eth = "") {
    EngineSetup s;
    s.phyRx = s.phyTx = 8;
    s.ucastNumRx = s.ucastNumTx = 64;
    s.mcastNumRx = s.mcastNumTx = 4;
    s.address = eth;
    EngineProcess& e = kit->engine(c);
    ASSERT_EQ(e.start(s), "") << e.log();
  }

  // The card's daemon with bindIp (its host's address when empty).
  void startRoute(int c, const std::string& fileText = "", const std::string& bindIp = "") {
    if (!fileText.empty()) Kit_writeFile(routeFile(c), fileText);
    RouteSetup s;
    s.bindIp = bindIp;
    s.devId = devIdOf(c);
    s.filePath = routeFile(c);
    // Up once it has written or read its route file and listens.
    s.upWhenLogSays = "self: ucastNumRx=64";
    ASSERT_TRUE(kit->route(c).start(s)) << routeLog(c);
  }

  void stopRoute(int c) { kit->route(c).stop(SIGKILL); }
  void stopAudio(int c) { kit->engine(c).stop(); }
  // Another address on host c's veth0, after its primary one.
  std::string addSecondary(int c, int last) {
    const std::string a = addr(c).substr(0, addr(c).rfind('.') + 1) + std::to_string(last);
    EXPECT_EQ(lab->sh(c, "ip addr add " + a + "/24 dev veth0"), 0);
    return a;
  }
  // The "total" of a card's multicast receive statistics for slot 0 (-1 when
  // the answer has none).
  long mcastTotal(int c) {
    const std::string a = ask(c, R"({"ops":"getMcastStats","sdpId":"0"})", 500);
    const size_t at = a.find("\"total\":\"");
    return at == std::string::npos ? -1 : atol(a.c_str() + at + 9);
  }

  // Sends text to a card's port 9995 and returns the answer that echoes it
  // ("" when none came within waitMs). Older answers are dropped.
  std::string ask(int c, const std::string& text, int waitMs = 1500) {
    return kit->controller().ask(ip(c), text, waitMs);
  }
  // The card's unicast transmit list names a stream to dstIp (first page).
  bool sendsTo(int c, const std::string& dstIp, const std::string& slots) {
    const std::string a = ask(c, R"({"ops":"getAllUcastTx","idStart":"0"})", 500);
    return a.find("\"dstIp\":\"" + dstIp + "\"") != std::string::npos &&
           a.find("\"srcChIdArr\":[" + slots) != std::string::npos;
  }
  bool receivesActive(int c) {
    const std::string a = ask(c, R"({"ops":"getAllActiveUcastId","idStart":"0"})", 500);
    return a.find(R"("arr":["0")") != std::string::npos;
  }
};

std::string sdpText(const std::string& src, const std::string& dst, int chNum, uint32_t offset) {
  return R"({"srcIp":")" + src + R"(","dstIp":")" + dst + R"(","dstPort":"5004","chNum":")" + std::to_string(chNum) +
         R"(","sampleByteNum":"3","rtpTsOffset":")" + std::to_string(offset) + "\"}";
}

std::string setUcastTx(const std::string& src, const std::string& dst, uint32_t offset) {
  return R"({"ops":"setUcastTx","sdp":)" + sdpText(src, dst, 1, offset) + R"(,"srcChIdArr":["0"]})";
}

std::string withResult(const std::string& req, const std::string& tail) {
  return req.substr(0, req.size() - 1) + "," + tail + "}";
}

// (c) A source's 64 transmit entries are taken by 64 receivers; the 65th is
// refused until the one receiver that stopped asking ages out.
TEST_F(Cards, FullTransmitTableFreesAnEntryWhenItAgesOut) {
  makeCards(1, "10.52.0");
  if (HasFatalFailure() || IsSkipped()) return;
  startRoute(0);
  const std::string b = addr(0), me = addr(1);
  for (uint32_t k = 0; k < 64; ++k) {
    const std::string r = setUcastTx(b, me, k);
    ASSERT_EQ(ask(0, r), withResult(r, R"("result":"succ")")) << k;
  }
  const std::string extra = setUcastTx(b, me, 64);
  ASSERT_EQ(ask(0, extra), withResult(extra, R"("result":"fail","reason":"no free sdpId")"));

  // Receivers 1..63 keep asking about every 700 ms, receiver 0 has stopped;
  // the 65th keeps asking until it is served.
  const auto start = Clock::now();
  auto lastRefresh = start;
  std::string answer;
  bool served = false;
  while (!served && Clock::now() - start < std::chrono::seconds(30)) {
    if (Clock::now() - lastRefresh > std::chrono::milliseconds(700)) {
      lastRefresh = Clock::now();
      for (uint32_t k = 1; k < 64; ++k) ask(0, setUcastTx(b, me, k), 500);
    }
    answer = ask(0, extra, 500);
    served = answer == withResult(extra, R"("result":"succ")");
    if (!served) {
      ASSERT_EQ(answer, withResult(extra, R"("result":"fail","reason":"no free sdpId")"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(served) << routeLog(0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2500)) << "not before the 3 s of ageing";
  const std::string log = routeLog(0);
  EXPECT_EQ(Kit_count(log, "clear timeout sdpTx, dstIp=" + me + " rtpTsOffset/sdpId=0x0\n"), 1) << log;
  EXPECT_EQ(Kit_count(log, "clear timeout sdpTx"), 1) << "the refreshed entries stay: " << log;
  const std::string next = setUcastTx(b, me, 65);
  EXPECT_EQ(ask(0, next), withResult(next, R"("result":"fail","reason":"no free sdpId")"));
}

// Refusals reach the requester, which keeps its own table unchanged.
TEST_F(Cards, RequestsAreCheckedBeforeTheTableChanges) {
  makeCards(1, "10.53.0");
  if (HasFatalFailure() || IsSkipped()) return;
  startRoute(0);
  const std::string b = addr(0), me = addr(1);
  struct Case {
    const char* name;
    std::string req;
    const char* tail;
  };
  const Case cases[] = {
      {"fewer elements than chNum",
       R"({"ops":"setUcastTx","sdp":)" + sdpText(b, me, 2, 0) + R"(,"srcChIdArr":["0"]})",
       R"("result":"fail","reason":"invalid chNum")"},
      {"multicast dstIp", setUcastTx(b, "239.1.2.3", 0), R"("result":"fail","reason":"invalid dstIp")"},
      {"served", setUcastTx(b, me, 7), R"("result":"succ")"},
      {"clear with another offset", R"({"ops":"clrUcastTx","sdp":)" + sdpText(b, me, 1, 8) + "}",
       R"("result":"fail","reason":"no match")"},
      {"clear exactly", R"({"ops":"clrUcastTx","sdp":)" + sdpText(b, me, 1, 7) + "}", R"("result":"succ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(0, c.req), withResult(c.req, c.tail));
  }
  // An answer sent to the daemon is consumed and printed, never answered.
  const std::string failed = withResult(setUcastTx(me, b, 0), R"("result":"fail","reason":"no free sdpId")");
  EXPECT_EQ(ask(0, failed, 800), "");
  EXPECT_TRUE(Kit_waitUntil(
      [&] { return routeLog(0).find("p2p() srcDev resp error, json=" + failed + " \n") != std::string::npos; }, 5000))
      << routeLog(0);
}

// Discovery answers: a query for every device is answered by every card, one
// for a card only by that card; each card's own announcements change nothing.
TEST_F(Cards, QueriesAreAnsweredByTheCardsTheyName) {
  makeCards(2, "10.54.0");
  if (HasFatalFailure() || IsSkipped()) return;
  startRoute(0);
  startRoute(1);
  // The controller joins the discovery group on port 9996.
  int group = -1;
  ASSERT_TRUE(lab->runIn(cards, [&] {
    group = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(group, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9996);
    if (bind(group, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(0xEF0000BCu);  // 239.0.0.188
    m.imr_interface.s_addr = htonl(ip(cards));
    setsockopt(group, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    in_addr iface{};
    iface.s_addr = htonl(ip(cards));
    setsockopt(group, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
  }));
  ASSERT_GE(group, 0);
  auto query = [&](const std::string& devId) {
    char buf[2048];
    while (recv(group, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    const std::string q = R"({"ops":"whoIsSonvex","devId":")" + devId + "\"}";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9996);
    to.sin_addr.s_addr = htonl(0xEF0000BCu);
    sendto(group, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Unicast answers to our port; periodic announcements to the group are
    // told apart by the sender's destination (we only count answers that
    // arrive within 1.5 s, each card's name once).
    std::vector<std::string> who;
    const auto end = Clock::now() + std::chrono::milliseconds(1500);
    while (Clock::now() < end) {
      pollfd p{group, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(group, buf, sizeof buf, 0);
      if (n <= 0) continue;
      const std::string a(buf, static_cast<size_t>(n));
      if (a.find(R"("ops":"iAmSonvex")") == std::string::npos) continue;
      for (int c = 0; c < cards; ++c)
        if (a.find("\"devId\":\"" + devIdOf(c) + "\"") != std::string::npos &&
            std::find(who.begin(), who.end(), devIdOf(c)) == who.end())
          who.push_back(devIdOf(c));
    }
    std::sort(who.begin(), who.end());
    return who;
  };
  // Periodic announcements (every 5 s) may fall into a window too, so a
  // window is repeated until it holds only what the query asked for.
  auto answeredBy = [&](const std::string& devId, const std::vector<std::string>& want) {
    for (int attempt = 0; attempt < 4; ++attempt)
      if (query(devId) == want) return true;
    return false;
  };
  EXPECT_TRUE(answeredBy("", {devIdOf(0), devIdOf(1)}));
  EXPECT_TRUE(answeredBy(devIdOf(1), {devIdOf(1)}));
  EXPECT_TRUE(answeredBy("dUvuZuze-ffffffff", {}));
  close(group);
}

// (a) without a controller's mapping: A's route file maps capture channel 0
// to channel 3 of B. B's announcement makes A build its receive entry, A's
// requests make B's transmit entry, audio flows, and when A stops B clears
// its entry about 3 s later.
TEST_F(Cards, StoredMappingIsBuiltThroughDiscoveryAndAgesOut) {
  makeCards(3, "10.55.0");
  if (HasFatalFailure() || IsSkipped()) return;
  startRoute(1);  // B
  startRoute(2);  // C, a bystander
  startRoute(0, R"({"name":"A","sampleByteNum":"3","delayUs":"5000","dscp":"34",)"
                R"("rxChArr":[{"id":"0","rtpChId":"0"}],"rtpChArr":[{"id":"0","srcDevId":")" +
                    devIdOf(1) + R"(","srcChId":"3"}]})");
  const auto start = Clock::now();
  ASSERT_TRUE(Kit_waitUntil([&] { return sendsTo(1, addr(0), R"("3")"); }, 20000)) << "B never got A's request\nA:\n"
                                                                                   << routeLog(0) << "\nB:\n"
                                                                                   << routeLog(1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(12)) << "B announces itself every 5 s";
  EXPECT_TRUE(Kit_waitUntil([&] { return receivesActive(0); }, 15000)) << "audio from B reaches A";
  EXPECT_EQ(Kit_count(routeLog(1), "p2p()"), 0) << routeLog(1);
  EXPECT_EQ(Kit_count(routeLog(0), "p2p()"), 0) << routeLog(0);
  EXPECT_FALSE(sendsTo(2, addr(0), "")) << "C was never asked";

  stopRoute(0);
  const auto stopped = Clock::now();
  const std::string timeout = "clear timeout sdpTx, dstIp=" + addr(0) + " rtpTsOffset/sdpId=0x0\n";
  ASSERT_TRUE(Kit_waitUntil([&] { return routeLog(1).find(timeout) != std::string::npos; }, 15000)) << routeLog(1);
  EXPECT_GE(Clock::now() - stopped, std::chrono::milliseconds(2000)) << "about 3 s of ageing";
  EXPECT_FALSE(sendsTo(1, addr(0), ""));
}

// A card whose bindIp is a second address of its interface: its requests
// leave from that address (not the interface's primary one, which the
// source would refuse as "invalid dstIp"), so the stream is served and flows.
TEST_F(Cards, UnicastWorksWithASecondaryBindIp) {
  makeCards(2, "10.59.0");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string second = addSecondary(0, 201);
  stopAudio(0);
  startAudio(0, second);
  if (HasFatalFailure()) return;
  startRoute(1);              // B
  startRoute(0, "", second);  // A
  const std::string map = R"({"ops":"setUcastRx","srcDevId":")" + devIdOf(1) + R"(","srcChId":"3","dstChId":"0"})";
  ASSERT_EQ(ask(0, map, 3000), withResult(map, R"("result":"succ")"));
  ASSERT_TRUE(Kit_waitUntil([&] { return sendsTo(1, second, R"("3")"); }, 15000)) << "B never served A\nA:\n"
                                                                                  << routeLog(0) << "\nB:\n"
                                                                                  << routeLog(1);
  EXPECT_TRUE(Kit_waitUntil([&] { return receivesActive(0); }, 15000)) << "audio from B reaches A";
  EXPECT_EQ(Kit_count(routeLog(0), "p2p() srcDev resp error"), 0) << routeLog(0);
  EXPECT_EQ(Kit_count(routeLog(1), "invalid dstIp"), 0) << routeLog(1);
}

// (a) with a controller: "setUcastRx" to A sends whoIsSonvex at once, B's
// answer builds A's entry, and B's transmit entry appears within about
// 500 ms, audio flows and A's entry turns active; clearing the mapping stops
// the requests and B clears its entry about 3 s later.
TEST_F(Cards, ControllerMappingBuildsTheStreamAtOnce) {
  makeCards(3, "10.56.0");
  if (HasFatalFailure() || IsSkipped()) return;
  startRoute(0);
  startRoute(1);
  startRoute(2);
  const std::string map = R"({"ops":"setUcastRx","srcDevId":")" + devIdOf(1) + R"(","srcChId":"3","dstChId":"0"})";
  const std::string answer = ask(0, map, 3000);
  ASSERT_EQ(answer, withResult(map, R"("result":"succ")"));
  const auto mapped = Clock::now();
  ASSERT_TRUE(Kit_waitUntil([&] { return sendsTo(1, addr(0), R"("3")"); }, 10000)) << routeLog(0) << routeLog(1);
  // Generous: about 500 ms of idle time, on a loaded machine.
  EXPECT_LT(Clock::now() - mapped, std::chrono::milliseconds(4000)) << "without waiting for B's announcement";
  EXPECT_TRUE(Kit_waitUntil([&] { return receivesActive(0); }, 15000)) << "audio from B reaches A";
  EXPECT_FALSE(sendsTo(2, addr(0), "")) << "C was never asked";

  const std::string clear = R"({"ops":"clrRxCh","dstChId":"0"})";
  ASSERT_EQ(ask(0, clear), withResult(clear, R"("result":"succ")"));
  const auto cleared = Clock::now();
  // The requests stop; B clears its entry about 3 s later.
  const std::string timeout = "clear timeout sdpTx, dstIp=" + addr(0) + " rtpTsOffset/sdpId=0x0\n";
  ASSERT_TRUE(Kit_waitUntil([&] { return routeLog(1).find(timeout) != std::string::npos; }, 15000)) << routeLog(1);
  EXPECT_GE(Clock::now() - cleared, std::chrono::milliseconds(2000));
  EXPECT_FALSE(sendsTo(1, addr(0), ""));
  EXPECT_EQ(Kit_count(routeLog(1), timeout), 1);
}


std::string mcastSdp(const std::string& src, const std::string& group, uint32_t offset) {
  return R"({"srcIp":")" + src + R"(","dstIp":")" + group + R"(","dstPort":"5004","chNum":"2","sampleByteNum":"3",)"
         R"("rtpTsOffset":")" + std::to_string(offset) + "\"}";
}

// (b) B announces a multicast stream, A receives it with "setMcastRx" and
// takes the announced source address and media clock offset. The
// controller wrote its own address as srcIp on both sides: B's stream
// carries B's address all the same, so A's engine matches B's packets. When
// B's card restarts on another address, A follows through SAP again.
TEST_F(Cards, MulticastReceiverFollowsTheAnnouncements) {
  makeCards(2, "10.57.0");
  if (HasFatalFailure() || IsSkipped()) return;
  startRoute(0);
  startRoute(1);
  const std::string group = "239.77.1.2";
  const std::string controller = addr(cards);
  // A asks for the stream with a wrong source and an offset of its own; SAP
  // brings the real ones.
  const std::string rx =
      R"({"ops":"setMcastRx","sdp":)" + mcastSdp(controller, group, 12345) + R"(,"srcChId":"1","dstChId":"2"})";
  ASSERT_EQ(ask(0, rx), withResult(rx, R"("result":"succ")"));
  auto rxEntry = [&] { return ask(0, R"({"ops":"getAllMcastRx","idStart":"0"})", 500); };
  EXPECT_NE(rxEntry().find(mcastSdp(controller, group, 12345)), std::string::npos) << rxEntry();

  const std::string tx = R"({"ops":"setMcastTx","sdp":)" + mcastSdp(controller, group, 0) +
                         R"(,"srcChIdArr":["0","1"],"name":"stage mix"})";
  ASSERT_EQ(ask(1, tx), withResult(tx, R"("result":"succ")"));
  EXPECT_NE(ask(1, R"({"ops":"getAllMcastTx","idStart":"0"})").find(mcastSdp(addr(1), group, 0)), std::string::npos)
      << "B's own address is stored";
  // The announcement on creation carries B's address and a=mediaclk:direct=0.
  ASSERT_TRUE(Kit_waitUntil([&] { return rxEntry().find(mcastSdp(addr(1), group, 0)) != std::string::npos; }, 15000))
      << rxEntry() << "\n"
      << routeLog(0);
  EXPECT_TRUE(Kit_waitUntil(
      [&] {
        return ask(0, R"({"ops":"getAllActiveMcastId","idStart":"0"})", 500).find(R"("arr":["0"])") !=
               std::string::npos;
      },
      15000))
      << "audio from B reaches A";

  // B's card restarts on a second address of its host, engine and daemon,
  // once its route file holds the stream (saved on the 4 s tick).
  ASSERT_TRUE(Kit_waitUntil(
      [&] { return Kit_readFile(routeFile(1)).find(R"("name":"stage mix")") != std::string::npos; }, 15000))
      << Kit_readFile(routeFile(1));
  const std::string moved = addSecondary(1, 200);
  stopRoute(1);
  stopAudio(1);
  startAudio(1, moved);
  if (HasFatalFailure()) return;
  startRoute(1, "", moved);
  // The stored stream is loaded with the card's new address and announced
  // after 10 s of idle time.
  ASSERT_TRUE(Kit_waitUntil([&] { return rxEntry().find(mcastSdp(moved, group, 0)) != std::string::npos; }, 30000))
      << rxEntry() << "\n"
      << routeLog(0) << routeLog(1);
  EXPECT_NE(rxEntry().find(R"("rtpChIdArr":["-1","0"])"), std::string::npos) << "the mapping stays: " << rxEntry();
  // A's engine takes B's packets from the new address.
  const std::string clrStats = R"({"ops":"clrMcastStats","sdpId":"0"})";
  ASSERT_EQ(ask(0, clrStats), withResult(clrStats, R"("result":"succ")"));
  EXPECT_TRUE(Kit_waitUntil([&] { return mcastTotal(0) > 0; }, 15000))
      << ask(0, R"({"ops":"getMcastStats","sdpId":"0"})");
}


// ffmpeg's SAP output (CRLF lines, no a=ptime) for the very stream A
// receives: ignored by the receiver's rules, the entry stays as it was and the
// daemon keeps answering.
TEST_F(Cards, ForeignAnnouncementsAreJudgedByTheSameRules) {
  if (system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  makeCards(1, "10.58.0");
  if (HasFatalFailure() || IsSkipped()) return;
  startRoute(0);
  const std::string group = "239.1.2.3";
  const std::string rx = R"({"ops":"setMcastRx","sdp":)" + mcastSdp(addr(1), group, 777) + R"(,"srcChId":"0","dstChId":"0"})";
  ASSERT_EQ(ask(0, rx), withResult(rx, R"("result":"succ")"));
  const std::string entry = ask(0, R"({"ops":"getAllMcastRx","idStart":"0"})");
  ASSERT_NE(entry.find(mcastSdp(addr(1), group, 777)), std::string::npos) << entry;
  // 2 s of stereo L24 to the group, announced at start and deleted at exit.
  const std::string log = dir + "/ffmpeg.log";
  const pid_t ff = lab->start(cards,
                              "exec timeout 15 ffmpeg -hide_banner -nostdin -loglevel error -re -f lavfi -i "
                              "sine=frequency=1000:sample_rate=48000 -ac 2 -t 2 -c:a pcm_s24be -payload_type 96 -f sap "
                              "'sap://" + group + ":5004?announce_addr=239.255.255.255&announce_port=9875&ttl=16'",
                              log);
  ASSERT_GT(ff, 0);
  // Signal 0: only waits for its own end (killed after 14 s).
  EXPECT_EQ(lab->stop(ff, 0, 14000), 0) << "ffmpeg ran and ended: " << Kit_readFile(log);
  // The description is untouched (its activity may follow ffmpeg's audio).
  const std::string after = ask(0, R"({"ops":"getAllMcastRx","idStart":"0"})");
  EXPECT_NE(after.find(mcastSdp(addr(1), group, 777)), std::string::npos) << after << Kit_readFile(log);
}

}  // namespace
