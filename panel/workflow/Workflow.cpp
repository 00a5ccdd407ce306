/*
 * Carries out the panel's long operations on a worker thread: starting, stopping, restarting and
 * restoring the engine, the two PTP threads and the route daemon. A request is a single task code
 * in an atomic; Worker::run looks at it every 100 ms, runs the matching function and reports
 * through signals. There is no queue, so a later post replaces one not yet taken. The parameters
 * travel in atomics and in g_dev and must be stored before the task is posted. A separate thread
 * counts down and then enables the endpoints.
 */
#include "panel/workflow/Workflow.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cstdio>
#include <memory>
#include <mutex>

#include "panel/Dev.h"
#include "panel/PanelPlatform.h"
#include "panel/Ptp.h"
#include "panel/common.h"
#include "panel/utils.h"
#include "panel/workflow/ServiceControl.h"

// Holds the waiting task and also the running one, since the worker clears it only after the task
// has returned.
std::atomic<int> state{static_cast<int>(WorkflowTask::None)};
// Tells what was asked for, not what was reached: the post functions set it before the worker has
// done anything, and a failing task does not change it here.
std::atomic<int> startState{static_cast<int>(StartState::Unset)};
std::atomic<uint32_t> ip{0};
std::atomic<int> sampleRate{0};
std::atomic<int> curSelectChNum{2};
std::atomic<int64_t> nextStartTime{0};
std::atomic<bool> quitThread{false};

namespace {

int64_t systemNowSec() { return QDateTime::currentSecsSinceEpoch(); }

std::atomic<WorkflowClock> s_clock{systemNowSec};
std::atomic<int> s_restartPauseMs{5000};
std::atomic<int> s_endpointStepMs{1000};
std::atomic<EndpointEnableRunner> s_enableRunner{nullptr};
// How long a freshly started daemon is watched for an at-once exit.
constexpr int kRouteSettleMs = 300;

std::mutex s_tasksLock;
WorkflowTasks s_tasks;

// The running daemon. Created, used and deleted on the workflow thread only
// (a process object belongs to the thread that made it).
std::unique_ptr<QProcess> s_route;
// Its PID for other threads (0: none).
std::atomic<qint64> s_routePid{0};

// The release store pairs with the acquire load in takeTask: what the poster wrote before it, the
// plain fields of g_dev included, is visible to the worker once it sees the task.
void postTask(WorkflowTask task) { state.store(static_cast<int>(task), std::memory_order_release); }
void setStartState(StartState s) { startState.store(static_cast<int>(s), std::memory_order_release); }

// Workflow thread: the task posted, and its end (a post made meanwhile is
// dropped).
WorkflowTask takeTask() { return static_cast<WorkflowTask>(state.load(std::memory_order_acquire)); }
void finishTask() { state.store(static_cast<int>(WorkflowTask::None), std::memory_order_release); }

// Returns a copy, so the lock is not held while a task runs, which can take many seconds.
WorkflowTasks tasks() {
  std::lock_guard<std::mutex> lock(s_tasksLock);
  return s_tasks;
}

// A null entry in WorkflowTasks selects the real function, so a default-constructed set replaces
// nothing.
void runTask(void (*fake)(), void (*real)()) { (fake ? fake : real)(); }
bool runTask(bool (*fake)(QString*), bool (*real)(QString*), QString* why) { return (fake ? fake : real)(why); }

// A failed start or restart: what it started is stopped again, the engine
// included (a half-made start leaves it stopped, not prepared).
bool startFailed(const QString& what, QString* why) {
  panel_log("start failed: %s \n", qPrintable(what));
  MyThread_stop(s_thread_319);
  MyThread_stop(s_thread_320);
  route_stop();
  Dev_stop(g_dev);
  if (why) *why = what;
  return false;
}

// Dev_start, PTP threads and the daemon on the address the engine reports.
bool startSteps(QString* why) {
  QString failed;
  // Must come first: ip holds the address asked for, while the daemon below binds to g_dev.ip as
  // it stands after this call.
  if (!Dev_start(g_dev, ip.load(), sampleRate.load(), &failed)) return startFailed(QStringLiteral("SonvexAudio: ") + failed, why);
  MyThread_start(s_thread_319);
  MyThread_start(s_thread_320);
  if (!route_start(g_dev.ip, &failed)) return startFailed(QStringLiteral("SonvexRoute: ") + failed, why);
  return true;
}

}  // namespace

