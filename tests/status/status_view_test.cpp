// The status view offscreen: it shows the model's values in both languages
// (rows, PTP colour, stream rows with their marks, meters with peak hold,
// streams on the network), and the main window carries its button and the
// summary tooltip.
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <gtest/gtest.h>

#include <memory>

#include "AppTestSupport.h"
#include "panel/app/mainwindow.h"
#include "panel/app/statusview.h"
#include "panel/status/StatusPoll.h"

namespace {

CardStatus sampleCard() {
  CardStatus s;
  s.engineUp = true;
  s.engineState = 2;
  s.ip = QStringLiteral("10.73.0.1");
  s.sampleRate = 48000;
  s.playbackChannels = 64;
  s.recordingChannels = 64;
  s.linkOffsetFrames = 240;
  s.latencyFrames = 144;
  s.cardName = QStringLiteral("vsc-lab");
  s.daemonUp = true;
  s.ptp.lock = PtpLock::Locked;
  s.ptp.follower = QStringLiteral("panel");
  s.ptp.gmId = QStringLiteral("00-1B-21-FF-FE-0A-0B-0C");
  s.ptp.haveOffset = true;
  s.ptp.offsetUs = -4321;
  s.ptp.spreadUs = 17;
  s.ptp.sinceSyncMs = 120;
  s.timing.known = true;
  s.timing.rtPolicy = QStringLiteral("fifo");
  s.timing.lateMaxUs = 812;
  s.timing.missedTicks = 2;
  s.task.phase = QStringLiteral("running");
  StreamRow tx;
  tx.name = QStringLiteral("lab-out");
  tx.srcIp = s.ip;
  tx.dstIp = QStringLiteral("239.73.0.10");
  tx.dstPort = 5004;
  tx.chNum = 2;
  tx.sampleByteNum = 3;
  tx.channels = {0, 1};
  StreamRow rx;
  rx.receive = true;
  rx.srcIp = QStringLiteral("10.73.0.3");
  rx.dstIp = QStringLiteral("239.73.0.20");
  rx.dstPort = 5004;
  rx.chNum = 2;
  rx.sampleByteNum = 3;
  // Channels count from 0 here and from 1 in the view: {2, 3} is expected as "3,4".
  rx.channels = {2, 3};
  rx.active = false;
  s.streams = {tx, rx};
  // Playback has a single loud channel over the floor, while recording falls by half a dB per
  // channel, so a shifted or swapped channel changes the value a test reads.
  for (int i = 0; i < 64; ++i) {
    s.playbackDb << (i == 0 ? -6.0 : STATUS_DB_FLOOR);
    s.recordingDb << -20.0 - i * 0.5;
  }
  NetStream n;
  n.name = QStringLiteral("ffsine");
  n.srcIp = QStringLiteral("10.73.0.3");
  n.group = QStringLiteral("239.73.0.20");
  n.port = 5004;
  n.chNum = 2;
  n.encoding = QStringLiteral("L24");
  n.rate = 48000;
  n.followMissing = QStringLiteral("a=ptime:");
  s.sapListened = true;
  s.network = {n};
  return s;
}

TEST(StatusView, ShowsTheModelInBothLanguages) {
  bool chinese = false;
  // The view asks this callable for the language. It captures the flag by reference, so the flag
  // is declared before the view and outlives it.
  StatusView v([&] { return chinese; });
  v.show();
  const CardStatus s = sampleCard();
  // Shown once, before the loop: the texts of both passes must come from the status the view
  // keeps, since the loop sends it nothing but a language change.
  v.showStatus(s);
  const struct {
    bool zh;
    const char* engine;
    const char* ptpHead;
    const char* inactive;
    const char* noFollow;
  } langs[] = {{false, "running", "locked", "○ inactive", "missing a=ptime:"},
               {true, "运行中", "已锁定", "○ 无数据", "缺少 a=ptime:"}};
  for (const auto& l : langs) {
    SCOPED_TRACE(l.zh ? "zh" : "en");
    chinese = l.zh;
    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers before it returns, so the texts can be read on the next line without
    // running an event loop, and the event may live on the stack.
    QCoreApplication::sendEvent(&v, &change);
    EXPECT_EQ(v.valueText("engine"), QString::fromUtf8(l.engine));
    EXPECT_EQ(v.valueText("address"), "10.73.0.1");
    EXPECT_EQ(v.valueText("format"), "48000 Hz");
    EXPECT_TRUE(v.valueText("channels").contains("64")) << v.valueText("channels").toStdString();
    EXPECT_EQ(v.valueText("linkOffset"), "240 frames");
    EXPECT_EQ(v.valueText("latency"), "144 frames");
    EXPECT_EQ(v.valueText("card"), "vsc-lab");
    const QString ptp = v.valueText("ptp");
    EXPECT_TRUE(ptp.startsWith(QString::fromUtf8(l.ptpHead))) << ptp.toStdString();
    EXPECT_TRUE(ptp.contains("00-1B-21-FF-FE-0A-0B-0C")) << ptp.toStdString();
    EXPECT_TRUE(ptp.contains("-4321 µs")) << ptp.toStdString();
    EXPECT_TRUE(ptp.contains("17 µs")) << ptp.toStdString();
    EXPECT_TRUE(v.valueText("timing").contains("max 812 µs")) << v.valueText("timing").toStdString();
    // The expected text comes from the same helper for the phase key, so this checks the key and
    // the language, not the wording.
    EXPECT_EQ(v.valueText("task"), status_phaseText("running", l.zh));
    EXPECT_EQ(v.windowTitle(), status_label("title", l.zh));
    // An assertion that ends the test, because item() returns null for a row that does not exist
    // and the lines below dereference it.
    ASSERT_EQ(v.streamTable()->rowCount(), 2);
    EXPECT_EQ(v.streamTable()->item(0, 2)->text(), "lab-out");
    EXPECT_EQ(v.streamTable()->item(0, 4)->text(), "239.73.0.10:5004");
    EXPECT_TRUE(v.streamTable()->item(1, 6)->text().endsWith("3,4")) << v.streamTable()->item(1, 6)->text().toStdString();
    EXPECT_EQ(v.streamTable()->item(1, 7)->text(), QString::fromUtf8(l.inactive));
    EXPECT_EQ(v.streamTable()->item(1, 7)->foreground().color(), QColor("#c62828"));
    ASSERT_EQ(v.networkTable()->rowCount(), 1);
    EXPECT_EQ(v.networkTable()->item(0, 0)->text(), "ffsine");
    EXPECT_EQ(v.networkTable()->item(0, 6)->text(), QString::fromUtf8(l.noFollow));
  }
  EXPECT_EQ(v.ptpColour(), "green");
  // The copies differ from the sample in the lock alone, so the colour change from green to amber
  // to red can be put down to it.
  CardStatus locking = s;
  locking.ptp.lock = PtpLock::Locking;
  v.showStatus(locking);
  EXPECT_EQ(v.ptpColour(), "amber");
  CardStatus lost = s;
  lost.ptp.lock = PtpLock::Unlocked;
  v.showStatus(lost);
  EXPECT_EQ(v.ptpColour(), "red");
}

TEST(StatusView, MetersHoldTheirPeak) {
  StatusView v([] { return false; });
  v.show();
  CardStatus s = sampleCard();
  v.showStatus(s);
  ASSERT_EQ(v.playbackMeters()->levels().size(), 64);
  EXPECT_DOUBLE_EQ(v.playbackMeters()->levels()[0], -6.0);
  // The last recording channel: -20 - 31.5 = -51.5 dB, which shows that the levels reach channel
  // 63 in order.
  EXPECT_DOUBLE_EQ(v.recordingMeters()->levels()[63], -20.0 - 63 * 0.5);
  // The level falls; the peak stays for its hold time.
  s.playbackDb[0] = -40.0;
  // No time is passed in here, so the check relies on the two calls following each other within
  // the hold time.
  v.showStatus(s);
  EXPECT_DOUBLE_EQ(v.playbackMeters()->levels()[0], -40.0);
  EXPECT_DOUBLE_EQ(v.playbackMeters()->peaks()[0], -6.0);
  // A bare meter takes the time as its second argument, so the hold is tested without waiting. The
  // peak of -10 set at 0 still stands at 1000 and has given way to the current -30 at 1600, so the
  // hold must end between those two.
  LevelMeters m;
  m.setLevels({-10.0}, 0);
  m.setLevels({-30.0}, 1000);
  EXPECT_DOUBLE_EQ(m.peaks()[0], -10.0);
  m.setLevels({-30.0}, 1600);
  EXPECT_DOUBLE_EQ(m.peaks()[0], -30.0);
  // A 64-channel meter draws into its size without trouble.
  v.resize(780, 760);
  // grab() paints the widget into a pixmap, which runs the drawing code even offscreen. The width
  // must exceed 192, more than three pixels for each of the 64 channels.
  const QImage img = v.playbackMeters()->grab().toImage();
  EXPECT_GT(img.width(), 64 * 3);
}

// Gives a main window its own environment and a run directory without an engine. The window is
// left to the test to build, so that settings such as the language can be written first.
class StatusWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<AppEnv>();
    qputenv("SONVEX_RUN_DIR", env->dataDir().toLocal8Bit());  // no engine here
  }
  void TearDown() override {
    // The window goes before the environment it was built in, and the variable is cleared so that
    // later tests in this process do not inherit the directory.
    w.reset();
    env.reset();
    qunsetenv("SONVEX_RUN_DIR");
  }
  std::unique_ptr<AppEnv> env;
  std::unique_ptr<MainWindow> w;
};

