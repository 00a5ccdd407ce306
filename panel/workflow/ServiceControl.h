// Service control of the engine SonvexAudio: what "disable / enable the
// driver" means here. Two ways of running the engine:
// - systemd: a unit SonvexAudio.service is installed and systemd runs: the
//   steps are "systemctl stop|start SonvexAudio.service".
// - process: the panel runs the engine itself as a service process (detached,
//   its own session, PID file <run dir>/SonvexAudio.pid, log
//   <run dir>/SonvexAudio.log), the executable beside the panel or on PATH.
//   Stop sends SIGTERM to the engines of our run directory and waits; start
//   launches a fresh engine and waits until its control socket answers.
// $SONVEX_SERVICE = systemd | process | off picks the way ("off": the engine
// is managed by someone else; the steps do nothing).
// Context: user-interface thread (reload), workflow thread (initialisation).
#pragma once

#include <QString>
#include <memory>

enum class ServiceMode { Systemd, Process, Off };
ServiceMode service_mode();
const char* service_modeName(ServiceMode mode);

// The run directory of the control socket and the endpoints.
QString service_runDir();
// True when the engine's control socket accepts a connection.
bool service_engineReady();
// PIDs of engine processes of our run directory.
QList<int> service_enginePids();

// One step in progress, polled by its owner.
class ServiceStep {
 public:
  virtual ~ServiceStep() = default;
  virtual bool running() = 0;  // the step has not finished yet
  virtual void close() = 0;    // ends what is left of the step
};
std::unique_ptr<ServiceStep> service_beginStop();
std::unique_ptr<ServiceStep> service_beginStart();
// A child process as a step (the endpoint switcher).
std::unique_ptr<ServiceStep> service_beginProgram(const QString& program, const QStringList& args);

// Initialisation: starts the engine when it is not ready and waits up to
// polls x 100 ms (blocking sleep: workflow thread).
bool service_ensureRunning(int polls = 200);
