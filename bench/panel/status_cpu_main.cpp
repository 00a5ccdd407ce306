// What the status view costs: a 64 x 64 card (SonvexAudio, SonvexRoute, the
// endpoint switcher) in a private namespace, and in this process the panel's
// status poller and view (offscreen). Three phases of the same length, side
// by side: no poller (the panel without the status), poller with the view
// closed (1 poll a second), view open (meters 10 times a second, repaints).
// Figures: this process's CPU in % of one core, the engine's CPU, and the
// engine's period-step costs (getPerformStats, reset at each phase start).
//   panel_status_cpu [--seconds N]     (needs root; N per phase, default 20)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "panel/app/statusview.h"
#include "panel/status/StatusPoll.h"
#include "panel/utils.h"
#include "panel/workflow/ServiceControl.h"
#include "support/Netns.h"

namespace {

const std::string kBuild = BENCH_BUILD_DIR;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// utime + stime of pid in seconds.
double procCpuSeconds(pid_t pid) {
  QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const std::string text = f.readAll().toStdString();
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

QJsonObject engineAsk(const char* req) {
  QByteArray a;
  statusPoll_engineRequest(req, &a);
  return QJsonDocument::fromJson(a).object();
}

long num(const QJsonObject& o, const char* outer, const char* inner) {
  return o.value(QLatin1String(outer)).toObject().value(QLatin1String(inner)).toString().toLong();
}

struct Phase {
  const char* name;
  double panelPct = 0, enginePct = 0;
  long dspToRtpMaxNs = 0, rtpToDspMaxNs = 0, pollMaxNs = 0;
  long polls = 0;
};

void runPhase(Phase* p, pid_t engine, int seconds) {
  engineAsk("{\"ops\":\"resetPerformStats\"}");
  const double c0 = cpuSeconds();
  const double e0 = procCpuSeconds(engine);
  QElapsedTimer t;
  t.start();
  QEventLoop loop;  // idle like the panel's own loop
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  const double wall = static_cast<double>(t.elapsed()) / 1000.0;
  p->panelPct = 100.0 * (cpuSeconds() - c0) / wall;
  p->enginePct = 100.0 * (procCpuSeconds(engine) - e0) / wall;
  const QJsonObject perf = engineAsk("{\"ops\":\"getPerformStats\"}");
  p->dspToRtpMaxNs = num(perf, "nsCost_dspToRtp", "max");
  p->rtpToDspMaxNs = num(perf, "nsCost_rtpToDsp", "max");
  p->pollMaxNs = num(perf, "i2s_poll", "max");
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  int seconds = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::max(2, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root (a private network namespace)\n");
    return 77;
  }
  NetnsLab lab(1, "stb", "10.75.0");
  if (!lab.ok()) {
    std::fprintf(stderr, "lab: %s\n", lab.error().c_str());
    return 1;
  }
  char dirTemplate[] = "/tmp/sonvex-statusbench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string run = dir + "/run";
  mkdir(run.c_str(), 0755);
  qputenv("SONVEX_RUN_DIR", run.c_str());
  qputenv("SONVEX_DATA_DIR", dir.c_str());
  bridge_setLibraryPath(QString::fromStdString(kBuild + "/tav/tavAudio/libtavAudio.so"));
  const std::string ip = lab.address(0);
  const pid_t engineShell = lab.start(0, "exec '" + kBuild + "/driver/entry/SonvexAudio' --run-dir '" + run + "'", dir + "/engine.log");
  for (int i = 0; i < 100 && !service_engineReady(); ++i) QThread::msleep(100);
  for (const std::string& c : {std::string("9"), "5 " + ip, std::string("52 64 64 0 0"), std::string("54 48000"), std::string("56 48"),
                              std::string("12"), std::string("12")}) {
    char answer[1024];
    runShellAndGetPrint(("tavAudio " + c).c_str(), answer, sizeof answer);
  }
  const pid_t route = lab.start(0, "exec env SONVEX_RUN_DIR='" + run + "' '" + kBuild + "/daemon/SonvexRoute' bindIp=" + ip +
                                       " model=dUvuZuze devId=dUvuZuze-0000beef filePath='" + dir + "/_route'",
                                dir + "/route.log");
  lab.sh(0, "SONVEX_RUN_DIR='" + run + "' '" + kBuild + "/tav/SonvexAudioCh/SonvexAudioCh' -sonvEnable48");
  QThread::msleep(1500);
  // The engine runs as the shell's exec: its PID is the started one.
  const pid_t engine = engineShell;

  Phase phases[3] = {{"no poller"}, {"poller, view closed"}, {"view open (10 Hz meters)"}};
  runPhase(&phases[0], engine, seconds);
  lab.runIn(0, [] { StatusPoller::instance().start(); });
  runPhase(&phases[1], engine, seconds);
  auto view = std::make_unique<StatusView>([] { return false; });
  view->show();
  runPhase(&phases[2], engine, seconds);
  const CardStatus last = StatusPoller::instance().snapshot();
  view.reset();
  StatusPoller::instance().stop();

  std::printf("panel_status_cpu: 64 x 64 card at 48000 Hz, %d s per phase, engine pid %d, %lld playback meters seen\n", seconds,
              static_cast<int>(engine), static_cast<long long>(last.playbackDb.size()));
  std::printf("%-26s %12s %12s %16s %16s %14s\n", "phase", "panel %core", "engine %core", "dspToRtp max ns", "rtpToDsp max ns",
              "i2s_poll max");
  for (const Phase& p : phases)
    std::printf("%-26s %12.3f %12.3f %16ld %16ld %14ld\n", p.name, p.panelPct, p.enginePct, p.dspToRtpMaxNs, p.rtpToDspMaxNs, p.pollMaxNs);
  lab.stop(route);
  lab.stop(engineShell);
  return 0;
}
