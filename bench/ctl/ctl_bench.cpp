// Control path figures: requests per second over the control socket, and the
// cost of reading six members of a 300-byte request with our codec against
// RapidJSON parsing the same text; then answers per second and answer times
// of one client while 0, 10 and 100 silent connections are held open for
// five seconds (each one the engine closes is opened again). Bounded in
// count and time; prints figures only.
#include <fcntl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/TimerManager.h"
#include "ipc/ControlChannel.h"
#include "driver/linux/ControlServer.h"
#include "myAes67Comm/Engine.h"
#include "myAes67Comm/Json.h"
#include "myAes67Comm/Msg.h"
#include "support/FakePlatform.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const char* REQUEST =
    R"({"ops":"setUcastTx","sdpId":"3","sdp":{"srcIp":"192.168.10.21","dstIp":"192.168.10.22",)"
    R"("dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"4294967295"},)"
    R"("srcChIdArr":["0","1"],"dstMac":["0x0","0x1d","0xc1","0x2a","0x33","0x7f"],)"
    R"("note":"padding a real request does not carry, 300 bytes"})";

volatile int sink;

// Six members: ops, sdpId, and srcIp, dstIp, dstPort, chNum of "sdp".
int ourCodec(const char* text) {
  char v[6][64];
  const char* sdp = nullptr;
  if (!Json_getValue(text, "ops", v[0], sizeof(v[0])) || !Json_getValue(text, "sdpId", v[1], sizeof(v[1])) ||
      !Json_getRaw(text, "sdp", &sdp) || !Json_getValue(sdp, "srcIp", v[2], sizeof(v[2])) ||
      !Json_getValue(sdp, "dstIp", v[3], sizeof(v[3])) || !Json_getValue(sdp, "dstPort", v[4], sizeof(v[4])) ||
      !Json_getValue(sdp, "chNum", v[5], sizeof(v[5])))
    std::abort();
  return v[0][0] + v[5][0];
}

int rapid(const char* text) {
  rapidjson::Document d;
  d.Parse(text);
  if (d.HasParseError()) std::abort();
  const rapidjson::Value& sdp = d["sdp"];
  const char* v[6] = {d["ops"].GetString(),    d["sdpId"].GetString(),   sdp["srcIp"].GetString(),
                      sdp["dstIp"].GetString(), sdp["dstPort"].GetString(), sdp["chNum"].GetString()};
  return v[0][0] + v[5][0];
}

// Best of several rounds: other work on the machine only ever adds time.
template <typename F>
double nsPerCall(F f, const char* text, int n) {
  for (int i = 0; i < n / 10; ++i) sink = f(text);  // warm-up
  double best = 1e30;
  for (int round = 0; round < 9; ++round) {
    const auto t0 = Clock::now();
    for (int i = 0; i < n / 9; ++i) sink = f(text);
    const double ns = secondsSince(t0) * 1e9 / (n / 9);
    best = ns < best ? ns : best;
  }
  return best;
}

void codecFigures() {
  const int n = 450000;
  const double ours = nsPerCall(ourCodec, REQUEST, n);
  const double theirs = nsPerCall(rapid, REQUEST, n);
  std::printf("six members of a %zu-byte request: our codec %.0f ns, RapidJSON parse + lookup %.0f ns, "
              "ratio ours/RapidJSON %.2f\n",
              std::strlen(REQUEST), ours, theirs, ours / theirs);
}

// The same requests without the socket: what the dispatcher and the
// envelope cost, so the socket's share of a request shows.
void inProcessFigures() {
  FakePlatform fake;
  auto engine = std::make_unique<Engine>();
  TimerManager_init(engine.get(), fake.platform());
  std::vector<char> payload(MSG_PAYLOAD_BYTES);
  std::vector<char> answer(MSG_ANSWER_BYTES);
  struct Load {
    const char* name;
    const char* request;
  } loads[] = {{"getDscp", R"({"ops":"getDscp"})"},
               {"debug_setPhyGenSin (last name)", R"({"ops":"debug_setPhyGenSin","isTx":"0","phyChId":"-1"})"},
               {"setUcastTx (300 bytes)", REQUEST}};
  for (const Load& l : loads) {
    const int n = 200000;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      payload[0] = '\0';
      const bool ok = Msg_device_handleJson(engine.get(), l.request, payload.data(), payload.size());
      sink = Msg_buildRespond(answer.data(), answer.size(), ok, engine->reason, payload.data(),
                              static_cast<int>(std::strlen(payload.data())));
    }
    const double s = secondsSince(t0);
    std::printf("in process,     %-30s: %.0f requests/s (%.2f us each)\n", l.name, n / s, s * 1e6 / n);
  }
}

