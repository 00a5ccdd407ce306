// Control path figures: requests per second over the control socket, and the
// cost of reading six members of a 300-byte request with our codec against
// RapidJSON parsing the same text. Bounded in count; prints figures only.
#include <rapidjson/document.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/TimerManager.h"
#include "driver/linux/ControlChannel.h"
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

}  // namespace

int main() {
  codecFigures();
  inProcessFigures();
  socketFigures();
  return 0;
}
