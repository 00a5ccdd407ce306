/*
 * Drives the panel window as a small state machine around one start/stop button. Clicks and a
 * one-second timer post tasks to a worker thread, whose signals come back to threadFinished(),
 * threadFailed() and threadRestored() and set the button, the lists and the messages. isStart
 * holds what was last asked for, workflow_startState() and workflow_pendingTask() what the
 * workflow is doing; a disabled start button also marks work under way, and the quit and
 * supervision paths rely on that. Start choices go through the saved settings, which are read back
 * into the lists after a task ends.
 */
#include "panel/app/mainwindow.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QListView>
#include <QMenu>
#include <QStyle>

#include "panel/Dev.h"
#include "panel/PanelPlatform.h"
#include "panel/Ptp.h"
#include "panel/common.h"
#include "panel/utils.h"
#include "panel/app/MessageBox.h"
#include "panel/app/statusview.h"
#include "panel/app/mycombobox.h"
#include "panel/app/settingdialog.h"
#include "panel/workflow/DriverReload.h"
#include "panel/workflow/Instance.h"
#include "panel/workflow/Settings.h"
#include "panel/workflow/Workflow.h"

// The compiled-in icons live in this static library: referenced from here so
// the linker keeps them.
static void initResources() { Q_INIT_RESOURCE(resources); }

namespace {
// Shared by all windows and read at every scan, so a source set later takes effect at the next
// timer tick; null means the system's adapters.
MainWindow::AdapterSource s_adapterSource = nullptr;

// The colour tells what a click does: green starts, red stops, white means a task is under way and
// the button is disabled.
constexpr const char* kStyleBusy = "background-color: rgb(255, 255, 255);color: rgb(0,0,0);border: 1px solid #999999;";
constexpr const char* kStyleStopped = "background-color: rgb(0, 143, 0);color: rgb(255,255,255);border: 1px solid #999999;";
constexpr const char* kStyleRunning = "background-color: rgb(255, 0, 0);color: rgb(255,255,255);border: 1px solid #999999;";

const QString kTitle = QStringLiteral("SonvexLinkVSC");

// Number behind pattern up to the closing quote, "}" removed; 0 when absent.
qint64 answerTail(const char* answer, const char* pattern, bool* found) {
  const QByteArray a(answer);
  // Takes the first match. With pattern "ns":" the answer {"ns":"123"} leaves 123"} as the tail,
  // which is cut at the quote to 123.
  const int at = a.indexOf(pattern);
  *found = at >= 0;
  // The 0 returned here looks like a real 0; *found is what tells them apart.
  if (at < 0) return 0;
  QByteArray tail = a.mid(at + static_cast<int>(qstrlen(pattern)));
  const int end = tail.indexOf('"');
  if (end >= 0) tail.truncate(end);
  tail.replace("\"}", "");
  return tail.trimmed().toLongLong();
}
}  // namespace

void MainWindow::setAdapterSource(AdapterSource source) { s_adapterSource = source; }

QString MainWindow::translationsDir() {
  const QString env = QString::fromLocal8Bit(qgetenv("SONVEX_QM_DIR"));
  // The variable wins without a check that the folder or its files exist; a wrong value shows up
  // only as failed loads in the log.
  if (!env.isEmpty()) return env;
  const QString exeDir = workflow_executableDir();
  if (QFileInfo::exists(exeDir + QStringLiteral("/en.qm"))) return exeDir;  // the build tree
  // For an executable in /usr/bin this gives /usr/share/SonvexLink/translations.
  return QDir::cleanPath(exeDir + QStringLiteral("/../share/SonvexLink/translations"));
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  initResources();
  ui.setupUi(this);
  QMetaObject::connectSlotsByName(this);
  setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
  // A daemon left from an earlier run of this data folder.
  endLeftRouteDaemons();
  initUI();
  // Only posts the first task; the worker that takes it is started further down, once its signals
  // are connected.
  initData();
  initEvent();

  strFile = workflow_executableDir() + QLatin1Char('/');
  const QString qmDir = translationsDir();
  if (!ch.load(qmDir + QStringLiteral("/zh.qm"))) panel_log("load zh.qm fail \n");
  if (!en.load(qmDir + QStringLiteral("/en.qm"))) panel_log("load en.qm fail \n");
  // True means "not applied yet". Both must be true here, or applyLanguage() would skip installing
  // the first translator.
  ch_flag = true;
  en_flag = true;
  updateLanguage();

  mWorker = new Worker(false);
  // Connected before start(), so that the end of the init task cannot be missed; the button stays
  // disabled until that signal arrives.
  connect(mWorker, &Worker::taskFinished, this, &MainWindow::threadFinished);
  connect(mWorker, &Worker::taskFailed, this, &MainWindow::threadFailed);
  connect(mWorker, &Worker::taskRestored, this, &MainWindow::threadRestored);
  connect(mWorker, &Worker::testUpdateTips, this, &MainWindow::testShowTips);
  mWorker->start();

  // Slots run in the order they were connected: the scan comes first, so a restart it posts has
  // already disabled the button when superviseCard() looks.
  connect(&checkNetAdapterStateTimer, &QTimer::timeout, this, &MainWindow::checkNetAdapterState);
  connect(&checkNetAdapterStateTimer, &QTimer::timeout, this, &MainWindow::superviseCard);
  checkNetAdapterStateTimer.start(1000);
  statusView_attach(this);
}

