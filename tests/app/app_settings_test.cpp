// Settings dialog and files, the name repair, the autostart entry, and the
// adapter filter and scan decision as tables.
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

#include "AppTestSupport.h"
#include "panel/app/settingdialog.h"
#include "panel/workflow/NetAdapters.h"
#include "panel/workflow/Settings.h"

namespace {

// googletest builds a new fixture object for each test, so env being a plain member is enough to
// give every test its own folders and fakes. Tables inside one test share them, however, and must
// clear up between their cases.
class SettingsTest : public ::testing::Test {
 protected:
  AppEnv env;
  QString routePath() const { return env.dataDir() + QStringLiteral("/_route"); }
  // The entry is named after the running application, here the test program, so the path is worked
  // out at run time and not written as a fixed name.
  QString autostartFile() const { return env.autostartDir() + QStringLiteral("/") + QCoreApplication::applicationName() + QStringLiteral(".desktop"); }
};

// The settings live in the user's config folder, never beside the
// executable (even a writable one); files an earlier panel left there or
// in ~/.config/SonvexLinkVSC are still read.
TEST_F(SettingsTest, SettingsInTheUsersConfigFolderOldFilesStillRead) {
  // The link in /proc gives the real path of the running test program, whatever the working
  // directory is. This is the folder in which the old-file case puts its UserConfig.ini.
  const QString exeDir = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
  const struct {
    const char* name;
    bool xdgSet;
    const char* oldPlace;  // nullptr: none; "exe" beside the executable; "vsc" ~/.config/SonvexLinkVSC
  } cases[] = {
      {"XDG_CONFIG_HOME", true, nullptr},
      {"home", false, nullptr},
      {"old file beside the executable", true, "exe"},
      {"old folder of an earlier panel", false, "vsc"},
  };
  // The three variables are saved because the cases change them for the whole process.
  // SONVEX_CONFIG_DIR has to be absent during the loop, or it would decide the folder and neither
  // HOME nor XDG_CONFIG_HOME would be tried.
  const QByteArray cfgEnv = qgetenv("SONVEX_CONFIG_DIR");
  const QByteArray homeEnv = qgetenv("HOME");
  const QByteArray xdgEnv = qgetenv("XDG_CONFIG_HOME");
  qunsetenv("SONVEX_CONFIG_DIR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    // Without XDG_CONFIG_HOME the base is .config below the home folder. The "home" case therefore
    // expects <home>/.config/SonvexLink, the first case <home>/xdg/SonvexLink.
    const QString base = c.xdgSet ? home.path() + QStringLiteral("/xdg") : home.path() + QStringLiteral("/.config");
    if (c.xdgSet) qputenv("XDG_CONFIG_HOME", base.toLocal8Bit());
    else qunsetenv("XDG_CONFIG_HOME");
    const QString dir = base + QStringLiteral("/SonvexLink");
    EXPECT_EQ(settings_dir(), dir);
    QString old;
    if (c.oldPlace) {
      old = QString::fromLatin1(c.oldPlace) == QLatin1String("exe") ? exeDir + QStringLiteral("/UserConfig.ini")
                                                                     : base + QStringLiteral("/SonvexLinkVSC/UserConfig.ini");
      QDir().mkpath(QFileInfo(old).absolutePath());
      // The unnamed QSettings is destroyed at the end of this statement and writes the file then,
      // so the old value is on disk before config_langue() looks for it.
      QSettings(old, QSettings::IniFormat).setValue(QStringLiteral("Langue"), QStringLiteral("chs"));
    }
    // Nothing has been written to the new folder yet, so "chs" can only come from the old file.
    // Without one the result is empty; QString compares null and empty as equal, so either passes.
    EXPECT_EQ(config_langue(), c.oldPlace ? QStringLiteral("chs") : QString());
    config_setLangue(QStringLiteral("en"));
    settings_setValue(QStringLiteral("chnum"), QStringLiteral("3"));
    EXPECT_EQ(QSettings(dir + QStringLiteral("/UserConfig.ini"), QSettings::IniFormat).value(QStringLiteral("Langue")).toString(), QStringLiteral("en"));
    EXPECT_EQ(QSettings(dir + QStringLiteral("/UserSettings.ini"), QSettings::IniFormat).value(QStringLiteral("chnum")).toString(), QStringLiteral("3"));
    EXPECT_FALSE(QFileInfo::exists(exeDir + QStringLiteral("/UserSettings.ini")));
    if (c.oldPlace) {
      // The old file is left as it was.
      EXPECT_EQ(QSettings(old, QSettings::IniFormat).value(QStringLiteral("Langue")).toString(), QStringLiteral("chs"));
      // The file beside the executable is outside the temporary home and would not go with it.
      // Left there, it would be read as an old setting by later cases and by the next run.
      QFile::remove(old);
    } else {
      EXPECT_FALSE(QFileInfo::exists(exeDir + QStringLiteral("/UserConfig.ini")));
    }
  }
  // The loop uses only EXPECT checks, which do not return, so a failed case still reaches these
  // lines and later tests get their environment back.
  qputenv("SONVEX_CONFIG_DIR", cfgEnv);
  qputenv("HOME", homeEnv);
  if (xdgEnv.isEmpty()) qunsetenv("XDG_CONFIG_HOME");
  else qputenv("XDG_CONFIG_HOME", xdgEnv);
}

// Clicks change only the dialog's widgets, and the getters report those at once. Files are written
// by the save button alone, so closing without it has to leave both the settings file and the
// autostart entry absent.
TEST_F(SettingsTest, DialogLoadsDefaultsAndStoresNothingBeforeSave) {
  auto* d = new SettingDialog;
  EXPECT_EQ(d->closeFunction(), 1);  // missing key reads as exit
  EXPECT_TRUE(d->form()->rb_exit->isChecked());
  EXPECT_FALSE(d->form()->cb_bootToStart->isChecked());
  d->form()->rb_hide->click();
  d->form()->cb_bootToStart->click();
  d->form()->cb_startToRun->click();
  EXPECT_EQ(d->closeFunction(), 0);
  EXPECT_TRUE(d->autoStartChosen());
  EXPECT_TRUE(d->autoServiceChosen());
  d->close();  // deletes itself
  EXPECT_FALSE(QFileInfo::exists(env.configDir() + QStringLiteral("/UserSettings.ini")));
  EXPECT_FALSE(QFileInfo::exists(autostartFile()));
  EXPECT_TRUE(AppFakes::get().takeBoxes().isEmpty());
}

TEST_F(SettingsTest, SaveWritesTheKeysAndTheAutostartEntry) {
  auto d = std::make_unique<SettingDialog>();
  // The unique_ptr owns this dialog. With delete on close left on, closing it would delete the
  // object a second time.
  d->setAttribute(Qt::WA_DeleteOnClose, false);
  d->form()->rb_hide->click();
  d->form()->cb_bootToStart->click();
  d->form()->cb_startToRun->click();
  d->form()->pb_save->click();
  EXPECT_EQ(env.readSetting(QStringLiteral("closeFunction")), QStringLiteral("hide"));
  EXPECT_EQ(env.readSetting(QStringLiteral("autoStart")), QStringLiteral("1"));
  EXPECT_EQ(env.readSetting(QStringLiteral("autoService")), QStringLiteral("1"));
  EXPECT_EQ(AppFakes::get().takeBoxes(), QStringList{QStringLiteral("提示|保存成功")});
  QFile entry(autostartFile());
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(entry.readAll());
  EXPECT_TRUE(text.startsWith(QLatin1String("[Desktop Entry]\n")));
  // The path is quoted and the line ends right after the closing quote, so the entry starts the
  // program that is running now, without arguments.
  EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"") + QFile::symLinkTarget(QStringLiteral("/proc/self/exe")) + QStringLiteral("\"\n")));
  entry.close();

  // A new dialog reads the saved choices; clearing and saving removes the
  // entry, and saving again with it cleared is harmless.
  auto again = std::make_unique<SettingDialog>();
  again->setAttribute(Qt::WA_DeleteOnClose, false);
  EXPECT_TRUE(again->form()->rb_hide->isChecked());
  EXPECT_TRUE(again->form()->cb_bootToStart->isChecked());
  EXPECT_TRUE(again->form()->cb_startToRun->isChecked());
  // click() toggles. The box was loaded as checked, as tested just above, so this click clears it
  // and the save below has an entry to remove.
  again->form()->cb_bootToStart->click();
  again->form()->rb_exit->click();
  again->form()->pb_save->click();
  EXPECT_FALSE(QFileInfo::exists(autostartFile()));
  EXPECT_EQ(env.readSetting(QStringLiteral("closeFunction")), QStringLiteral("exit"));
  EXPECT_EQ(env.readSetting(QStringLiteral("autoStart")), QStringLiteral("0"));
  again->form()->pb_save->click();
  EXPECT_FALSE(QFileInfo::exists(autostartFile()));
}

