// The card in a real PipeWire with WirePlumber (headless: a session bus of
// its own, private XDG folders): the drop-in that sonvex-pipewire-conf
// writes for the enabled endpoints makes "SonvexLink" sinks and sources
// that wpctl lists, and pw-play reaches the engine's render block bit-exact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "DesktopKit.h"

namespace {

using Frames = DesktopFrames;

class PipeWireCard : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = Desktop_missing({"pipewire", "wireplumber", "wpctl", "pw-play", "dbus-run-session"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/deps.sh installs it)";
    ASSERT_EQ(card.open(4), "");
  }
  void TearDown() override { card.close(); }

  DesktopCard card{"sonvex-pw"};
  DesktopSession& desk = card.desk;
  const std::string& runDir = card.runDir;
};

}  // namespace

TEST_F(PipeWireCard, WpctlListsTheCardAndPwPlayReachesTheEngineBitExact) {
  ASSERT_EQ(desk.writeDropIn(runDir), "");
  const std::string& dir = desk.dir;
  // 24-bit samples in 32: PipeWire's float path carries them unchanged.
  const Frames sent = Desktop_writePlayed(dir + "/t.wav");
  // One session: PipeWire, WirePlumber, then the clients, all bounded.
  const std::string script =
      "pipewire & pw=$!; sleep 1; wireplumber & wp=$!; "
      "for i in $(seq 50); do wpctl status 2>/dev/null | grep -q 'SonvexLink 00 in' && break; sleep 0.2; done; "
      "wpctl status > " + dir + "/status.txt; "
      "timeout 20 pw-play --target sonvex_out_stereo-00 " + dir + "/t.wav; echo \"pw-play $?\"; sleep 0.5; "
      "kill $wp $pw; wait";  // the sleep lets the sink play its buffer out
  Child& s = desk.run({"dbus-run-session", "--", "sh", "-c", script});
  ASSERT_NE(s.waitMs(60000), -1) << s.stderrText();
  const std::string status = Kit_readFile(dir + "/status.txt");
  for (const char* node : {"SonvexLink 00 out", "SonvexLink 00 in", "SonvexLink 01 out", "SonvexLink 01 in"}) {
    EXPECT_NE(status.find(node), std::string::npos) << node << "\n" << status;
  }
  EXPECT_NE(s.stderrText().find("pw-play 0"), std::string::npos) << s.stderrText();
  usleep(20000);
  const Frames got = trimSilence(card.engine->rendered(0));
  const size_t same = Desktop_samePrefix(got, sent);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(same, sent.size()) << "first difference at frame " << same << " of " << got.size()
                               << (same < got.size() ? ": " + std::to_string(got[same].first) : std::string());
}
