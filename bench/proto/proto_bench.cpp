// Figures of the control protocol and the driver sync:
//  1. control requests answered per second: this process runs the daemon's
//     loop dispatch (route_pollOnce) on a loopback socket, a second process
//     (forked) keeps 16 requests in flight for at most 2 s / 400000 requests;
//  2. one sync pass over full tables (64 + 64 channels, 64 + 64 unicast and
//     4 + 4 multicast streams, the engine's most) against the driver's command code in
//     process: CPU time and requests, first on an empty driver, then settled.
// Loopback only; nothing is sent to the outside (notifications go to no
// socket).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "myAes67Comm/Limits.h"
#include "myAes67Route/main_c.h"
#include "myAes67Route/periodWork_c.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/routeNet.h"
#include "proto/EngineKit.h"
#include "proto/InProcEngine.h"

namespace {

// Times the daemon's own functions on device tables filled by fullTables and prints the figures
// beside their goals. The three measurements run one after another from main, and each builds its
// own Dev, so none inherits entries from the one before. Both sync measurements call
// periodWork_syncToKo once on a fresh engine, then repeatedly on the same one, and count the set
// requests that still go out. The request measurement forks a client that sends kMix in rotation,
// serves it with route_pollOnce, and takes its result back through a pipe.
void quiet(const char*, void*) {}

// The caller picks the clock: CLOCK_MONOTONIC gives elapsed time, CLOCK_PROCESS_CPUTIME_ID the CPU
// time of this process alone, so the forked client's work stays out of the daemon's figure.
double nowS(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void baseDev(Dev& d, int chNum, int ucastNum, int mcastNum, uint32_t self = 0x7F000001) {
  Dev_reset(d);
  strcpy(d.devId, "dUvuZuze-00000001");
  strcpy(d.name, "bench");
  d.ip = self;
  d.port = 9995;
  d.chNumRx = d.chNumTx = d.phyChNumRx = d.phyChNumTx = chNum;
  d.ucastNumRx = d.ucastNumTx = ucastNum;
  d.mcastNumRx = d.mcastNumTx = mcastNum;
  d.sampleRate = 48000;
  d.sampleByteNum = 3;
  d.pFrameNum = 48;
  d.delayUs = 5000;
  d.dscp = 34;
  d.canWork = 1;
  d.ctlSock = -1;
  d.groupSock = -1;  // notifications go nowhere
  d.mcastIp = 0xEF0000BC;
}

// Every table as full as the engine allows: 64 + 64 channels, 64 + 64 unicast
// streams, RTP_MAX_MCAST_NUM (4) multicast streams each way with 4 channels.
void fullTables(Dev& d, uint32_t self = 0x7F000001) {
  baseDev(d, 64, 64, RTP_MAX_MCAST_NUM, self);
  for (int c = 0; c < 64; ++c) {
    d.rxChArr[c] = c;
    snprintf(d.rtpChArr[c].srcDevId, ROUTE_TEXT_BYTES, "peer-%d", c);
    d.rtpChArr[c].srcChId = 0;
    d.phyGainArrTx[c] = -6.0f;
    d.phyGainArrRx[c] = -3.0f;
    d.phyMuteArrTx[c] = c % 2;
  }
  for (int i = 0; i < 64; ++i) {
    SdpRx& r = d.ucastArrRx[i];
    r.sdp = sdpInfo{0x0A000100u + static_cast<uint32_t>(i), self, 5004, 1, 3, 0};
    r.rtpChIdArr[0] = i;
    SdpTx& t = d.ucastArrTx[i];
    t.sdp = sdpInfo{self, 0x0A000100u + static_cast<uint32_t>(i), 5004, 2, 3, i};
    t.srcChIdArr[0] = i;
    t.srcChIdArr[1] = (i + 1) % 64;
    memset(t.dstMac, 0xff, 6);
  }
  for (int i = 0; i < RTP_MAX_MCAST_NUM; ++i) {
    SdpRx& r = d.mcastArrRx[i];
    r.sdp = sdpInfo{0x0A000200u + static_cast<uint32_t>(i), 0xEF010000u + static_cast<uint32_t>(i), 5004, 4, 3, 0};
    // Stream 0 fills network channels 0 to 3 and stream 3 fills 12 to 15, channels which the
    // unicast entries 0 to 15 name as well.
    for (int k = 0; k < 4; ++k) r.rtpChIdArr[k] = i * 4 + k;
    SdpTx& t = d.mcastArrTx[i];
    t.sdp = sdpInfo{self, 0xEF020000u + static_cast<uint32_t>(i), 5004, 4, 3, 0};
    for (int k = 0; k < 4; ++k) t.srcChIdArr[k] = i * 4 + k;
    snprintf(t.name, ROUTE_TEXT_BYTES, "stream %d", i);
    // Works from the destination group, so the sdp above must be filled in before this call.
    Dev_mcastMac(t.sdp.dstIp, t.dstMac);
  }
}

// ---------------------------------------------------------------- requests per second

const char* const kMix[] = {
    "{\"ops\":\"getAllRxCh\",\"idStart\":\"0\"}",
    "{\"ops\":\"getAllChNameRx\",\"idStart\":\"0\"}",
    "{\"ops\":\"setPhyGainDbTx\",\"id\":\"1\",\"val\":\"-3.5\"}",
    "33301",
    "44401",
    "{\"ops\":\"getCustomStr\"}",
    "{\"ops\":\"setChNameTx\",\"name\":\"kick\",\"id\":\"2\"}",
    "{\"ops\":\"getAllPhyGainDbTx\",\"idStart\":\"0\"}",
};

// Crosses the pipe as raw bytes, which works because both ends are the same program after a fork;
// keep it free of pointers and of members that own memory.
struct ClientResult {
  long answered;
  double seconds;
};

// The second process: keeps `window` requests in flight.
ClientResult runClient(uint16_t port, double maxSeconds, long maxRequests, int window) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const size_t mixNum = sizeof kMix / sizeof kMix[0];
  long sent = 0, answered = 0;
  const double t0 = nowS(CLOCK_MONOTONIC);
  auto sendOne = [&] {
    // The index follows the count of successful sends, so a send that fails leaves the same
    // request next in turn; with 8 entries, the ninth request is the first text again.
    const char* r = kMix[static_cast<size_t>(sent) % mixNum];
    if (send(s, r, strlen(r), 0) >= 0) ++sent;
  };
  for (int k = 0; k < window; ++k) sendOne();
  char buf[2048];
  while (answered < maxRequests && nowS(CLOCK_MONOTONIC) - t0 < maxSeconds) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 200) != 1) {  // a lost datagram: refill the window
      for (int k = 0; k < window; ++k) sendOne();
      continue;
    }
    // One answer releases one new request, which holds the number in flight steady at the window
    // size; only 200 ms of silence sends a whole window again.
    if (recv(s, buf, sizeof buf, 0) > 0) {
      ++answered;
      sendOne();
    }
  }
  const double dt = nowS(CLOCK_MONOTONIC) - t0;
  close(s);
  return {answered, dt};
}

