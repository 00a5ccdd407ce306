// Requests through the real control socket of running SonvexAudio processes
// in a private network namespace: the flat answer, the timer states, the link
// offset and PTP offset parsers, the stream setters' checks, activity with and
// without traffic between two engines, concurrent clients, one device per run
// directory. Needs root (namespaces).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/Answers.h"
#include "support/Netns.h"
#include "support/ProgramKit.h"

namespace {

const std::string kExe = Kit_audioExe();

// One SonvexAudio in a host of the lab, with a run directory of its own;
// started at once, not waited for (the first request waits for its socket).
class Engine {
 public:
  Engine(NetnsLab& lab, int host) : proc_(lab, host, "sx-ctl-rd") { proc_.launch(false); }
  ~Engine() { proc_.stop(SIGINT, 5000); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The answer text; waits for the socket while the engine is starting.
  std::string ask(const std::string& request) const {
    const std::string answer = proc_.askWhenUp(request);
    return answer.empty() ? "<no answer>" : answer;
  }
  // Requests and answers with ' for ", line numbers compared as N.
  std::string say(const std::string& request) const { return normalise(ask(q(request))); }
  // The address and the two start steps (the engine's own counts).
  bool start() const {
    EngineSetup s;
    s.phyRx = -1;
    return Kit_setUp([this](const std::string& r) { return ask(r); }, s, proc_.address()) == "";
  }
  void kill() { proc_.stop(SIGKILL, 2000); }
  std::string socket() const { return proc_.socket(); }
  const std::string& dir() const { return proc_.runDir(); }
  std::string log() const { return proc_.log(); }

 private:
  EngineProcess proc_;
};

struct Step {
  std::string request;
  std::string answer;
};

void runSteps(const Engine& e, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.request);
    EXPECT_EQ(e.say(s.request), q(s.answer));
  }
}

const std::string SUCC = "{'result':'succ'}";
std::string fail(const std::string& reason) { return "{'result':'fail','reason':'" + reason + "'}"; }
std::string kmFail(const std::string& msg) {
  return fail("error at: file=myAes67Comm/kmodule_device func=Msg_device_handleJson line=N msg=" + msg);
}
std::string raFail(const std::string& func, const std::string& msg) {
  return fail("error at: file=myAes67Comm/rtp/RtpAudio func=" + func + " line=N msg=" + msg);
}

std::string stream(const char* ops, int slot, const std::string& src, const std::string& dst, int chNum, int sbn,
                   const std::string& arrays) {
  return std::string("{'ops':'") + ops + "','sdpId':'" + std::to_string(slot) + "','sdp':{'srcIp':'" + src +
         "','dstIp':'" + dst + "','dstPort':'5004','chNum':'" + std::to_string(chNum) + "','sampleByteNum':'" +
         std::to_string(sbn) + "','rtpTsOffset':'0'}" + arrays + "}";
}
const std::string MAC = ",'dstMac':['0x2','0x0','0x0','0x0','0x0','0x1']";

