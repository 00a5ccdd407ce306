// SonvexRoute against the real SonvexAudio process in a namespace: the
// daemon's start-up reads the engine's counts and sets its link offset; the
// daemon's requests find an engine that starts later.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RouteFakes.h"
#include "ipc/ControlChannel.h"
#include "myAes67Route/reqKo.h"
#include "support/Netns.h"

namespace {

std::string buildDir() {
  const char* build = getenv("SONVEX_BUILD_DIR");
  if (build != nullptr) return build;
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
  return dir.substr(0, dir.rfind('/')) + "/../..";
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

template <typename P>
bool waitFor(P pred, int maxMs = 10000) {
  for (int waited = 0; waited < maxMs; waited += 5) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class RouteWithSonvexAudio : public ::testing::Test {
 protected:
  std::unique_ptr<NetnsLab> lab;
  std::string dir, run;
  pid_t audio = -1;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (netns)";
    lab = std::make_unique<NetnsLab>(1, "rsa", "10.32.0");
    ASSERT_TRUE(lab->ok()) << lab->error();
    char tmpl[] = "/tmp/sonvex-route-sa-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    run = dir + "/run";
  }
  void TearDown() override {
    stopAudio();
    if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0) ADD_FAILURE();
  }
  void startAudio() {
    audio = lab->start(0, buildDir() + "/driver/entry/SonvexAudio --run-dir " + run, dir + "/audio.log");
    ASSERT_GT(audio, 0);
    ASSERT_TRUE(waitFor([&] { return ask(R"({"ops":"getSampleRate"})").find("succ") != std::string::npos; }))
        << readFile(dir + "/audio.log");
  }
  void stopAudio() {
    if (audio > 0) lab->stop(audio);
    audio = -1;
  }
  std::string ask(const char* request) const {
    char answer[CONTROL_BUF_BYTES];
    const std::string path = run + "/" + CONTROL_SOCKET_NAME;
    const int n = ControlChannel_exchange(path.c_str(), request, answer, sizeof answer);
    return n < 0 ? "" : std::string(answer, static_cast<size_t>(n));
  }
};

TEST_F(RouteWithSonvexAudio, StartUpReadsTheCountsAndSetsTheLinkOffset) {
  startAudio();
  ASSERT_EQ(ask(R"({"ops":"setChNum","phyRx":"16","phyTx":"8","dspFromNet":"0","dspToNet":"0"})"),
            R"({"result":"succ"})");
  ASSERT_EQ(ask(R"({"ops":"setUcastNumRx","num":"64"})"), R"({"result":"succ"})");
  ASSERT_EQ(ask(R"({"ops":"setMcastNumTx","num":"4"})"), R"({"result":"succ"})");
  const std::string filePath = dir + "/_route";
  const std::string log = dir + "/route.log";
  const pid_t route = lab->start(0,
                                 "SONVEX_RUN_DIR=" + run + " exec " + buildDir() + "/daemon/SonvexRoute bindIp=" +
                                     lab->address(0) + " model=dUvuZuze devId=dUvuZuze-00001234 filePath=" +
                                     filePath + " noMcastRx",
                                 log);
  ASSERT_GT(route, 0);
  ASSERT_TRUE(waitFor([&] { return readFile(filePath).size() > 0; })) << readFile(log);
  const std::string out = readFile(log);
  EXPECT_NE(out.find("self: sampleRate=48000 chNumRx=8 chNumTx=16 pFrameNum=48\n"), std::string::npos) << out;
  EXPECT_NE(out.find("self: ucastNumRx=64 ucastNumTx="), std::string::npos) << out;
  EXPECT_NE(out.find(" mcastNumRx=0 mcastNumTx=4\n"), std::string::npos) << "noMcastRx forces 0: " << out;
  EXPECT_EQ(ask(R"({"ops":"getLinkOffset"})"), R"({"result":"succ","frameNum":"240"})");
  EXPECT_NE(readFile(filePath).find(R"("phyMuteArrRx":["0","0","0","0","0","0","0","0","0","0","0","0","0","0","0","0"])"),
            std::string::npos);
  EXPECT_EQ(lab->stop(route, SIGKILL), 128 + SIGKILL) << "the daemon was running";
}

TEST_F(RouteWithSonvexAudio, RequestsFindTheEngineOnceItRuns) {
  setenv(CONTROL_RUN_DIR_ENV, run.c_str(), 1);
  reqKo_setChannel(nullptr);
  reqKo_forgetDevicePath();
  reqKo_setClock([] { return uint64_t{0}; });
  {
    LogCapture log;
    int32_t v = 0;
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(reqKo_getScalar("getPacketSize", "frameNum", &v));
    // Reported once: the report clock stands still in this test.
    EXPECT_EQ(log.count("Error: No active device interfaces found. Is the sample driver loaded? \n"), 1);
    EXPECT_EQ(log.count("error: G_DevicePath= \n"), 1);
    startAudio();
    log.clear();
    EXPECT_TRUE(reqKo_getScalar("getPacketSize", "frameNum", &v));
    EXPECT_EQ(v, 48);
    EXPECT_EQ(log.text, "=== engine answers again at " + run + "/SonvexAudio.ioCtl (2 more failed requests) \n");
    ASSERT_TRUE(reqKo_setLinkOffset(288));
    EXPECT_EQ(ask(R"({"ops":"getLinkOffset"})"), R"({"result":"succ","frameNum":"288"})");
    // A restarted engine is found again.
    stopAudio();
    EXPECT_FALSE(reqKo_getScalar("getPacketSize", "frameNum", &v));
    startAudio();
    EXPECT_TRUE(reqKo_getScalar("getPacketSize", "frameNum", &v));
  }
  reqKo_forgetDevicePath();
  reqKo_setClock(nullptr);
  unsetenv(CONTROL_RUN_DIR_ENV);
}

}  // namespace
