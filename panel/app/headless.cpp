#include "panel/app/headless.h"
#include "panel/app/quitsignals.h"


#include <QCoreApplication>
#include <QNetworkProxy>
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
    connect(&worker_, &Worker::taskFailed, this, [this](int step, const QString& why) { failed(step, why); });
    connect(&worker_, &Worker::taskRestored, this, [](int, const QString& what) { progress(QStringLiteral("restored: %1").arg(what)); });
    connect(&scan_, &QTimer::timeout, this, [this] { scan(); });
  }

  void begin() {
    endLeftRouteDaemons();
    progress(QStringLiteral("initialising (data folder %1)").arg(panel_dataDir()));
    workflow_postInit();
    worker_.start();
  }

  // SIGTERM, SIGINT, SIGHUP: the stop task and the driver reload, then the end.
  void stopRequested() {
    if (stopDone_ || stopPosted_) return;
    if (!stopping_) progress(QStringLiteral("stop requested"));
    stopping_ = true;
    // A task under way finishes first (a restart reports no completion, so
    // look again shortly).
    if (workflow_pendingTask() != WorkflowTask::None || !initDone_) {
      QTimer::singleShot(200, this, [this] { stopRequested(); });
      return;
    }
    if (!started_) return finishStop();
    stopPosted_ = true;
    workflow_setStopped();  // ends the countdown after its step under way
    if (countdown_) countdown_->wait();
    workflow_postStop();
  }

  void end() {
    scan_.stop();
    if (countdown_) {
      workflow_setStopped();
      countdown_->wait();
      countdown_.reset();
    }
    workflow_joinWorker(&worker_);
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
    const auto task = static_cast<WorkflowTask>(step);
    if (task == WorkflowTask::Init) {
      initDone_ = true;
      progress(QStringLiteral("initialised, driver status %1").arg(QString::number(g_dev.status)));
      // The route file exists with a name before the daemon's first start.
      progress(QStringLiteral("sound card name %1").arg(getVSCDevName(panel_routePath())));
      if (stopping_) return finishStop();
      scan_.start(1000);
      scan();
    } else if (task == WorkflowTask::Start && startFailed_) {
      workflow_setStopped();
      endFailed();
    } else if (task == WorkflowTask::Start) {
      progress(QStringLiteral("running: SonvexRoute pid %1").arg(QString::number(route_pid())));
      countdown_ = std::make_unique<AudioEnableEndpointWorker>();
      connect(countdown_.get(), &AudioEnableEndpointWorker::signalEnableTimes, this, [](int n) {
        if (n > 0) progress(QStringLiteral("channel setting %1").arg(n));
      });
      connect(countdown_.get(), &AudioEnableEndpointWorker::signalEnableResult, this, [this](bool ok, const QString& why) {
        if (ok) {
          if (!enabledSaid_) progress(QStringLiteral("endpoints enabled"));
          enabledSaid_ = true;
          return;
        }
        // Without its endpoints the card is of no use: stop and say so
        // (unless the engine went away: its restore enables them again).
        if (stopping_ || workflow_pendingTask() != WorkflowTask::None ||
            workflow_superviseCheck(nullptr) != SuperviseNeed::None)
          return;
        progress(QStringLiteral("start failed: endpoints: %1").arg(why));
        exitCode_ = 1;
        stopRequested();
      });
      countdown_->start();
    } else if (task == WorkflowTask::Stop) {
      finishStop();
    }
  }

  // A start or restart that failed has stopped what it started: say which
  // step failed and end with a non-zero status.
  void failed(int step, const QString& why) {
    const auto task = static_cast<WorkflowTask>(step);
    const QString what = task == WorkflowTask::Start     ? QStringLiteral("start")
                         : task == WorkflowTask::Restart ? QStringLiteral("restart")
                                                         : QStringLiteral("restore");
    progress(QStringLiteral("%1 failed: %2").arg(what, why));
    exitCode_ = 1;
    if (task == WorkflowTask::Start) {
      startFailed_ = true;
      return;
    }
    workflow_setStopped();
    endFailed();
  }

  void endFailed() {
    stopDone_ = true;
    scan_.stop();
    progress(QStringLiteral("done"));
    QCoreApplication::exit(exitCode_);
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
    supervise();
    const ScanDecision d =
        netAdapters_decide(list_, hw_, runningIp_, needRestart_, workflow_startState() == StartState::Started);
    if (d.restart) {
      workflow_postRestart(runningIp_, d.restartIp);
      progress(QStringLiteral("adapter address changed, restarting on %1").arg(d.restartIp));
      runningIp_ = d.restartIp;
    }
    needRestart_ = d.needRestart;
  }

  // The daemon or the engine gone while the card runs: bring it back.
  void supervise() {
    if (stopping_ || !countdown_ || !workflow_runningAndIdle()) return;
    QString why;
    const SuperviseNeed need = workflow_superviseCheck(&why);
    if (need == SuperviseNeed::None) return;
    progress(QStringLiteral("%1; restoring").arg(why));
    panel_log("supervise: %s \n", qPrintable(why));
    workflow_postRestore(need);
  }

  void start(const NetItem& c) {
    started_ = true;
    hw_ = c.hardwareAddr;
    runningIp_ = c.ipStr;
    progress(QStringLiteral("starting on %1 (%2) %3 Hz %4x%4").arg(c.ipStr, c.name).arg(opt_.rate).arg(opt_.channels));
    workflow_postStart(ip_strToU32(c.ipStr), opt_.rate, opt_.channels);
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
    QCoreApplication::exit(exitCode_);
  }

  Options opt_;
  Worker worker_;
  QTimer scan_;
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
  bool startFailed_ = false;
  bool enabledSaid_ = false;
  int exitCode_ = 0;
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
  QString holder;
  if (!checkAppStatus(&holder)) {
    std::printf("Tips: VSC has started and running!\n程序已经在运行！\n%s\n", qPrintable(holder));
    return 0;
  }
  int rc = 0;
  {
    Headless h(opt);
    if (!quitSignals_install(&h, [&h](int) { h.stopRequested(); })) return 1;
    QTimer::singleShot(0, &h, [&h] { h.begin(); });
    StatusPoller::instance().start();  // publishes the follower and task state
    rc = app.exec();
    StatusPoller::instance().stop();
    h.end();
  }
  return rc;
}
