// The main window's logic on the offscreen platform: start button refusals,
// the stop and its reload, the countdown, the choice restore, the language,
// closing, the name label and the adapter scan.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "AppTestSupport.h"
#include "panel/app/mainwindow.h"
#include "panel/workflow/Workflow.h"

namespace {

// The scan recognises the chosen adapter by its hardware address. The tests keep this one fixed
// and change only the IP address, so that a change counts as the same adapter with a new address.
const QString kHw = QStringLiteral("02:00:00:00:00:01");

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { env = std::make_unique<AppEnv>(); }
  void TearDown() override {
    // The window goes before env, because its settings and name files lie in the temporary folders
    // that env removes.
    w.reset();
    env.reset();
  }

  // A window whose initialisation task has completed.
  void open(const QString& langue = QStringLiteral("chs")) {
    // A null langue writes no file, which leaves the window without a stored language.
    if (!langue.isNull()) env->writeLangue(langue);
    w = std::make_unique<MainWindow>();
    // A failed ASSERT in a helper returns from the helper only; the calling test carries on with
    // whatever window it has.
    ASSERT_TRUE(waitUntil([&] { return ui()->pb_start->isEnabled(); })) << "initialisation did not complete";
    ASSERT_EQ(state.load(), 0);
  }
  Ui_MainWindow* ui() { return w->form(); }
  // A new case of a table: no window, fresh folders and fakes.
  void renew() {
    w.reset();
    // Assigning the new AppEnv directly would build it before the old one is destroyed. Both work
    // on the same environment variables and fakes, so the old one has to be gone first.
    env.reset();
    env = std::make_unique<AppEnv>();
  }

  // The fakes are shared with the worker threads, so their lists are changed under the lock. It is
  // released on return, before callers run a scan.
  void setAdapters(const QList<NetIfInfo>& list) {
    std::lock_guard<std::mutex> l(AppFakes::get().lock);
    AppFakes::get().adapters = list;
  }
  void oneAdapter(const QString& addr = QStringLiteral("10.1.0.5")) {
    setAdapters({fakeAdapter(QStringLiteral("eth0"), kHw, {addr})});
    // The scan is run by hand so that the list is filled at once and the test does not depend on
    // when the window scans by itself.
    w->checkNetAdapterState();
  }
  // Start through the button; returns when the start task has completed.
  void startRunning() {
    // Both conditions are needed: the flag shows that the start was accepted, the enabled button
    // that its task is over. A refused start never sets the flag, so the wait then runs out and
    // fails.
    w->on_pb_start_clicked();
    ASSERT_TRUE(waitUntil([&] { return w->isStartFlag() && ui()->pb_start->isEnabled(); }));
  }
  void stopStopped() {
    // It is the same button as for starting, so this helper may be called only while the card
    // runs; when stopped, the click would start it.
    w->on_pb_start_clicked();
    ASSERT_TRUE(waitUntil([&] { return !w->isStartFlag() && ui()->pb_start->isEnabled(); }));
  }

  // Declared before w, so that even without TearDown() the window would be destroyed first.
  std::unique_ptr<AppEnv> env;
  std::unique_ptr<MainWindow> w;
};

// A refused start must leave no trace: no task code, the run state still at 1 from the
// initialisation, the widgets usable, no choice saved and no start task run.
TEST_F(WindowTest, EmptyAdapterListShowsWiredBoxAndChangesNothing) {
  open();
  setAdapters({});
  w->checkNetAdapterState();
  const QString before = ui()->pb_start->text();
  w->on_pb_start_clicked();
  EXPECT_EQ(AppFakes::get().takeBoxes(), QStringList{QStringLiteral("SonvexLinkVSC|需要连接有线网络")});
  EXPECT_EQ(state.load(), 0);
  EXPECT_EQ(startState.load(), 1);
  EXPECT_FALSE(w->isStartFlag());
  EXPECT_TRUE(ui()->pb_start->isEnabled());
  EXPECT_TRUE(ui()->cb_chnum->isEnabled());
  EXPECT_EQ(ui()->pb_start->text(), before);
  EXPECT_EQ(env->readSetting(QStringLiteral("chnum")), QStringLiteral("<absent>"));
  EXPECT_EQ(AppFakes::get().startCalls.load(), 0);
}