MainWindow::~MainWindow() {
  // Stopped first so that no scan or supervision posts new work while the worker is being ended.
  checkNetAdapterStateTimer.stop();
  if (mWorker) {
    // Destroying a QThread that still runs aborts the program, so the worker is joined before the
    // delete.
    workflow_joinWorker(mWorker);
    delete mWorker;
  }
}

void MainWindow::initUI() {
  initTrayIcon();
  ui.cb_samplerate->addItem(QStringLiteral("48000"));
  ui.cb_samplerate->addItem(QStringLiteral("96000"));
  // A placeholder until refillChannelsAndRestore() fills the real list at the end of the init
  // task; showStopped() enables the lists then.
  ui.cb_chnum->addItem(QStringLiteral("--"));
  ui.cb_samplerate->setEnabled(false);
  ui.cb_chnum->setEnabled(false);
  ui.pb_start->setEnabled(false);
  setStartText("初始化中...");
  for (QComboBox* box : {ui.cb_samplerate, ui.cb_chnum}) {
    MycomboBox::comboBoxInit(box, 25, 30, 190, false);
    MycomboBox::comboBoxInstall(box, this);
  }
  // Has to happen before initEvent(), which installs the event filter on box->view(): setView()
  // replaces the view, and a filter on the old one would be lost.
  for (QComboBox* box : {ui.cb_net, ui.cb_samplerate, ui.cb_chnum}) box->setView(new QListView(box));
}

void MainWindow::initData() { workflow_postInit(); }

void MainWindow::initEvent() {
  QList<QObject*> watched{ui.Chinese_bt, ui.English_bt, ui.cb_net, ui.cb_samplerate, ui.cb_chnum, ui.pb_start};
  for (QComboBox* box : {ui.cb_net, ui.cb_samplerate, ui.cb_chnum}) watched.append(box->view());
  for (QObject* o : watched) o->installEventFilter(this);
  objectsVector = {ui.Chinese_bt, ui.English_bt, ui.cb_net, ui.cb_samplerate, ui.cb_chnum, ui.pb_start};
}

void MainWindow::initTrayIcon() {
  systemTray = new QSystemTrayIcon(this);
  systemTray->setIcon(QIcon(QStringLiteral(":/sx_logo.ico")));
  systemTray->setToolTip(QStringLiteral("SonvexLinkVSC"));
  auto* menu = new QMenu(this);
  QAction* show = menu->addAction(tr("显示主窗口"));
  // retranslate() finds the action by this name, since its text changes with the language.
  show->setObjectName(QStringLiteral("act_show"));
  menu->addSeparator();
  QAction* quit = menu->addAction(tr("退出"));
  quit->setObjectName(QStringLiteral("act_quit"));
  connect(show, &QAction::triggered, this, &MainWindow::slot_trayIcon_showMainWindow);
  connect(quit, &QAction::triggered, this, &MainWindow::slot_trayIcon_quitApp);
  systemTray->setContextMenu(menu);
  connect(systemTray, &QSystemTrayIcon::activated, this, &MainWindow::slot_trayIcon_actived);
  systemTray->show();
}

void MainWindow::setStartText(const char* source, const QString& shown) {
  // An empty mStartSource marks a text that cannot be translated again; retranslate() then puts
  // back the text it found on the button.
  mStartSource = source ? QString::fromUtf8(source) : QString();
  ui.pb_start->setText(source ? tr(source) : shown);
}

