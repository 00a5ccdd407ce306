// End to end through the network: card A in one namespace plays what aplay
// writes into its out_stereo-00 as a unicast L24 stream to card B in another
// namespace, and arecord takes it from B's in_stereo-00. The recording must
// equal the played frames in their top 24 bits, at one constant delay, for
// the whole run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>

#include "EndpointHarness.h"
#include "driver/linux/ControlChannel.h"
#include "support/Netns.h"

namespace {

namespace fs = std::filesystem;
using Frames = std::vector<std::pair<int32_t, int32_t>>;

bool exitedOk(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

struct Card {
  std::string dir;
  pid_t pid = -1;
  std::string request(const std::string& json) const {
    char answer[CONTROL_BUF_BYTES];
    const std::string path = dir + "/" + CONTROL_SOCKET_NAME;
    return ControlChannel_exchange(path.c_str(), json.c_str(), answer, sizeof answer) < 0 ? "(no answer)" : answer;
  }
};

const std::string kSucc = R"({"result":"succ"})";

std::string sdp(const std::string& src, const std::string& dst) {
  return R"("sdp":{"srcIp":")" + src + R"(","dstIp":")" + dst +
         R"(","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"0"})";
}

// Frame n: both channels carry a 24-bit label in their top three bytes.
Frames labelled(int frames) {
  Frames v;
  for (int n = 0; n < frames; ++n) {
    const auto a = static_cast<uint32_t>(n + 1) & 0xffffffu;
    const auto b = (static_cast<uint32_t>(n) * 2654435761u + 1u) & 0xffffffu;
    v.emplace_back(static_cast<int32_t>(a << 8), static_cast<int32_t>((b | 1u) << 8));
  }
  return v;
}

TEST(EndpointsNetwork, AplayOnCardAReachesArecordOnCardBBitExactAtConstantDelay) {
  const char* secondsText = std::getenv("SONVEX_E2E_SECONDS");
  const int seconds = secondsText != nullptr ? std::max(1, std::atoi(secondsText)) : 60;
  NetnsLab lab(2, "epn");
  ASSERT_TRUE(lab.ok()) << lab.error();
  Card cards[2];
  for (int i = 0; i < 2; ++i) {
    char tmpl[] = "/dev/shm/sonvex-net-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    cards[i].dir = tmpl;
    cards[i].pid = lab.start(i, std::string("exec ") + SONVEX_AUDIO_EXE + " --run-dir " + cards[i].dir,
                             cards[i].dir + "/engine.log");
    ASSERT_GT(cards[i].pid, 0);
    for (int t = 0; t < 500 && !fs::exists(cards[i].dir + "/" + CONTROL_SOCKET_NAME); ++t) usleep(10000);
    ASSERT_EQ(cards[i].request(R"({"ops":"setEthName","name":")" + lab.address(i) + R"("})"), kSucc);
    ASSERT_EQ(cards[i].request(R"({"ops":"setChNum","phyRx":"2","phyTx":"2","dspFromNet":"0","dspToNet":"0"})"),
              kSucc);
    ASSERT_EQ(cards[i].request(R"({"ops":"stepDeviceStatus"})"), kSucc);
    ASSERT_EQ(cards[i].request(R"({"ops":"stepDeviceStatus"})"), kSucc);
  }
  const Card& a = cards[0];
  const Card& b = cards[1];
  const std::string ipA = lab.address(0), ipB = lab.address(1);
  for (const char* ch : {"0", "1"}) {
    ASSERT_EQ(a.request(std::string(R"({"ops":"setPhyGainRx","chId":")") + ch + R"(","ppm":"1048576"})"), kSucc);
    ASSERT_EQ(b.request(std::string(R"({"ops":"setPhyGainTx","chId":")") + ch + R"(","ppm":"1048576"})"), kSucc);
  }
  // A sends render channels 0, 1 to B's unicast slot 0 (rtpTsOffset 0);
  // B writes them into rings 0, 1, which feed its capture channels 0, 1.
  ASSERT_EQ(a.request(R"({"ops":"setUcastTx","sdpId":"0",)" + sdp(ipA, ipB) +
                      R"(,"srcChIdArr":["0","1"],"dstMac":["0","0","0","0","0","0"]})"),
            kSucc);
  ASSERT_EQ(b.request(R"({"ops":"setLinkOffset","frameNum":"480"})"), kSucc);
  ASSERT_EQ(b.request(R"({"ops":"setUcastRx","sdpId":"0",)" + sdp(ipA, ipB) + R"(,"rtpChIdArr":["0","1"]})"),
            kSucc);
  ASSERT_EQ(b.request(R"({"ops":"setAllChRx","rtpChIdArr":["0","1"]})"), kSucc);

  const char* build = std::getenv("SONVEX_BUILD_DIR");
  const std::string alsa =
      "ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + std::string(build != nullptr ? build : ".") + "/alsa/sonvex.conf";
  const Frames sent = labelled(seconds * 48000);
  writeWav32(a.dir + "/sent.wav", 48000, sent);
  std::deque<Child> kids;
  kids.push_back(spawnChild({"arecord", "-q", "-D", "in_stereo-00", "-f", "S32_LE", "-c", "2", "-r", "48000", "-t",
                             "raw", "-s", std::to_string((seconds + 2) * 48000), b.dir + "/got.raw"},
                            {alsa, "SONVEX_RUN_DIR=" + b.dir}, b.dir + "/arecord.err"));
  usleep(300000);
  kids.push_back(spawnChild({"aplay", "-q", "-D", "out_stereo-00", a.dir + "/sent.wav"},
                            {alsa, "SONVEX_RUN_DIR=" + a.dir}, a.dir + "/aplay.err"));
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
  const Frames got = readRaw32(b.dir + "/got.raw");
  std::string stats = b.request(R"({"ops":"getUcastStats","sdpId":"0"})");
  for (auto& c : cards) lab.stop(c.pid, SIGTERM, 3000);
  for (auto& c : cards) fs::remove_all(c.dir);

  // The first played frame, then every later one in turn.
  size_t start = 0;
  while (start < got.size() && got[start].first == 0) ++start;
  ASSERT_LT(start, got.size()) << "nothing arrived; B's stream statistics: " << stats;
  ASSERT_GE(got.size() - start, sent.size()) << "recording ends before the played audio";
  size_t bad = 0, firstBad = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const auto& g = got[start + i];
    const bool same = (static_cast<uint32_t>(g.first) & 0xffffff00u) == static_cast<uint32_t>(sent[i].first) &&
                      (static_cast<uint32_t>(g.second) & 0xffffff00u) == static_cast<uint32_t>(sent[i].second);
    if (!same && bad++ == 0) firstBad = i;
  }
  EXPECT_EQ(bad, 0u) << "first difference at played frame " << firstBad << " of " << sent.size()
                     << "; B's stream statistics: " << stats;
  std::printf("%d s through the network: %zu frames equal in their top 24 bits, first at recorded frame %zu\n",
              seconds, sent.size() - bad, start);
}

}  // namespace
