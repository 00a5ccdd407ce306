// Two cards in network namespaces, each a SonvexAudio and a SonvexRoute: B
// sends a unicast stream that A's daemon negotiated and keeps alive from the
// loop that also calls A's engine. While silent clients come and go on A's
// engine socket, B must keep A's stream (never aged out) and A must receive
// every period of it, judged by the packets A's engine counts against the
// periods that passed. Needs root (namespaces).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Netns.h"
#include "support/ProgramKit.h"

namespace {

using Clock = std::chrono::steady_clock;

// Connections that say nothing to a control socket, held open for a while,
// closed and opened again, until stop.
void churnSilent(const std::string& path, int count, const std::atomic<bool>* stop, std::atomic<int>* opened) {
  std::vector<int> fds(static_cast<size_t>(count), -1);
  std::vector<Clock::time_point> until(static_cast<size_t>(count));
  unsigned step = 0;
  while (!stop->load()) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] >= 0 && Clock::now() < until[i]) continue;
      if (fds[i] >= 0) close(fds[i]);
      fds[i] = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      if (fds[i] >= 0 && connect(fds[i], reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++*opened;
      // Held 2 to 4 s, staggered: some come while others go.
      until[i] = Clock::now() + std::chrono::milliseconds(2000 + (step++ * 700) % 2000);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

class SilentClientsAudio : public ::testing::Test {
 protected:
  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<LabCards> kit;  // two cards, the controller in the third host

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
    lab = std::make_unique<NetnsLab>(3, "scl", "10.67.0");
    ASSERT_TRUE(lab->ok()) << lab->error();
    kit = std::make_unique<LabCards>(*lab, 2, "sonvex-silent");
    ASSERT_TRUE(kit->controller().ok());
  }
  void TearDown() override {
    kit.reset();
    lab.reset();
  }

  std::string socketOf(int c) const { return kit->engine(c).socket(); }
  std::string routeLog(int c) const { return kit->route(c).log(); }
  std::string devId(int c) const { return "dUvuZuze-000000b" + std::to_string(c); }
  std::string askEngine(int c, const std::string& request) const { return kit->engine(c).ask(request); }

  void startCard(int c) {
    EngineProcess& e = kit->engine(c);
    ASSERT_EQ(e.start(), "") << e.log();  // 2 + 2 channels
    RouteSetup s;
    s.devId = devId(c);
    ASSERT_TRUE(kit->route(c).start(s)) << routeLog(c);
  }

  // Sends a request to a card's port 9995; the answer that echoes it.
  std::string ask(int c, const std::string& text) { return kit->controller().ask(lab->addressHost(c), text, 3000); }
};

TEST_F(SilentClientsAudio, NoUnicastFrameIsLostWhileSilentClientsComeAndGo) {
  if (IsSkipped() || HasFatalFailure()) return;
  startCard(0);  // A, receives
  startCard(1);  // B, sends
  const std::string map = R"({"ops":"setUcastRx","srcDevId":")" + devId(1) + R"(","srcChId":"0","dstChId":"0"})";
  ASSERT_NE(ask(0, map).find(R"("result":"succ")"), std::string::npos) << routeLog(0);
  const std::string statsReq = R"({"ops":"getUcastStats","sdpId":"0"})";
  ASSERT_TRUE(Kit_waitUntil([&] { return Kit_member(askEngine(0, statsReq), "total") > 1000; }, 20000, 50))
      << "the stream never reached A\nA:\n"
      << routeLog(0) << "\nB:\n"
      << routeLog(1);
  const long rate = Kit_member(askEngine(1, R"({"ops":"getSampleRate"})"), "sampleRate");
  const long frames = Kit_member(askEngine(1, R"({"ops":"getPacketSize"})"), "frameNum");
  ASSERT_GT(rate, 0);
  ASSERT_GT(frames, 0);
  for (int c = 0; c < 2; ++c) ASSERT_EQ(askEngine(c, R"({"ops":"resetPerformStats"})"), R"({"result":"succ"})");

  // Five silent clients on A's engine for 15 s.
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  const std::string before = askEngine(0, statsReq);
  const auto t0 = Clock::now();
  std::thread silent(churnSilent, socketOf(0), 5, &stop, &opened);
  std::this_thread::sleep_for(std::chrono::seconds(15));
  stop = true;
  silent.join();
  // A stream that stopped during the churn has had time to age out by now.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string after = askEngine(0, statsReq);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  const long got = Kit_member(after, "total") - Kit_member(before, "total");
  const long expected = static_cast<long>(seconds * static_cast<double>(rate) / static_cast<double>(frames));
  const long gaps = Kit_member(after, "notContinue") - Kit_member(before, "notContinue");
  const long lateA = Kit_perfMax(askEngine(0, R"({"ops":"getPerformStats"})"), "i2s_poll");
  const long lateB = Kit_perfMax(askEngine(1, R"({"ops":"getPerformStats"})"), "i2s_poll");
  const bool resynced = lateA > 3 * frames || lateB > 3 * frames;
  std::printf("%.1f s with %d silent connections opened: A received %ld of about %ld packets (%ld frames each), "
              "%ld timestamp gaps; tick lateness max A %ld, B %ld frames\n",
              seconds, opened.load(), got, expected, frames, gaps, lateA, lateB);
  EXPECT_GT(opened.load(), 15) << "the silent clients came and went";
  EXPECT_EQ(routeLog(1).find("clear timeout sdpTx"), std::string::npos) << "B aged A's stream out:\n" << routeLog(1);
  if (resynced) {
    // A tick more than three periods late re-anchors the sender's
    // timestamps by design: a period may be skipped then, not seconds.
    std::printf("a tick was more than 3 periods late (loaded machine): a few skipped periods allowed\n");
    EXPECT_GE(got, expected * 99 / 100) << after;
  } else {
    // Within the few periods the two reads of the statistics may differ by.
    EXPECT_GE(got, expected - 20) << after;
    EXPECT_EQ(gaps, 0) << after;
  }
}

}  // namespace
