// One sound card for the alignment bench: an engine on a monotonic clock with
// stand-in endpoints, timer and transport, its control server in runDir, and
// the panel's PTP follower on the adapter of ip, giving its offsets to this
// engine through libtavAudio. Runs until SIGINT or SIGTERM.
//   panel_ptp_card <ip> <runDir> <libtavAudio.so>
#include <signal.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "driver/TimerManager.h"
#include "driver/linux/ControlServer.h"
#include "panel/Dev.h"
#include "panel/Ptp.h"
#include "panel/common.h"
#include "panel/utils.h"
#include "support/FakePlatform.h"

namespace {
struct MonotonicClock : EngineClock {
  uint64_t nowNs() override { return time_get_ns_sys(); }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <ip> <runDir> <libtavAudio.so>\n", argv[0]);
    return 2;
  }
  QCoreApplication app(argc, argv);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // threads below inherit the mask

  FakePlatform fp;
  MonotonicClock clock;
  EnginePlatform plat = fp.platform();
  plat.clock = &clock;
  auto engine = std::make_unique<Engine>();
  TimerManager_init(engine.get(), plat);
  ControlServer server;
  char error[256] = "";
  if (!server.open(engine.get(), argv[2], error, sizeof error) || !server.start()) {
    std::fprintf(stderr, "control server: %s\n", error);
    return 1;
  }
  setenv("SONVEX_RUN_DIR", argv[2], 1);
  bridge_setLibraryPath(QString::fromLocal8Bit(argv[3]));

  g_dev.ip = ip_strToU32(argv[1]);
  s_thread_319.port = 319;
  s_thread_319.func = handleUdp_319;
  s_thread_320.port = 320;
  s_thread_320.func = handleUdp_320;
  MyThread_start(s_thread_319);
  MyThread_start(s_thread_320);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  MyThread_stop(s_thread_319);
  MyThread_stop(s_thread_320);
  server.close();
  TimerManager_stop(engine.get());
  return 0;
}
