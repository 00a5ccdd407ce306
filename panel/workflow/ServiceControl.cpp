/*
 * Starts, stops and probes the audio engine, either through systemctl or as a detached process
 * noted in a PID file. A begin function reads the mode and returns a step whose constructor
 * already launches the work; the owner then polls running() and calls close() last, which logs or
 * forces what is left. Readiness is judged by connecting to the control socket, not by a PID. The
 * run directory ties it together: it holds the socket, PID file and log, and it decides which
 * engine processes are ours.
 */
#include "panel/workflow/ServiceControl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <cstring>

#include "ipc/ControlChannel.h"
#include "panel/PanelPlatform.h"
#include "panel/common.h"
#include "panel/workflow/Workflow.h"

namespace {

const QString kUnit = QStringLiteral("SonvexAudio.service");
const QString kEngine = QStringLiteral("SonvexAudio");

QString pidFilePath() { return service_runDir() + QStringLiteral("/SonvexAudio.pid"); }
QString socketPath() { return service_runDir() + QStringLiteral("/SonvexAudio.ioCtl"); }

bool unitInstalled() {
  // This directory exists only where systemd is the running init; unit files alone may also lie on
  // a system booted with something else.
  if (!QFileInfo(QStringLiteral("/run/systemd/system")).isDir()) return false;
  for (const char* dir : {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"}) {
    if (QFileInfo::exists(QString::fromLatin1(dir) + QLatin1Char('/') + kUnit)) return true;
  }
  return false;
}

// Gives 0 for a file that cannot be opened and for text that is not a number, so 0 stands for "no
// PID on file".
int readPidFile() {
  QFile f(pidFilePath());
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return f.readAll().trimmed().toInt();
}

// The engine's run directory as another process sees it: --run-dir, else
// $SONVEX_RUN_DIR, else the default.
QString runDirOf(const PanelProcess& p) {
  // Index 0 is passed over, as it conventionally holds the program name. Both spellings are
  // accepted, and the first complete match wins; 10 is the length of "--run-dir=".
  for (int i = 1; i < p.args.size(); ++i) {
    if (p.args[i] == QLatin1String("--run-dir") && i + 1 < p.args.size()) return p.args[i + 1];
    if (p.args[i].startsWith(QLatin1String("--run-dir="))) return p.args[i].mid(10);
  }
  QString env;
  if (PanelPlatform_processEnv(p.pid, CONTROL_RUN_DIR_ENV, &env) && !env.isEmpty()) return env;
  return QString::fromLatin1(CONTROL_DEFAULT_RUN_DIR);
}

// The constructor blocks for up to 30 s until the program has started. After a failed start the
// state is NotRunning, so running() is false at once and the owner goes straight to close().
class ProgramStep : public ServiceStep {
 public:
  ProgramStep(const QString& program, const QStringList& args) {
    proc_.start(program, args, QIODevice::ReadWrite);
    if (!proc_.waitForStarted(30000)) PANEL_LOG_WHERE();
    // The child sees the end of its input, so a program that reads standard input does not hang on
    // it.
    proc_.closeWriteChannel();
  }
  bool running() override {
    // Without an event loop in this thread the state is refreshed by a
    // zero-length wait.
    proc_.waitForFinished(0);
    return proc_.state() != QProcess::NotRunning;
  }
  void close() override {
    // The output is read before proc_.close(), which discards it. That call also kills a child
    // still running, so an owner that stops polling early ends the program here.
    const QByteArray out = proc_.readAllStandardOutput() + proc_.readAllStandardError();
    if (!out.isEmpty()) panel_log("%s", out.constData());
    proc_.close();
  }

 private:
  QProcess proc_;
};

// The PIDs are taken once, at construction, and signalled straight away. running() and close()
// look at that same list, so an engine started later is not touched.
class StopStep : public ServiceStep {
 public:
  StopStep() : pids_(service_enginePids()) {
    for (const int pid : pids_) {
      panel_log("service stop: SIGTERM to SonvexAudio pid=%d \n", pid);
      kill(pid, SIGTERM);
    }
  }
  bool running() override {
    for (const int pid : pids_) {
      if (PanelPlatform_processAlive(pid)) return true;
    }
    return false;
  }
  void close() override {
    for (const int pid : pids_) {
      // Reached with a process still alive when the owner stops waiting before SIGTERM has worked.
      if (PanelPlatform_processAlive(pid)) {
        panel_log("service stop: SIGKILL to SonvexAudio pid=%d \n", pid);
        kill(pid, SIGKILL);
      }
    }
    QFile::remove(pidFilePath());
  }

 private:
  QList<int> pids_;
};

class StartStep : public ServiceStep {
 public:
  StartStep() {
    // An engine that already answers is not started a second time; pid_ stays 0, which leaves
    // running() and close() nothing to do.
    if (service_engineReady()) return;
    QDir().mkpath(service_runDir());
    QProcess proc;
    proc.setProgram(workflow_programPath(kEngine));
    proc.setArguments({QStringLiteral("--run-dir"), service_runDir()});
    // The detached engine outlives the panel, so it must not depend on the panel's terminal: no
    // input, and both output streams appended to one log.
    proc.setStandardInputFile(QProcess::nullDevice());
    const QString log = service_runDir() + QStringLiteral("/SonvexAudio.log");
    proc.setStandardOutputFile(log, QIODevice::Append);
    proc.setStandardErrorFile(log, QIODevice::Append);
    qint64 pid = 0;
    if (!proc.startDetached(&pid)) {
      PANEL_LOG_WHERE();
      return;
    }
    pid_ = static_cast<int>(pid);
    QFile f(pidFilePath());
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(QByteArray::number(pid_) + '\n');
    panel_log("service start: %s pid=%d \n", qPrintable(proc.program()), pid_);
  }
  // The wait ends on either outcome, the socket answering or the process dying. A failed launch
  // leaves pid_ at 0 and counts as finished.
  bool running() override { return pid_ > 0 && PanelPlatform_processAlive(pid_) && !service_engineReady(); }
  void close() override {
    // A slow engine is left to come up; one that died is only reported.
    if (pid_ > 0 && !PanelPlatform_processAlive(pid_)) panel_log("service start: SonvexAudio pid=%d ended \n", pid_);
  }

 private:
  int pid_ = 0;
};

class NoStep : public ServiceStep {
 public:
  bool running() override { return false; }
  void close() override {}
};

}  // namespace

ServiceMode service_mode() {
  // Read anew on each call. An unset variable or an unknown word falls through to the search for
  // an installed unit.
  const QByteArray env = qgetenv("SONVEX_SERVICE");
  if (env == "systemd") return ServiceMode::Systemd;
  if (env == "process") return ServiceMode::Process;
  if (env == "off") return ServiceMode::Off;
  return unitInstalled() ? ServiceMode::Systemd : ServiceMode::Process;
}

const char* service_modeName(ServiceMode mode) {
  switch (mode) {
    case ServiceMode::Systemd: return "systemd";
    case ServiceMode::Process: return "process";
    case ServiceMode::Off: return "off";
  }
  return "?";
}

QString service_runDir() { return QString::fromLocal8Bit(ControlChannel_runDir()); }

bool service_engineReady() {
  const QByteArray path = socketPath().toLocal8Bit();
  sockaddr_un addr{};
  // The path must be shorter than sun_path, so that the zero after it, from the zeroed addr,
  // remains. With Linux's 108 bytes, 107 still fit; a longer path counts as not ready instead of
  // being cut.
  if (static_cast<size_t>(path.size()) >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
  // The type has to match that of the listening socket, or connect fails even with the engine up.
  // The connection serves only as a probe and carries no data.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

QList<int> service_enginePids() {
  QList<int> pids;
  const QString ours = QDir::cleanPath(service_runDir());
  const int filed = readPidFile();
  for (const PanelProcess& p : PanelPlatform_processList()) {
    // The name is checked before the PID, so a left-over PID file whose number now belongs to
    // another program does not make that program ours.
    if (p.exeName != kEngine || !PanelPlatform_processAlive(p.pid)) continue;
    // Either test is enough. cleanPath makes "/run/x/" and "/run/x" compare equal.
    if (p.pid == filed || QDir::cleanPath(runDirOf(p)) == ours) pids.append(p.pid);
  }
  return pids;
}

std::unique_ptr<ServiceStep> service_beginStop() {
  switch (service_mode()) {
    case ServiceMode::Systemd:
      return std::make_unique<ProgramStep>(QStringLiteral("systemctl"), QStringList{QStringLiteral("stop"), kUnit});
    case ServiceMode::Process: return std::make_unique<StopStep>();
    case ServiceMode::Off: break;
  }
  return std::make_unique<NoStep>();
}

std::unique_ptr<ServiceStep> service_beginStart() {
  switch (service_mode()) {
    case ServiceMode::Systemd:
      return std::make_unique<ProgramStep>(QStringLiteral("systemctl"), QStringList{QStringLiteral("start"), kUnit});
    case ServiceMode::Process: return std::make_unique<StartStep>();
    case ServiceMode::Off: break;
  }
  return std::make_unique<NoStep>();
}

std::unique_ptr<ServiceStep> service_beginProgram(const QString& program, const QStringList& args) {
  return std::make_unique<ProgramStep>(program, args);
}

bool service_ensureRunning(int polls) {
  // Off counts as success without a probe, so true does not prove in that mode that the engine
  // answers.
  if (service_mode() == ServiceMode::Off || service_engineReady()) return true;
  panel_log("service %s: SonvexAudio not ready, starting it \n", service_modeName(service_mode()));
  auto step = service_beginStart();
  // polls bounds this loop and the next one separately: 200 allows 20 s of sleeping for the step
  // and another 20 s for the socket.
  for (int i = 0; i < polls && step->running(); ++i) QThread::msleep(100);
  step->close();
  // systemctl returns before the engine listens: give it the rest of the polls.
  for (int i = 0; i < polls && !service_engineReady(); ++i) QThread::msleep(100);
  const bool ready = service_engineReady();
  if (!ready) PANEL_LOG_WHERE();
  return ready;
}
