// The whole workflow with the real programs in a namespace: SonvexLinkVSC
// --headless starts its engine service (SonvexAudio), configures and starts
// it through libtavAudio, starts its PTP receivers and SonvexRoute, enables
// the endpoints after the countdown, restarts once when the adapter's address
// changes, and on SIGTERM stops, ends the daemon and reloads the engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <string>

#include "panel/Dev.h"
#include "panel/PanelPlatform.h"
#include "panel/utils.h"
#include "panel/workflow/ServiceControl.h"
#include "support/Netns.h"
#include "support/ProgramKit.h"

namespace {

// The tree this test was built in.
QString buildDir() { return QString::fromStdString(Kit_buildDir()); }

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class WorkflowNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_FALSE(buildDir().isEmpty());
    runDir = tmp.path() + QStringLiteral("/run");
    dataDir = tmp.path() + QStringLiteral("/data");
    cfgDir = tmp.path() + QStringLiteral("/cfg");
    QDir().mkpath(runDir);
    QDir().mkpath(cfgDir);
    logPath = tmp.path() + QStringLiteral("/panel.log");
    // This process reads the engine like the panel does.
    qputenv("SONVEX_RUN_DIR", runDir.toLocal8Bit());
    qputenv("SONVEX_DATA_DIR", dataDir.toLocal8Bit());
    bridge_setLibraryPath(buildDir() + QStringLiteral("/tav/tavAudio/libtavAudio.so"));
  }

  void TearDown() override {
    // The engine runs detached from the panel: end the ones of our run folder.
    for (const int pid : service_enginePids()) PanelPlatform_endProcess(pid, 3000);
    for (const PanelProcess& p : PanelPlatform_processList()) {
      if (p.args.contains(QStringLiteral("filePath=") + dataDir + QStringLiteral("/_route"))) PanelPlatform_endProcess(p.pid, 3000);
    }
  }

  QString log() const { return QString::fromLocal8Bit(readAll(logPath)); }
  int logCount(const QString& text) const { return log().count(text); }

  QString ask(const char* cmd) {
    char buf[1024];
    if (!runShellAndGetPrint(cmd, buf, sizeof buf)) return QStringLiteral("<fail>");
    return QString::fromLocal8Bit(buf);
  }
  long askNumber(const char* cmd, const char* pattern) {
    char buf[1024];
    if (!runShellAndGetPrint(cmd, buf, sizeof buf)) return -2;
    return Dev_answerNumber(buf, pattern, -1);
  }
  QString askIp() {
    const QString a = ask("tavAudio 4p");
    const int at = a.indexOf(QLatin1String("\"name\":\""));
    return at < 0 ? QString() : a.mid(at + 8).section(QLatin1Char('"'), 0, 0);
  }

  // The daemon started for our data folder, or an empty entry.
  PanelProcess route() {
    for (const PanelProcess& p : PanelPlatform_processList()) {
      if (p.exeName == QLatin1String("SonvexRoute") && p.args.contains(QStringLiteral("filePath=") + dataDir + QStringLiteral("/_route")) &&
          PanelPlatform_processAlive(p.pid))
        return p;
    }
    return PanelProcess{};
  }
  int panelPid() {
    for (const PanelProcess& p : PanelPlatform_processList()) {
      QString d;
      if (p.exeName == QLatin1String("SonvexLinkVSC") && PanelPlatform_processEnv(p.pid, "SONVEX_DATA_DIR", &d) && d == dataDir) return p.pid;
    }
    return 0;
  }

  // The panel's variables: its service mode and the test's folders.
  QString panelVars(const char* service) const {
    return QStringLiteral("SONVEX_SERVICE=%1 SONVEX_RUN_DIR='%2' SONVEX_DATA_DIR='%3' SONVEX_CONFIG_DIR='%4'")
        .arg(QLatin1String(service), runDir, dataDir, cfgDir);
  }
  // The build's command library and programs, found by name as the panel
  // finds them (SonvexAudio only withEngine).
  QString programVars(bool withEngine = true) const {
    const QString b = buildDir();
    const QString engine = withEngine ? b + QStringLiteral("/driver/entry:") : QString();
    return QStringLiteral(
               "SONVEX_TAVAUDIO_LIB='%1/tav/tavAudio/libtavAudio.so' PATH='%2%1/daemon:%1/tav/SonvexAudioCh:%3'")
        .arg(b, engine, QString::fromLocal8Bit(qgetenv("PATH")));
  }
  QString panelExe() const { return buildDir() + QStringLiteral("/panel/app/SonvexLinkVSC"); }

  QTemporaryDir tmp;
  QString runDir, dataDir, cfgDir, logPath;
};

