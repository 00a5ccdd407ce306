// A controller talking UDP to a running SonvexRoute and SonvexAudio in a
// namespace: answers as a controller sees them, and the route reaching the
// engine through the periodic sync.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include "EngineKit.h"
#include "myAes67Comm/Json.h"
#include "myAes67Route/periodWork_c.h"
#include "myAes67Route/udpCmd_c.h"
#include "support/Answers.h"

namespace {

// A UDP client; every call runs inside the lab host's namespace thread.
class Controller {
 public:
  // Only stores the destination; the socket is neither bound nor connected, so the first sendto
  // picks the local port to which answers come back. A failed socket() leaves sock_ negative,
  // which ok() reports.
  explicit Controller(const std::string& daemonIp) {
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(ROUTE_PORT);
    inet_pton(AF_INET, daemonIp.c_str(), &to_.sin_addr);
  }
  ~Controller() {
    if (sock_ >= 0) close(sock_);
  }
  bool ok() const { return sock_ >= 0; }
  void send(const std::string& d) const {
    sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  std::optional<std::string> receive(int timeoutMs = 5000) const {
    pollfd p{sock_, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error, and both end as "no answer" here. With the
    // default timeout a missing answer costs five seconds.
    if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    char buf[2048];
    const ssize_t n = recv(sock_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    // Built from the received length, so an empty datagram is an empty string and stays distinct
    // from nullopt.
    return std::string(buf, static_cast<size_t>(n));
  }
  std::optional<std::string> ask(const std::string& d) const {
    send(d);
    return receive();
  }
  // No answer: the daemon handles datagrams in order, so when the answer of
  // a probe sent right after comes first, the request got none.
  bool silent(const std::string& d) const {
    // The request has to go out before the probe, since the check rests on their order.
    send(d);
    const std::string probe = q("{'ops':'getAllPhyMuteRx','idStart':'999'}");
    send(probe);
    const auto first = receive();
    // An idStart beyond the channel count gives an empty list with idNext repeated, so the probe's
    // answer is known in advance. If the request was answered after all, the probe's answer stays
    // queued in the socket and the next ask() reads it, so one failure here can cause others after
    // it.
    return first.has_value() && *first == echo(probe, "'result':'succ','arr':[],'idNext':'999'}");
  }

 private:
  static constexpr uint16_t ROUTE_PORT = 9995;
  int sock_ = -1;
  sockaddr_in to_{};
};

class RouteProcess : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the engine and the daemon are both built on *lab.
  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<EngineProcess> engine;
  std::unique_ptr<RouteDaemon> route;

  void SetUp() override {
    // Skipping leaves the three pointers null; reset() on a null pointer does nothing, so TearDown
    // works in that case too.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (netns)";
    lab = std::make_unique<NetnsLab>(1, "ppr", "10.48.0");
    ASSERT_TRUE(lab->ok()) << lab->error();
    engine = std::make_unique<EngineProcess>(*lab, 0, "sx-proto-en");
    ASSERT_TRUE(engine->launch()) << engine->log();
  }
  // The daemon on the started engine; the controller waits until it answers.
  void startRoute(int chNum) {
    // The engine process was launched in SetUp but gets its channel count only here, so that each
    // test can choose its own. The daemon comes after it because it is given the engine's run
    // directory and folder.
    ASSERT_EQ(engine->setUp(protoSetup(chNum, 4)), "") << engine->log();
    route = std::make_unique<RouteDaemon>(*lab, 0, engine->runDir(), engine->folder());
    RouteSetup s;
    s.devId = "dUvuZuze-00000042";
    ASSERT_TRUE(route->start(s, 0));
  }
  // The daemon goes before the engine it was started on; the namespace follows when the members
  // are destroyed.
  void TearDown() override {
    route.reset();
    engine.reset();
  }
  // Runs body with a controller inside the namespace, once the daemon answers.
  void withController(const std::function<void(const Controller&)>& body) {
    // An ASSERT inside this lambda, or inside body, leaves only that function. The failure is
    // recorded, but the test's code after withController still runs.
    ASSERT_TRUE(lab->runIn(0, [&] {
      Controller c(lab->address(0));
      ASSERT_TRUE(c.ok());
      bool up = false;
      // Up to 100 tries of 100 ms each, about ten seconds for a daemon that stays silent. A try
      // that timed out may still be answered later, which is why the queue is drained next.
      for (int k = 0; k < 100 && !up; ++k) {
        c.send(q("{'ops':'getCustomStr'}"));
        up = c.receive(100).has_value();
      }
      ASSERT_TRUE(up) << "daemon not answering";
      // Late answers of the probes above are read away up to a marked one.
      const std::string mark = q("{'ops':'getCustomStr','mark':'1'}");
      c.send(mark);
      bool marked = false;
      for (int k = 0; k < 200 && !marked; ++k) {
        const auto a = c.receive();
        if (!a.has_value()) break;
        // The answer starts with the request's text without its closing brace, so only the marked
        // request matches. At most 100 older answers can be queued before it, which the limit of
        // 200 reads covers.
        marked = a->rfind(mark.substr(0, mark.size() - 1), 0) == 0;
      }
      ASSERT_TRUE(marked);
      body(c);
    }));
  }
};

struct Step {
  std::string request;  // ' for "
  std::string tail;     // "" = no answer
};

// The steps run in order against one daemon and keep their effects, so a step can depend on an
// earlier one: "duplicate name" is only the right answer because the same setMcastTx succeeded
// just before.
void runSteps(const Controller& c, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    const std::string req = q(s.request);
    SCOPED_TRACE(req);
    if (s.tail.empty()) {
      EXPECT_TRUE(c.silent(req));
    } else {
      EXPECT_EQ(c.ask(req), echo(req, s.tail));
    }
  }
}

// Tails carry the closing brace of the whole answer, since echo puts them after the request
// without its own.
const char* SUCC = "'result':'succ'}";
std::string fail(const std::string& r) { return "'result':'fail','reason':'" + r + "'}"; }

// The daemon has channels 0 and 1, so index 2 is the first invalid one. After the controller's
// part the test asks the engine itself whether the settings arrived.
TEST_F(RouteProcess, ControllerOnTwoChannels) {
  startRoute(2);
  const std::string mrx = "'sdp':{'srcIp':'10.48.0.9','dstIp':'239.1.2.3','dstPort':'5004','chNum':'2','sampleByteNum':'3','rtpTsOffset':'0'}";
  const std::string mtx = "'sdp':{'srcIp':'" + lab->address(0) +
                          "','dstIp':'239.4.5.6','dstPort':'5004','chNum':'2','sampleByteNum':'3','rtpTsOffset':'0'}";
  withController([&](const Controller& c) {
    runSteps(c, {
                    {"{'ops':'getAllRxCh','idStart':'0'}", "'result':'succ','arr':[],'idNext':'2'}"},
                    {"{'ops':'getAllRxCh','idStart':'-1'}", fail("invalid idStart")},
                    {"{'ops':'getAllRxCh','idStart':'5'}", "'result':'succ','arr':[],'idNext':'5'}"},
                    {"{'ops':'setMcastRx'," + mrx + ",'srcChId':'1','dstChId':'1'}", SUCC},
                    {"{'ops':'setMcastRx'," + mrx + ",'srcChId':'2','dstChId':'0'}", fail("invalid sdpChId")},
                    {"{'ops':'getAllRxCh','idStart':'0'}", "'result':'succ','arr':[{'id':'1','rtpChId':'0'}],'idNext':'2'}"},
                    {"{'ops':'clrRxCh','dstChId':'70'}", fail("invalid dstChId")},
                    {"{'ops':'setUcastRx','srcDevId':'','srcChId':'0','dstChId':'0'}", fail("invalid srcDevId")},
                    {"{'ops':'setMcastTx'," + mtx + ",'srcChIdArr':['0','1','0'],'name':'main'}", fail("invalid chNum")},
                    {"{'ops':'setMcastTx'," + mtx + ",'srcChIdArr':['0','1'],'name':'main'}", SUCC},
                    {"{'ops':'setMcastTx'," + mtx + ",'srcChIdArr':['0','1'],'name':'main'}", fail("duplicate name")},
                    {"{'ops':'clrMcastTx','name':'none'}", fail("no match")},
                    {"{'ops':'setDscp','dscp':'0'}", fail("invalid dscp")},
                    {"{'ops':'setDscp','dscp':'63'}", fail("invalid dscp")},
                    {"{'ops':'setDscp','dscp':'46'}", SUCC},
                    {"{'ops':'setDelayUs','us':'4500'}", fail("invalid us")},
                    {"{'ops':'setDelayUs','us':'3000'}", fail("invalid us")},
                    {"{'ops':'setDelayUs','us':'6000'}", SUCC},
                    {"{'ops':'setDevName','name':'" + std::string(64, 'n') + "'}", fail("invalid name")},
                    {"{'ops':'setDevName','name':'Studio 2'}", SUCC},
                    {"{'ops':'setChNameRx','name':'','id':'99'}", fail("invalid name")},
                    {"{'ops':'setChNameRx','name':'vox','id':'2'}", fail("invalid id")},
                    {"{'ops':'setPhyMuteTx','id':'0','val':'1'}", SUCC},
                    {"{'ops':'getUcastStats','sdpId':'9'}", fail("invalid sdpId")},
                    {"{'ops':'clrUcastStats','sdpId':'0'}", SUCC},
                    {"{'ops':'setCustomStr','str':'rack 4'}", SUCC},
                    {"{'ops':'getCustomStr','extra':'kept'}", "'result':'succ','str':'rack 4'}"},
                    // No answer at all.
                    {"{'dstChId':'1'}", ""},
                    {"{'ops':'noSuchCommand'}", ""},
                    {"{'ops':'clrRxCh'}", ""},
                    {"{'ops':'clrRxCh','dstChId':'1'", ""},
                    {"garbage", ""},
                });
    // The driver's statistics members come back after the request's keys.
    const std::string st = q("{'ops':'getMcastStats','sdpId':'0'}");
    const auto a = c.ask(st);
    ASSERT_TRUE(a.has_value());
    // rfind with position 0 is a starts-with test: the echo and "total" must be there, while the
    // value and the members after it are left open.
    EXPECT_EQ(a->rfind(echo(st, "'result':'succ','total':'").substr(0, st.size() + 26), 0), 0u) << *a;
    // Level commands: echoed unchanged, or not at all.
    EXPECT_EQ(c.ask("33301"), "33301");
    EXPECT_TRUE(c.silent("33302"));
    EXPECT_EQ(c.ask("33301"), "33301");
    EXPECT_EQ(c.ask("44401"), "44401");
    // The first four characters select the command and the rest is the index, read with automatic
    // base, so "0x1" is channel 1 as in "33301".
    EXPECT_EQ(c.ask("3330" "0x1"), "33300x1");
    // 1 + 1 - 1 + 1 = +2 dB on transmit channel 1.
    runSteps(c, {{"{'ops':'getAllPhyGainDbTx','idStart':'0'}", "'result':'succ','arr':['0','2'],'idNext':'2'}"}});

    // A route change is told to the discovery group before the answer.
    const int g = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(g, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9996);
    ASSERT_EQ(bind(g, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ip_mreq m{};
    inet_pton(AF_INET, "239.0.0.188", &m.imr_multiaddr);
    inet_pton(AF_INET, lab->address(0).c_str(), &m.imr_interface);
    // The membership must exist before the request is sent, as the group's datagrams are not
    // delivered to a socket that has yet to join.
    ASSERT_EQ(setsockopt(g, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    const std::string clr = q("{'ops':'clrRxCh','dstChId':'1'}");
    EXPECT_EQ(c.ask(clr), echo(clr, SUCC));
    bool told = false;
    // Other datagrams of the group are read and dropped until updateRoute turns up; two seconds
    // without one end the wait.
    for (int k = 0; k < 50 && !told; ++k) {  // periodic iAmSonvex may come first
      pollfd p{g, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) break;
      char buf[2048];
      const ssize_t n = recv(g, buf, sizeof buf, 0);
      told = n > 0 && std::string(buf, static_cast<size_t>(n)) == q("{'ops':'updateRoute'}");
    }
    close(g);
    EXPECT_TRUE(told);
    // And mapped again for the checks below.
    const std::string set = q("{'ops':'setMcastRx'," + mrx + ",'srcChId':'1','dstChId':'1'}");
    EXPECT_EQ(c.ask(set), echo(set, SUCC));
  });
  // Within a sync pass the engine holds the route: the multicast receive
  // slot, the map, the gain as a factor and the mute.
  const std::string gain = std::to_string(periodWork_gainFactor(2.0f));
  // The three tables are compared in one condition, as a poll may fall in the middle of a pass
  // with only some of them set. The mute of channel 0 and the mapping of receive channel 1 come
  // from the steps above.
  EXPECT_TRUE(Kit_waitUntil(
      [&] {
        return engine->ask(q("{'ops':'getAllPhyGainTx'}")) == q("{'result':'succ','arr':['1048576','" + gain + "']}") &&
               engine->ask(q("{'ops':'getAllPhyMuteTx'}")) == q("{'result':'succ','arr':['1','0']}") &&
               engine->ask(q("{'ops':'getAllChRx'}")) == q("{'result':'succ','rtpChIdArr':['-1','0']}");
      },
      5000))
      << engine->ask(q("{'ops':'getAllPhyGainTx'}")) << engine->ask(q("{'ops':'getAllChRx'}"));
  EXPECT_NE(engine->ask(q("{'ops':'getMcastRx','sdpId':'0'}")).find("239.1.2.3"), std::string::npos);
  EXPECT_EQ(engine->ask(q("{'ops':'getDscp'}")), q("{'result':'succ','dscp':'46'}"));
  // The delay of 6000 us is 6 ms of 48 frames each, so 288 frames.
  EXPECT_EQ(engine->ask(q("{'ops':'getLinkOffset'}")), q("{'result':'succ','frameNum':'288'}"));
}

// The index 10 + k runs from 10 to 73 and always has two digits, so each name is 38 + 2 = 40
// characters long. With all 64 channels named, no index is left out of the list.
TEST_F(RouteProcess, ControllerPagesThroughSixtyFourChannels) {
  startRoute(64);
  withController([&](const Controller& c) {
    // 64 names of 40 characters, and the index forms.
    for (int k = 0; k < 64; ++k) {
      const std::string req =
          q("{'ops':'setChNameRx','name':'" + std::string(38, 'c') + std::to_string(10 + k) + "','id':'" + std::to_string(k) + "'}");
      ASSERT_EQ(c.ask(req), echo(req, SUCC));
    }
    // "010" is octal and means channel 8, "0x0A" means channel 10. An idStart equal to the count
    // is valid and gives an empty page; only a negative one fails.
    runSteps(c, {
                    {"{'ops':'setUcastRx','srcDevId':'peer-1','srcChId':'0','dstChId':'010'}", SUCC},
                    {"{'ops':'setUcastRx','srcDevId':'peer-1','srcChId':'1','dstChId':'0x0A'}", SUCC},
                    {"{'ops':'getAllRxCh','idStart':'0'}",
                     "'result':'succ','arr':[{'id':'8','rtpChId':'0'},{'id':'10','rtpChId':'1'}],'idNext':'64'}"},
                    {"{'ops':'getAllChNameRx','idStart':'64'}", "'result':'succ','arr':[],'idNext':'64'}"},
                    {"{'ops':'getAllChNameRx','idStart':'-1'}", fail("invalid idStart")},
                });
    int idStart = 0, pages = 0, seen = 0;
    // The page limit ends the loop even if idNext stopped advancing.
    while (idStart < 64 && pages < 64) {
      const std::string req = q("{'ops':'getAllChNameRx','idStart':'" + std::to_string(idStart) + "'}");
      const auto a = c.ask(req);
      ASSERT_TRUE(a.has_value());
      ASSERT_LE(a->size(), UDPCMD_ANSWER_MAX);
      ASSERT_EQ(a->rfind(echo(req, "'result':'succ','arr':[").substr(0, req.size() + 25), 0), 0u) << *a;
      const char* cursor = a->c_str();
      int32_t status = 0, count = 0;
      Json_arrayBegin(&cursor, &status, &count, "arr");
      ASSERT_GE(status, 0);
      char next[16] = {};
      ASSERT_TRUE(Json_getValue(a->c_str(), "idNext", next, sizeof next));
      EXPECT_EQ(atoi(next), idStart + count) << "every index in use: the page holds idStart .. idNext - 1";
      EXPECT_NE(a->find("\"id\":\"" + std::to_string(idStart) + "\""), std::string::npos);
      seen += count;
      idStart = atoi(next);
      ++pages;
    }
    EXPECT_EQ(idStart, 64);
    EXPECT_EQ(seen, 64);
    // The names alone take 64 x 40 = 2560 bytes, more than one answer can hold.
    EXPECT_GE(pages, 2);
    // 64 transmit channels: "33302" is channel 2 here.
    EXPECT_EQ(c.ask("33302"), "33302");
    // Parsed as "3330" and "64", one past the last channel, 63.
    EXPECT_TRUE(c.silent("333064"));
  });
}

}  // namespace