int64_t workflow_nowSec() { return s_clock.load()(); }
void workflow_setClock(WorkflowClock clock) { s_clock.store(clock ? clock : systemNowSec); }

void workflow_postInit() {
  postTask(WorkflowTask::Init);
  setStartState(StartState::Initialising);
}

void workflow_postStart(uint32_t ipHost, int rateHz, int chNum) {
  g_dev.chNum = chNum;
  curSelectChNum.store(chNum);
  sampleRate.store(rateHz);
  ip.store(ipHost);
  g_dev.ip = ipHost;
  // Posted only after the values above are stored, because the worker may take the task at once
  // and reads them without a lock.
  postTask(WorkflowTask::Start);
  setStartState(StartState::Started);
}

void workflow_postStop() {
  postTask(WorkflowTask::Stop);
  setStartState(StartState::Stopped);
}

void workflow_postRestart(const QString& oldIp, const QString& newIp) {
  // Only the requested address is stored here. g_dev.ip is left to global_restartServer, which
  // sets it once everything using the old address has been stopped.
  ip.store(ip_strToU32(newIp));
  panel_log("********** ip changed, global restart server, old:%s, new:%s\n", qPrintable(oldIp), qPrintable(newIp));
  postTask(WorkflowTask::Restart);
}

void workflow_postRestore(SuperviseNeed need) {
  // The values of SuperviseNeed are used directly as task codes, so the numbers of the two enums
  // must be kept in step.
  if (need != SuperviseNeed::None) postTask(static_cast<WorkflowTask>(need));
}

void workflow_setStopped() { setStartState(StartState::Stopped); }

WorkflowTask workflow_pendingTask() { return static_cast<WorkflowTask>(state.load(std::memory_order_acquire)); }
StartState workflow_startState() { return static_cast<StartState>(startState.load(std::memory_order_acquire)); }
// False from the moment a task is posted until it has finished, and also as soon as a stop has
// been asked for.
bool workflow_runningAndIdle() {
  return workflow_startState() == StartState::Started && workflow_pendingTask() == WorkflowTask::None;
}

// The worker finishes the task in hand before it looks at quitThread, so this can block for that
// task's whole length. The flag is cleared only after wait() returns: earlier, the loop could miss
// it, and left set, it would end the next worker at once.
void workflow_joinWorker(QThread* worker) {
  quitThread.store(true);
  worker->wait();
  quitThread.store(false);
}

void workflow_setTasks(const WorkflowTasks* t) {
  std::lock_guard<std::mutex> lock(s_tasksLock);
  s_tasks = t ? *t : WorkflowTasks{};
}
void workflow_setRestartPauseMs(int ms) { s_restartPauseMs.store(ms); }

QString workflow_executableDir() {
  const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
  return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
}

// The program beside the panel is preferred to one on PATH. With neither found the bare name is
// returned, and the failure shows when the caller starts the process.
QString workflow_programPath(const QString& name) {
  const QString beside = workflow_executableDir() + QLatin1Char('/') + name;
  if (QFileInfo(beside).isExecutable()) return beside;
  const QString onPath = QStandardPaths::findExecutable(name);
  return onPath.isEmpty() ? name : onPath;
}

void global_start() {
  // Standard output is made unbuffered by the program's entry, before any
  // thread writes to it (changing it here, under a running thread, is not
  // allowed).
  panel_log("=== printf can work \n");
  // 319 and 320 are the PTP event and general message ports. The threads are only described here
  // and started by startSteps, so Init has to run before the first Start.
  s_thread_319.port = 319;
  s_thread_319.func = handleUdp_319;
  s_thread_320.port = 320;
  s_thread_320.func = handleUdp_320;
  if (!QDir().mkpath(panel_dataDir())) PANEL_LOG_WHERE();
  // The engine service is up before its first command, as the driver is
  // loaded before the panel starts.
  service_ensureRunning();
  Dev_init(g_dev, panel_koPath());
}

bool global_startTask(QString* why) { return startSteps(why); }

void global_stop() {
  MyThread_stop(s_thread_319);
  MyThread_stop(s_thread_320);
  route_stop();
  Dev_stop(g_dev);
}