TEST_F(WorkflowNetnsTest, StartRestartOnAddressChangeAndStopWithReload) {
  NetnsLab lab(1, "app", "10.61.0");
  ASSERT_TRUE(lab.ok()) << lab.error();
  const QString addr = QString::fromStdString(lab.address(0));
  const QString cmd = QStringLiteral("exec env ") + panelVars("process") + QStringLiteral(" ") + programVars() +
                      QStringLiteral(" QT_QPA_PLATFORM=offscreen '%1' --headless --ip %2 --rate 48000 --channels 2")
                          .arg(panelExe())
                          .arg(addr);
  const pid_t started = lab.start(0, cmd.toStdString(), logPath.toStdString());
  ASSERT_GT(started, 0);

  // Start: the engine service runs with our address, rate and channels.
  ASSERT_TRUE(Kit_waitUntil([&] { return logCount(QStringLiteral("headless: running")) == 1; }, 30000, 50))
      << log().toStdString();
  const int enginePid = readAll(runDir + QStringLiteral("/SonvexAudio.pid")).trimmed().toInt();
  ASSERT_GT(enginePid, 0) << log().toStdString();
  EXPECT_TRUE(PanelPlatform_processAlive(enginePid));
  EXPECT_EQ(askNumber("tavAudio 11p", "\"status\":\""), 2);
  EXPECT_EQ(askNumber("tavAudio 51p", "\"phyRx\":\""), 2);
  EXPECT_EQ(askNumber("tavAudio 53p", "\"sampleRate\":\""), 48000);
  EXPECT_EQ(askIp(), addr);

  // The daemon with its command line.
  char pcId[128] = {};
  getPcId(pcId);
  char devId[32];
  snprintf(devId, sizeof devId, "devId=dUvuZuze-%08x", genDevIdFromPcId(pcId));
  const PanelProcess r = route();
  ASSERT_GT(r.pid, 0) << log().toStdString();
  EXPECT_EQ(r.args.mid(1), (QStringList{QStringLiteral("bindIp=") + addr, QStringLiteral("model=dUvuZuze"), QString::fromLatin1(devId),
                                        QStringLiteral("filePath=") + dataDir + QStringLiteral("/_route"), QStringLiteral("noMcastRx")}));
  EXPECT_TRUE(log().contains(QStringLiteral("cmd=SonvexRoute bindIp=%1 model=dUvuZuze %2 filePath=%3/_route noMcastRx").arg(addr, QString::fromLatin1(devId), dataDir)));

  // The PTP receivers on 319 and 320 in the namespace.
  std::string sockets;
  lab.sh(0, "ss -uanp", &sockets);
  EXPECT_NE(sockets.find("0.0.0.0:319"), std::string::npos) << sockets;
  EXPECT_NE(sockets.find("0.0.0.0:320"), std::string::npos) << sockets;
  EXPECT_NE(sockets.find("SonvexLinkVSC"), std::string::npos) << sockets;

  // Endpoints enabled at 0 and 5 s later, at 48 kHz.
  ASSERT_TRUE(
      Kit_waitUntil([&] { return logCount(QStringLiteral("SonvexAudioCh -sonvEnable48 exit=0")) == 2; }, 20000, 50))
      << log().toStdString();
  EXPECT_EQ(logCount(QStringLiteral("headless: endpoints enabled")), 1);
  EXPECT_TRUE(log().contains(QStringLiteral("endpoints enabled at 48000 Hz")));

  // The adapter's address changes: one restart onto the new address.
  const QString moved = QStringLiteral("10.61.0.50");
  // (Deleting the only address first: a secondary would go with the primary.)
  ASSERT_EQ(lab.sh(0, "ip addr del " + addr.toStdString() + "/24 dev veth0 && ip addr add 10.61.0.50/24 dev veth0"), 0);
  ASSERT_TRUE(Kit_waitUntil(
      [&] { return askIp() == moved && route().pid > 0 && route().args.contains(QStringLiteral("bindIp=") + moved); },
      30000, 50))
      << log().toStdString();
  EXPECT_EQ(askNumber("tavAudio 11p", "\"status\":\""), 2);
  QThread::msleep(2500);  // more scans: no second restart
  EXPECT_EQ(logCount(QStringLiteral("ip changed, global restart server")), 1) << log().toStdString();
  EXPECT_EQ(logCount(QStringLiteral("global restart server, ip=10.61.0.50")), 1);

  // Stop: daemon gone, engine stopped, then a fresh engine (reload).
  const int panel = panelPid();
  ASSERT_GT(panel, 0);
  const int routeBefore = route().pid;
  kill(panel, SIGTERM);
  ASSERT_TRUE(Kit_waitUntil([&] { return !PanelPlatform_processAlive(panel); }, 40000, 50)) << log().toStdString();
  EXPECT_EQ(lab.stop(started), 0) << log().toStdString();
  EXPECT_TRUE(log().contains(QStringLiteral("headless: done")));
  EXPECT_FALSE(PanelPlatform_processAlive(routeBefore));
  EXPECT_EQ(route().pid, 0);
  EXPECT_TRUE(log().contains(QStringLiteral("audioDisableEndpoint use time")));
  EXPECT_FALSE(PanelPlatform_processAlive(enginePid));
  const int reloaded = readAll(runDir + QStringLiteral("/SonvexAudio.pid")).trimmed().toInt();
  EXPECT_GT(reloaded, 0);
  EXPECT_NE(reloaded, enginePid);
  EXPECT_TRUE(PanelPlatform_processAlive(reloaded));
  EXPECT_TRUE(Kit_waitUntil([] { return service_engineReady(); }, 5000, 50));
  EXPECT_EQ(askNumber("tavAudio 11p", "\"status\":\""), 0);
}

