// Capture through PipeWire from the network: card A (SonvexAudio in a
// private namespace) plays numbered frames with aplay and sends them by
// unicast to card B; PipeWire with WirePlumber runs B's drop-in and pw-record
// records B's "SonvexLink 00 in". The recording must hold the frames A
// played, bit-exact at 24 bits and in one run, between leading and trailing
// silence. Needs root; skipped when PipeWire is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "CardLink.h"
#include "DesktopKit.h"
#include "support/Netns.h"

namespace {

using Frames = DesktopFrames;

const std::string kSucc = R"({"result":"succ"})";

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

// The frames of a 32-bit stereo WAV, whatever chunks come before "data"
// (libsndfile writes an extensible format chunk and a PEAK chunk).
Frames readWav32(const std::string& path) {
  const std::string s = Kit_readFile(path);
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

class PipeWireCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing =
        Desktop_missing({"pipewire", "wireplumber", "wpctl", "pw-record", "dbus-run-session", "aplay"});
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/deps.sh installs it)";
    lab = std::make_unique<NetnsLab>(2, "pwc");
    ASSERT_TRUE(lab->ok()) << lab->error();
    for (int i = 0; i < 2; ++i) {
      cards[i] = std::make_unique<EngineProcess>(*lab, i, "sonvex-pwc", "/dev/shm");
      ASSERT_EQ(cards[i]->start(), "") << cards[i]->log();  // 2 + 2 channels
    }
    // A's render channels 0, 1 to B's unicast slot 0, into B's capture 0, 1.
    ASSERT_EQ(CardLink_connect(*cards[0], *cards[1]), "");
    ASSERT_TRUE(desk.open(cards[1]->runDir()));
  }
  void TearDown() override {
    desk.end();  // the servers end before the cards go
    for (auto& c : cards) c.reset();
    lab.reset();
  }

  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<EngineProcess> cards[2];
  DesktopSession desk{"sonvex-pwc"};
};

}  // namespace

TEST_F(PipeWireCapture, PwRecordGetsTheNetworksFramesBitExactAt24BitsInOneRun) {
  const EngineProcess& a = *cards[0];
  const EngineProcess& b = *cards[1];
  const std::string& dir = desk.dir;
  ASSERT_EQ(desk.writeDropIn(b.runDir()), "");
  const Frames sent = CardLink_labelled(5 * 48000);
  writeWav32(dir + "/sent.wav", 48000, sent);
  for (const EngineProcess* c : {&a, &b}) ASSERT_EQ(c->ask(R"({"ops":"resetPerformStats"})"), kSucc);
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
      a.runDir() + " timeout 30 aplay -q -D out_stereo-00 " + dir +
      "/sent.wav; "
      "echo \"aplay $?\"; sleep 1; echo clients-end; kill -INT $rec; wait $rec; echo \"pw-record $?\"; "
      "kill $wp $pw; wait";
  Child& s = desk.run({"dbus-run-session", "--", "sh", "-c", script});
  ASSERT_NE(s.waitMs(90000), -1) << s.stderrText();
  const std::string log = s.stderrText();
  ASSERT_NE(log.find("aplay 0"), std::string::npos) << log;
  // pw-record 0.3.65 ends with status 1 when interrupted: its file judges it.
  const std::string stats = b.ask(R"({"ops":"getUcastStats","sdpId":"0"})");
  const long lateA = Kit_perfMax(a.ask(R"({"ops":"getPerformStats"})"), "i2s_poll");
  const long lateB = Kit_perfMax(b.ask(R"({"ops":"getPerformStats"})"), "i2s_poll");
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
  const long late = Kit_member(stats, "exceedDelay"), early = Kit_member(stats, "tooEarly");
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