TEST_F(StatusWindowTest, ButtonAndTooltip) {
  // Written before the window is built, as the English texts are expected from its start.
  env->writeLangue(QStringLiteral("en"));
  w = std::make_unique<MainWindow>();
  ASSERT_TRUE(waitUntil([&] { return w->form()->pb_start->isEnabled(); }));
  auto* button = w->findChild<QPushButton*>(QStringLiteral("pb_status"));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Status");
  EXPECT_EQ(button->geometry(), QRect(210, 8, 61, 23));
  // The tray menu keeps the window's two entries.
  EXPECT_EQ(w->trayIcon()->contextMenu()->actions().size(), 3);
  // No engine answers: the tooltip's summary says so once the poller ran.
  ASSERT_TRUE(waitUntil([&] { return w->trayIcon()->toolTip() == "SonvexLinkVSC\nnot running"; }, 5000))
      << w->trayIcon()->toolTip().toStdString();
  // The view does not exist until the button is clicked; the same lookup must find it afterwards.
  EXPECT_EQ(statusView_of(w.get()), nullptr);
  button->click();
  StatusView* v = statusView_of(w.get());
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->isVisible());
  // Waits because the engine text depends on a poll result that need not be there when the view
  // opens.
  ASSERT_TRUE(waitUntil([&] { return v->valueText("engine") == "not running"; }, 5000)) << v->valueText("engine").toStdString();
  w->on_Chinese_bt_clicked();
  // Only the button text is waited for. The view's texts are read right after it, so they must
  // have changed by the time the button has.
  ASSERT_TRUE(waitUntil([&] { return button->text() == QStringLiteral("状态"); }, 2000)) << button->text().toStdString();
  EXPECT_EQ(v->valueText("engine"), QStringLiteral("未运行"));
  EXPECT_EQ(v->windowTitle(), QStringLiteral("声卡状态"));
}

}  // namespace