void MainWindow::setStartStyle(const char* style) { ui.pb_start->setStyleSheet(QString::fromLatin1(style)); }

// ---- language ----

void MainWindow::updateLanguage() {
  const QString langue = config_langue();
  panel_log("/UserSettings.ini Langue %s\n", qPrintable(langue));
  // Any saved value other than "chs" gives English.
  if (langue == QLatin1String("chs")) {
    applyLanguage(true);
    setStartText("初始化中...");
  } else {
    applyLanguage(false);
    setStartText("初始化中...");  // "Initializing..." in English
  }
}

void MainWindow::applyLanguage(bool chinese) {
  // The flags read the other way round: false means the language is in use. With Chinese shown,
  // ch_flag is false and en_flag true, so a click on English switches, and a second click only
  // writes the setting again.
  bool& notApplied = chinese ? ch_flag : en_flag;
  if (notApplied) {
    // The newest translator wins; the other is taken out so that they do
    // not pile up with every switch.
    qApp->removeTranslator(&ch);
    qApp->removeTranslator(&en);
    qApp->installTranslator(chinese ? &ch : &en);  // the LanguageChange event re-translates
    retranslate();
    notApplied = false;
    (chinese ? en_flag : ch_flag) = true;
    refreshName();
  }
  config_setLangue(chinese ? QStringLiteral("chs") : QStringLiteral("en"));
}

void MainWindow::on_Chinese_bt_clicked() { applyLanguage(true); }
void MainWindow::on_English_bt_clicked() { applyLanguage(false); }

void MainWindow::retranslate() {
  // Read before retranslateUi(), which overwrites the button; a running countdown such as "Channel
  // Setting 5" would otherwise be lost.
  const QString startText = ui.pb_start->text();
  ui.retranslateUi(this);
  // The start button shows the workflow's state, not the form's text.
  ui.pb_start->setText(mStartSource.isEmpty() ? startText : tr(mStartSource.toUtf8().constData()));
  // The tray menu is built in code, not in the form, so retranslateUi() does not reach it.
  if (systemTray && systemTray->contextMenu()) {
    const auto actions = systemTray->contextMenu()->actions();
    for (QAction* a : actions) {
      if (a->objectName() == QLatin1String("act_show")) a->setText(tr("显示主窗口"));
      if (a->objectName() == QLatin1String("act_quit")) a->setText(tr("退出"));
    }
  }
}

bool MainWindow::event(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    retranslate();
    refreshName();
  }
  return QMainWindow::event(e);
}

// ---- name label ----

QString MainWindow::getVSCDevName() { return ::getVSCDevName(panel_routePath()); }

void MainWindow::refreshName() { ui.lab_vscname->setText(getVSCDevName()); }

// ---- events ----

bool MainWindow::eventFilter(QObject* watched, QEvent* e) {
  // The combo box helper goes first; an event it consumes does not touch the cursor.
  if (MycomboBox::comboBoxEventFilter(watched, e)) return true;
  // Qt keeps override cursors on a stack, and each one set needs its own restore. The flag holds
  // the depth at one, even when a second watched widget is entered before the first is left.
  if (e->type() == QEvent::Enter && !mOverrideCursor) {
    QApplication::setOverrideCursor(QCursor(Qt::PointingHandCursor));
    mOverrideCursor = true;
  } else if (e->type() == QEvent::Leave && mOverrideCursor) {
    QApplication::restoreOverrideCursor();
    mOverrideCursor = false;
  }
  return false;
}

void MainWindow::keyPressEvent(QKeyEvent* e) {
  if ((e->modifiers() & Qt::AltModifier) && e->key() == Qt::Key_8) {
    // Only the flag changes here; the label follows when the worker next emits testUpdateTips and
    // testShowTips() runs.
    testShowTipsFlag = !testShowTipsFlag;
    panel_log("testShowTipsFlag %d\n", testShowTipsFlag ? 1 : 0);
    return;
  }
  QMainWindow::keyPressEvent(e);
}

void MainWindow::closeEvent(QCloseEvent* e) {
  panel_log("close startSstate %d\n", static_cast<int>(workflow_startState()));
  // The window itself never closes on this event: quitApp() hides it, refuses, or ends the whole
  // application.
  e->ignore();
  quitApp(false);
}

