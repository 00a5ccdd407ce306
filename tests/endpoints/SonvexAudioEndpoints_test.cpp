// SonvexAudio's own endpoints, with SonvexAudio running in a private network
// namespace: aplay and arecord through the plugin, the render block checked
// through the engine's render tap, and a running aplay when SonvexAudio dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>

#include "EndpointHarness.h"
#include "driver/TimerManager.h"
#include "support/Netns.h"
#include "support/ProgramKit.h"

namespace {

namespace fs = std::filesystem;
using Frames = std::vector<std::pair<int32_t, int32_t>>;

bool exitedOk(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

class SonvexAudioEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    lab = std::make_unique<NetnsLab>(1, "ep");
    ASSERT_TRUE(lab->ok()) << lab->error();
    // The run directory in /dev/shm; the test's files beside the endpoints.
    engine = std::make_unique<EngineProcess>(*lab, 0, "sonvex-sa", "/dev/shm");
    engine->env = "SONVEX_ENDPOINT_TAP=0";
    dir = engine->runDir();
    env = {Kit_alsaConfigEnv(), "SONVEX_RUN_DIR=" + dir};
    // Configured and started by control requests, as the panel and the daemon do.
    EngineSetup s;
    s.phyRx = s.phyTx = 16;
    ASSERT_EQ(engine->start(s), "") << engine->log();
    ASSERT_TRUE(fs::exists(dir + "/out_stereo-07")) << "registered at the start step";
    usleep(100000);
  }
  std::string request(const std::string& json) const {
    const std::string answer = engine->ask(json);
    return answer.empty() ? std::string("(no answer)") : answer;
  }
  void TearDown() override {
    children.killRunning();
    if (engine) engine->stop(SIGTERM, 3000);
    engine.reset();
    lab.reset();
  }
  Child& run(const std::vector<std::string>& argv) {
    Child& c = children.run(argv, env, dir);
    EXPECT_GT(c.pid, 0);
    return c;
  }
  // Every frame the render tap holds (the ring is large enough for these tests).
  Frames tapped() const {
    Frames v;
    const int fd = open((dir + "/" + ENDPOINT_TAP_NAME).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return v;
    const size_t bytes = ENDPOINT_TAP_HEADER_BYTES + size_t{ENDPOINT_TAP_FRAMES} * 8;
    void* m = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) return v;
    const auto* h = static_cast<const EndpointTapHeader*>(m);
    const uint64_t n = shmLoad(h->framesWritten, std::memory_order_acquire);
    const auto* ring = reinterpret_cast<const int32_t*>(static_cast<const uint8_t*>(m) + ENDPOINT_TAP_HEADER_BYTES);
    const uint64_t first = n > ENDPOINT_TAP_FRAMES ? n - ENDPOINT_TAP_FRAMES : 0;
    for (uint64_t i = first; i < n; ++i) {
      const uint64_t at = i % ENDPOINT_TAP_FRAMES;
      v.emplace_back(ring[2 * at], ring[2 * at + 1]);
    }
    munmap(m, bytes);
    return v;
  }

  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<EngineProcess> engine;
  std::string dir;  // the engine's run directory
  std::vector<std::string> env;
  Children children;
};

TEST_F(SonvexAudioEndpoints, AplayOfTwoSecondsReachesTheRenderBlockExactly) {
  const Frames sent = counterFrames(96000, 0);
  writeWav32(dir + "/two.wav", 48000, sent);
  const auto t0 = std::chrono::steady_clock::now();
  Child& c = run({"aplay", "-q", "-D", "out_stereo-00", dir + "/two.wav"});
  const int status = c.waitMs(10000);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(exitedOk(status)) << c.stderrText();
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 6.0);
  usleep(50000);
  EXPECT_EQ(trimSilence(tapped()), sent) << "a lost or repeated period shows in the counter";
}