bool global_restartServer(QString* why) {
  panel_log("******** global restart server, ip=%s \n", ip_u32ToStr(ip.load()));
  route_stop();
  MyThread_stop(s_thread_319);
  MyThread_stop(s_thread_320);
  Dev_stop(g_dev);
  // Everything is stopped during this pause, 5 s by default. The channel count and address are
  // read after it, so values stored in the meantime are the ones used.
  QThread::msleep(static_cast<unsigned long>(s_restartPauseMs.load()));
  g_dev.chNum = curSelectChNum.load();
  g_dev.ip = ip.load();
  return startSteps(why);
}

// Looks at the engine's socket, then its status, then the daemon, and reports the first need
// found. An engine fault may hide an ended daemon, but nothing is lost by that: restoring the
// engine starts the daemon again as well.
SuperviseNeed workflow_superviseCheck(QString* why) {
  if (const auto fake = tasks().supervise) return fake(why);
  const qint64 pid = route_pid();
  if (!service_engineReady()) {
    if (why) *why = QStringLiteral("SonvexAudio does not answer (no control socket in %1)").arg(service_runDir());
    return SuperviseNeed::Engine;
  }
  char answer[1024];
  // A failed command gives -1, and that, like any status other than 2, asks for the engine to be
  // restored.
  const long status = runShellAndGetPrint("tavAudio 11p", answer, sizeof answer) ? Dev_answerNumber(answer, "\"status\":\"", -1) : -1;
  if (status != 2) {
    if (why) *why = QStringLiteral("SonvexAudio is not running (status %1): it was restarted").arg(status);
    return SuperviseNeed::Engine;
  }
  // PID 0 means that no daemon is meant to run, so it is not reported as ended.
  if (pid > 0 && !PanelPlatform_processAlive(static_cast<int>(pid))) {
    if (why) *why = QStringLiteral("SonvexRoute pid %1 ended").arg(pid);
    return SuperviseNeed::Daemon;
  }
  return SuperviseNeed::None;
}

// The engine and the PTP threads keep running while the daemon is replaced. Only when it cannot be
// started does startFailed take everything down.
bool global_restoreDaemon(QString* why) {
  panel_log("******** restore the route daemon \n");
  route_stop();  // reaps the ended one
  QString failed;
  if (!route_start(g_dev.ip, &failed)) return startFailed(QStringLiteral("SonvexRoute: ") + failed, why);
  return true;
}

bool global_restoreEngine(QString* why) {
  panel_log("******** restore the engine, ip=%s \n", ip_u32ToStr(ip.load()));
  route_stop();
  // A service run by someone else (systemd) may still be coming back.
  if (!service_ensureRunning()) return startFailed(QStringLiteral("SonvexAudio: not started again"), why);
  // With service mode Off the call above succeeds without a probe, so this loop does the waiting,
  // with up to 10 s of sleep.
  for (int i = 0; i < 100 && !service_engineReady(); ++i) QThread::msleep(100);
  g_dev.chNum = curSelectChNum.load();
  if (!startSteps(why)) return false;
  QString failed;
  // A restore includes the endpoints, so a failure here undoes the whole start. The rate is passed
  // in whole kHz: 48000 gives 48 and 44100 gives 44.
  if (!endpoint_runEnable(sampleRate.load() / 1000, &failed)) return startFailed(QStringLiteral("endpoints: ") + failed, why);
  return true;
}

QString route_commandLine(uint32_t bindIp, uint32_t devId, const QString& filePath) {
  char cmd[512];
  // %08x pads the id to eight hex digits: 0x1a2b gives dUvuZuze-00001a2b. route_start builds its
  // devId argument with the same format, and the two must stay alike.
  snprintf(cmd, sizeof cmd, "SonvexRoute bindIp=%s model=dUvuZuze devId=dUvuZuze-%08x filePath=%s noMcastRx",
           ip_u32ToStr(bindIp), devId, filePath.toLocal8Bit().constData());
  return QString::fromLocal8Bit(cmd);
}