void MainWindow::quitApp(bool isForceQuitApp) {
  if (!isForceQuitApp && settings_value(QStringLiteral("closeFunction")) == QLatin1String("hide")) {
    hide();
    return;
  }
  // Forcing skips only the "hide" choice. A running card or a pending task refuses the quit from
  // the tray as well.
  const char* refusal = nullptr;
  if (workflow_startState() == StartState::Started) refusal = "请先停止运行再关闭程序";
  else if (workflow_pendingTask() != WorkflowTask::None) refusal = "请等程序执行完毕再关闭";
  if (refusal) {
    // The window may be hidden in the tray, so it is brought back before a message box opens on
    // it.
    showNormal();
    activateWindow();
    utils::sleepMs(100);
    panelBox_information(this, kTitle, tr(refusal));
    return;
  }
  QApplication::quit();
}

void MainWindow::endSession() {
  // This method calls itself again while it waits; the flag keeps the log to one line.
  if (!mEndSession) panel_log("session ends: startState %d\n", static_cast<int>(workflow_startState()));
  mEndSession = true;
  // A task (or the reload after a stop) under way finishes first.
  if (workflow_pendingTask() != WorkflowTask::None || !ui.pb_start->isEnabled()) {
    // Polls rather than blocks, so the worker's signals still arrive. If the session ends during a
    // start, the start finishes, the next poll finds isStart set and posts the stop, and
    // threadFinished() then quits.
    QTimer::singleShot(200, this, [this] { endSession(); });
    return;
  }
  if (isStart) {
    on_pb_start_clicked();  // the stop; its completion quits
    return;
  }
  QApplication::quit();
}

void MainWindow::finishBeforeQuit() {
  // The button counts too: it stays disabled while the first task runs and until threadFinished()
  // has handled a stop.
  if (!isStart && workflow_pendingTask() == WorkflowTask::None && ui.pb_start->isEnabled()) return;
  endSession();
  QElapsedTimer t;
  t.start();
  // isStart already drops when the stop is posted, so it cannot show the end alone. The button
  // comes back only in showStopped(), after the driver reload.
  while ((isStart || workflow_pendingTask() != WorkflowTask::None || !ui.pb_start->isEnabled()) && t.elapsed() < 60000)
    utils::sleepMs(50);
}

void MainWindow::slot_trayIcon_showMainWindow() {
  showNormal();
  activateWindow();
}

void MainWindow::slot_trayIcon_quitApp() { quitApp(true); }

void MainWindow::slot_trayIcon_actived(QSystemTrayIcon::ActivationReason reason) {
  panel_log("slot_trayIcon_actived %d\n", static_cast<int>(reason));
  if (reason == QSystemTrayIcon::DoubleClick) slot_trayIcon_showMainWindow();
}

// ---- diagnostics ----

QString MainWindow::diagnosticsText() const {
  QStringList lines;
  lines << QStringLiteral("freq.QuadPart=1000000000");  // the panel clock counts ns
  const uint64_t panelNs = time_get_ns_sys();
  lines << QStringLiteral("TimeGetNsSys=%1").arg(panelNs);
  char buf[1024];
  bool found = false;
  if (runShellAndGetPrint("tavAudio -1p getSysNs", buf, sizeof buf)) {
    lines << QStringLiteral("getSysNs=") + QString::fromUtf8(buf).trimmed();
    const qint64 driverNs = answerTail(buf, "\"ns\":\"", &found);
    // panelNs is read before the command runs, so the difference includes the time the command
    // took to reach its own reading. An answer without "ns" counts as 0 and gives minus panelNs.
    lines << QStringLiteral("diffNs=%1").arg(driverNs - static_cast<qint64>(panelNs));
    if (runShellAndGetPrint("tavAudio -1p getPtpOffset", buf, sizeof buf)) {
      lines << QStringLiteral("GetPtpOffsetUs=%1").arg(answerTail(buf, "\"us\":\"", &found));
    } else {
      lines << QStringLiteral("getSysNsErr");
    }
  } else {
    lines << QStringLiteral("getSysNs=Fail");
  }
  return lines.join(QLatin1Char('\n'));
}

void MainWindow::testShowTips() {
  if (testShowTipsFlag) {
    ui.lab_tips->setText(diagnosticsText());
  } else if (!ui.lab_tips->text().contains(QLatin1String("2."))) {
    // A text without "2." is taken for left-over diagnostics; retranslateUi() below puts the
    // form's own text back.
    ui.lab_tips->clear();
    // The tips come back at once rather than at the next language change.
    ui.retranslateUi(this);
    ui.pb_start->setText(mStartSource.isEmpty() ? ui.pb_start->text() : tr(mStartSource.toUtf8().constData()));
  }
}

