#include "panel/app/headless.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

#include "panel/Dev.h"
#include "panel/common.h"
#include "panel/status/StatusPoll.h"
#include "panel/workflow/DriverReload.h"
#include "panel/workflow/Instance.h"
#include "panel/workflow/NetAdapters.h"
#include "panel/workflow/Settings.h"
#include "panel/workflow/Workflow.h"

namespace {

int s_signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = write(s_signalPipe[1], &c, 1);
}

void progress(const QString& text) {
  std::printf("headless: %s\n", qPrintable(text));
  std::fflush(stdout);
}

struct Options {
  QString ipText;  // empty: saved adapter
  int rate = 0;    // 0: saved
  int channels = 0;
};

const int kChannelCounts[] = {2, 4, 8, 16, 32, 48, 64};

bool parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    if (a == QLatin1String("--headless")) continue;
    const bool hasValue = i + 1 < argc;
    if (a == QLatin1String("--ip") && hasValue) {
      o->ipText = QString::fromLocal8Bit(argv[++i]);
      if (o->ipText.count(QLatin1Char('.')) != 3) return false;
    } else if (a == QLatin1String("--rate") && hasValue) {
      o->rate = QString::fromLocal8Bit(argv[++i]).toInt();
      if (o->rate != 48000 && o->rate != 96000) return false;
    } else if (a == QLatin1String("--channels") && hasValue) {
      o->channels = QString::fromLocal8Bit(argv[++i]).toInt();
      if (std::find(std::begin(kChannelCounts), std::end(kChannelCounts), o->channels) == std::end(kChannelCounts)) return false;
    } else {
      return false;
    }
  }
  return true;
}