TEST_F(WorkflowNetnsTest, SecondCopyShowsTipsAndEndsWithZero) {
  NetnsLab lab(1, "ap2", "10.62.0");
  ASSERT_TRUE(lab.ok()) << lab.error();
  const QString env = QStringLiteral("env ") + panelVars("off") +
                      QStringLiteral(" SONVEX_PANEL_BOXES=print QT_QPA_PLATFORM=offscreen '%1'").arg(panelExe());
  const pid_t first = lab.start(0, ("exec " + env).toStdString(), (tmp.path() + QStringLiteral("/first.log")).toStdString());
  ASSERT_GT(first, 0);
  // The first copy has passed its own check before the second starts.
  const QString firstLog = tmp.path() + QStringLiteral("/first.log");
  ASSERT_TRUE(Kit_waitUntil([&] { return readAll(firstLog).contains("CheckAppStatus ===> 1,"); }, 10000, 50))
      << readAll(firstLog).constData();
  std::string out;
  EXPECT_EQ(lab.sh(0, "timeout 20 " + env.toStdString(), &out), 0);
  EXPECT_NE(out.find("box: Tips | VSC has started and running!\\n程序已经在运行！"), std::string::npos) << out;
  EXPECT_GT(panelPid(), 0);  // the first copy is untouched
  lab.stop(first);
}

