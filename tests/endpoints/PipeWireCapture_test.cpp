// Capture through PipeWire from the network: card A (SonvexAudio in a
// private namespace) plays numbered frames with aplay and sends them by
// unicast to card B; PipeWire with WirePlumber runs B's drop-in and pw-record
// records B's "SonvexLink 00 in". The recording must hold the frames A
// played, bit-exact at 24 bits and in one run, between leading and trailing
// silence. Needs root; skipped when PipeWire is not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "EndpointHarness.h"
#include "ipc/ControlChannel.h"
#include "support/Netns.h"

namespace {

namespace fs = std::filesystem;
using Frames = std::vector<std::pair<int32_t, int32_t>>;

const std::string kSucc = R"({"result":"succ"})";

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

// The frames of a 32-bit stereo WAV, whatever chunks come before "data"
// (libsndfile writes an extensible format chunk and a PEAK chunk).
Frames readWav32(const std::string& path) {
  const std::string s = fileText(path);
  Frames v;
  for (size_t at = 12; at + 8 <= s.size();) {
    const uint32_t size = le32(s, at + 4);
    if (s.compare(at, 4, "data") == 0) {
      for (size_t i = at + 8; i + 8 <= s.size() && i + 8 <= at + 8 + size; i += 8) {
        v.emplace_back(static_cast<int32_t>(le32(s, i)), static_cast<int32_t>(le32(s, i + 4)));
      }
      break;
    }
    at += 8 + size + (size & 1u);
  }
  return v;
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

struct Card {
  std::string dir;
  pid_t pid = -1;
  std::string request(const std::string& json) const {
    char answer[CONTROL_BUF_BYTES];
    const std::string path = dir + "/" + CONTROL_SOCKET_NAME;
    return ControlChannel_exchange(path.c_str(), json.c_str(), answer, sizeof answer) < 0 ? "(no answer)" : answer;
  }
};

std::string sdp(const std::string& src, const std::string& dst) {
  return R"("sdp":{"srcIp":")" + src + R"(","dstIp":")" + dst +
         R"(","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"0"})";
}

long counter(const std::string& stats, const char* name) {
  const std::string key = std::string("\"") + name + "\":\"";
  const size_t at = stats.find(key);
  return at == std::string::npos ? -1 : std::strtol(stats.c_str() + at + key.size(), nullptr, 10);
}

// The "max" of the named counter pair in a getPerformStats answer.
long perfMax(const std::string& answer, const std::string& key) {
  const size_t at = answer.find("\"" + key + "\"");
  const size_t max = at == std::string::npos ? at : answer.find("\"max\":\"", at);
  return max == std::string::npos ? -1 : std::strtol(answer.c_str() + max + 7, nullptr, 10);
}

class PipeWireCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"pipewire", "wireplumber", "wpctl", "pw-record", "dbus-run-session", "aplay"}) {
      if (!have(p)) GTEST_SKIP() << p << " is not installed (scripts/deps.sh installs it)";
    }
    lab = std::make_unique<NetnsLab>(2, "pwc");
    ASSERT_TRUE(lab->ok()) << lab->error();
    char tmpl[] = "/dev/shm/sonvex-pwc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (int i = 0; i < 2; ++i) {
      cards[i].dir = dir + (i == 0 ? "/a" : "/b");
      ASSERT_TRUE(fs::create_directory(cards[i].dir));
      cards[i].pid = lab->start(i, std::string("exec ") + SONVEX_AUDIO_EXE + " --run-dir " + cards[i].dir,
                                cards[i].dir + "/engine.log");
      ASSERT_GT(cards[i].pid, 0);
      for (int t = 0; t < 500 && !fs::exists(cards[i].dir + "/" + CONTROL_SOCKET_NAME); ++t) usleep(10000);
      ASSERT_EQ(cards[i].request(R"({"ops":"setEthName","name":")" + lab->address(i) + R"("})"), kSucc);
      ASSERT_EQ(cards[i].request(R"({"ops":"setChNum","phyRx":"2","phyTx":"2","dspFromNet":"0","dspToNet":"0"})"),
                kSucc);
      ASSERT_EQ(cards[i].request(R"({"ops":"stepDeviceStatus"})"), kSucc);
      ASSERT_EQ(cards[i].request(R"({"ops":"stepDeviceStatus"})"), kSucc);
    }
    const Card& a = cards[0];
    const Card& b = cards[1];
    const std::string ipA = lab->address(0), ipB = lab->address(1);
    for (const char* ch : {"0", "1"}) {
      ASSERT_EQ(a.request(std::string(R"({"ops":"setPhyGainRx","chId":")") + ch + R"(","ppm":"1048576"})"), kSucc);
      ASSERT_EQ(b.request(std::string(R"({"ops":"setPhyGainTx","chId":")") + ch + R"(","ppm":"1048576"})"), kSucc);
    }
    // A's render channels 0, 1 to B's unicast slot 0, into B's capture 0, 1
    // (the link offset as in the endpoints' network test).
    ASSERT_EQ(a.request(R"({"ops":"setUcastTx","sdpId":"0",)" + sdp(ipA, ipB) +
                        R"(,"srcChIdArr":["0","1"],"dstMac":["0","0","0","0","0","0"]})"),
              kSucc);
    ASSERT_EQ(b.request(R"({"ops":"setLinkOffset","frameNum":"432"})"), kSucc);
    ASSERT_EQ(b.request(R"({"ops":"setUcastRx","sdpId":"0",)" + sdp(ipA, ipB) + R"(,"rtpChIdArr":["0","1"]})"), kSucc);
    ASSERT_EQ(b.request(R"({"ops":"setAllChRx","rtpChIdArr":["0","1"]})"), kSucc);
    for (const char* d : {"/rt", "/cfg", "/state"}) ASSERT_TRUE(fs::create_directory(dir + d));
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
    for (auto& c : cards) {
      if (c.pid > 0) lab->stop(c.pid, SIGTERM, 3000);
    }
    lab.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  Child& run(const std::vector<std::string>& argv) {
    const std::string b = SONVEX_BUILD_DIR;
    const std::vector<std::string> env = {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + b + "/alsa/sonvex.conf",
                                          "SONVEX_RUN_DIR=" + cards[1].dir,
                                          "XDG_RUNTIME_DIR=" + dir + "/rt",
                                          "XDG_CONFIG_HOME=" + dir + "/cfg",
                                          "XDG_STATE_HOME=" + dir + "/state",
                                          "HOME=" + dir,
                                          "PIPEWIRE_RUNTIME_DIR=" + dir + "/rt"};
    children.push_back(spawnChild(argv, env, dir + "/err-" + std::to_string(children.size())));
    EXPECT_GT(children.back().pid, 0) << argv[0];
    return children.back();
  }

  std::unique_ptr<NetnsLab> lab;
  std::string dir;
  Card cards[2];
  std::deque<Child> children;
};

}  // namespace