class Headless : public QObject {
 public:
  explicit Headless(const Options& o) : opt_(o) {
    if (opt_.rate == 0) opt_.rate = settings_value(QStringLiteral("samplerate"), QStringLiteral("48000")).toInt() == 96000 ? 96000 : 48000;
    if (opt_.channels == 0) {
      const int idx = settings_value(QStringLiteral("chnum"), QStringLiteral("-1")).toInt();
      opt_.channels = idx < 0 || idx >= 7 ? 64 : kChannelCounts[idx];
    }
    hw_ = settings_value(QStringLiteral("netAdapterHardAddr"));
    connect(&worker_, &Worker::taskFinished, this, [this](int step) { finished(step); });
    connect(&scan_, &QTimer::timeout, this, [this] { scan(); });
    notifier_ = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
      char c;
      [[maybe_unused]] const ssize_t n = read(s_signalPipe[0], &c, 1);
      stopRequested();
    });
  }

  void begin() {
    endLeftRouteDaemons();
    progress(QStringLiteral("initialising (data folder %1)").arg(panel_dataDir()));
    state.store(1);
    startState.store(1);
    worker_.start();
  }

  void end() {
    scan_.stop();
    if (countdown_) {
      startState.store(3);
      countdown_->wait();
      countdown_.reset();
    }
    quitThread.store(true);
    worker_.wait();
    quitThread.store(false);
  }

 private:
  // The chosen adapter's entries: by address when given, else by the saved
  // hardware address.
  const NetItem* chosen(const QList<NetItem>& list) {
    const NetItem* found = nullptr;
    for (const NetItem& n : list) {
      if (!opt_.ipText.isEmpty() ? n.ipStr == opt_.ipText : n.hardwareAddr == hw_) found = &n;
      if (found && !opt_.ipText.isEmpty()) break;
    }
    return found;
  }

  void finished(int step) {
    if (step == 1) {
      initDone_ = true;
      progress(QStringLiteral("initialised, driver status %1").arg(QString::number(g_dev.status)));
      // The route file exists with a name before the daemon's first start.
      progress(QStringLiteral("sound card name %1").arg(getVSCDevName(panel_routePath())));
      if (stopping_) return finishStop();
      scan_.start(1000);
      scan();
    } else if (step == 2) {
      progress(QStringLiteral("running: SonvexRoute pid %1").arg(QString::number(route_pid())));
      countdown_ = std::make_unique<AudioEnableEndpointWorker>();
      connect(countdown_.get(), &AudioEnableEndpointWorker::signalEnableTimes, this, [](int n) {
        if (n >= 0) progress(n == 0 ? QStringLiteral("endpoints enabled") : QStringLiteral("channel setting %1").arg(n));
      });
      countdown_->start();
    } else if (step == 3) {
      finishStop();
    }
  }

  void scan() {
    list_ = netAdapters_filter(netAdapters_system());
    if (!started_) {
      const NetItem* c = chosen(list_);
      if (!c) {
        if (!waitingSaid_) progress(QStringLiteral("waiting for the wired adapter %1").arg(opt_.ipText.isEmpty() ? hw_ : opt_.ipText));
        waitingSaid_ = true;
        return;
      }
      start(*c);
      return;
    }
    const ScanDecision d = netAdapters_decide(list_, hw_, runningIp_, needRestart_, startState.load() == 2);
    if (d.restart) {
      ip.store(ip_strToU32(d.restartIp));
      panel_log("********** ip changed, global restart server, old:%s, new:%s\n", qPrintable(runningIp_), qPrintable(d.restartIp));
      progress(QStringLiteral("adapter address changed, restarting on %1").arg(d.restartIp));
      runningIp_ = d.restartIp;
      state.store(4);
    }
    needRestart_ = d.needRestart;
  }

  void start(const NetItem& c) {
    started_ = true;
    hw_ = c.hardwareAddr;
    runningIp_ = c.ipStr;
    g_dev.chNum = opt_.channels;
    curSelectChNum.store(opt_.channels);
    sampleRate.store(opt_.rate);
    ip.store(ip_strToU32(c.ipStr));
    g_dev.ip = ip.load();
    progress(QStringLiteral("starting on %1 (%2) %3 Hz %4x%4").arg(c.ipStr, c.name).arg(opt_.rate).arg(opt_.channels));
    state.store(2);
    startState.store(2);
  }

  void stopRequested() {
    if (stopDone_ || stopPosted_) return;
    if (!stopping_) progress(QStringLiteral("stop requested"));
    stopping_ = true;
    // A task under way finishes first (a restart reports no completion, so
    // look again shortly).
    if (state.load() != 0 || !initDone_) {
      QTimer::singleShot(200, this, [this] { stopRequested(); });
      return;
    }
    if (!started_) return finishStop();
    stopPosted_ = true;
    startState.store(3);  // ends the countdown after its step under way
    if (countdown_) countdown_->wait();
    state.store(3);
  }

  void finishStop() {
    if (stopDone_) return;
    stopDone_ = true;
    scan_.stop();
    if (started_) {
      progress(QStringLiteral("stopped; reloading the driver"));
      audioDisableEndpoint();
      audioDisableDriver();
      audioEnableDriver();
    }
    progress(QStringLiteral("done"));
    QCoreApplication::quit();
  }

  Options opt_;
  Worker worker_;
  QTimer scan_;
  QSocketNotifier* notifier_ = nullptr;
  std::unique_ptr<AudioEnableEndpointWorker> countdown_;
  QList<NetItem> list_;
  QString hw_;
  QString runningIp_;
  bool needRestart_ = false;
  bool started_ = false;
  bool waitingSaid_ = false;
  bool stopping_ = false;
  bool stopDone_ = false;
  bool stopPosted_ = false;
  bool initDone_ = false;
};

}  // namespace

int headless_main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  Options opt;
  if (!parseOptions(argc, argv, &opt)) {
    std::fprintf(stderr, "usage: SonvexLinkVSC --headless [--ip A.B.C.D] [--rate 48000|96000] [--channels 2|4|8|16|32|48|64]\n");
    return 2;
  }
  if (!checkAppStatus()) {
    std::printf("Tips: VSC has started and running!\n程序已经在运行！\n");
    return 0;
  }
  if (pipe(s_signalPipe) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int rc = 0;
  {
    Headless h(opt);
    QTimer::singleShot(0, &h, [&h] { h.begin(); });
    StatusPoller::instance().start();  // publishes the follower and task state
    rc = app.exec();
    StatusPoller::instance().stop();
    h.end();
  }
  return rc;
}