TEST_F(WindowTest, StartRunsTheTaskPersistsChoicesAndStopReloadsTheDriver) {
  open();
  oneAdapter();
  ui()->cb_chnum->setCurrentIndex(3);  // 16x16
  ui()->cb_samplerate->setCurrentIndex(1);
  startRunning();
  EXPECT_EQ(AppFakes::get().startCalls.load(), 1);
  EXPECT_EQ(ip.load(), 0x0a010005u);
  EXPECT_EQ(curSelectChNum.load(), 16);
  EXPECT_EQ(sampleRate.load(), 96000);
  EXPECT_EQ(env->readSetting(QStringLiteral("chnum")), QStringLiteral("3"));
  EXPECT_EQ(env->readSetting(QStringLiteral("samplerate")), QStringLiteral("96000"));
  EXPECT_EQ(env->readSetting(QStringLiteral("netAdapterHardAddr")), kHw);
  EXPECT_TRUE(ui()->pb_start->styleSheet().contains(QLatin1String("rgb(255, 0, 0)")));
  EXPECT_FALSE(ui()->cb_net->isEnabled());

  stopStopped();
  EXPECT_EQ(AppFakes::get().stopCalls.load(), 1);
  {
    std::lock_guard<std::mutex> l(AppFakes::get().lock);
    // The order matters: the endpoint is switched off before its driver, and the driver is then
    // switched on again. No endpoint enabling belongs to the reload; that comes with the countdown
    // after a start.
    EXPECT_EQ(AppFakes::get().reloads,
              (QStringList{QStringLiteral("audioDisableEndpoint"), QStringLiteral("audioDisableDriver"), QStringLiteral("audioEnableDriver")}));
  }
  // The waiting time is half the channel count in seconds, so 16 channels give 8. The fake clock
  // moves only when a test moves it, which allows an exact comparison.
  EXPECT_EQ(nextStartTime.load(), AppFakes::get().now.load() + 8);
  EXPECT_EQ(ui()->pb_start->text(), QStringLiteral("开启"));
  EXPECT_TRUE(ui()->cb_net->isEnabled());
}