bool route_start(uint32_t bindIp, QString* why) {
  const uint32_t devId = genDevIdFromPcId(g_dev.pcId);
  const QString cmd = route_commandLine(bindIp, devId, panel_routePath());
  char devIdText[32];
  snprintf(devIdText, sizeof devIdText, "dUvuZuze-%08x", devId);
  // The process gets its arguments as a list, so a space in the file path needs no quoting; cmd is
  // only logged. A change to one has to be made in the other, or the log misleads.
  const QStringList args{QStringLiteral("bindIp=") + QString::fromLatin1(ip_u32ToStr(bindIp)), QStringLiteral("model=dUvuZuze"),
                         QStringLiteral("devId=") + QString::fromLatin1(devIdText),
                         QStringLiteral("filePath=") + panel_routePath(), QStringLiteral("noMcastRx")};
  // The object is reused by later starts until route_release deletes it. The previous daemon must
  // have been stopped by then, as QProcess does not start while a process is running.
  if (!s_route) s_route = std::make_unique<QProcess>();
  // Its output is not read: it goes where the panel's goes.
  s_route->setProcessChannelMode(QProcess::ForwardedChannels);
  s_route->start(workflow_programPath(QStringLiteral("SonvexRoute")), args, QIODevice::ReadWrite);
  bool started = s_route->waitForStarted(30000);
  if (!started) PANEL_LOG_WHERE();
  s_routePid.store(started ? s_route->processId() : 0);
  panel_log("result=%d cmd=%s \n", started ? 1 : 0, qPrintable(cmd));
  QString failed = started ? QString() : s_route->errorString();
  // A daemon that refuses its command line ends at once.
  if (started && s_route->waitForFinished(kRouteSettleMs)) {
    started = false;
    s_routePid.store(0);
    failed = QStringLiteral("ended at once with exit code %1").arg(s_route->exitCode());
  }
  if (!started && why) *why = failed;
  return started;
}

// May be called with no process or with one that has ended; it then only logs the state and clears
// the PID.
void route_stop() {
  if (s_route) s_route->waitForFinished(0);  // refreshes the state without an event loop
  const int st = s_route ? static_cast<int>(s_route->state()) : 0;
  panel_log("s_route.state()=%d \n", st);
  // Cleared before the daemon is told to end, so that a supervise check that reads the PID from
  // now on does not take the intended end for a failure.
  s_routePid.store(0);
  if (st != QProcess::Running) return;
  // SIGTERM first, so the daemon may finish its file; SIGKILL when it hangs.
  s_route->terminate();
  // Together with the 27 s after the kill, the wait is bounded to 30 s.
  if (!s_route->waitForFinished(3000)) {
    s_route->kill();
    s_route->waitForFinished(27000);
  }
}

qint64 route_pid() { return s_routePid.load(); }

// Deletes the process object on the thread that used it. A later worker is a different thread and
// makes its own.
void route_release() {
  route_stop();
  s_route.reset();
}

Worker::Worker(bool quitApp, QObject* parent) : QThread(parent), isQuitApp(quitApp) { setObjectName(QStringLiteral("Worker")); }

void Worker::run() {
  // This kind of worker does one shutdown and takes no tasks. The ordinary worker has to be joined
  // first, since it releases the process object belonging to its thread as it ends.
  if (isQuitApp) {
    global_stop();
    route_release();
    return;
  }
  for (long pass = 1; !quitThread.load(); ++pass) {
    QThread::msleep(100);
    // 30 passes of 100 ms make about 3 s; a long task delays the signal, as both share this loop.
    if (pass % 30 == 0) Q_EMIT testUpdateTips();
    const WorkflowTasks t = tasks();
    const WorkflowTask task = takeTask();
    const int step = static_cast<int>(task);
    switch (task) {
      case WorkflowTask::Init:
        runTask(t.init, global_start);
        Q_EMIT taskFinished(step);
        break;
      case WorkflowTask::Start: {
        QString why;
        // A failed start emits both signals, the failure first, so a listener waiting for the end
        // of the task gets it either way.
        if (!runTask(t.start, global_startTask, &why)) Q_EMIT taskFailed(step, why);
        Q_EMIT taskFinished(step);
        break;
      }
      case WorkflowTask::Stop:
        runTask(t.stop, global_stop);
        Q_EMIT taskFinished(step);
        break;
      case WorkflowTask::Restart: {
        QString why;
        // Unlike a start, a restart that succeeds emits nothing, and one that fails emits only
        // taskFailed.
        if (!runTask(t.restart, global_restartServer, &why)) Q_EMIT taskFailed(step, why);
        break;
      }
      case WorkflowTask::RestoreDaemon:
      case WorkflowTask::RestoreEngine: {
        const bool daemon = task == WorkflowTask::RestoreDaemon;
        QString why;
        const auto real = daemon ? global_restoreDaemon : global_restoreEngine;
        // One replacement function serves both restore tasks, so it is given the step code to tell
        // them apart.
        if (!(t.restore ? t.restore(step, &why) : real(&why))) {
          Q_EMIT taskFailed(step, why);
          break;
        }
        const QString what = daemon ? QStringLiteral("SonvexRoute started again, pid %1")
                                    : QStringLiteral("SonvexAudio configured and started again, SonvexRoute pid %1");
        Q_EMIT taskRestored(step, what.arg(route_pid()));
        break;
      }
      case WorkflowTask::None: break;
    }
    // A restart posted while a task ran is dropped here.
    finishTask();
  }
  route_release();
}

