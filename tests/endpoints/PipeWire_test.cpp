// The card in a real PipeWire with WirePlumber (headless: a session bus of
// its own, private XDG folders): the drop-in that sonvex-pipewire-conf
// writes for the enabled endpoints makes "SonvexLink" sinks and sources
// that wpctl lists, and pw-play reaches the engine's render block bit-exact.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include "EndpointHarness.h"

namespace {

namespace fs = std::filesystem;
using Frames = std::vector<std::pair<int32_t, int32_t>>;

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

class PipeWireCard : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"pipewire", "wireplumber", "wpctl", "pw-play", "dbus-run-session"}) {
      if (!have(p)) GTEST_SKIP() << p << " is not installed (scripts/deps.sh installs it)";
    }
    char tmpl[] = "/dev/shm/sonvex-pw-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    runDir = dir + "/run";
    ASSERT_EQ(mkdir(runDir.c_str(), 0750), 0);
    eps = std::make_unique<ShmEndpoints>(runDir.c_str());
    eps->setSampleRate(48000);
    ASSERT_TRUE(eps->registerEndpoints(4, 4));
    engine = std::make_unique<FakeEngine>(eps.get(), 4);
    engine->start(realtimeAllowed());
    for (const char* d : {"/rt", "/cfg", "/state"}) ASSERT_EQ(mkdir((dir + d).c_str(), 0700), 0);
    const std::string b = SONVEX_BUILD_DIR;
    env = {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + b + "/alsa/sonvex.conf", "SONVEX_RUN_DIR=" + runDir,
           "XDG_RUNTIME_DIR=" + dir + "/rt", "XDG_CONFIG_HOME=" + dir + "/cfg", "XDG_STATE_HOME=" + dir + "/state",
           "HOME=" + dir, "PIPEWIRE_RUNTIME_DIR=" + dir + "/rt"};
  }
  void TearDown() override {
    for (auto& c : children) {
      if (c.running() && c.waitMs(0) == -1) {
        kill(c.pid, SIGTERM);  // the session script ends its servers
        if (c.waitMs(3000) == -1) {
          kill(c.pid, SIGKILL);
          c.waitMs(2000);
        }
      }
    }
    engine.reset();
    eps.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  Child& run(const std::vector<std::string>& argv) {
    children.push_back(spawnChild(argv, env, dir + "/err-" + std::to_string(children.size())));
    EXPECT_GT(children.back().pid, 0) << argv[0];
    return children.back();
  }

  std::string dir, runDir;
  std::vector<std::string> env;
  std::unique_ptr<ShmEndpoints> eps;
  std::unique_ptr<FakeEngine> engine;
  std::deque<Child> children;
};

}  // namespace

TEST_F(PipeWireCard, WpctlListsTheCardAndPwPlayReachesTheEngineBitExact) {
  const std::string gen = std::string(SONVEX_SOURCE_DIR) + "/contrib/pipewire/sonvex-pipewire-conf";
  Child& g = run({gen, "--run-dir", runDir});
  ASSERT_EQ(g.waitMs(10000), 0) << g.stderrText();
  // 24-bit samples in 32: PipeWire's float path carries them unchanged.
  Frames sent;
  for (int n = 0; n < 24000; ++n) sent.emplace_back((n + 1) << 8, -((n + 1) << 8));
  // pw-play (0.3.65) leaves out the file's last partial block of 2048
  // frames: a tail of silence keeps that out of the comparison.
  Frames file = sent;
  file.resize(sent.size() + 4096, {0, 0});
  writeWav32(dir + "/t.wav", 48000, file);
  // One session: PipeWire, WirePlumber, then the clients, all bounded.
  const std::string script =
      "pipewire & pw=$!; sleep 1; wireplumber & wp=$!; "
      "for i in $(seq 50); do wpctl status 2>/dev/null | grep -q 'SonvexLink 00 in' && break; sleep 0.2; done; "
      "wpctl status > " + dir + "/status.txt; "
      "timeout 20 pw-play --target sonvex_out_stereo-00 " + dir + "/t.wav; echo \"pw-play $?\"; sleep 0.5; "
      "kill $wp $pw; wait";  // the sleep lets the sink play its buffer out
  Child& s = run({"dbus-run-session", "--", "sh", "-c", script});
  ASSERT_NE(s.waitMs(60000), -1) << s.stderrText();
  std::string status;
  {
    std::ifstream in(dir + "/status.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    status = ss.str();
  }
  for (const char* node : {"SonvexLink 00 out", "SonvexLink 00 in", "SonvexLink 01 out", "SonvexLink 01 in"}) {
    EXPECT_NE(status.find(node), std::string::npos) << node << "\n" << status;
  }
  EXPECT_NE(s.stderrText().find("pw-play 0"), std::string::npos) << s.stderrText();
  usleep(20000);
  const Frames got = trimSilence(engine->rendered(0));
  size_t same = 0;
  while (same < got.size() && same < sent.size() && got[same] == sent[same]) ++same;
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(same, sent.size()) << "first difference at frame " << same << " of " << got.size()
                               << (same < got.size() ? ": " + std::to_string(got[same].first) : std::string());
}