TEST_F(WindowTest, FailedStartShowsTheFailingStepAndGoesBackToStart) {
  const struct {
    const char* name;
    const char* langue;
    const char* box;
    const char* button;
  } cases[] = {
      {"chinese", "chs", "SonvexLinkVSC|启动失败：SonvexAudio: tavAudio 9: SonvexAudio is not running", "开启"},
      {"english", "en", "SonvexLinkVSC|Start failed: SonvexAudio: tavAudio 9: SonvexAudio is not running", "Start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    open(QString::fromLatin1(c.langue));
    oneAdapter();
    {
      std::lock_guard<std::mutex> l(AppFakes::get().lock);
      AppFakes::get().failure = QStringLiteral("SonvexAudio: tavAudio 9: SonvexAudio is not running");
    }
    w->on_pb_start_clicked();
    // startRunning() cannot be used, since the flag ends up false. The click has to disable the
    // button before it returns, or this wait would be over before the task had run.
    ASSERT_TRUE(waitUntil([&] { return ui()->pb_start->isEnabled(); }));
    EXPECT_EQ(AppFakes::get().startCalls.load(), 1);
    EXPECT_EQ(AppFakes::get().takeBoxes(), QStringList{QString::fromUtf8(c.box)});
    EXPECT_FALSE(w->isStartFlag());
    EXPECT_EQ(startState.load(), 3);
    EXPECT_EQ(ui()->pb_start->text(), QString::fromUtf8(c.button));
    EXPECT_TRUE(ui()->pb_start->styleSheet().contains(QLatin1String("rgb(0, 143, 0)")));
    EXPECT_TRUE(ui()->cb_net->isEnabled());
    EXPECT_TRUE(ui()->cb_chnum->isEnabled());
    // No countdown, no endpoint enabling, no reload: nothing was started.
    QTest::qWait(50);
    std::lock_guard<std::mutex> l(AppFakes::get().lock);
    EXPECT_TRUE(AppFakes::get().enables.isEmpty());
    EXPECT_TRUE(AppFakes::get().reloads.isEmpty());
  }
}

TEST_F(WindowTest, FailedRestartAndFailedEnablingStopTheCardAndSayWhy) {
  open();
  oneAdapter(QStringLiteral("10.1.0.5"));
  startRunning();
  {
    std::lock_guard<std::mutex> l(AppFakes::get().lock);
    // Set only after the start has succeeded, so that the failure hits the restart posted by the
    // scan below.
    AppFakes::get().failure = QStringLiteral("SonvexRoute: ended at once with exit code 1");
  }
  setAdapters({fakeAdapter(QStringLiteral("eth0"), kHw, {QStringLiteral("10.1.0.9")})});
  w->checkNetAdapterState();
  ASSERT_TRUE(waitUntil([&] { return !w->isStartFlag(); }));
  EXPECT_EQ(AppFakes::get().restartCalls.load(), 1);
  EXPECT_EQ(AppFakes::get().takeBoxes(), QStringList{QStringLiteral("SonvexLinkVSC|启动失败：SonvexRoute: ended at once with exit code 1")});
  EXPECT_EQ(startState.load(), 3);
  EXPECT_EQ(ui()->pb_start->text(), QStringLiteral("开启"));
  EXPECT_TRUE(ui()->pb_start->isEnabled());
  // Stopped: the adapter scan posts no more restarts.
  setAdapters({fakeAdapter(QStringLiteral("eth0"), kHw, {QStringLiteral("10.1.0.7")})});
  w->checkNetAdapterState();
  // The address has changed again, but the card now counts as stopped. Posting a restart here
  // would start it without the user's wish.
  EXPECT_EQ(state.load(), 0);

  // The card starts but its endpoints cannot be enabled: it is stopped.
  {
    std::lock_guard<std::mutex> l(AppFakes::get().lock);
    AppFakes::get().failure.clear();
    AppFakes::get().enableWorks = false;
  }
  // The clock has not been moved, so this start also shows that a failed restart leaves no waiting
  // time behind. The start task itself succeeds; the failure comes later, when the countdown tries
  // to enable the endpoints.
  startRunning();
  // The count covers the whole test. It is 1 because only the failed enabling runs a stop task;
  // the failed restart above ran none.
  ASSERT_TRUE(waitUntil([&] { return AppFakes::get().stopCalls.load() == 1 && !w->isStartFlag() && ui()->pb_start->isEnabled(); }));
  EXPECT_EQ(AppFakes::get().takeBoxes(), QStringList{QStringLiteral("SonvexLinkVSC|启动失败：SonvexAudioCh -sonvEnable48 failed")});
  EXPECT_EQ(ui()->pb_start->text(), QStringLiteral("开启"));
}

TEST_F(WindowTest, DaemonOrEngineGoneWhileRunningIsRestored) {
  open();
  oneAdapter();
  // Stopped: nothing is supervised.
  {
    std::lock_guard<std::mutex> l(AppFakes::get().lock);
    // A need is waiting to be found, yet the state must stay 0, because a stopped card is not to
    // be brought back.
    AppFakes::get().superviseNeed = 5;
  }
  w->superviseCard();
  EXPECT_EQ(state.load(), 0);
  startRunning();
  for (const int need : {5, 6}) {
    SCOPED_TRACE(need);
    {
      std::lock_guard<std::mutex> l(AppFakes::get().lock);
      AppFakes::get().superviseNeed = need;
    }
    w->superviseCard();
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard<std::mutex> l(AppFakes::get().lock);
      // The list keeps the restores of both rounds, so its size is 1 after need 5 and 2 after need
      // 6. The task code must be back at 0 too, or the next round would begin during the restore.
      return AppFakes::get().restores.size() == (need == 5 ? 1 : 2) && state.load() == 0;
    }));
    EXPECT_TRUE(w->isStartFlag());
    // A restore keeps the run state at started, so the user sees no stop and no new countdown is
    // asked for.
    EXPECT_EQ(startState.load(), 2);
  }
  std::lock_guard<std::mutex> l(AppFakes::get().lock);
  EXPECT_EQ(AppFakes::get().restores, (QList<int>{5, 6}));
}