TEST_F(PipeWireCapture, PwRecordGetsTheNetworksFramesBitExactAt24BitsInOneRun) {
  const Card& a = cards[0];
  const Card& b = cards[1];
  const std::string gen = std::string(SONVEX_SOURCE_DIR) + "/contrib/pipewire/sonvex-pipewire-conf";
  Child& g = run({gen, "--run-dir", b.dir});
  ASSERT_EQ(g.waitMs(10000), 0) << g.stderrText();
  const Frames sent = labelled(5 * 48000);
  writeWav32(dir + "/sent.wav", 48000, sent);
  for (const Card* c : {&a, &b}) ASSERT_EQ(c->request(R"({"ops":"resetPerformStats"})"), kSucc);
  // aplay needs no namespace: the endpoints are files. A plays once
  // pw-record records; pw-record ends after B's rings have played out.
  const std::string script =
      "PIPEWIRE_DEBUG=3 pipewire & pw=$!; sleep 1; wireplumber & wp=$!; "
      "for i in $(seq 50); do wpctl status 2>/dev/null | grep -q 'SonvexLink 00 in' && break; sleep 0.2; done; "
      "pw-record --target sonvex_in_stereo-00 --format s32 --rate 48000 --channels 2 " +
      dir +
      "/got.wav & rec=$!; "
      // Recording once its file grows (B's silence, 0.1 s of it), at most 20 s.
      "for i in $(seq 200); do [ $(stat -c %s " +
      dir +
      "/got.wav 2>/dev/null || echo 0) -gt 40000 ] && break; "
      "sleep 0.1; done; echo \"recording after $i\"; "
      "SONVEX_RUN_DIR=" +
      a.dir + " timeout 30 aplay -q -D out_stereo-00 " + dir +
      "/sent.wav; "
      "echo \"aplay $?\"; sleep 1; echo clients-end; kill -INT $rec; wait $rec; echo \"pw-record $?\"; "
      "kill $wp $pw; wait";
  Child& s = run({"dbus-run-session", "--", "sh", "-c", script});
  ASSERT_NE(s.waitMs(90000), -1) << s.stderrText();
  const std::string log = s.stderrText();
  ASSERT_NE(log.find("aplay 0"), std::string::npos) << log;
  // pw-record 0.3.65 ends with status 1 when interrupted: its file judges it.
  const std::string stats = b.request(R"({"ops":"getUcastStats","sdpId":"0"})");
  const long lateA = perfMax(a.request(R"({"ops":"getPerformStats"})"), "i2s_poll");
  const long lateB = perfMax(b.request(R"({"ops":"getPerformStats"})"), "i2s_poll");
  // PipeWire's own count for B's source node, from its "XRun!" lines.
  const std::string running = log.substr(0, log.find("clients-end"));
  const bool pipeWireXrun =
      running.find("(sonvex_in_stereo-00-") != std::string::npos && running.find(") XRun! ") != std::string::npos;

  const Frames got = readWav32(dir + "/got.wav");
  size_t start = 0;
  while (start < got.size() && got[start].first == 0 && got[start].second == 0) ++start;
  ASSERT_LT(start, got.size()) << "nothing recorded (" << got.size() << " frames); B's stream: " << stats << "\n"
                               << log;
  size_t end = got.size();
  while (end > start && got[end - 1].first == 0 && got[end - 1].second == 0) --end;
  // Every frame of the run is a played frame, bit-exact (24 bits, low byte
  // zero), and the next one after the last.
  size_t foreign = 0, breaks = 0, backwards = 0, present = 0, silent = 0;
  long last = -1;
  for (size_t i = start; i < end; ++i) {
    if (got[i].first == 0 && got[i].second == 0) {
      ++silent;  // a hole: B's ring had nothing for this frame
      continue;
    }
    const auto left = static_cast<uint32_t>(got[i].first);
    const long n = static_cast<long>(left >> 8) - 1;
    if ((left & 0xffu) != 0 || n < 0 || static_cast<size_t>(n) >= sent.size() ||
        got[i].second != sent[static_cast<size_t>(n)].second) {
      if (foreign++ == 0) ADD_FAILURE() << "recorded frame " << i << ": " << got[i].first << "/" << got[i].second;
      continue;
    }
    if (n <= last) ++backwards;
    if (last >= 0 && n != last + 1) ++breaks;
    last = n;
    ++present;
  }
  const long late = counter(stats, "exceedDelay"), early = counter(stats, "tooEarly");
  std::printf(
      "%zu of %zu frames recorded bit-exact after %zu frames of silence, %zu breaks, %zu silent frames between; "
      "tick lateness max A %ld, "
      "B %ld frames; packets late %ld, too early %ld; PipeWire xrun on the source: %s\n",
      present, sent.size(), start, breaks, silent, lateA, lateB, late, early, pipeWireXrun ? "yes" : "no");
  EXPECT_EQ(foreign, 0u);
  EXPECT_EQ(backwards, 0u) << "frames again or out of order";
  // A card that resynced (a tick more than three periods late), packets
  // that missed their period, or an xrun PipeWire counted on the loaded
  // machine leave holes: then the frames must still be in order and nearly all there.
  if (lateA > 3 * 48 || lateB > 3 * 48 || late != 0 || early != 0 || pipeWireXrun) {
    EXPECT_GE(present, sent.size() * 99 / 100);
  } else {
    EXPECT_EQ(breaks, 0u) << "B's stream: " << stats;
    EXPECT_EQ(silent, 0u);
    EXPECT_EQ(present, sent.size()) << "B's stream: " << stats;
    EXPECT_EQ(last, static_cast<long>(sent.size()) - 1);
  }
}
