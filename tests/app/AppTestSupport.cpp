/*
 * Lets window tests run against recorders instead of the real workflow tasks, adapters, message
 * boxes and clock. Constructing an AppEnv redirects the folders through environment variables,
 * clears the AppFakes record, installs the fakes as hooks and resets the workflow globals; its
 * destructor removes the hooks. The fakes report into the single AppFakes object, whose lists and
 * failure text are guarded by its lock because tasks run on the workflow thread while the test
 * reads.
 */
#include "AppTestSupport.h"

#include <QSettings>

#include "panel/app/MessageBox.h"
#include "panel/app/mainwindow.h"
#include "panel/common.h"
#include "panel/workflow/DriverReload.h"
#include "panel/workflow/Workflow.h"

AppFakes& AppFakes::get() {
  static AppFakes f;
  return f;
}

// The object outlives each AppEnv, so whatever is not reset here carries over into the next test.
void AppFakes::reset() {
  initCalls = startCalls = stopCalls = restartCalls = 0;
  std::lock_guard<std::mutex> l(lock);
  boxes.clear();
  reloads.clear();
  enables.clear();
  adapters.clear();
  failure.clear();
  enableWorks = true;
  superviseNeed = 0;
  restores.clear();
  now = 1700000000;
}

// Copies and empties under one lock, so a box recorded meanwhile is neither lost nor returned
// twice.
QStringList AppFakes::takeBoxes() {
  std::lock_guard<std::mutex> l(lock);
  QStringList out = boxes;
  boxes.clear();
  return out;
}

NetIfInfo fakeAdapter(const QString& name, const QString& hw, const QStringList& ips) {
  NetIfInfo i;
  i.name = name;
  i.hardwareAddr = hw;
  i.up = i.running = true;
  for (const QString& a : ips) i.addresses.append(NetIfAddress{a, QStringLiteral("255.255.255.0"), true});
  return i;
}

// Keeps the event loop turning, since queued signals from other threads reach this thread only
// through it. The condition is tested before the time, so one that already holds succeeds even
// with ms 0.
bool waitUntil(const std::function<bool()>& pred, int ms) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QTest::qWait(5);
  }
  return true;
}

namespace {
void fakeInit() { ++AppFakes::get().initCalls; }
// The start and restart fail with AppFakes::failure when it is set.
bool fakeOutcome(QString* why) {
  std::lock_guard<std::mutex> l(AppFakes::get().lock);
  if (AppFakes::get().failure.isEmpty()) return true;
  if (why) *why = AppFakes::get().failure;
  return false;
}
bool fakeStart(QString* why) {
  ++AppFakes::get().startCalls;
  return fakeOutcome(why);
}
void fakeStop() { ++AppFakes::get().stopCalls; }
// Hands out a need once and then clears it, so one setting causes one restore rather than one at
// each check. The number must be a SuperviseNeed value: 0, 5 or 6.
SuperviseNeed fakeSupervise(QString* why) {
  std::lock_guard<std::mutex> l(AppFakes::get().lock);
  const int need = AppFakes::get().superviseNeed;
  AppFakes::get().superviseNeed = 0;
  if (need && why) *why = QStringLiteral("SonvexRoute pid 7 ended");
  return static_cast<SuperviseNeed>(need);
}
bool fakeRestore(int step, QString* why) {
  {
    // The inner block releases the lock before fakeOutcome takes it again; std::mutex is not
    // recursive, so holding it would deadlock.
    std::lock_guard<std::mutex> l(AppFakes::get().lock);
    AppFakes::get().restores.append(step);
  }
  return fakeOutcome(why);
}
bool fakeRestart(QString* why) {
  ++AppFakes::get().restartCalls;
  return fakeOutcome(why);
}
void fakeReload(ReloadStep s) {
  std::lock_guard<std::mutex> l(AppFakes::get().lock);
  AppFakes::get().reloads.append(QString::fromLatin1(reloadStep_name(s)));
}
// Records the rate before answering, so refused enablings are listed too.
bool fakeEnable(int khz) {
  std::lock_guard<std::mutex> l(AppFakes::get().lock);
  AppFakes::get().enables.append(khz);
  return AppFakes::get().enableWorks;
}
void fakeBox(QWidget*, const QString& title, const QString& text) {
  std::lock_guard<std::mutex> l(AppFakes::get().lock);
  AppFakes::get().boxes.append(title + QLatin1Char('|') + text);
}
int64_t fakeNow() { return AppFakes::get().now.load(); }
QList<NetIfInfo> fakeAdapters() {
  std::lock_guard<std::mutex> l(AppFakes::get().lock);
  return AppFakes::get().adapters;
}
void quietLog(const char*) {}
}  // namespace

AppEnv::AppEnv() {
  qputenv("SONVEX_CONFIG_DIR", cfg_.path().toLocal8Bit());
  qputenv("SONVEX_DATA_DIR", data_.path().toLocal8Bit());
  qputenv("SONVEX_AUTOSTART_DIR", autostart_.path().toLocal8Bit());
  qputenv("SONVEX_SERVICE", "off");
  qputenv("SONVEX_QM_DIR", PANEL_QM_DIR);
  AppFakes::get().reset();
  // Static, so the pointer handed over stays valid after the constructor returns.
  static const WorkflowTasks tasks{fakeInit, fakeStart, fakeStop, fakeRestart, fakeSupervise, fakeRestore};
  workflow_setTasks(&tasks);
  workflow_setClock(fakeNow);
  reload_setRunner(fakeReload);
  endpoint_setEnableRunner(fakeEnable);
  // For two channels the countdown runs from 5 to -5, ten steps: about 10 ms instead of 10 s.
  endpoint_setStepMs(1);
  panelBox_setHandler(fakeBox);
  MainWindow::setAdapterSource(fakeAdapters);
  panel_setLogSink(quietLog);
  // These globals belong to the process, so an earlier test's values would otherwise remain; 0
  // means None here and Unset for startState.
  state = 0;
  startState = 0;
  ip = 0;
  sampleRate = 0;
  curSelectChNum = 2;
  nextStartTime = 0;
  quitThread = false;
}

// Threads using the hooks should have ended by now, as a later task would run the real body.
// Environment variables and globals keep their values until the next AppEnv.
AppEnv::~AppEnv() {
  panel_setLogSink(nullptr);
  workflow_setTasks(nullptr);
  workflow_setClock(nullptr);
  reload_setRunner(nullptr);
  endpoint_setEnableRunner(nullptr);
  endpoint_setStepMs(1000);
  panelBox_setHandler(nullptr);
  MainWindow::setAdapterSource(nullptr);
}

// The local QSettings writes its changes out when destroyed, so the file is up to date on return.
void AppEnv::writeSetting(const QString& key, const QString& value) {
  QSettings s(cfg_.path() + QStringLiteral("/UserSettings.ini"), QSettings::IniFormat);
  s.setValue(key, value);
}

void AppEnv::writeLangue(const QString& value) {
  QSettings s(cfg_.path() + QStringLiteral("/UserConfig.ini"), QSettings::IniFormat);
  s.setValue(QStringLiteral("Langue"), value);
}

QString AppEnv::readSetting(const QString& key) const {
  QSettings s(cfg_.path() + QStringLiteral("/UserSettings.ini"), QSettings::IniFormat);
  // The marker tells a missing key from one stored with an empty value.
  return s.value(key, QStringLiteral("<absent>")).toString();
}