// ---- lists ----

void MainWindow::on_cb_net_currentIndexChanged(int index) {
  panel_log("cb net index changed %d\n", index);
  // The choice is kept as a hardware address because the list is rebuilt every second and an index
  // would not survive that. Clearing a list reports -1, which must not change the choice.
  if (index >= 0 && index < mNetList.size()) mCurrentSelectNetAdapterHardwareAddr = mNetList[index].hardwareAddr;
}

void MainWindow::on_cb_chnum_currentIndexChanged(int index) { panel_log("cb chnum index changed %d\n", index); }

void MainWindow::refillChannelsAndRestore() {
  ui.cb_chnum->clear();
  for (const char* t : {"2x2", "4x4", "8x8", "16x16", "32x32", "48x48", "64x64"}) ui.cb_chnum->addItem(QString::fromLatin1(t));
  MycomboBox::comboBoxInit(ui.cb_chnum, 25, 30, 190, false);
  MycomboBox::comboBoxInstall(ui.cb_chnum, this);
  // The setting holds the list index, not the channel count: 3 means 16x16. With nothing saved, -1
  // selects the last entry, 64x64.
  const int chnum = settings_value(QStringLiteral("chnum"), QStringLiteral("-1")).toInt();
  const int rate = settings_value(QStringLiteral("samplerate"), QStringLiteral("48000")).toInt();
  // An index beyond the list (a hand-edited file) also takes the last entry.
  ui.cb_chnum->setCurrentIndex(chnum < 0 || chnum >= ui.cb_chnum->count() ? ui.cb_chnum->count() - 1 : chnum);
  ui.cb_samplerate->setCurrentIndex(rate == 96000 ? 1 : 0);
  // Any saved rate other than 96000 counts as 48000, in the list and in sampleRate alike.
  sampleRate.store(rate == 96000 ? 96000 : 48000);
  mCurrentSelectNetAdapterHardwareAddr = settings_value(QStringLiteral("netAdapterHardAddr"));
  panel_log("lastSelectNetAdapterHardwareAddr %s\n", qPrintable(mCurrentSelectNetAdapterHardwareAddr));
}

void MainWindow::checkNetAdapterState() {
  mNetList = netAdapters_filter(s_adapterSource ? s_adapterSource() : netAdapters_system());
  // Without this, clearing and refilling would fire on_cb_net_currentIndexChanged() and replace
  // the user's adapter with whichever entry is first.
  ui.cb_net->blockSignals(true);
  ui.cb_net->clear();
  for (const NetItem& item : mNetList) ui.cb_net->addItem(item.name);
  const ScanDecision d =
      netAdapters_decide(mNetList, mCurrentSelectNetAdapterHardwareAddr, mCurrentSelectNetAdapterIpAddr,
                         mNeedRestartNetwork, workflow_startState() == StartState::Started);
  if (d.selectIndex >= 0) ui.cb_net->setCurrentIndex(d.selectIndex);
  if (d.restart) {
    // The button is held before the task is posted, so no stop can be clicked in between.
    holdStopForTask();
    workflow_postRestart(mCurrentSelectNetAdapterIpAddr, d.restartIp);
    // Updated only after the post, which needs the old address as well as the new one.
    mCurrentSelectNetAdapterIpAddr = d.restartIp;
  }
  // Carried to the next scan, so the decision can depend on what an earlier scan saw.
  mNeedRestartNetwork = d.needRestart;
  ui.cb_net->blockSignals(false);
  MycomboBox::comboBoxInit(ui.cb_net, 25, 30, 190, false);
  MycomboBox::comboBoxInstall(ui.cb_net, this);
}

// ---- workflow ----

