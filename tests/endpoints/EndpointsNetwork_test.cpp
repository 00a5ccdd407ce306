// End to end through the network: card A in one namespace plays what aplay
// writes into its out_stereo-00 as a unicast L24 stream to card B in another
// namespace, and arecord takes it from B's in_stereo-00. The recording must
// equal the played frames in their top 24 bits, at one constant delay, for
// the whole run (unless a tick of either card was more than three periods
// late, when the engine re-anchors its timestamps by design, or packets came
// after their period was captured: a machine too loaded to keep up).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>

#include "CardLink.h"
#include "EndpointHarness.h"
#include "support/Netns.h"
#include "support/ProgramKit.h"

namespace {

namespace fs = std::filesystem;
using Frames = std::vector<std::pair<int32_t, int32_t>>;

bool exitedOk(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

const std::string kSucc = R"({"result":"succ"})";

TEST(EndpointsNetwork, AplayOnCardAReachesArecordOnCardBBitExactAtConstantDelay) {
  const char* secondsText = std::getenv("SONVEX_E2E_SECONDS");
  const int seconds = secondsText != nullptr ? std::max(1, std::atoi(secondsText)) : 60;
  NetnsLab lab(2, "epn");
  ASSERT_TRUE(lab.ok()) << lab.error();
  // The run directories in /dev/shm; the test's files beside the endpoints.
  EngineProcess cardA(lab, 0, "sonvex-net", "/dev/shm"), cardB(lab, 1, "sonvex-net", "/dev/shm");
  EngineProcess* const cards[2] = {&cardA, &cardB};
  for (EngineProcess* c : cards) ASSERT_EQ(c->start(), "") << c->log();  // 2 + 2 channels
  const EngineProcess& a = cardA;
  const EngineProcess& b = cardB;
  ASSERT_EQ(CardLink_connect(a, b), "");

  const std::string alsa = Kit_alsaConfigEnv();
  const Frames sent = CardLink_labelled(seconds * 48000);
  writeWav32(a.runDir() + "/sent.wav", 48000, sent);
  for (const EngineProcess* c : {&a, &b}) ASSERT_EQ(c->ask(R"({"ops":"resetPerformStats"})"), kSucc);
  std::deque<Child> kids;
  kids.push_back(spawnChild({"arecord", "-q", "-D", "in_stereo-00", "-f", "S32_LE", "-c", "2", "-r", "48000", "-t",
                             "raw", "-s", std::to_string((seconds + 2) * 48000), b.runDir() + "/got.raw"},
                            {alsa, "SONVEX_RUN_DIR=" + b.runDir()}, b.runDir() + "/arecord.err"));
  usleep(300000);
  kids.push_back(spawnChild({"aplay", "-q", "-D", "out_stereo-00", a.runDir() + "/sent.wav"},
                            {alsa, "SONVEX_RUN_DIR=" + a.runDir()}, a.runDir() + "/aplay.err"));
  const int played = kids[1].waitMs((seconds + 15) * 1000);
  const int recorded = kids[0].waitMs(15000);
  for (auto& k : kids) {
    if (k.running()) {
      kill(k.pid, SIGKILL);
      k.waitMs(2000);
    }
  }
  EXPECT_TRUE(exitedOk(played)) << kids[1].stderrText();
  EXPECT_TRUE(exitedOk(recorded)) << kids[0].stderrText();
  const Frames got = readRaw32(b.runDir() + "/got.raw");
  const std::string stats = b.ask(R"({"ops":"getUcastStats","sdpId":"0"})");
  const long lateA = Kit_perfMax(a.ask(R"({"ops":"getPerformStats"})"), "i2s_poll");
  const long lateB = Kit_perfMax(b.ask(R"({"ops":"getPerformStats"})"), "i2s_poll");
  for (EngineProcess* c : cards) c->stop(SIGTERM, 3000);

  // Every recorded frame that is not silent must be a played frame, bit-exact
  // in its top 24 bits, in order (frame n carries n + 1 in its left channel).
  size_t start = 0;
  while (start < got.size() && got[start].first == 0) ++start;
  ASSERT_LT(start, got.size()) << "nothing arrived; B's stream statistics: " << stats;
  size_t present = 0, foreign = 0, halfSilent = 0, repeated = 0, jumps = 0;
  long last = -1, firstJumpAt = -1;
  for (size_t i = start; i < got.size(); ++i) {
    const auto left = static_cast<uint32_t>(got[i].first), right = static_cast<uint32_t>(got[i].second);
    if (left == 0 && right == 0) continue;
    if (left == 0 || right == 0) {
      ++halfSilent;  // one channel's ring had nothing for this frame
      continue;
    }
    const long n = static_cast<long>(left >> 8) - 1;
    if ((left & 0xffu) != 0 || (right & 0xffu) != 0 || n < 0 || static_cast<size_t>(n) >= sent.size() ||
        static_cast<uint32_t>(sent[static_cast<size_t>(n)].second) != right) {
      ++foreign;
      continue;
    }
    if (n <= last) {
      ++repeated;
      continue;
    }
    // The next played frame at the next recorded frame: one constant delay.
    if (last >= 0 && (n != last + 1 || got[i - 1].first == 0)) {
      if (jumps++ == 0) firstJumpAt = n;
    }
    last = n;
    ++present;
  }
  EXPECT_EQ(foreign, 0u) << "recorded frames that were never played";
  // A tick more than three periods late re-anchors the sender's timestamps
  // (or the receiver's clock): the delay then changes once. That is the
  // engine's rule for a stalled timer, not an endpoint fault.
  // Packets that came after their period was captured (a stalled machine:
  // seen here at load averages above 30) leave holes too.
  // Packets with frames the ring could not take, late or too early.
  const long latePackets = Kit_member(stats, "exceedDelay");
  const long earlyPackets = Kit_member(stats, "tooEarly");
  // Strict unless a card resynced (a tick more than three periods late) or
  // packets came late or too early.
  const bool resynced = lateA > 3 * 48 || lateB > 3 * 48 || latePackets != 0 || earlyPackets != 0;
  std::printf("%d s through the network: %zu of %zu frames bit-exact in their top 24 bits, first at recorded frame "
              "%zu; %zu delay changes (first at played frame %ld), %zu frames again; tick lateness max A %ld, B %ld "
              "frames; %zu frames with one channel silent\n",
              seconds, present, sent.size(), start, jumps, firstJumpAt, repeated, lateA, lateB, halfSilent);
  if (resynced) {
    std::printf("a tick was more than 3 periods late or %ld packets came too late, %ld too early (loaded machine): "
                "holes and delay changes allowed\n",
                latePackets, earlyPackets);
    EXPECT_GE(present, sent.size() * 99 / 100);
  } else {
    EXPECT_EQ(jumps, 0u) << "B's stream statistics: " << stats;
    EXPECT_EQ(repeated, 0u);
    EXPECT_EQ(halfSilent, 0u);
    EXPECT_EQ(present, sent.size()) << "B's stream statistics: " << stats;
  }
}

}  // namespace