TEST(ControlSocket, LoadDefaultsStatesAndParsers) {
  NetnsLab lab(1, "ctl");
  ASSERT_TRUE(lab.ok()) << lab.error();
  Engine a(lab, 0);
  runSteps(a, {
                  {"{'ops':'getChNum'}",
                   "{'result':'succ','phyRx':'2','phyTx':'2','dspFromNet':'0','dspToNet':'0','isDspEnabled':'0'}"},
                  {"{'ops':'getSampleRate'}", "{'result':'succ','sampleRate':'48000'}"},
                  {"{'ops':'getPacketSize'}", "{'result':'succ','frameNum':'48'}"},
                  {"{'ops':'getEthName'}", "{'result':'succ','name':''}"},
                  {"{'ops':'getDeviceStatus'}", "{'result':'succ','status':'0'}"},
                  {"{'ops':'getDscp'}", "{'result':'succ','dscp':'34'}"},
                  {"{'ops':'noSuchCommand'}", kmFail("noSuchCommand")},
                  {"{'sdpId':'1'}", fail("error parsing key: ops")},
                  // A start without an address fails in the timer manager.
                  {"{'ops':'stepDeviceStatus'}",
                   fail("error at: file=TimerManager func=TimerManager_stepStatus line=N msg=")},
                  // A failure without a message of its own repeats the last reason.
                  {"{'ops':'getUcastTx','sdpId':'-1'}", kmFail("sdpId < 0")},
                  {"{'ops':'setPhyGainTx','chId':'2','ppm':'1048576'}", kmFail("sdpId < 0")},
                  {"{'ops':'setSampleRate','sampleRate':'0'}", kmFail("sdpId < 0")},
                  {"{'ops':'setPtpOffset','us':'-1500'}", SUCC},
                  {"{'ops':'getPtpOffset'}", "{'result':'succ','us':'-1500'}"},
                  {"{'ops':'setPtpOffset','us':'12abc'}", SUCC},
                  {"{'ops':'getPtpOffset'}", "{'result':'succ','us':'12'}"},
                  {"{'ops':'setPtpOffset','us':'0'}", SUCC},
                  {"{'ops':'setLinkOffset','frameNum':'250'}",
                   raFail("RtpAudio_setLinkOffset", "fail (linkOffsetFrameNum % frameNumPerPeriod != 0)")},
                  {"{'ops':'setLinkOffset','frameNum':'144'}",
                   raFail("RtpAudio_setLinkOffset",
                          "fail (linkOffsetFrameNum < LINK_OFFSET_MIN_MULTIPLE_BY_PERIOD * frameNumPerPeriod)")},
                  {"{'ops':'setLinkOffset','frameNum':'528'}",
                   raFail("RtpAudio_setLinkOffset", "fail (linkOffsetFrameNum + frameNumPerPeriod >= "
                                                    "RTP_CH_BUF_IN_FRAME(sampleRate, frameNumPerPeriod))")},
                  {"{'ops':'setEthName','name':'" + lab.address(0) + "'}", SUCC},
                  {"{'ops':'stepDeviceStatus'}", SUCC},
                  {"{'ops':'getDeviceStatus'}", "{'result':'succ','status':'1'}"},
                  {"{'ops':'stepDeviceStatus'}", SUCC},
                  {"{'ops':'getDeviceStatus'}", "{'result':'succ','status':'2'}"},
                  {"{'ops':'setSampleRate','sampleRate':'96000'}", kmFail("can not modify when working")},
                  {"{'ops':'getSampleRate'}", "{'result':'succ','sampleRate':'48000'}"},
                  {"{'ops':'stepDeviceStatus'}", SUCC},
                  {"{'ops':'getDeviceStatus'}", "{'result':'succ','status':'0'}"},
              });

  // The link offsets accepted at 48000 Hz and 48 frames per period.
  std::vector<int> accepted;
  for (int f = 0; f <= 600; f += 6) {
    if (a.say("{'ops':'setLinkOffset','frameNum':'" + std::to_string(f) + "'}") == q(SUCC)) accepted.push_back(f);
  }
  EXPECT_EQ(accepted, (std::vector<int>{192, 240, 288, 336, 384, 432, 480}));
  EXPECT_EQ(a.say("{'ops':'getLinkOffset'}"), q("{'result':'succ','frameNum':'480'}"));
}