void MainWindow::on_pb_start_clicked() {
  // Any click, also one made by code, rules out the automatic start in threadFinished().
  isFirstStart = false;
  int count = 0;
  int rate = 0;
  if (!isStart) {
    const int index = ui.cb_net->currentIndex();
    // cb_net is filled from mNetList in order, so one index serves both; it is -1 when no adapter
    // is present.
    if (index < 0 || index >= mNetList.size()) {
      panelBox_information(this, kTitle, tr("需要连接有线网络"));
      return;
    }
    const int64_t now = workflow_nowSec();
    if (now < nextStartTime.load()) {
      panelBox_information(this, kTitle, tr("请在 ") + QString::number(nextStartTime.load() - now) + tr(" 秒后开启"));
      return;
    }
    // Saved before the start because refillChannelsAndRestore() reads these keys when the task
    // ends; unsaved choices would jump back to the old ones.
    settings_setValue(QStringLiteral("chnum"), QString::number(ui.cb_chnum->currentIndex()));
    settings_setValue(QStringLiteral("samplerate"), ui.cb_samplerate->currentText().trimmed());
    mCurrentSelectNetAdapterHardwareAddr = mNetList[index].hardwareAddr;
    settings_setValue(QStringLiteral("netAdapterHardAddr"), mCurrentSelectNetAdapterHardwareAddr);
    // Takes the part before the "x": "48x48" gives 48.
    count = ui.cb_chnum->currentText().section(QLatin1Char('x'), 0, 0).toInt();
    rate = ui.cb_samplerate->currentText().trimmed().toInt();
    panel_log("set ko ch num %d\n", count);
  }
  for (QWidget* w : std::initializer_list<QWidget*>{ui.cb_net, ui.cb_samplerate, ui.cb_chnum, ui.pb_start}) w->setEnabled(false);
  if (isStart) {
    setStartText("停止中...");
    setStartStyle(kStyleBusy);
    workflow_postStop();
    testShowTipsFlag = false;
  } else {
    setStartText("启动中...");
    setStartStyle(kStyleBusy);
    const NetItem& chosen = mNetList[ui.cb_net->currentIndex()];
    mCurrentSelectNetAdapterIpAddr = chosen.ipStr;
    // The start takes the adapter's present address: an absence seen before
    // is no reason to restart what is only now starting.
    mNeedRestartNetwork = false;
    workflow_postStart(ip_strToU32(chosen.ipStr), rate, count);
  }
  // Flipped when the task is posted, not when it ends; after a failed start showStopped() takes it
  // back.
  isStart = !isStart;
}

void MainWindow::threadFinished(int step) {
  const auto task = static_cast<WorkflowTask>(step);
  if (task == WorkflowTask::Init || task == WorkflowTask::Stop) {
    // The driver is reloaded after a stop, and after an init that has left the Initialising state.
    if (workflow_startState() != StartState::Initialising) {
      audioDisableEndpoint();
      audioDisableDriver();
      audioEnableDriver();
      // Integer halves of the channel count, in seconds: after 64 channels the next start has to
      // wait 32 s, after 2 channels 1 s.
      nextStartTime.store(workflow_nowSec() + curSelectChNum.load() / 2);
    }
    showStopped();
  } else if (task == WorkflowTask::Start && !mStartFailure.isEmpty()) {
    // Nothing runs: the button means start again, and the user is told why.
    workflow_setStopped();
    showStopped();
    showStartFailure(mStartFailure);
    mStartFailure.clear();
  } else if (task == WorkflowTask::Start) {
    isStart = true;
    setStartText("停止");
    setStartStyle(kStyleRunning);
    ui.pb_start->setEnabled(true);
    for (QWidget* w : std::initializer_list<QWidget*>{ui.cb_net, ui.cb_samplerate, ui.cb_chnum}) w->setEnabled(false);
    // The countdown thread has no parent and no member points to it; it deletes itself once
    // finished.
    auto* countdown = new AudioEnableEndpointWorker;
    connect(countdown, &AudioEnableEndpointWorker::signalEnableTimes, this, &MainWindow::slot_audioEnableTimes);
    connect(countdown, &AudioEnableEndpointWorker::signalEnableResult, this, &MainWindow::slot_audioEnableResult);
    connect(countdown, &QThread::finished, countdown, &QObject::deleteLater);
    countdown->start();
  }
  refillChannelsAndRestore();
  refreshName();
  panel_log("thread task finished %d\n", step);
  // The stop posted by endSession() ends here. After a start isStart is true, so the panel stays
  // until its poll has stopped the card.
  if (mEndSession && !isStart) {
    QApplication::quit();
    return;
  }
  if (task == WorkflowTask::Init && isFirstStart) checkAutoStartService();
}

void MainWindow::showStopped() {
  isStart = false;
  setStartText("开启");
  setStartStyle(kStyleStopped);
  for (QWidget* w : std::initializer_list<QWidget*>{ui.pb_start, ui.cb_net, ui.cb_samplerate, ui.cb_chnum}) w->setEnabled(true);
}