// Only the exact text "hide" selects hiding. "Hide" differs in case alone and still gives 1, so a
// damaged or unknown value leads to exit.
TEST_F(SettingsTest, OtherCloseFunctionValuesReadAsExit) {
  for (const char* v : {"exit", "Hide", "", "minimise"}) {
    SCOPED_TRACE(v);
    env.writeSetting(QStringLiteral("closeFunction"), QString::fromLatin1(v));
    SettingDialog d;
    // The dialog is on the stack, so it must not delete itself when closed.
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    EXPECT_EQ(d.closeFunction(), 1);
  }
}

TEST_F(SettingsTest, AutostartExecQuotesReservedCharacters) {
  setAutoStart(true, QStringLiteral("/opt/a b/$x\"q\\SonvexLinkVSC"));
  QFile entry(autostartFile());
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  EXPECT_TRUE(QString::fromUtf8(entry.readAll()).contains(QStringLiteral("Exec=\"/opt/a b/\\$x\\\"q\\\\SonvexLinkVSC\"\n")));
}

// Repair sets the name to "vsc-" plus the host name and keeps the other members. Content that does
// not parse as a JSON object is refused and left byte for byte as it was, because rewriting it
// would lose whatever it held.
TEST_F(SettingsTest, NameRepairOutcomes) {
  const QString host = QStringLiteral("vsc-") + QHostInfo::localHostName();
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
    const char* box;
    const char* otherKept;  // member that must survive, or nullptr
  } cases[] = {
      {"missing file", nullptr, "修复失败，没有找到配置文件", nullptr},
      {"not JSON", "{\"name\": \"a", "修复失败，解析配置文件错误", nullptr},
      {"not an object", "[1,2]", "修复失败，解析配置文件错误", nullptr},
      {"without name", "{\"chRx\":[1,2],\"zeta\":\"9\"}", "修复成功，重启软件生效", "zeta"},
      {"garbled name", "{\"name\":\"\xe9\x94\x9f\xe6\x96\xa4\",\"chRx\":[]}", "修复成功，重启软件生效", "chRx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one data folder, so the file of the case before must go first; otherwise
    // "missing file" would depend on the order of the table.
    QFile::remove(routePath());
    if (c.content) {
      // The inner block ends the life of f, which flushes and closes the file before the dialog
      // reads it.
      QFile f(routePath());
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(c.content);
    }
    SettingDialog d;
    d.setAttribute(Qt::WA_DeleteOnClose, false);
    d.form()->pb_fixName->click();
    EXPECT_EQ(AppFakes::get().takeBoxes(), QStringList{QStringLiteral("提示|") + QString::fromUtf8(c.box)});
    // A null otherKept marks the failure cases. They have no repaired object to look at, so they
    // end here after the check that the content is unchanged.
    if (!c.otherKept) {
      if (c.content) {
        QFile f(routePath());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray(c.content));  // untouched
      }
      continue;
    }
    QFile f(routePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    const QJsonObject obj = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(obj.value(QStringLiteral("name")).toString(), host);
    EXPECT_TRUE(obj.contains(QString::fromLatin1(c.otherKept)));
    EXPECT_FALSE(text.contains('\n'));  // compact
  }
}

