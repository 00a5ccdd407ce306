// Dev and the PTP follower against a running SonvexAudio: the engine service
// in a network namespace of the test, its control socket in a run directory
// of the test, reached through libtavAudio as the panel reaches it. Needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "PanelTestSupport.h"
#include "panel/Dev.h"
#include "panel/Ptp.h"
#include "panel/utils.h"
#include "support/Netns.h"
#include "support/ProgramKit.h"

namespace {
std::string readAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll().toStdString();
}

class SonvexAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    lab = std::make_unique<NetnsLab>(1, "pnlsa", "10.87.0");
    ASSERT_TRUE(lab->ok()) << lab->error();
    // Started, not asked: the test's own requests are the first it gets.
    engine = std::make_unique<EngineProcess>(*lab, 0, "sx-panel-sa");
    ASSERT_TRUE(engine->launch(false));
    const std::string sock = engine->socket();
    struct stat st {};
    ASSERT_TRUE(Kit_waitUntil([&] { return stat(sock.c_str(), &st) == 0; }, 4000, 20)) << engine->log();
    setenv("SONVEX_RUN_DIR", engine->runDir().c_str(), 1);
    bridge_setLibraryPath(TAVAUDIO_LIB);
  }
  void TearDown() override {
    bridge_setLibraryPath(QString());
    unsetenv("SONVEX_RUN_DIR");
    engine.reset();  // SIGTERM
  }

  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<EngineProcess> engine;
  QTemporaryDir data;
};
}  // namespace

TEST_F(SonvexAudioTest, DevStartBringsTheDriverToRunning) {
  const QString ko = data.filePath("_ko");
  Dev dev;
  Dev_init(dev, ko);
  EXPECT_EQ(dev.status, 0);
  EXPECT_EQ(dev.chNum, 0);  // the init told the driver 0 channels

  dev.chNum = 2;
  Dev_start(dev, lab->addressHost(0), 48000);
  EXPECT_EQ(dev.status, 2) << engine->log();
  EXPECT_EQ(dev.ip, lab->addressHost(0));
  EXPECT_EQ(dev.sampleRate, 48000);
  EXPECT_EQ(dev.chNum, 2);
  EXPECT_EQ(readAll(ko), "{\n    \"ip\": \"" + lab->address(0) + "\",\n    \"sampleRate\": \"48000\"\n}\n");

  // The PTP offset goes in with the path delay and comes back.
  ASSERT_TRUE(main_setPtpOffset(-2500));
  char answer[256];
  ASSERT_TRUE(runShellAndGetPrint("tavAudio -1p getPtpOffset", answer, sizeof answer));
  EXPECT_STREQ(answer, R"({"result":"succ","us":"-1500"})");

  Dev_stop(dev);
  EXPECT_EQ(dev.status, 0);

  // Same address and rate again: the driver runs, the file is left alone
  // (a write would replace it: a new inode).
  const std::string saved = readAll(ko);
  struct stat before {};
  ASSERT_EQ(stat(ko.toLocal8Bit().constData(), &before), 0);
  EXPECT_TRUE(Dev_start(dev, lab->addressHost(0), 48000));
  EXPECT_EQ(dev.status, 2);
  EXPECT_EQ(readAll(ko), saved);
  struct stat after {};
  ASSERT_EQ(stat(ko.toLocal8Bit().constData(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  Dev_stop(dev);
  EXPECT_EQ(dev.status, 0);
}

TEST_F(SonvexAudioTest, StartOnAnAddressTheHostDoesNotOwnFails) {
  Dev dev;
  Dev_init(dev, data.filePath("_ko"));
  dev.chNum = 2;
  CapturedLog log;
  QString why;
  EXPECT_FALSE(Dev_start(dev, 0x0A0A0A0Au, 48000, &why));  // 10.10.10.10: not in the namespace
  EXPECT_TRUE(why.startsWith(QLatin1String("tavAudio 5 10.10.10.10: "))) << why.toStdString();
  EXPECT_NE(dev.status, 2);
  EXPECT_EQ(readAll(data.filePath("_ko")), "<missing>");
  EXPECT_TRUE(log.contains("file=panel/Dev func=Dev_start line=")) << log.text();
}