TEST_F(SonvexAudioEndpoints, ArecordAndThePlugNamesWork) {
  // Capture gains are 0 at load: the capture block is silent, but it moves.
  Child& rec = run({"arecord", "-q", "-D", "in_stereo-01", "-f", "S32_LE", "-c", "2", "-r", "48000", "-t", "raw",
                    "-s", "24000", dir + "/rec.raw"});
  std::vector<std::pair<int16_t, int16_t>> cd(44100, {1000, -1000});
  writeWav16(dir + "/cd.wav", 44100, cd);
  Child& play = run({"aplay", "-q", "-D", "plug_out_stereo-03", dir + "/cd.wav"});
  ASSERT_TRUE(exitedOk(rec.waitMs(10000))) << rec.stderrText();
  ASSERT_TRUE(exitedOk(play.waitMs(10000))) << play.stderrText();
  const Frames got = readRaw32(dir + "/rec.raw");
  EXPECT_EQ(got.size(), 24000u);
  EXPECT_TRUE(trimSilence(got).empty());
}

TEST_F(SonvexAudioEndpoints, ArecordGetsTheTestToneAtUnityCaptureGain) {
  // Capture gains are 0 at load; the tone goes into capture channel 0.
  for (int ch = 0; ch < 2; ++ch) {
    ASSERT_EQ(request(R"({"ops":"setPhyGainTx","chId":")" + std::to_string(ch) + R"(","ppm":"1048576"})"),
              R"({"result":"succ"})");
  }
  ASSERT_EQ(request(R"({"ops":"debug_setPhyGenSin","isTx":"1","phyChId":"0"})"), R"({"result":"succ"})");
  Child& rec = run({"arecord", "-q", "-D", "in_stereo-00", "-f", "S32_LE", "-c", "2", "-r", "48000", "-t", "raw",
                    "-s", "24000", dir + "/tone.raw"});
  ASSERT_TRUE(exitedOk(rec.waitMs(10000))) << rec.stderrText();
  const Frames got = readRaw32(dir + "/tone.raw");
  ASSERT_EQ(got.size(), 24000u);
  // 2000 Hz at 48000 Hz: one cycle of the 24-sample table, peak 214748364
  // (0.1 of full scale), every frame in turn; the right channel silent.
  int phase = -1;
  for (int p = 0; p < TONE_TABLE_LEN && phase < 0; ++p) {
    if (got[0].first == TimerManager_toneTable[p] && got[1].first == TimerManager_toneTable[(p + 1) % 24]) phase = p;
  }
  ASSERT_GE(phase, 0) << got[0].first;
  int bad = 0;
  int32_t peak = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    bad += got[i].first != TimerManager_toneTable[(static_cast<size_t>(phase) + i) % 24] || got[i].second != 0;
    peak = std::max(peak, got[i].first);
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(peak, 214748364);
}

// Render looped into capture inside the period step: each of eight players
// comes back to its pair's recorder, bit-exact, while all sixteen run.
TEST_F(SonvexAudioEndpoints, EightPlayersAndEightRecordersThroughTheEngineLoopback) {
  ASSERT_EQ(request(R"({"ops":"debug_setIsRxDirectTx","isRxDirectTx":"1"})"), R"({"result":"succ"})");
  for (int ch = 0; ch < 16; ++ch) {
    for (const char* ops : {"setPhyGainRx", "setPhyGainTx"}) {
      ASSERT_EQ(request(std::string(R"({"ops":")") + ops + R"(","chId":")" + std::to_string(ch) +
                        R"(","ppm":"1048576"})"),
                R"({"result":"succ"})");
    }
  }
  std::vector<Child*> recs, plays;
  for (int k = 0; k < 8; ++k) {
    char n[32];
    std::snprintf(n, sizeof n, "in_stereo-%02x", k);
    recs.push_back(&run({"arecord", "-q", "-D", n, "-f", "S32_LE", "-c", "2", "-r", "48000", "-t", "raw", "-s",
                         "96000", dir + "/r" + std::to_string(k) + ".raw"}));
  }
  usleep(200000);
  for (int k = 0; k < 8; ++k) {
    writeWav32(dir + "/p" + std::to_string(k) + ".wav", 48000, counterFrames(48000, k));
    char n[32];
    std::snprintf(n, sizeof n, "out_stereo-%02x", k);
    plays.push_back(&run({"aplay", "-q", "-D", n, dir + "/p" + std::to_string(k) + ".wav"}));
  }
  for (Child* c : plays) ASSERT_TRUE(exitedOk(c->waitMs(10000))) << c->stderrText();
  for (Child* c : recs) ASSERT_TRUE(exitedOk(c->waitMs(10000))) << c->stderrText();
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(trimSilence(readRaw32(dir + "/r" + std::to_string(k) + ".raw")), counterFrames(48000, k));
  }
}

