// The start/stop workflow: the globals shared by the user-interface thread
// and the workflow thread, the tasks, the route daemon and the endpoint
// countdown. Qt Core only: the window and the headless mode both drive it.
#pragma once

#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>

// The hand-off between the user-interface thread and the workflow thread.
// The front end (the window or the headless runner) posts a task code in
// `state` with workflow_post*; the workflow thread takes it once per pass,
// runs the task, reports it by signal and resets `state` to None. A post is
// a release store and the take an acquire load, so what the front end wrote
// before the post (ip, sampleRate, curSelectChNum, g_dev) is what the task
// reads; the reset is a release store read by workflow_pendingTask with
// acquire, so the front end sees what the task wrote to g_dev.

// Values of `state`; also the step of the Worker's signals.
enum class WorkflowTask { None = 0, Init = 1, Start = 2, Stop = 3, Restart = 4, RestoreDaemon = 5, RestoreEngine = 6 };
// Values of `startState`, the run state as the panel sees it: Unset until the
// first initialisation is posted, then it never returns to Unset or
// Initialising.
enum class StartState { Unset = 0, Initialising = 1, Started = 2, Stopped = 3 };

// Pending task, a WorkflowTask. Written by the user-interface thread, reset
// to None by the workflow thread after a task.
extern std::atomic<int> state;
// A StartState. Written by the user-interface thread; the endpoint countdown
// reads it.
extern std::atomic<int> startState;
// Chosen adapter address (host order), rate in Hz and channel count. Written
// before the task code that makes the workflow thread read them.
extern std::atomic<uint32_t> ip;
extern std::atomic<int> sampleRate;
extern std::atomic<int> curSelectChNum;  // initial 2
extern std::atomic<int64_t> nextStartTime;  // seconds since the epoch; 0
extern std::atomic<bool> quitThread;

// Posting, user-interface thread. Each is the whole sequence of its task:
// Init: the first task (startState Initialising).
void workflow_postInit();
// Start on ipHost at rateHz with chNum channels: the choices go to the
// globals and g_dev, then the task (startState Started).
void workflow_postStart(uint32_t ipHost, int rateHz, int chNum);
// Stop (startState Stopped).
void workflow_postStop();
// Restart on the adapter's new address (logs the change). Allowed at any
// time: a post made while a task runs is dropped by that task's reset.
void workflow_postRestart(const QString& oldIp, const QString& newIp);
// The card is not running (a failed start or restart, or a stop about to be
// posted): startState Stopped, which also ends the endpoint countdown after
// its step under way.
void workflow_setStopped();
// What the front ends look at (any thread).
WorkflowTask workflow_pendingTask();
StartState workflow_startState();
// Started with no task pending: when the supervision may look and post.
bool workflow_runningAndIdle();
// Ends the workflow thread after its current pass and waits for it (the
// daemon it owns goes with it); quitThread is clear again afterwards.
void workflow_joinWorker(QThread* worker);

// Seconds since the epoch (tests replace the clock).
int64_t workflow_nowSec();
using WorkflowClock = int64_t (*)();
void workflow_setClock(WorkflowClock clock);

// The tasks. Context: workflow thread.
void global_start();  // Init: data folder, engine service up, Dev_init
// Start: Dev_start, PTP threads, route daemon. Each step is checked: when one
// fails, what was started is stopped again (no daemon runs on an address
// the engine did not confirm), why receives the failing step and the result
// is false.
bool global_startTask(QString* why = nullptr);
void global_stop();  // Stop: PTP threads, route daemon, Dev_stop
// Restart: Stop then Start on the new ip (5 s pause); false and why as Start.
bool global_restartServer(QString* why = nullptr);