// The refusal names the seconds still missing: 64 channels wait 64 / 2 = 32 s, so a press 31 s
// after the stop shows 1. It posts no task and starts nothing.
TEST_F(WindowTest, StartTooSoonAfterStopShowsTheRemainingSeconds) {
  const struct {
    const char* name;
    int chIndex;      // 0 = 2x2 ... 6 = 64x64
    int waitSeconds;  // curSelectChNum / 2
    int later;        // seconds after the stop when start is pressed
  } cases[] = {
      {"64 channels, at once", 6, 32, 0},
      {"64 channels, 31 s later", 6, 32, 31},
      {"2 channels, at once", 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    open();
    oneAdapter();
    ui()->cb_chnum->setCurrentIndex(c.chIndex);
    startRunning();
    stopStopped();
    // Drops whatever boxes the start and stop produced, so that the next check sees the refusal
    // alone.
    AppFakes::get().takeBoxes();
    AppFakes::get().now += c.later;
    w->on_pb_start_clicked();
    EXPECT_EQ(AppFakes::get().takeBoxes(),
              QStringList{QStringLiteral("SonvexLinkVSC|请在 %1 秒后开启").arg(c.waitSeconds - c.later)});
    EXPECT_EQ(state.load(), 0);
    EXPECT_FALSE(w->isStartFlag());
    EXPECT_EQ(AppFakes::get().startCalls.load(), 1);
    // Once the time has passed the start goes ahead.
    AppFakes::get().now += c.waitSeconds - c.later;
    // The clock now stands exactly at the end of the waiting time, so this also checks the limit:
    // a start is refused before that second, not in it.
    startRunning();
    EXPECT_EQ(AppFakes::get().startCalls.load(), 2);
    EXPECT_TRUE(AppFakes::get().takeBoxes().isEmpty());
  }
}

TEST_F(WindowTest, CountdownLengthAndTheTwoEnablings) {
  const struct {
    int channels;
    // The first number depends on the channel count: 5 up to 8 channels, 8 from 9 to 32, and 12
    // for 48 and 64. The pairs 8 and 9, and 32 and 48, lie on either side of the changes.
    int first;
  } cases[] = {{2, 5}, {8, 5}, {9, 8}, {16, 8}, {32, 8}, {48, 12}, {64, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    {
      std::lock_guard<std::mutex> l(AppFakes::get().lock);
      AppFakes::get().enables.clear();
    }
    // The countdown reads its choices and the run state from these globals, so they are set before
    // the thread starts. No window is needed.
    curSelectChNum = c.channels;
    sampleRate = 48000;
    startState = 2;
    AudioEnableEndpointWorker countdown;
    QList<int> seen;
    // With a direct connection the lambda runs in the countdown's own thread. A queued one would
    // need this thread's event loop, which is blocked in wait(). The list is read only after the
    // thread has ended, so it needs no lock.
    QObject::connect(&countdown, &AudioEnableEndpointWorker::signalEnableTimes, &countdown, [&](int n) { seen.append(n); },
                     Qt::DirectConnection);
    countdown.start();
    ASSERT_TRUE(countdown.wait(10000));
    QList<int> expected;
    // The numbers go on below zero down to -5. From 5 that makes 11 signals, from 12 it makes 18.
    for (int n = c.first; n >= -5; --n) expected.append(n);
    EXPECT_EQ(seen, expected);
    std::lock_guard<std::mutex> l(AppFakes::get().lock);
    // A full countdown enables the endpoints twice, with the rate in kHz: 48000 gives 48.
    EXPECT_EQ(AppFakes::get().enables, (QList<int>{48, 48}));
  }
}

TEST_F(WindowTest, StopDuringCountdownEndsItAtTheNextCheck) {
  endpoint_setStepMs(20);
  curSelectChNum = 64;
  sampleRate = 96000;
  startState = 2;
  AudioEnableEndpointWorker countdown;
  QList<int> seen;
  QObject::connect(
      &countdown, &AudioEnableEndpointWorker::signalEnableTimes, &countdown,
      [&](int n) {
        seen.append(n);
        // The slot runs inside the signal, so the stop is already set when the countdown goes on.
        // Its next check ends it, which is why 9 is never sent, whatever the step time.
        if (n == 10) startState = 3;
      },
      Qt::DirectConnection);
  countdown.start();
  ASSERT_TRUE(countdown.wait(10000));
  EXPECT_EQ(seen, (QList<int>{12, 11, 10}));
  std::lock_guard<std::mutex> l(AppFakes::get().lock);
  EXPECT_TRUE(AppFakes::get().enables.isEmpty());
}

TEST_F(WindowTest, CountdownTextFollowsTheLanguage) {
  const struct {
    const char* langue;
    int times;
    const char* text;
  } cases[] = {
      {"en", 8, "Channel Setting 8"}, {"en", 0, "Stop"}, {"chs", 8, "通道设置中 8"}, {"chs", 0, "停止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.langue) + " " + std::to_string(c.times));
    renew();
    open(QString::fromLatin1(c.langue));
    w->slot_audioEnableTimes(c.times);
    EXPECT_EQ(ui()->pb_start->text(), QString::fromUtf8(c.text));
    const QString shown = ui()->pb_start->text();
    w->slot_audioEnableTimes(-1);  // negative values are ignored
    EXPECT_EQ(ui()->pb_start->text(), shown);
  }
}

TEST_F(WindowTest, ChannelAndRateChoicesAreRestored) {
  const struct {
    const char* name;
    // The stored value is an index into the list, not a channel count: "3" means 16x16. A missing,
    // negative or too large index falls back to the last entry, 64x64, while "0" is valid and
    // gives 2x2.
    const char* chnum;       // nullptr: key absent
    // The rate is stored in Hz. One that the list does not offer, such as 44100, falls back to
    // 48000 at index 0.
    const char* samplerate;  // nullptr: key absent
    const char* chText;
    int rateIndex;
    int rate;
  } cases[] = {
      {"stored 3", "3", "48000", "16x16", 0, 48000},
      {"missing", nullptr, nullptr, "64x64", 0, 48000},
      {"negative", "-1", "96000", "64x64", 1, 96000},
      {"first", "0", "44100", "2x2", 0, 48000},
      {"beyond the list", "9", "96000", "64x64", 1, 96000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    // The window takes its choices from the files when it is created, so they have to be written
    // before open().
    if (c.chnum) env->writeSetting(QStringLiteral("chnum"), QString::fromLatin1(c.chnum));
    if (c.samplerate) env->writeSetting(QStringLiteral("samplerate"), QString::fromLatin1(c.samplerate));
    open();
    EXPECT_EQ(ui()->cb_chnum->count(), 7);
    EXPECT_EQ(ui()->cb_chnum->currentText(), QString::fromLatin1(c.chText));
    EXPECT_EQ(ui()->cb_samplerate->currentIndex(), c.rateIndex);
    EXPECT_EQ(sampleRate.load(), c.rate);
  }
}

TEST_F(WindowTest, LangueChsStartsInChineseAnythingElseInEnglish) {
  const struct {
    const char* langue;  // nullptr: no file
    bool chinese;
    const char* initText;
    const char* setting;
  } cases[] = {
      {"chs", true, "初始化中...", "设置"},
      {"CHS", false, "Initializing...", "Settings"},
      {"en", false, "Initializing...", "Settings"},
      {nullptr, false, "Initializing...", "Settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.langue ? c.langue : "(none)");
    renew();
    if (c.langue) env->writeLangue(QString::fromLatin1(c.langue));
    // open() is not used because it waits until the initialisation is over, and the first text
    // would be gone by then. No events are processed before the wait below.
    w = std::make_unique<MainWindow>();
    EXPECT_EQ(w->chineseApplied(), c.chinese);
    EXPECT_EQ(ui()->pb_start->text(), QString::fromUtf8(c.initText));
    EXPECT_EQ(ui()->pb_setting->text(), QString::fromUtf8(c.setting));
    ASSERT_TRUE(waitUntil([&] { return ui()->pb_start->isEnabled(); }));
    EXPECT_EQ(ui()->pb_start->text(), c.chinese ? QStringLiteral("开启") : QStringLiteral("Start"));
  }
}

TEST_F(WindowTest, LanguageButtonsSwitchAndPersist) {
  open(QStringLiteral("en"));
  // Opens the file anew on each call, so the checks see what was stored and not what the window
  // remembers.
  const auto langue = [&] {
    return QSettings(env->configDir() + QStringLiteral("/UserConfig.ini"), QSettings::IniFormat).value(QStringLiteral("Langue")).toString();
  };
  w->on_Chinese_bt_clicked();
  EXPECT_TRUE(w->chineseApplied());
  EXPECT_EQ(ui()->lab_net->text(), QStringLiteral("选 择 网 卡 ：  "));
  EXPECT_EQ(ui()->pb_start->text(), QStringLiteral("开启"));  // the state's text, not the form's
  EXPECT_EQ(langue(), QStringLiteral("chs"));
  w->on_English_bt_clicked();
  EXPECT_FALSE(w->chineseApplied());
  EXPECT_EQ(ui()->pb_start->text(), QStringLiteral("Start"));
  EXPECT_TRUE(ui()->lab_tips->text().contains(QLatin1String("2.")));
  EXPECT_EQ(langue(), QStringLiteral("en"));
  // Pressing the applied language again only rewrites the file.
  QFile::remove(env->configDir() + QStringLiteral("/UserConfig.ini"));
  w->on_English_bt_clicked();
  EXPECT_FALSE(w->chineseApplied());
  EXPECT_EQ(langue(), QStringLiteral("en"));
}

TEST_F(WindowTest, CloseHidesWithHideButTrayExitRefusesWhileRunning) {
  env->writeSetting(QStringLiteral("closeFunction"), QStringLiteral("hide"));
  open();
  oneAdapter();
  w->show();
  startRunning();
  // close() returns false because the window refuses the close event and only hides; the card goes
  // on running.
  EXPECT_FALSE(w->close());
  EXPECT_FALSE(w->isVisible());
  EXPECT_TRUE(AppFakes::get().takeBoxes().isEmpty());

  // The tray's exit would really end the program, so the "hide" setting does not apply to it and a
  // running card makes it refuse.
  w->slot_trayIcon_quitApp();
  EXPECT_TRUE(w->isVisible());  // shown again for the box
  EXPECT_EQ(AppFakes::get().takeBoxes(), QStringList{QStringLiteral("SonvexLinkVSC|请先停止运行再关闭程序")});

  // The tray menu carries the same two actions.
  const auto actions = w->trayIcon()->contextMenu()->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("显示主窗口"));
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), QStringLiteral("退出"));
  // A single click does nothing, a double-click shows the window.
  w->hide();
  w->slot_trayIcon_actived(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(w->isVisible());
  w->slot_trayIcon_actived(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(w->isVisible());
}

// No closeFunction is stored here, and a missing key reads as exit. Closing is therefore a real
// exit and is refused both while the card runs and while a task is pending, each with its own
// text.
TEST_F(WindowTest, CloseWithExitRefusesWhileRunningOrBusy) {
  open();
  oneAdapter();
  w->show();
  startRunning();
  w->close();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(AppFakes::get().takeBoxes(), QStringList{QStringLiteral("SonvexLinkVSC|请先停止运行再关闭程序")});
  stopStopped();
  state = 3;  // a task pending
  w->close();
  EXPECT_EQ(AppFakes::get().takeBoxes(), QStringList{QStringLiteral("SonvexLinkVSC|请等程序执行完毕再关闭")});
  // Takes back the code written by hand above, so that the window is not torn down with a task
  // seemingly pending.
  state = 0;
}

TEST_F(WindowTest, NameLabelCases) {
  const QString host = QStringLiteral("vsc-") + QHostInfo::localHostName();
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
    // A folder at the file's path exists but cannot be opened as a file. This separates
    // "unreadable" from "missing", where the window creates the file itself.
    bool routeIsFolder;   // the path cannot be read as a file
    const char* expected;  // nullptr: "vsc-" + host
  } cases[] = {
      {"named", "{\"name\":\"studio-a\",\"other\":\"1\"}", false, "studio-a"},
      {"not JSON", "{name: broken", false, "ErrName1"},
      {"no name member", "{\"other\":\"1\"}", false, ""},
      {"missing file is created", nullptr, false, nullptr},
      {"unreadable", nullptr, true, "ErrName2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew();
    const QString route = env->dataDir() + QStringLiteral("/_route");
    if (c.content) {
      QFile f(route);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.content);
    }
    if (c.routeIsFolder) {
      ASSERT_TRUE(QDir().mkpath(route));
    }
    open();
    // An empty expected text is not the same as a null one: a valid object without a name shows an
    // empty label and no error.
    EXPECT_EQ(ui()->lab_vscname->text(), c.expected ? QString::fromUtf8(c.expected) : host);
    if (!c.content && !c.routeIsFolder) {
      QFile f(route);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), QByteArray("{\"name\":\"") + host.toUtf8() + "\"}");
    }
  }
}

TEST_F(WindowTest, NameFileThatCannotBeCreatedShowsErrName3) {
  // The data folder is a plain file: nothing can be created below it.
  const QString blocked = env->dataDir() + QStringLiteral("/file");
  QFile f(blocked);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  // The window asks for the data folder when it is created, so changing the variable after env
  // exists but before open() is enough. The name file would then lie below a plain file, where
  // nothing can be created.
  qputenv("SONVEX_DATA_DIR", blocked.toLocal8Bit());
  open();
  EXPECT_EQ(ui()->lab_vscname->text(), QStringLiteral("ErrName3"));
}

TEST_F(WindowTest, AddressChangeOfTheRunningAdapterPostsOneRestart) {
  open();
  oneAdapter(QStringLiteral("10.1.0.5"));
  startRunning();
  // Same address: nothing.
  w->checkNetAdapterState();
  EXPECT_EQ(state.load(), 0);
  // New address: one restart to it.
  setAdapters({fakeAdapter(QStringLiteral("eth0"), kHw, {QStringLiteral("10.1.0.9")})});
  w->checkNetAdapterState();
  EXPECT_EQ(state.load(), 4);
  EXPECT_EQ(ip.load(), 0x0a010009u);
  EXPECT_EQ(w->currentAdapterIpAddr(), QStringLiteral("10.1.0.9"));
  ASSERT_TRUE(waitUntil([] { return AppFakes::get().restartCalls.load() == 1 && state.load() == 0; }));
  w->checkNetAdapterState();
  EXPECT_EQ(state.load(), 0);
  // Gone, then back with the same address: a restart at the first scan that finds it.
  setAdapters({});
  w->checkNetAdapterState();
  // With the adapter gone there is no address to restart on, so the scan only remembers the need.
  // The flag is what brings the restart later, as the returning address equals the one in use and
  // shows no change.
  EXPECT_TRUE(w->needRestartNetwork());
  EXPECT_EQ(state.load(), 0);
  setAdapters({fakeAdapter(QStringLiteral("eth0"), kHw, {QStringLiteral("10.1.0.9")})});
  w->checkNetAdapterState();
  EXPECT_EQ(state.load(), 4);
  EXPECT_FALSE(w->needRestartNetwork());
  ASSERT_TRUE(waitUntil([] { return AppFakes::get().restartCalls.load() == 2 && state.load() == 0; }));
}

// A stop clicked while a restart or a restore runs would be wiped when that
// task ends: the button waits for it, then stops the card.
TEST_F(WindowTest, StopWaitsForARunningRestartOrRestoreAndIsNotLost) {
  open();
  oneAdapter(QStringLiteral("10.1.0.5"));
  startRunning();
  struct Case {
    const char* what;
    std::function<void()> post;
    // Tells that the fake task has really run. The state alone would not show whether the task was
    // carried out or never posted.
    std::function<bool()> done;
  };
  const Case cases[] = {
      {"restart",
       [&] {
         setAdapters({fakeAdapter(QStringLiteral("eth0"), kHw, {QStringLiteral("10.1.0.9")})});
         w->checkNetAdapterState();
       },
       [] { return AppFakes::get().restartCalls.load() == 1; }},
      {"restore",
       [&] {
         {
           // The inner block gives the lock back before superviseCard() runs. std::mutex is not
           // recursive, so a fake that takes it on this thread would hang otherwise.
           std::lock_guard<std::mutex> l(AppFakes::get().lock);
           AppFakes::get().superviseNeed = 5;
         }
         w->superviseCard();
         std::lock_guard<std::mutex> l(AppFakes::get().lock);
         // Withdraws the need, so that a later supervision check cannot post a second restore and
         // disturb the counts.
         AppFakes::get().superviseNeed = 0;
       },
       [] {
         std::lock_guard<std::mutex> l(AppFakes::get().lock);
         return AppFakes::get().restores.size() == 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.post();
    EXPECT_NE(state.load(), 0);
    // No events have been processed since the post, so the button must have been disabled by the
    // post itself and not by a later signal.
    EXPECT_FALSE(ui()->pb_start->isEnabled());  // no stop while the task runs
    ASSERT_TRUE(waitUntil([&] { return c.done() && state.load() == 0 && ui()->pb_start->isEnabled(); }));
    EXPECT_TRUE(w->isStartFlag());
  }
  stopStopped();
  EXPECT_EQ(AppFakes::get().stopCalls.load(), 1);
  EXPECT_EQ(ui()->pb_start->text(), QStringLiteral("开启"));
}

TEST_F(WindowTest, MissingAdapterBeforeStartCausesNoRestartAfterIt) {
  open();
  setAdapters({});
  w->checkNetAdapterState();
  EXPECT_TRUE(w->needRestartNetwork());
  oneAdapter();
  startRunning();
  // The flag was set while nothing ran, and a scan of a stopped card keeps it. The start has to
  // drop it, or this scan would restart the card at once on the address it has just started with.
  w->checkNetAdapterState();
  EXPECT_EQ(state.load(), 0);
  EXPECT_EQ(AppFakes::get().restartCalls.load(), 0);
}

TEST_F(WindowTest, AltEightTogglesDiagnosticsAndStopClearsThem) {
  open();
  oneAdapter();
  QTest::keyClick(w.get(), Qt::Key_8, Qt::AltModifier);
  EXPECT_TRUE(w->diagnosticsOn());
  w->testShowTips();
  EXPECT_TRUE(ui()->lab_tips->text().startsWith(QLatin1String("freq.QuadPart=1000000000\nTimeGetNsSys=")));
  EXPECT_TRUE(ui()->lab_tips->text().contains(QLatin1String("getSysNs=")));
  QTest::keyClick(w.get(), Qt::Key_8, Qt::AltModifier);
  EXPECT_FALSE(w->diagnosticsOn());
  w->testShowTips();  // the tips come back
  EXPECT_TRUE(ui()->lab_tips->text().contains(QLatin1String("2.")));
  // The third press switches the diagnostics on again, so that the stop below has something to
  // clear.
  QTest::keyClick(w.get(), Qt::Key_8, Qt::AltModifier);
  startRunning();
  stopStopped();
  EXPECT_FALSE(w->diagnosticsOn());
}

TEST_F(WindowTest, VersionButtonShowsTheOsVersion) {
  open();
  w->on_bt_showWinVer_clicked();
  const QStringList boxes = AppFakes::get().takeBoxes();
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_TRUE(boxes[0].contains(QLatin1String("Linux"))) << boxes[0].toStdString();
}

TEST_F(WindowTest, AutoServiceStartsAfterTheFirstInitialisation) {
  env->writeSetting(QStringLiteral("autoService"), QStringLiteral("1"));
  // The stored hardware address tells the window which adapter to choose, as no user does so here.
  // Settings and adapters must both be in place before the window is created.
  env->writeSetting(QStringLiteral("netAdapterHardAddr"), kHw);
  setAdapters({fakeAdapter(QStringLiteral("eth0"), kHw, {QStringLiteral("10.1.0.7")})});
  // open() is not used because it expects no task after the initialisation, while here a start
  // follows it without a click.
  w = std::make_unique<MainWindow>();
  ASSERT_TRUE(waitUntil([&] { return AppFakes::get().startCalls.load() == 1; }, 8000));
  EXPECT_EQ(ip.load(), 0x0a010007u);
}

}  // namespace