TEST(ControlSocket, StreamSettersAndActivityWithAndWithoutTraffic) {
  NetnsLab lab(2, "ctl");
  ASSERT_TRUE(lab.ok()) << lab.error();
  Engine a(lab, 0);
  Engine b(lab, 1);
  ASSERT_TRUE(a.start()) << a.log();
  ASSERT_TRUE(b.start()) << b.log();
  const std::string ipA = lab.address(0);
  const std::string ipB = lab.address(1);
  const std::string ids2 = ",'srcChIdArr':['0','1']";
  const std::string ids8 = ",'srcChIdArr':['0','1','0','1','0','1','0','1']";
  runSteps(a, {
                  // The UDP budget at 48 frames: 8 x 4 bytes is over 1460, 8 x 3 is not.
                  {stream("setUcastTx", 0, ipA, ipB, 8, 4, ids8 + MAC), raFail("RtpAudio_setUcastTx", "fail exceed-udp-limit")},
                  {stream("setMcastTx", 0, ipA, "239.1.2.3", 8, 4, ids8 + MAC),
                   raFail("RtpAudio_setMcastTx", "fail exceed-udp-limit")},
                  {stream("setMcastTx", 0, ipA, "239.1.2.3", 8, 3, ids8 + MAC), SUCC},
                  // Destination of the wrong kind.
                  {stream("setUcastTx", 0, ipA, "239.1.2.3", 2, 3, ids2 + MAC), raFail("RtpAudio_setUcastTx", "dstIp error")},
                  {stream("setMcastTx", 0, ipA, "192.168.1.9", 2, 3, ids2 + MAC), raFail("RtpAudio_setMcastTx", "dstIp error")},
                  {stream("setUcastRx", 0, ipB, "239.1.2.3", 2, 3, ",'rtpChIdArr':['0','1']"),
                   raFail("RtpAudio_setUcastRx", "dstIp error")},
                  {stream("setMcastRx", 0, ipB, ipA, 2, 3, ",'rtpChIdArr':['0','1']"),
                   raFail("RtpAudio_setMcastRx", "dstIp error")},
                  {stream("setUcastTx", 4, ipA, ipB, 2, 3, ids2 + MAC),
                   raFail("RtpAudio_setUcastTx", "fail my_VALID_UCAST_ID_TX()")},
                  {stream("setMcastTx", 0, ipA, "239.1.2.3", 0, 3, ",'srcChIdArr':[]" + MAC), SUCC},
                  {"{'ops':'getAllActiveSdpId'}", "{'result':'succ','ucastIdArr':[],'mcastIdArr':[]}"},
              });
  // Without traffic B lists nothing; then A sends B a unicast stream into
  // B's slot 1 (the low 16 bits of rtpTsOffset name the receiver's slot).
  runSteps(b, {
                  {stream("setUcastRx", 1, ipA, ipB, 2, 3, ",'rtpChIdArr':['0','1']"), SUCC},
                  {"{'ops':'getAllActiveSdpId'}", "{'result':'succ','ucastIdArr':[],'mcastIdArr':[]}"},
              });
  std::string tx = stream("setUcastTx", 0, ipA, ipB, 2, 3, ids2 + MAC);
  tx.replace(tx.find("'rtpTsOffset':'0'"), 17, "'rtpTsOffset':'1'");
  EXPECT_EQ(a.say(tx), q(SUCC));
  std::string active;
  for (int i = 0; i < 200; ++i) {
    active = b.say("{'ops':'getAllActiveSdpId'}");
    if (active == q("{'result':'succ','ucastIdArr':['1'],'mcastIdArr':[]}")) break;
    usleep(10000);
  }
  EXPECT_EQ(active, q("{'result':'succ','ucastIdArr':['1'],'mcastIdArr':[]}")) << b.log();
  const std::string stats = b.say("{'ops':'getUcastStats','sdpId':'1'}");
  EXPECT_EQ(stats.rfind(q("{'result':'succ','total':'"), 0), 0u) << stats;
  EXPECT_EQ(stats.find(q("'total':'0'")), std::string::npos) << stats;

  // The stream stops: a second of media time later the slot is no longer active.
  EXPECT_EQ(a.say(stream("setUcastTx", 0, ipA, ipB, 0, 3, ",'srcChIdArr':[]" + MAC)), q(SUCC));
  usleep(1200000);
  EXPECT_EQ(b.say("{'ops':'getAllActiveSdpId'}"), q("{'result':'succ','ucastIdArr':[],'mcastIdArr':[]}"));
}

TEST(ControlSocket, TwoClientsOnTwoThreadsGetTheirOwnAnswers) {
  NetnsLab lab(1, "ctl");
  ASSERT_TRUE(lab.ok()) << lab.error();
  Engine a(lab, 0);
  ASSERT_EQ(a.say("{'ops':'getDscp'}"), q("{'result':'succ','dscp':'34'}"));
  auto client = [&a](int id, int* wrong) {
    for (int i = 0; i < 100; ++i) {
      // Each request is an unknown command of its own, named in its answer.
      const std::string ops = "client" + std::to_string(id) + "_" + std::to_string(i);
      if (a.say("{'ops':'" + ops + "'}").find("msg=" + ops + "\"") == std::string::npos) ++*wrong;
    }
  };
  int wrong1 = 0;
  int wrong2 = 0;
  std::thread t1(client, 1, &wrong1);
  std::thread t2(client, 2, &wrong2);
  t1.join();
  t2.join();
  EXPECT_EQ(wrong1, 0);
  EXPECT_EQ(wrong2, 0);
}

TEST(ControlSocket, OneDevicePerRunDirectory) {
  NetnsLab lab(1, "ctl");
  ASSERT_TRUE(lab.ok()) << lab.error();
  Engine a(lab, 0);
  ASSERT_EQ(a.say("{'ops':'getDeviceStatus'}"), q("{'result':'succ','status':'0'}"));
  std::string out;
  EXPECT_EQ(lab.sh(0, kExe + " --run-dir " + a.dir() + " --seconds 1", &out), 1) << out;
  EXPECT_NE(out.find("another SonvexAudio is already running with run directory " + a.dir()), std::string::npos)
      << out;
  EXPECT_EQ(a.say("{'ops':'getDeviceStatus'}"), q("{'result':'succ','status':'0'}"));

  // An engine that died leaves its socket behind; the next one replaces it.
  a.kill();
  EXPECT_EQ(access(a.socket().c_str(), F_OK), 0);
  const pid_t next = lab.start(0, "exec " + kExe + " --run-dir " + a.dir(), a.dir() + "/next.log");
  ASSERT_GT(next, 0);
  EXPECT_EQ(a.say("{'ops':'getChNum'}"),
            q("{'result':'succ','phyRx':'2','phyTx':'2','dspFromNet':'0','dspToNet':'0','isDspEnabled':'0'}"));
  EXPECT_EQ(lab.stop(next, SIGINT, 5000), 0);
}

}  // namespace
