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

#include "ipc/ControlChannel.h"
#include "support/Netns.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool waitFor(const std::function<bool()>& pred, int maxMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(maxMs);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// The number after "key":" in a flat answer (-1 when absent).
long member(const std::string& answer, const std::string& key) {
  const size_t at = answer.find("\"" + key + "\":\"");
  return at == std::string::npos ? -1 : std::strtol(answer.c_str() + at + key.size() + 4, nullptr, 10);
}

// The "max" of a counter pair in a getPerformStats answer.
long perfMax(const std::string& answer, const std::string& key) {
  const size_t at = answer.find("\"" + key + "\"");
  const size_t max = at == std::string::npos ? at : answer.find("\"max\":\"", at);
  return max == std::string::npos ? -1 : std::strtol(answer.c_str() + max + 7, nullptr, 10);
}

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
  std::string dir;
  std::vector<pid_t> audio{-1, -1}, route{-1, -1};
  int ctl = -1;  // the controller's UDP socket, in the third host

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
    lab = std::make_unique<NetnsLab>(3, "scl", "10.67.0");
    ASSERT_TRUE(lab->ok()) << lab->error();
    char tmpl[] = "/tmp/sonvex-silent-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_TRUE(lab->runIn(2, [&] {
      ctl = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9995);
      if (ctl >= 0 && bind(ctl, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(ctl);
        ctl = -1;
      }
    }));
    ASSERT_GE(ctl, 0);
  }
  void TearDown() override {
    if (!lab) return;
    for (pid_t p : route)
      if (p > 0) lab->stop(p, SIGKILL);
    for (pid_t p : audio)
      if (p > 0) lab->stop(p);
    if (ctl >= 0) close(ctl);
    lab.reset();
    if (!dir.empty() && std::system(("rm -rf '" + dir + "'").c_str()) != 0) ADD_FAILURE();
  }

  std::string socketOf(int c) const { return dir + "/run" + std::to_string(c) + "/" + CONTROL_SOCKET_NAME; }
  std::string routeLog(int c) const { return readFile(dir + "/route" + std::to_string(c) + ".log"); }
  std::string devId(int c) const { return "dUvuZuze-000000b" + std::to_string(c); }

  std::string askEngine(int c, const std::string& request) const {
    char answer[CONTROL_BUF_BYTES];
    const int n = ControlChannel_exchange(socketOf(c).c_str(), request.c_str(), answer, sizeof answer);
    return n < 0 ? "" : std::string(answer, static_cast<size_t>(n));
  }

  void startCard(int c) {
    const std::string run = dir + "/run" + std::to_string(c);
    audio[static_cast<size_t>(c)] = lab->start(c, "exec " + std::string(SONVEX_BUILD_DIR) +
                                                      "/driver/entry/SonvexAudio --run-dir " + run,
                                               dir + "/audio" + std::to_string(c) + ".log");
    ASSERT_GT(audio[static_cast<size_t>(c)], 0);
    ASSERT_TRUE(waitFor([&] { return askEngine(c, R"({"ops":"getSampleRate"})").find("succ") != std::string::npos; },
                        20000));
    for (const std::string& r :
         {R"({"ops":"setEthName","name":")" + lab->address(c) + "\"}",
          std::string(R"({"ops":"setChNum","phyRx":"2","phyTx":"2","dspFromNet":"0","dspToNet":"0"})"),
          std::string(R"({"ops":"stepDeviceStatus"})"), std::string(R"({"ops":"stepDeviceStatus"})")})
      ASSERT_EQ(askEngine(c, r), R"({"result":"succ"})") << r;
    route[static_cast<size_t>(c)] =
        lab->start(c,
                   "SONVEX_RUN_DIR=" + run + " exec " + std::string(SONVEX_BUILD_DIR) + "/daemon/SonvexRoute bindIp=" +
                       lab->address(c) + " model=dUvuZuze devId=" + devId(c) + " filePath=" + dir + "/_route" +
                       std::to_string(c),
                   dir + "/route" + std::to_string(c) + ".log");
    ASSERT_GT(route[static_cast<size_t>(c)], 0);
    ASSERT_TRUE(waitFor([&] { return routeLog(c).find("self: ucastNumRx=") != std::string::npos; }, 20000))
        << routeLog(c);
  }

  // Sends a request to a card's port 9995; the answer that echoes it.
  std::string ask(int c, const std::string& text) {
    char buf[2048];
    while (recv(ctl, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9995);
    to.sin_addr.s_addr = htonl(lab->addressHost(c));
    if (sendto(ctl, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return "";
    const auto end = Clock::now() + std::chrono::milliseconds(3000);
    while (Clock::now() < end) {
      pollfd p{ctl, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(ctl, buf, sizeof buf, 0);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)).rfind(text.substr(0, text.size() - 1), 0) == 0)
        return std::string(buf, static_cast<size_t>(n));
    }
    return "";
  }
};

TEST_F(SilentClientsAudio, NoUnicastFrameIsLostWhileSilentClientsComeAndGo) {
  if (IsSkipped() || HasFatalFailure()) return;
  startCard(0);  // A, receives
  startCard(1);  // B, sends
  const std::string map = R"({"ops":"setUcastRx","srcDevId":")" + devId(1) + R"(","srcChId":"0","dstChId":"0"})";
  ASSERT_NE(ask(0, map).find(R"("result":"succ")"), std::string::npos) << routeLog(0);
  const std::string statsReq = R"({"ops":"getUcastStats","sdpId":"0"})";
  ASSERT_TRUE(waitFor([&] { return member(askEngine(0, statsReq), "total") > 1000; }, 20000))
      << "the stream never reached A\nA:\n" << routeLog(0) << "\nB:\n" << routeLog(1);
  const long rate = member(askEngine(1, R"({"ops":"getSampleRate"})"), "sampleRate");
  const long frames = member(askEngine(1, R"({"ops":"getPacketSize"})"), "frameNum");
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

  const long got = member(after, "total") - member(before, "total");
  const long expected = static_cast<long>(seconds * static_cast<double>(rate) / static_cast<double>(frames));
  const long gaps = member(after, "notContinue") - member(before, "notContinue");
  const long lateA = perfMax(askEngine(0, R"({"ops":"getPerformStats"})"), "i2s_poll");
  const long lateB = perfMax(askEngine(1, R"({"ops":"getPerformStats"})"), "i2s_poll");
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