void socketFigures() {
  char dir[] = "/tmp/sonvex-ctl-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  FakePlatform fake;
  auto engine = std::make_unique<Engine>();
  TimerManager_init(engine.get(), fake.platform());
  ControlServer server;
  char error[256];
  if (!server.open(engine.get(), dir, error, sizeof(error)) || !server.start()) {
    std::printf("control server: %s\n", error);
    std::exit(1);
  }
  struct Load {
    const char* name;
    const char* request;
    int clients;
  } loads[] = {{"getDscp", R"({"ops":"getDscp"})", 1},
               {"getAllPhyGainRx", R"({"ops":"getAllPhyGainRx"})", 1},
               {"setUcastTx (300 bytes)", REQUEST, 1},
               {"getDscp", R"({"ops":"getDscp"})", 4}};
  for (const Load& l : loads) {
    const int perClient = 20000 / l.clients;
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < l.clients; ++c) {
      threads.emplace_back([&] {
        char answer[CONTROL_BUF_BYTES];
        for (int i = 0; i < perClient; ++i) {
          if (ControlChannel_exchange(server.socketPath(), l.request, answer, sizeof(answer)) < 0) std::abort();
        }
      });
    }
    for (auto& t : threads) t.join();
    const double s = secondsSince(t0);
    std::printf("control socket, %-24s %d client(s): %.0f requests/s (%.1f us each)\n", l.name, l.clients,
                perClient * l.clients / s, s * 1e6 / (perClient * l.clients));
  }
  server.close();
  unlink((std::string(dir) + "/" + CONTROL_LOCK_NAME).c_str());
  rmdir(dir);
}

// A connection that says nothing: non-blocking, so a full backlog does not
// hold the opener; -1 when it could not connect now.
int openSilent(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Keeps count silent connections open until stop: those the engine closed
// (or that could not connect yet) are opened again within 50 ms.
void holdSilent(const char* path, int count, const std::atomic<bool>* stop, std::atomic<int>* reopened) {
  std::vector<int> fds(static_cast<size_t>(count), -1);
  while (!stop->load()) {
    for (int& fd : fds) {
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) continue;  // still open, nothing from the engine
        close(fd);
        ++*reopened;
      }
      fd = openSilent(path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

void silentFigures() {
  char dir[] = "/tmp/sonvex-ctl-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  FakePlatform fake;
  auto engine = std::make_unique<Engine>();
  TimerManager_init(engine.get(), fake.platform());
  ControlServer server;
  char error[256];
  if (!server.open(engine.get(), dir, error, sizeof(error)) || !server.start()) {
    std::printf("control server: %s\n", error);
    std::exit(1);
  }
  // Five seconds a level: long enough for the engine's 2 s request deadline
  // to close silent connections, which are then opened again.
  const int maxAnswers = 300000;
  const double seconds = 5;
  for (const int silent : {0, 10, 100}) {
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::thread holder(holdSilent, server.socketPath(), silent, &stop, &reopened);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the silent ones are open
    std::vector<double> us;
    int failed = 0;
    const auto t0 = Clock::now();
    while (static_cast<int>(us.size()) + failed < maxAnswers && secondsSince(t0) < seconds) {
      char answer[CONTROL_BUF_BYTES];
      const auto a = Clock::now();
      const int n = ControlChannel_exchange(server.socketPath(), R"({"ops":"getDscp"})", answer, sizeof(answer));
      if (n > 0)
        us.push_back(secondsSince(a) * 1e6);
      else
        ++failed;
    }
    const double s = secondsSince(t0);
    stop = true;
    holder.join();
    std::sort(us.begin(), us.end());
    auto pct = [&](double q) { return us.empty() ? 0.0 : us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
    std::printf("%3d silent connections held open: %zu answers in %.2f s, %.0f answers/s, p50 %.0f us, p99 %.0f us, "
                "max %.0f us, %d without answer; silent ones closed by the engine and opened again: %d\n",
                silent, us.size(), s, static_cast<double>(us.size()) / s, pct(0.50), pct(0.99), us.empty() ? 0.0 : us.back(), failed,
                reopened.load());
    std::fflush(stdout);
  }
  server.close();
  unlink((std::string(dir) + "/" + CONTROL_LOCK_NAME).c_str());
  rmdir(dir);
}

}  // namespace

int main() {
  codecFigures();
  inProcessFigures();
  socketFigures();
  silentFigures();
  return 0;
}