TEST_F(WorkflowNetnsTest, HeadlessStoppedWhileWaitingForItsAdapterEnds) {
  NetnsLab lab(1, "ap3", "10.64.0");
  ASSERT_TRUE(lab.ok()) << lab.error();
  const QString cmd = QStringLiteral("exec env ") + panelVars("off") +
                      QStringLiteral(" '%1' --headless --ip 10.64.0.99 --channels 2").arg(panelExe());
  const pid_t started = lab.start(0, cmd.toStdString(), logPath.toStdString());
  ASSERT_GT(started, 0);
  ASSERT_TRUE(Kit_waitUntil(
      [&] { return log().contains(QStringLiteral("headless: waiting for the wired adapter 10.64.0.99")); }, 10000, 50))
      << log().toStdString();
  const int panel = panelPid();
  ASSERT_GT(panel, 0);
  kill(panel, SIGINT);
  EXPECT_TRUE(Kit_waitUntil([&] { return !PanelPlatform_processAlive(panel); }, 10000, 50)) << log().toStdString();
  EXPECT_EQ(lab.stop(started), 0);
  EXPECT_TRUE(log().contains(QStringLiteral("headless: done")));
  EXPECT_FALSE(log().contains(QStringLiteral("reloading")));  // nothing was started
}

TEST_F(WorkflowNetnsTest, HeadlessStartWithoutAnEngineNamesTheFailingStepAndExitsNonZero) {
  NetnsLab lab(1, "ap4", "10.65.0");
  ASSERT_TRUE(lab.ok()) << lab.error();
  const QString addr = QString::fromStdString(lab.address(0));
  // The daemon and the switcher are there to be started: only the engine
  // is missing (its service is not managed here and nothing answers).
  const QString cmd = QStringLiteral("exec env ") + panelVars("off") + QStringLiteral(" ") + programVars(false) +
                      QStringLiteral(" '%1' --headless --ip %2 --rate 48000 --channels 2").arg(panelExe()).arg(addr);
  std::string out;
  const int rc = lab.sh(0, "timeout 60 sh -c \"" + cmd.toStdString() + "\"", &out);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("headless: start failed: SonvexAudio: tavAudio 9: SonvexAudio is not running (no control socket in " +
                     runDir.toStdString() + ")"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("headless: running"), std::string::npos) << out;
  EXPECT_EQ(out.find("endpoints enabled"), std::string::npos) << out;
  // No daemon was started, on 255.255.255.255 or any address.
  EXPECT_EQ(out.find("cmd=SonvexRoute"), std::string::npos) << out;
  EXPECT_EQ(route().pid, 0);
}

TEST_F(WorkflowNetnsTest, OnePanelPerEngineWhateverItsDataFolder) {
  NetnsLab lab(1, "ap5", "10.66.0");
  ASSERT_TRUE(lab.ok()) << lab.error();
  // Panels that wait for an adapter the namespace does not have: they hold
  // the engine's run directory and do nothing else.
  const auto panel = [&](const QString& data) {
    return QStringLiteral("env SONVEX_SERVICE=off SONVEX_RUN_DIR='%1' SONVEX_DATA_DIR='%2' SONVEX_CONFIG_DIR='%3' "
                          "'%4/panel/app/SonvexLinkVSC' --headless --ip 10.66.0.99 --channels 2")
        .arg(runDir, data, cfgDir, buildDir())
        .toStdString();
  };
  const QString otherData = tmp.path() + QStringLiteral("/data2");
  const pid_t first = lab.start(0, "exec " + panel(dataDir), logPath.toStdString());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(Kit_waitUntil([&] { return log().contains(QStringLiteral("headless: waiting for the wired adapter")); },
                            20000, 50))
      << log().toStdString();
  const int holder = panelPid();
  ASSERT_GT(holder, 0);

  // Another data folder, the same engine: refused, naming the holder.
  std::string out;
  EXPECT_EQ(lab.sh(0, "timeout 20 " + panel(otherData), &out), 0);
  EXPECT_NE(out.find("Tips: VSC has started and running!"), std::string::npos) << out;
  EXPECT_NE(out.find(QStringLiteral("SonvexLinkVSC pid %1 holds %2/SonvexLinkVSC.lock").arg(holder).arg(runDir).toStdString()), std::string::npos)
      << out;
  EXPECT_EQ(out.find("headless: initialising"), std::string::npos) << out;

  // The holder killed outright: the kernel frees the lock, a new panel runs.
  kill(holder, SIGKILL);
  lab.stop(first, SIGKILL);
  const QString secondLog = tmp.path() + QStringLiteral("/second.log");
  const pid_t second = lab.start(0, "exec " + panel(otherData), secondLog.toStdString());
  ASSERT_GT(second, 0);
  EXPECT_TRUE(
      Kit_waitUntil([&] { return readAll(secondLog).contains("headless: waiting for the wired adapter"); }, 20000, 50))
      << readAll(secondLog).constData();
  EXPECT_EQ(lab.stop(second, SIGINT), 0);
}

