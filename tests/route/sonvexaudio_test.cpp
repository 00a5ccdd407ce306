// SonvexRoute against the real SonvexAudio process in a namespace: the
// daemon's start-up reads the engine's counts and sets its link offset; the
// daemon's requests find an engine that starts later.
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include "support/ProgramKit.h"

namespace {

// Each test gets its own network namespace lab and an engine process that is built on it but not
// yet running, so a test chooses when the engine starts. `ask` sends a JSON request straight to
// the engine, which lets a test set or check engine state without going through the route code.
class RouteWithSonvexAudio : public ::testing::Test {
 protected:
  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<EngineProcess> engine;
  std::string dir, run;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (netns)";
    lab = std::make_unique<NetnsLab>(1, "rsa", "10.32.0");
    ASSERT_TRUE(lab->ok()) << lab->error();
    engine = std::make_unique<EngineProcess>(*lab, 0, "sonvex-route-sa");
    dir = engine->folder();
    ASSERT_FALSE(dir.empty());
    run = engine->runDir();
  }
  // googletest calls this even after SetUp skipped or failed, when engine may still be null;
  // reset() accepts that. The engine goes before the lab it was built on.
  void TearDown() override { engine.reset(); }
  void startAudio() { ASSERT_TRUE(engine->launch()) << engine->log(); }
  void stopAudio() { engine->stop(); }
  std::string ask(const char* request) const { return engine->ask(request); }
};

TEST_F(RouteWithSonvexAudio, StartUpReadsTheCountsAndSetsTheLinkOffset) {
  // The engine must be up and hold its counts before the daemon starts, because the daemon reads
  // them during start-up.
  startAudio();
  ASSERT_EQ(ask(R"({"ops":"setChNum","phyRx":"16","phyTx":"8","dspFromNet":"0","dspToNet":"0"})"),
            R"({"result":"succ"})");
  ASSERT_EQ(ask(R"({"ops":"setUcastNumRx","num":"64"})"), R"({"result":"succ"})");
  ASSERT_EQ(ask(R"({"ops":"setMcastNumTx","num":"4"})"), R"({"result":"succ"})");
  RouteDaemon route(*lab, 0, run, dir);
  RouteSetup s;
  s.devId = "dUvuZuze-00001234";
  s.more = {"noMcastRx"};
  s.upWhenLogSays = "";  // up once its route file is written
  ASSERT_TRUE(route.start(s, 10000)) << route.log();
  const std::string filePath = route.filePath();
  const std::string out = route.log();
  // Directions swap between the two programs: the engine's phyRx of 16 is the daemon's chNumTx,
  // and its phyTx of 8 is chNumRx.
  EXPECT_NE(out.find("self: sampleRate=48000 chNumRx=8 chNumTx=16 pFrameNum=48\n"), std::string::npos) << out;
  EXPECT_NE(out.find("self: ucastNumRx=64 ucastNumTx="), std::string::npos) << out;
  EXPECT_NE(out.find(" mcastNumRx=0 mcastNumTx=4\n"), std::string::npos) << "noMcastRx forces 0: " << out;
  // Asked of the engine itself, so it proves the daemon's request arrived: 240 frames is five
  // periods of 48.
  EXPECT_EQ(ask(R"({"ops":"getLinkOffset"})"), R"({"result":"succ","frameNum":"240"})");
  // Sixteen entries, one for each of the engine's 16 phyRx channels.
  EXPECT_NE(Kit_readFile(filePath).find(
                R"("phyMuteArrRx":["0","0","0","0","0","0","0","0","0","0","0","0","0","0","0","0"])"),
            std::string::npos);
  EXPECT_EQ(route.stop(SIGKILL), 128 + SIGKILL) << "the daemon was running";
}

TEST_F(RouteWithSonvexAudio, RequestsFindTheEngineOnceItRuns) {
  // Here the request code runs inside the test process, so the environment variable leads it to
  // this engine's run directory.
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
    // Emptied so that the comparison below sees only what the recovery logs.
    log.clear();
    EXPECT_TRUE(reqKo_getScalar("getPacketSize", "frameNum", &v));
    EXPECT_EQ(v, 48);
    // Of the three failed requests the first was reported, which leaves 2 to be counted here.
    EXPECT_EQ(log.text, "=== engine answers again at " + run + "/SonvexAudio.ioCtl (2 more failed requests) \n");
    ASSERT_TRUE(reqKo_setLinkOffset(288));
    EXPECT_EQ(ask(R"({"ops":"getLinkOffset"})"), R"({"result":"succ","frameNum":"288"})");
    // A restarted engine is found again.
    stopAudio();
    EXPECT_FALSE(reqKo_getScalar("getPacketSize", "frameNum", &v));
    startAudio();
    EXPECT_TRUE(reqKo_getScalar("getPacketSize", "frameNum", &v));
  }
  // This state belongs to the whole process, so it is put back for tests that run later.
  reqKo_forgetDevicePath();
  reqKo_setClock(nullptr);
  unsetenv(CONTROL_RUN_DIR_ENV);
}

}  // namespace