void MainWindow::showStartFailure(const QString& why) {
  panel_log("start failed shown: %s\n", qPrintable(why));
  panelBox_information(this, kTitle, tr("启动失败：") + why);
}

void MainWindow::threadFailed(int step, const QString& why) {
  if (static_cast<WorkflowTask>(step) == WorkflowTask::Start) {
    // The "?" matters: threadFinished() takes an empty mStartFailure as a start that succeeded.
    mStartFailure = why.isEmpty() ? QStringLiteral("?") : why;  // shown when the task reports its end
    return;
  }
  // A restart reports nothing else: the card is stopped now.
  if (workflow_startState() != StartState::Started) return;
  workflow_setStopped();
  showStopped();
  refillChannelsAndRestore();
  showStartFailure(why);
}

// A stop posted while a restart or a restore runs would be wiped when that
// task ends (it reports no end of its own): the button waits for it, and the
// once-a-second check gives it back.
void MainWindow::holdStopForTask() {
  // Tells this wait from the disabled button of a start or stop, which superviseCard() must not
  // enable.
  mStopHeld = true;
  ui.pb_start->setEnabled(false);
}

void MainWindow::superviseCard() {
  if (mStopHeld && workflow_pendingTask() == WorkflowTask::None) {
    mStopHeld = false;
    // After a failed restart or restore isStart is false and showStopped() has already enabled the
    // button.
    if (isStart) ui.pb_start->setEnabled(true);
    return;
  }
  // Checks only a card that is meant to run and has settled. A disabled button means a task's end
  // is still to be handled, and a session that is ending must not bring anything back.
  if (!isStart || !workflow_runningAndIdle() || !ui.pb_start->isEnabled() || mEndSession) return;
  QString why;
  const SuperviseNeed need = workflow_superviseCheck(&why);
  if (need == SuperviseNeed::None) return;
  panel_log("supervise: %s \n", qPrintable(why));
  if (systemTray) systemTray->showMessage(kTitle, why);
  holdStopForTask();
  workflow_postRestore(need);
}

void MainWindow::threadRestored(int, const QString& what) {
  // Leaves the button alone; superviseCard() gives it back once no task is pending.
  panel_log("restored: %s \n", qPrintable(what));
  if (systemTray) systemTray->showMessage(kTitle, what);
}

void MainWindow::slot_audioEnableResult(bool ok, const QString& why) {
  // A failure that arrives after the card was stopped, or while another task runs, is out of date
  // and dropped.
  if (ok || !isStart || !workflow_runningAndIdle()) return;
  // An engine that went away is restored with its endpoints by the supervision.
  if (workflow_superviseCheck(nullptr) != SuperviseNeed::None) return;
  // Without its endpoints the card is of no use to programs: stop it.
  on_pb_start_clicked();
  // Shown after the stop has been posted, so stopping does not wait for the user to read it.
  showStartFailure(why);
}

void MainWindow::slot_audioEnableTimes(int times) {
  if (times < 0) return;
  // ch_flag true means Chinese is not applied, so this branch is the English one.
  if (ch_flag) {
    setStartText(nullptr, times == 0 ? QStringLiteral("Stop") : QStringLiteral("Channel Setting %1").arg(times));
  } else {
    setStartText(nullptr, times == 0 ? QStringLiteral("停止") : QStringLiteral("通道设置中 %1").arg(times));
  }
  // From here the text has a translatable source again, so a later language switch changes it;
  // during the count the text stays until the next number arrives.
  if (times == 0) mStartSource = QStringLiteral("停止");
}

void MainWindow::checkAutoStartService() {
  panel_log("checkAutoStartService\n");
  if (settings_value(QStringLiteral("autoService")) != QLatin1String("1")) return;
  panel_log("autoStartService\n");
  // Gives the once-a-second scan time to fill the adapter list; with an empty list the click below
  // ends in the "no wired network" message.
  utils::sleepMs(1000);
  on_pb_start_clicked();
}

// ---- other buttons ----

void MainWindow::on_pb_setting_clicked() {
  settingDialog = new SettingDialog(this);
  settingDialog->exec();
}

void MainWindow::on_bt_showWinVer_clicked() {
  panelBox_information(this, tr("查看系统版本"), PanelPlatform_osVersionText());
}