// ---- adapters ----

NetIfInfo adapter(const char* name, const char* hw, std::initializer_list<const char*> ips) {
  // Names go through UTF-8 because one of the cases uses a Chinese adapter name.
  QStringList list;
  for (const char* a : ips) list << QString::fromUtf8(a);
  return fakeAdapter(QString::fromUtf8(name), QString::fromLatin1(hw), list);
}

// One list entry is expected for each usable IPv4 address, so an adapter with two addresses gives
// two. The adapters that are down, not running or marked wireless have a usable address and an
// ordinary name, so each is refused for that one property. The name cases set no type flag: there
// the name alone decides, whatever its letter case.
TEST(NetAdaptersTest, WiredFilter) {
  NetIfInfo down = adapter("eth1", "02:00:00:00:00:02", {"10.0.1.1"});
  down.up = false;
  NetIfInfo notRunning = adapter("eth2", "02:00:00:00:00:03", {"10.0.2.1"});
  notRunning.running = false;
  // This name does not contain "wlan", so the wireless flag has to exclude the adapter by itself.
  NetIfInfo wifi = adapter("wlp2s0", "02:00:00:00:00:04", {"10.0.3.1"});
  wifi.wireless = true;
  NetIfInfo tun = adapter("tun0", "", {"10.0.4.1"});
  tun.virtualType = true;
  NetIfInfo lo = adapter("lo", "00:00:00:00:00:00", {"127.0.0.1"});
  lo.loopback = true;
  NetIfInfo v6 = adapter("eth3", "02:00:00:00:00:05", {});
  // The adapter is up and has an address, but no IPv4 one, so there is nothing to put in the list.
  v6.addresses.append(NetIfAddress{QStringLiteral("fe80::1"), QString(), false});
  const struct {
    const char* name;
    NetIfInfo info;
    int entries;
  } cases[] = {
      {"wired", adapter("eth0", "02:00:00:00:00:01", {"10.0.0.1"}), 1},
      {"two addresses", adapter("eth0", "02:00:00:00:00:01", {"10.0.0.1", "10.0.0.2"}), 2},
      {"127.0.0.1 only", adapter("eth9", "02:00:00:00:00:09", {"127.0.0.1"}), 0},
      {"wlan upper case", adapter("WLAN0", "02:00:00:00:00:06", {"10.0.5.1"}), 0},
      {"wlan mixed", adapter("my-WlAn", "02:00:00:00:00:06", {"10.0.5.1"}), 0},
      {"vmware", adapter("VMware Network Adapter VMnet8", "02:00:00:00:00:07", {"10.0.6.1"}), 0},
      {"wireless name", adapter("无线网络连接", "02:00:00:00:00:08", {"10.0.7.1"}), 0},
      {"down", down, 0},
      {"not running", notRunning, 0},
      {"wireless type", wifi, 0},
      {"virtual type", tun, 0},
      {"loopback", lo, 0},
      {"IPv6 only", v6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QList<NetItem> list = netAdapters_filter({c.info});
    ASSERT_EQ(list.size(), c.entries);
    for (const NetItem& n : list) {
      EXPECT_EQ(n.name, c.info.name);
      EXPECT_EQ(n.hardwareAddr, c.info.hardwareAddr);
      EXPECT_EQ(n.maskStr, QStringLiteral("255.255.255.0"));
    }
  }
}

TEST(NetAdaptersTest, ScanDecision) {
  const QString hw = QStringLiteral("02:00:00:00:00:01");
  const QList<NetItem> two = netAdapters_filter({adapter("eth9", "02:00:00:00:00:09", {"10.9.0.1"}),
                                                 adapter("eth0", "02:00:00:00:00:01", {"10.0.0.1", "10.0.0.2"})});
  const QList<NetItem> one = netAdapters_filter({adapter("eth0", "02:00:00:00:00:01", {"10.0.0.3"})});
  const struct {
    const char* name;
    QList<NetItem> list;
    const char* runningIp;
    bool needRestart;
    bool running;
    int select;
    bool restart;
    const char* restartIp;
    // The flag remembers that the adapter was missing. It is set when no entry matches, and
    // cleared by the restart made when the adapter is back. While the card is not running there is
    // no restart, so a set flag stays set.
    bool needAfter;
  } cases[] = {
      {"stopped: later entry selected", two, "", false, false, 2, false, "", false},
      {"running on the first address: kept", two, "10.0.0.1", false, true, 1, false, "", false},
      {"running on the second address: kept", two, "10.0.0.2", false, true, 2, false, "", false},
      {"running address gone: one restart", two, "10.0.0.7", false, true, 2, true, "10.0.0.2", false},
      {"returned with the address: restart", two, "10.0.0.1", true, true, 1, true, "10.0.0.1", false},
      {"address changed", one, "10.0.0.1", false, true, 0, true, "10.0.0.3", false},
      {"not running, was missing: flag kept", one, "10.0.0.1", true, false, 0, false, "", true},
      {"absent: flag set", {}, "10.0.0.1", false, true, -1, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanDecision d = netAdapters_decide(c.list, hw, QString::fromLatin1(c.runningIp), c.needRestart, c.running);
    EXPECT_EQ(d.selectIndex, c.select);
    EXPECT_EQ(d.restart, c.restart);
    EXPECT_EQ(d.restartIp, QString::fromLatin1(c.restartIp));
    EXPECT_EQ(d.needRestart, c.needAfter);
  }
}

}  // namespace