// Counted in steps, which are seconds by default: 8 channels wait 5, 9 to 32 wait 8, and 33 or
// more wait 12.
int endpoint_countdownStart(int chNum) {
  if (chNum <= 8) return 5;
  if (chNum <= 32) return 8;
  return 12;
}

void endpoint_setEnableRunner(EndpointEnableRunner runner) { s_enableRunner.store(runner); }
void endpoint_setStepMs(int ms) { s_endpointStepMs.store(ms); }

bool endpoint_runEnable(int rateKhz, QString* why) {
  if (EndpointEnableRunner runner = s_enableRunner.load()) {
    if (runner(rateKhz)) return true;
    if (why) *why = QStringLiteral("SonvexAudioCh -sonvEnable%1 failed").arg(rateKhz);
    return false;
  }
  QProcess proc;
  const QString sw = QStringLiteral("-sonvEnable") + QString::number(rateKhz);
  proc.start(workflow_programPath(QStringLiteral("SonvexAudioCh")), {sw}, QIODevice::ReadWrite);
  proc.closeWriteChannel();
  // The second wait is skipped when the program did not start. After a timeout, the destructor of
  // proc kills the child on return.
  const bool done = proc.waitForStarted(30000) && proc.waitForFinished(30000);
  const QByteArray out = proc.readAllStandardOutput() + proc.readAllStandardError();
  panel_log("SonvexAudioCh %s exit=%d %s", qPrintable(sw), done ? proc.exitCode() : -1, out.isEmpty() ? "\n" : out.constData());
  // The exit code means something only after a normal exit, so a crashed program must be ruled out
  // separately.
  const bool ok = done && proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0;
  if (!ok && why) {
    *why = QStringLiteral("SonvexAudioCh %1 %2").arg(sw, done ? QStringLiteral("exit %1").arg(proc.exitCode()) : proc.errorString());
    if (!out.trimmed().isEmpty()) *why += QStringLiteral(": ") + QString::fromLocal8Bit(out.trimmed());
  }
  return ok;
}

void AudioEnableEndpointWorker::run() {
  panel_log("thread AudioEnableEndpointWorker run %lld \n", static_cast<long long>(workflow_nowSec()));
  int n = endpoint_countdownStart(curSelectChNum.load());
  panel_log("startState %d \n", static_cast<int>(workflow_startState()));
  Q_EMIT signalEnableTimes(n);
  // Enables at 0 and a second time at -5. With 8 channels n runs 5, 4, 3, 2, 1, 0 (first enable),
  // then -1 to -5 (second enable), where n >= -4 fails and the loop ends. It ends earlier once the
  // start state is no longer Started.
  while (workflow_startState() == StartState::Started && n >= -4) {
    --n;
    QThread::msleep(static_cast<unsigned long>(s_endpointStepMs.load()));
    QString why;
    const bool enabling = n == 0 || n == -5;
    const bool ok = enabling && endpoint_runEnable(sampleRate.load() / 1000, &why);
    // Sent after the enable attempt, so a listener sees 0 only when that attempt is over, with its
    // result following directly.
    Q_EMIT signalEnableTimes(n);
    if (enabling) Q_EMIT signalEnableResult(ok, why);
  }
  panel_log("startState %d \n", static_cast<int>(workflow_startState()));
  panel_log("thread AudioEnableEndpointWorker quit %lld \n", static_cast<long long>(workflow_nowSec()));
}