// The window ends with its stop task on a kill, a closed terminal or
// Ctrl-C: no daemon is left behind and the engine is stopped and reloaded.
TEST_F(WorkflowNetnsTest, WindowEndsWithItsStopTaskOnTermIntAndHup) {
  const struct {
    const char* name;
    int sig;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetnsLab lab(1, "aw" + std::to_string(round), "10.6" + std::to_string(7 + round) + ".0");
    ++round;
    ASSERT_TRUE(lab.ok()) << lab.error();
    std::string mac;
    ASSERT_EQ(lab.sh(0, "cat /sys/class/net/veth0/address", &mac), 0);
    {
      QSettings set(cfgDir + QStringLiteral("/UserSettings.ini"), QSettings::IniFormat);
      set.setValue(QStringLiteral("autoService"), QStringLiteral("1"));
      set.setValue(QStringLiteral("chnum"), QStringLiteral("0"));
      set.setValue(QStringLiteral("netAdapterHardAddr"), QString::fromStdString(mac).trimmed().toUpper());
    }
    const QString cmd = QStringLiteral("exec env ") + panelVars("process") + QStringLiteral(" ") + programVars() +
                        QStringLiteral(" QT_QPA_PLATFORM=offscreen SONVEX_PANEL_BOXES=print '%1'").arg(panelExe());
    QFile::remove(logPath);
    const pid_t started = lab.start(0, cmd.toStdString(), logPath.toStdString());
    ASSERT_GT(started, 0);
    ASSERT_TRUE(Kit_waitUntil(
        [&] { return log().contains(QStringLiteral("thread task finished 2")) && route().pid > 0; }, 40000, 50))
        << log().toStdString();
    EXPECT_EQ(askNumber("tavAudio 11p", "\"status\":\""), 2);
    const int enginePid = readAll(runDir + QStringLiteral("/SonvexAudio.pid")).trimmed().toInt();
    const int routePid = route().pid;
    const int panel = panelPid();
    ASSERT_GT(panel, 0);
    kill(panel, c.sig);
    ASSERT_TRUE(Kit_waitUntil([&] { return !PanelPlatform_processAlive(panel); }, 60000, 50)) << log().toStdString();
    EXPECT_EQ(lab.stop(started), 0) << log().toStdString();
    EXPECT_TRUE(log().contains(QStringLiteral("session ends")));
    EXPECT_FALSE(PanelPlatform_processAlive(routePid));
    EXPECT_EQ(route().pid, 0);
    EXPECT_TRUE(log().contains(QStringLiteral("audioEnableDriver use time")));
    EXPECT_FALSE(PanelPlatform_processAlive(enginePid));
    EXPECT_TRUE(Kit_waitUntil([] { return service_engineReady(); }, 5000, 50));
    EXPECT_EQ(askNumber("tavAudio 11p", "\"status\":\""), 0);
    TearDown();
  }
}