TEST_F(SonvexAudioEndpoints, KillingSonvexAudioMakesARunningAplayFail) {
  writeWav32(dir + "/ten.wav", 48000, counterFrames(480000, 0));
  Child& c = run({"aplay", "-q", "-D", "out_stereo-00", dir + "/ten.wav"});
  usleep(700000);
  ASSERT_EQ(c.waitMs(0), -1) << "playing";
  const auto t0 = std::chrono::steady_clock::now();
  engine->stop(SIGKILL, 3000);
  const int status = c.waitMs(8000);
  ASSERT_NE(status, -1) << "aplay hangs after the engine died";
  EXPECT_FALSE(exitedOk(status));
  // The plugin gives up on a heartbeat older than 500 ms.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
}


// The card's mixer: alsamixer's and amixer's volume and switch of a pair are
// the engine's gain and mute of its two channels, both ways.
TEST_F(SonvexAudioEndpoints, MixerControlsAreTheEnginesGainAndMute) {
  Child& info = run({"amixer", "-D", "sonvex", "info"});
  ASSERT_TRUE(exitedOk(info.waitMs(10000))) << info.stderrText();
  EXPECT_NE(info.stderrText().find("'SonvexLink'"), std::string::npos) << info.stderrText();
  EXPECT_NE(info.stderrText().find("Controls      : 32"), std::string::npos) << "8 pairs x 4" << info.stderrText();

  // Set by the mixer, seen by the engine.
  Child& set = run({"amixer", "-D", "sonvex", "sset", "Out 01", "262144,524288"});
  ASSERT_TRUE(exitedOk(set.waitMs(10000))) << set.stderrText();
  Child& mute = run({"amixer", "-D", "in_stereo-02", "sset", "In 02", "nocap"});
  ASSERT_TRUE(exitedOk(mute.waitMs(10000))) << mute.stderrText();
  const std::string gains = request(R"({"ops":"getAllPhyGainRx"})");
  EXPECT_NE(gains.find(R"("arr":["0","0","262144","524288","0")"), std::string::npos) << gains;
  const std::string mutes = request(R"({"ops":"getAllPhyMuteTx"})");
  EXPECT_NE(mutes.find(R"("arr":["0","0","0","0","1","1","0")"), std::string::npos) << mutes;

  // Set by a request, seen by the mixer.
  ASSERT_EQ(request(R"({"ops":"setPhyGainTx","chId":"6","ppm":"1048576"})"), R"({"result":"succ"})");
  Child& get = run({"amixer", "-D", "sonvex", "sget", "In 03"});
  ASSERT_TRUE(exitedOk(get.waitMs(10000))) << get.stderrText();
  EXPECT_NE(get.stderrText().find("Front Left: Capture 1048576 [100%]"), std::string::npos) << get.stderrText();
  EXPECT_NE(get.stderrText().find("Front Right: Capture 0 [0%]"), std::string::npos) << get.stderrText();
}

}  // namespace
