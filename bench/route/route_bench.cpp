// Figures of the route daemon's own work: building, writing and loading the
// route file of a full table, and one call of the periodic work with every
// unicast entry active.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "myAes67Route/main_c.h"
#include "myAes67Route/reqKo.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeImpl_c.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/routeNet.h"
#include "myAes67Route/routeTasks.h"

namespace {

// Measures the route daemon's file and periodic code with the network, the driver channel and the
// log replaced by stubs, while the route file is really written. main installs the stubs, fills a
// Dev, times building, saving and loading its text, then empties three periodic tasks and times
// route_periodWork. The order matters, because later steps reuse the table and text made by
// earlier ones.
void quiet(const char*, void*) {}
bool join(int, uint32_t, uint32_t, bool) { return true; }
long sendTo(int, const void*, size_t len, uint32_t, uint16_t) { return static_cast<long>(len); }
long recvFrom(int, char*, size_t, uint32_t*, uint16_t*) { return -1; }
void sleepMs(uint32_t) {}
long sendFrom(int, const void*, size_t len, uint32_t, uint32_t, uint16_t) { return static_cast<long>(len); }
const RouteNet kNet = {join, sendTo, sendFrom, recvFrom, sleepMs};
int list(char (*paths)[REQKO_PATH_BYTES], int) {
  strcpy(paths[0], "bench");
  return 1;
}
int exchange(const char*, const char*, char* answer, size_t) {
  strcpy(answer, "{\"result\":\"succ\"}");
  // Length of the answer above without its terminator; the two must change together.
  return 17;
}
const ReqKoChannel kChannel = {list, exchange};

// 64 + 64 channels, every capture channel mapped (32 unicast, 32 multicast),
// 16 multicast streams each way, every name 20 characters.
void fullTable(Dev& dev, const char* path) {
  Dev_reset(dev);
  dev.chNumRx = dev.chNumTx = dev.phyChNumRx = dev.phyChNumTx = 64;
  dev.ucastNumRx = dev.ucastNumTx = 64;
  dev.mcastNumRx = dev.mcastNumTx = 16;
  dev.sampleRate = 48000;
  dev.pFrameNum = 48;
  dev.sampleByteNum = 3;
  dev.ip = 0x0A000001u;
  dev.filePath = path;
  strcpy(dev.devId, "dUvuZuze-00000001");
  strcpy(dev.name, "bench");
  char reason[ROUTE_REASON_BYTES];
  for (int c = 0; c < 32; ++c) Dev_setRxCh_ucast(dev, "dUvuZuze-00000002", c, c, reason);
  for (int c = 32; c < 64; ++c) {
    sdpInfo s{0x0A000009u, 0xEF010100u + static_cast<uint32_t>((c - 32) / 2), 5004, 2, 3, 0};
    Dev_setRxCh_mcast(dev, s, (c - 32) % 2, c, reason);
  }
  for (int i = 0; i < 16; ++i) {
    const int32_t chans[4] = {4 * i % 64, 4 * i % 64 + 1, 4 * i % 64 + 2, 4 * i % 64 + 3};
    char name[32];
    snprintf(name, sizeof name, "stream %02d", i);
    sdpInfo s{dev.ip, 0xEF020100u + static_cast<uint32_t>(i), 5004, 4, 3, 0};
    Dev_setSdpTx_mcast(dev, name, s, chans, reason);
  }
  for (int c = 0; c < 64; ++c) {
    snprintf(dev.chNameArrRx[c], ROUTE_TEXT_BYTES, "network receive %03d", c);
    snprintf(dev.chNameArrTx[c], ROUTE_TEXT_BYTES, "network send %03d", c);
    snprintf(dev.phyChNameArrRx[c], ROUTE_TEXT_BYTES, "playback %03d", c);
    snprintf(dev.phyChNameArrTx[c], ROUTE_TEXT_BYTES, "capture %03d", c);
    dev.phyGainArrRx[c] = -6.5f;
  }
  // Fills all but the last byte, which is left for the terminator.
  memset(dev.customStr, 'x', sizeof dev.customStr - 1);
}

// Returns the mean over n calls, loop included: 200 calls in 10 ms give 50 us. Choose n large for
// quick work and small for slow work such as disk writes.
template <typename F>
double microsPerCall(int n, F fn) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < n; ++k) fn();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / n;
}

}  // namespace

int main() {
  routeLog_setSink(quiet, nullptr);
  routeNet_set(&kNet);
  reqKo_setChannel(&kChannel);
  // A writable array, because mkdtemp puts the chosen name over the X characters in place.
  char dir[] = "/tmp/sonvex-route-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/_route";
  auto dev = std::make_unique<Dev>();
  fullTable(*dev, path.c_str());
  std::unique_ptr<char[]> text(new char[ROUTE_FILE_BUF_BYTES]);
  const long len = Dev_buildFileText(*dev, text.get(), ROUTE_FILE_BUF_BYTES);
  printf("route file of a full table: %ld bytes\n", len);
  printf("  build the text:           %8.1f us\n",
         microsPerCall(200, [&] { Dev_buildFileText(*dev, text.get(), ROUTE_FILE_BUF_BYTES); }));
  printf("  save (write, fsync, rename): %5.1f us\n", microsPerCall(50, [&] { Dev_saveToFile(*dev); }));
  auto loaded = std::make_unique<Dev>();
  printf("  load the text:            %8.1f us\n", microsPerCall(200, [&] {
           // The table is refilled before each load so that every round starts from the same
           // state; its cost is part of the printed figure.
           fullTable(*loaded, path.c_str());
           Dev_loadText(*loaded, text.get(), static_cast<size_t>(len));
         }));

  // Starts from a copy of the current task table, so the tasks not replaced below keep their
  // functions; the empty lambdas capture nothing and so convert to plain function pointers.
  RouteTasks none = routeTasks();
  none.sendUcastRequest = [](Dev&, int) {};
  none.syncToKo = [](Dev&) {};
  none.sendIAmSonvex = [](Dev&, uint32_t, uint16_t) {};
  routeTasks_set(&none);
  for (int i = 0; i < 64; ++i) {
    SdpRx& e = dev->ucastArrRx[i];
    e.sdp = sdpInfo{0x0A000002u, dev->ip, 5004, 1, 3, i};
    e.rtpChIdArr[0] = 0;
  }
  dev->needSave = 0;
  printf("periodic work, 64 unicast + 16 multicast entries active: %.3f us per call\n",
         microsPerCall(1000000, [&] { route_periodWork(*dev, 8); }));
  const std::string cmd = std::string("rm -rf '") + dir + "'";
  // The exit code tells whether the scratch directory was removed, not how the figures came out.
  return system(cmd.c_str()) == 0 ? 0 : 1;
}