// kill -9 of the daemon, then of the engine, while the card runs: the
// headless runner brings each back and the card runs again.
TEST_F(WorkflowNetnsTest, HeadlessRestoresAKilledDaemonAndAKilledEngine) {
  NetnsLab lab(1, "ap6", "10.71.0");
  ASSERT_TRUE(lab.ok()) << lab.error();
  const QString addr = QString::fromStdString(lab.address(0));
  const QString cmd = QStringLiteral("exec env ") + panelVars("process") + QStringLiteral(" ") + programVars() +
                      QStringLiteral(" '%1' --headless --ip %2 --rate 48000 --channels 2").arg(panelExe()).arg(addr);
  const pid_t started = lab.start(0, cmd.toStdString(), logPath.toStdString());
  ASSERT_GT(started, 0);
  ASSERT_TRUE(Kit_waitUntil([&] { return logCount(QStringLiteral("headless: endpoints enabled")) == 1; }, 40000, 50))
      << log().toStdString();
  const QByteArray routeFile = readAll(dataDir + QStringLiteral("/_route"));

  // The daemon killed outright: a new one with the same command line.
  const PanelProcess first = route();
  ASSERT_GT(first.pid, 0);
  kill(first.pid, SIGKILL);
  ASSERT_TRUE(Kit_waitUntil([&] { return route().pid > 0 && route().pid != first.pid; }, 20000, 50))
      << log().toStdString();
  EXPECT_EQ(route().args, first.args);
  EXPECT_TRUE(Kit_waitUntil(
      [&] { return log().contains(QStringLiteral("headless: restored: SonvexRoute started again")); }, 5000, 50))
      << log().toStdString();
  EXPECT_TRUE(log().contains(QStringLiteral("headless: SonvexRoute pid %1 ended; restoring").arg(first.pid))) << log().toStdString();

  // The engine killed outright: a fresh one, running on our address, with
  // its endpoints enabled and a daemon.
  const int engine = readAll(runDir + QStringLiteral("/SonvexAudio.pid")).trimmed().toInt();
  ASSERT_GT(engine, 0);
  kill(engine, SIGKILL);
  ASSERT_TRUE(Kit_waitUntil(
      [&] { return log().contains(QStringLiteral("headless: restored: SonvexAudio configured and started again")); },
      40000, 50))
      << log().toStdString();
  const int fresh = readAll(runDir + QStringLiteral("/SonvexAudio.pid")).trimmed().toInt();
  EXPECT_NE(fresh, engine);
  EXPECT_TRUE(PanelPlatform_processAlive(fresh));
  EXPECT_EQ(askNumber("tavAudio 11p", "\"status\":\""), 2);
  EXPECT_EQ(askIp(), addr);
  EXPECT_EQ(askNumber("tavAudio 53p", "\"sampleRate\":\""), 48000);
  EXPECT_GT(route().pid, 0);
  // The fresh engine's endpoints were enabled by the restore.
  EXPECT_GT(log().lastIndexOf(QStringLiteral("SonvexAudioCh -sonvEnable48 exit=0")), log().indexOf(QStringLiteral("restore the engine")))
      << log().toStdString();
  // The route file still names our card.
  const auto nameIn = [](const QByteArray& text) { return QJsonDocument::fromJson(text).object().value(QStringLiteral("name")).toString(); };
  EXPECT_FALSE(nameIn(routeFile).isEmpty());
  EXPECT_EQ(nameIn(readAll(dataDir + QStringLiteral("/_route"))), nameIn(routeFile));

  const int panel = panelPid();
  ASSERT_GT(panel, 0);
  kill(panel, SIGTERM);
  ASSERT_TRUE(Kit_waitUntil([&] { return !PanelPlatform_processAlive(panel); }, 40000, 50)) << log().toStdString();
  EXPECT_EQ(lab.stop(started), 0) << log().toStdString();
}

}  // namespace