// Supervision while the card runs: once a second the window and the
// headless runner look at the daemon and the engine (user-interface thread)
// and post what brings the card back. RestoreDaemon: the daemon started
// again. RestoreEngine: the engine started again when it is gone (its
// service), configured and started, with the PTP follower, the daemon and
// the endpoints. Both: false and why as Start when a step fails.
enum class SuperviseNeed {
  None = static_cast<int>(WorkflowTask::None),
  Daemon = static_cast<int>(WorkflowTask::RestoreDaemon),
  Engine = static_cast<int>(WorkflowTask::RestoreEngine),
};
// What is to be restored; why receives what was found ("SonvexRoute pid 12
// ended"). Sends "tavAudio 11p" (the engine's run state).
SuperviseNeed workflow_superviseCheck(QString* why);
// Posts the restore the check found needed (nothing for None); user-interface
// thread, while no task is pending.
void workflow_postRestore(SuperviseNeed need);
bool global_restoreDaemon(QString* why = nullptr);
bool global_restoreEngine(QString* why = nullptr);

// Tests replace task bodies (nullptr entries keep the real ones; nullptr
// restores all).
struct WorkflowTasks {
  void (*init)() = nullptr;
  bool (*start)(QString* why) = nullptr;
  void (*stop)() = nullptr;
  bool (*restart)(QString* why) = nullptr;
  SuperviseNeed (*supervise)(QString* why) = nullptr;  // the check
  bool (*restore)(int step, QString* why) = nullptr;    // tasks 5 and 6
};
void workflow_setTasks(const WorkflowTasks* tasks);
// Pause of the restart task between stop and start (5000 ms).
void workflow_setRestartPauseMs(int ms);

// Route daemon. The command text is
// "SonvexRoute bindIp=%s model=dUvuZuze devId=dUvuZuze-%08x filePath=%s noMcastRx";
// it is started without a shell (each word one argument, so a folder with
// blanks stays one argument). Context: workflow thread.
QString route_commandLine(uint32_t bindIp, uint32_t devId, const QString& filePath);
// False (why: the reason) when the daemon did not start or ended at once.
bool route_start(uint32_t bindIp, QString* why = nullptr);
void route_stop();
// PID of the daemon started last, 0 after a stop (any thread).
qint64 route_pid();
// Ends the daemon and frees the process handle (workflow thread at its end).
void route_release();

// Programs beside the panel's executable first, then on PATH; the name alone
// when neither has it.
QString workflow_programPath(const QString& name);
QString workflow_executableDir();

// The workflow thread; the steps of its signals are WorkflowTask codes. A
// Start or Restart that fails emits taskFailed with the failing step before
// its taskFinished (a Restart reports nothing else). The restores emit
// taskRestored or taskFailed.
class Worker : public QThread {
  Q_OBJECT
 public:
  explicit Worker(bool quitApp = false, QObject* parent = nullptr);
  bool isQuitApp;
 Q_SIGNALS:
  void taskFinished(int step);
  void taskFailed(int step, const QString& why);
  // Task 5 or 6 brought the card back; what says how.
  void taskRestored(int step, const QString& what);
  void testUpdateTips();

 protected:
  void run() override;
};

// Endpoint countdown: N = 5 (<= 8 channels), 8 (9..32), 12 (above); emits N,
// then one value a second down to -5 while startState is Started, enabling the
// endpoints at 0 and -5 ("SonvexAudioCh -sonvEnable<kHz>"); the outcome of
// each enabling follows its times value as signalEnableResult.
int endpoint_countdownStart(int chNum);
class AudioEnableEndpointWorker : public QThread {
  Q_OBJECT
 Q_SIGNALS:
  void signalEnableTimes(int times);
  void signalEnableResult(bool ok, const QString& why);

 protected:
  void run() override;
};
// The enabling command runner (tests record the calls) and the countdown
// step (1000 ms; tests shorten it).
using EndpointEnableRunner = bool (*)(int rateKhz);
void endpoint_setEnableRunner(EndpointEnableRunner runner);
void endpoint_setStepMs(int ms);
// True when the switcher ran and exited 0; why (optional) receives the
// reason otherwise.
bool endpoint_runEnable(int rateKhz, QString* why = nullptr);
