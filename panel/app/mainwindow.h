// The panel's main window: adapter, rate and channel lists, the start/stop
// button, the name label, language and settings buttons and the tray icon.
// Everything here runs on the user-interface thread; the workflow thread
// reaches it only through queued signals.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>
#include <QVector>

#include "panel/app/ui_mainwindow.h"
#include "panel/workflow/NetAdapters.h"

class SettingDialog;
class Worker;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // Source of the adapter scan (tests give tables); nullptr: the system.
  using AdapterSource = QList<NetIfInfo> (*)();
  static void setAdapterSource(AdapterSource source);

  // Where zh.qm and en.qm are looked for: $SONVEX_QM_DIR, else the
  // executable's folder when they are there (the build tree), else
  // <prefix>/share/SonvexLink/translations beside the installed bin/.
  static QString translationsDir();

  // Read by tests and the screenshots.
  Ui_MainWindow* form() { return &ui; }
  bool isStartFlag() const { return isStart; }
  bool chineseApplied() const { return !ch_flag; }
  bool diagnosticsOn() const { return testShowTipsFlag; }
  const QList<NetItem>& netList() const { return mNetList; }
  QString currentAdapterHardwareAddr() const { return mCurrentSelectNetAdapterHardwareAddr; }
  QString currentAdapterIpAddr() const { return mCurrentSelectNetAdapterIpAddr; }
  bool needRestartNetwork() const { return mNeedRestartNetwork; }
  QSystemTrayIcon* trayIcon() const { return systemTray; }
  Worker* worker() const { return mWorker; }
  // The diagnostics text of Alt+8.
  QString diagnosticsText() const;

  void quitApp(bool isForceQuitApp);
  // The session ends (SIGTERM, SIGINT, SIGHUP, the desktop's logout): when
  // the card runs, the stop task and the driver reload run first; then the
  // panel quits. A task under way finishes before.
  void endSession();
  // At the event loop's end: a card that still runs is stopped before the
  // process goes (events are processed meanwhile, at most 60 s).
  void finishBeforeQuit();
  void checkNetAdapterState();
  // Once a second with the adapter scan: a daemon or engine gone while the
  // card runs is brought back (tasks 5 and 6); the start button comes back
  // once a restart or a restore has ended.
  void superviseCard();
  QString getVSCDevName();
  void updateLanguage();
  void checkAutoStartService();

 public Q_SLOTS:
  void on_pb_start_clicked();
  void on_pb_setting_clicked();
  void on_bt_showWinVer_clicked();
  void on_Chinese_bt_clicked();
  void on_English_bt_clicked();
  void on_cb_net_currentIndexChanged(int index);
  void on_cb_chnum_currentIndexChanged(int index);
  void threadFinished(int step);
  // A start or restart that failed: the window goes back to Start and says
  // which step failed.
  void threadFailed(int step, const QString& why);
  void slot_audioEnableTimes(int times);
  // The workflow brought the daemon or the engine back: said in the log and
  // the tray.
  void threadRestored(int step, const QString& what);
  // An endpoint enabling that failed stops the card and says why.
  void slot_audioEnableResult(bool ok, const QString& why);
  void testShowTips();
  void slot_trayIcon_showMainWindow();
  void slot_trayIcon_quitApp();
  void slot_trayIcon_actived(QSystemTrayIcon::ActivationReason reason);

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void initUI();
  void initData();
  void initEvent();
  void initTrayIcon();
  void applyLanguage(bool chinese);
  void retranslate();
  void refillChannelsAndRestore();
  void refreshName();
  // The start button's text: source is translated now and again at every
  // language change; code-chosen texts (the countdown) pass an empty source.
  void setStartText(const char* source, const QString& shown = QString());
  void setStartStyle(const char* style);
  // Start button and lists as after a stop (no reload).
  void showStopped();
  void showStartFailure(const QString& why);

  Ui_MainWindow ui;
  QList<NetItem> mNetList;
  bool isStart = false;
  QTimer checkNetAdapterStateTimer;
  QString mCurrentSelectNetAdapterHardwareAddr;
  QString mCurrentSelectNetAdapterIpAddr;
  bool mNeedRestartNetwork = false;
  SettingDialog* settingDialog = nullptr;
  QString strFile;
  bool ch_flag = true;
  bool en_flag = true;
  QTranslator ch;
  QTranslator en;
  QVector<QObject*> objectsVector;
  QSystemTrayIcon* systemTray = nullptr;
  bool isFirstStart = true;

  Worker* mWorker = nullptr;
  bool testShowTipsFlag = false;
  bool mOverrideCursor = false;
  QString mStartSource;
  QString mStartFailure;  // reported by the workflow for the task under way
  bool mEndSession = false;
  bool mStopHeld = false;  // the button waits for a restart or a restore

  void holdStopForTask();
};