void benchRequests() {
  InProcEngine drv;
  drv.start(64, 64, RTP_MAX_MCAST_NUM);
  std::unique_ptr<Dev> devp = std::make_unique<Dev>();
  Dev& dev = *devp;
  fullTables(dev);
  for (int c = 0; c < 64; ++c) snprintf(dev.chNameArrRx[c], ROUTE_TEXT_BYTES, "capture channel %02d", c);

  const int srv = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
  // The port was left zero, so the kernel picks a free one; getsockname below reads it back for
  // the client.
  if (srv < 0 || bind(srv, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    printf("requests: no loopback socket\n");
    return;
  }
  socklen_t alen = sizeof addr;
  getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &alen);
  const uint16_t port = ntohs(addr.sin_port);
  dev.ctlSock = srv;

  int pipeFd[2];
  if (pipe(pipeFd) != 0) return;
  // The socket is already bound, so requests the child sends before the parent starts polling wait
  // in its receive buffer.
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFd[0]);
    const ClientResult r = runClient(port, 2.0, 400000, 16);
    if (write(pipeFd[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
    // _exit skips the destructors and the stdio flush, so output still buffered from the earlier
    // measurements is not printed a second time by the child.
    _exit(0);
  }
  // The parent must drop its write end: if the child dies without a result, the read further down
  // then sees end of file and does not block forever.
  close(pipeFd[1]);
  const double c0 = nowS(CLOCK_PROCESS_CPUTIME_ID);
  const double t0 = nowS(CLOCK_MONOTONIC);
  long handled = 0;
  int status = 0;
  bool done = false;
  while (!done && nowS(CLOCK_MONOTONIC) - t0 < 6.0) {
    const int got = route_pollOnce(dev, -1);
    handled += got;
    // The child is checked only when no datagram was handled, so under load the loop spends no
    // poll or waitpid of its own, and waiting requests are served before the child's end is
    // noticed.
    if (got == 0) {
      pollfd p{srv, POLLIN, 0};
      poll(&p, 1, 5);
      done = waitpid(child, &status, WNOHANG) == child;
    }
  }
  if (!done) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  const double cpu = nowS(CLOCK_PROCESS_CPUTIME_ID) - c0;
  ClientResult r{0, 0};
  // The small result fits the pipe's buffer, so the child could write it and exit before this
  // read. A short or empty read, as after a kill, counts as no answers, and the rate becomes 0.
  if (read(pipeFd[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {0, 0};
  close(pipeFd[0]);
  close(srv);
  const double rate = r.seconds > 0 ? static_cast<double>(r.answered) / r.seconds : 0;
  printf("control requests (mix of %zu, 16 in flight, second process, loopback):\n", sizeof kMix / sizeof kMix[0]);
  printf("  answered %ld in %.2f s = %.0f requests/s   (goal >= 20000)  %s\n", r.answered, r.seconds, rate,
         rate >= 20000 ? "ok" : "BELOW GOAL");
  printf("  daemon side: %ld datagrams handled, %.2f us CPU each\n", handled,
         handled > 0 ? cpu * 1e6 / static_cast<double>(handled) : 0.0);
}

// ---------------------------------------------------------------- sync pass

void benchSync() {
  InProcEngine drv;
  if (!drv.start(64, 64, RTP_MAX_MCAST_NUM)) printf("sync: the engine refused its counts\n");
  std::unique_ptr<Dev> devp = std::make_unique<Dev>();
  Dev& dev = *devp;
  fullTables(dev);

  drv.requests = drv.sets = 0;
  double c0 = nowS(CLOCK_PROCESS_CPUTIME_ID);
  periodWork_syncToKo(dev);
  const double firstCpu = nowS(CLOCK_PROCESS_CPUTIME_ID) - c0;
  const long firstReq = drv.requests, firstSets = drv.sets;

  std::vector<double> cpu;
  long settledReq = 0, settledSets = 0;
  for (int k = 0; k < 21; ++k) {
    drv.requests = drv.sets = 0;
    c0 = nowS(CLOCK_PROCESS_CPUTIME_ID);
    periodWork_syncToKo(dev);
    cpu.push_back(nowS(CLOCK_PROCESS_CPUTIME_ID) - c0);
    settledReq = drv.requests;
    // The largest count over the 21 passes is kept, so a single pass that still sets something
    // misses the goal; the request count is simply the last pass's.
    settledSets = std::max(settledSets, drv.sets);
  }
  std::sort(cpu.begin(), cpu.end());
  printf("sync pass, full tables, driver command code in process (no socket):\n");
  printf("  first pass (empty driver): %.3f ms CPU, %ld requests, %ld sets\n", firstCpu * 1e3, firstReq, firstSets);
  printf("  settled pass (median of 21): %.3f ms CPU, %ld requests, %ld sets   (goal: 0 sets)  %s\n",
         cpu[cpu.size() / 2] * 1e3, settledReq, settledSets, settledSets == 0 ? "ok" : "GOAL MISSED");
  printf("  (each request costs one exchange on the control socket more in the real daemon)\n");
}

// The same against a SonvexAudio process in a network namespace of our own
// (root only): each request is an exchange on its control socket.
void benchSyncRealEngine() {
  if (geteuid() != 0) {
    printf("sync pass against the engine process: skipped (needs root for the namespace)\n");
    return;
  }
  NetnsLab lab(1, "pbn", "10.49.0");
  if (!lab.ok()) {
    printf("sync pass against the engine process: no namespace (%s)\n", lab.error().c_str());
    return;
  }
  EngineProcess engine(lab, 0, "sx-proto-en");
  // start returns an error text, and an empty one means the engine is up.
  if (!engine.start(protoSetup(64, 64)).empty()) {
    printf("sync pass against the engine process: engine did not start\n");
    return;
  }
  EngineChannel channel(engine.socket());
  std::unique_ptr<Dev> devp = std::make_unique<Dev>();
  Dev& dev = *devp;
  fullTables(dev, lab.addressHost(0));
  auto onePass = [&](double* cpu, double* wall, long* req, long* sets) {
    // The request log is static, not tied to this channel object, so it is cleared for each pass,
    // and before the clocks are read so that clearing is not timed.
    EngineChannel::requests.clear();
    const double c0 = nowS(CLOCK_PROCESS_CPUTIME_ID), t0 = nowS(CLOCK_MONOTONIC);
    periodWork_syncToKo(dev);
    *cpu = nowS(CLOCK_PROCESS_CPUTIME_ID) - c0;
    *wall = nowS(CLOCK_MONOTONIC) - t0;
    *req = static_cast<long>(EngineChannel::requests.size());
    *sets = static_cast<long>(EngineChannel::withPrefix("set").size());
  };
  double cpu = 0, wall = 0;
  long req = 0, sets = 0;
  onePass(&cpu, &wall, &req, &sets);
  printf("sync pass, full tables, SonvexAudio process (control socket):\n");
  printf("  first pass: %.2f ms wall, %.2f ms daemon CPU, %ld requests, %ld sets\n", wall * 1e3, cpu * 1e3, req, sets);
  std::vector<double> walls, cpus;
  long maxSets = 0;
  for (int k = 0; k < 11; ++k) {
    onePass(&cpu, &wall, &req, &sets);
    walls.push_back(wall);
    cpus.push_back(cpu);
    maxSets = std::max(maxSets, sets);
  }
  // Wall and CPU times are sorted apart, so the two medians (index 5 of 11) may come from
  // different passes.
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  printf("  settled pass (median of 11): %.2f ms wall, %.2f ms daemon CPU, %ld requests, %ld sets   (goal: 0 sets)  %s\n",
         walls[5] * 1e3, cpus[5] * 1e3, req, maxSets, maxSets == 0 ? "ok" : "GOAL MISSED");
}

}  // namespace

int main() {
  routeLog_setSink(quiet, nullptr);
  benchSync();
  benchSyncRealEngine();
  benchRequests();
  // The exit code is 0 even when a goal is missed or a measurement is skipped; the verdicts are in
  // the printed text only.
  return 0;
}
