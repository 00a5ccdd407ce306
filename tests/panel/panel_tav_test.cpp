// tavAudio against the engine's real command set: an engine on fake platform
// parts behind the real control server, in a run directory of the test's own.
// The library is called directly (result codes), through the panel's bridge,
// and as the tavAudio program; Dev's start and stop run on it end to end.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "PanelTestSupport.h"
#include "panel/Dev.h"
#include "panel/utils.h"
#include "support/EngineServer.h"
#include "support/ProgramKit.h"

namespace {
using AaMain = int (*)(int, char**);
using AaGetBufRecv = const char* (*)();

class TavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runDir.isValid());
    setenv("SONVEX_RUN_DIR", runDir.path().toLocal8Bit().constData(), 1);
    engine.rig.fake.transport.ownedAddresses = {"127.0.0.1", "10.0.0.1", "10.0.0.2"};
    engine.rig.load();
    std::string error;
    ASSERT_TRUE(engine.start(runDir.path().toStdString(), &error)) << error;
    lib = dlopen(TAVAUDIO_LIB, RTLD_NOW);
    ASSERT_NE(lib, nullptr) << dlerror();
    aaMain = reinterpret_cast<AaMain>(dlsym(lib, "aa_main"));
    aaGetBufRecv = reinterpret_cast<AaGetBufRecv>(dlsym(lib, "aa_getBuf_recv"));
    ASSERT_NE(aaMain, nullptr);
    ASSERT_NE(aaGetBufRecv, nullptr);
    bridge_setLibraryPath(TAVAUDIO_LIB);
  }
  void TearDown() override {
    bridge_setLibraryPath(QString());
    engine.stop();
    if (lib) dlclose(lib);
    unsetenv("SONVEX_RUN_DIR");
  }
  // aa_main on the words of line; the answer in *answer.
  int run(const std::string& line, std::string* answer) {
    std::vector<std::string> words = {"tavAudio"};
    size_t at = 0;
    while (at < line.size()) {
      const size_t end = line.find(' ', at);
      words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const int rc = aaMain(static_cast<int>(words.size()), argv.data());
    *answer = aaGetBufRecv();
    return rc;
  }

  QTemporaryDir runDir;
  EngineServer engine;
  void* lib = nullptr;
  AaMain aaMain = nullptr;
  AaGetBufRecv aaGetBufRecv = nullptr;
};
}  // namespace

TEST_F(TavTest, NumberedCommandsReachTheDriver) {
  // One sequence: each step depends on the state the earlier ones left.
  const struct {
    const char* cmd;
    int rc;
    const char* answer;  // exact answer, or a part of it when partial
    bool partial;
  } steps[] = {
      {"11p", 0, R"({"result":"succ","status":"0"})", false},
      {"5 10.0.0.1", 0, R"({"result":"succ"})", false},
      {"4p", 0, R"({"result":"succ","name":"10.0.0.1"})", false},
      {"52 16 16 0 0", 0, R"({"result":"succ"})", false},
      {"51p", 0, R"({"result":"succ","phyRx":"16","phyTx":"16","dspFromNet":"0","dspToNet":"0")", true},
      {"54 96000", 0, R"({"result":"succ"})", false},
      {"53p", 0, R"({"result":"succ","sampleRate":"96000"})", false},
      {"56 96", 0, R"({"result":"succ"})", false},
      {"-1p getPacketSize", 0, R"({"result":"succ","frameNum":"96"})", false},
      {"12", 0, R"({"result":"succ"})", false},
      {"11p", 0, R"("status":"1")", true},
      {"12", 0, R"({"result":"succ"})", false},
      {"11p", 0, R"({"result":"succ","status":"2"})", false},
      {"54 48000", 1, "can not modify when working", true},
      {"53p", 0, R"("sampleRate":"96000")", true},
      {"74 -1500", 0, R"({"result":"succ"})", false},
      {"-1p getPtpOffset", 0, R"({"result":"succ","us":"-1500"})", false},
      {"-1p getSysNs", 0, R"({"result":"succ","ns":")", true},
      {"9", 0, R"({"result":"succ"})", false},
      {"11p", 0, R"({"result":"succ","status":"0"})", false},
      {"5 10.9.9.9", 1, R"({"result":"fail")", true},  // an address the host does not own
      {"4p", 0, R"({"result":"succ","name":"10.0.0.1"})", false},
      {"-1p setDscp dscp 46", 0, R"({"result":"succ"})", false},
      {"-1p getDscp", 0, R"({"result":"succ","dscp":"46"})", false},
      {"-1p noSuchOps", 1, "noSuchOps", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.cmd);
    std::string answer;
    EXPECT_EQ(run(s.cmd, &answer), s.rc) << answer;
    if (s.partial)
      EXPECT_NE(answer.find(s.answer), std::string::npos) << answer;
    else
      EXPECT_EQ(answer, s.answer);
  }
}

TEST_F(TavTest, RefusedCommandsSayWhyAndSendNothing) {
  const struct {
    const char* cmd;
    const char* reason;
  } cases[] = {
      {"99", "unknown command: 99"},        {"11", "unknown command: 11"},
      {"5 1.2.3", "bad argument: 1.2.3"},   {"5 1.2.3.256", "bad argument: 1.2.3.256"},
      {"5 10.0.0.1\",\"x", "bad argument"}, {"54 48k", "bad argument: 48k"},
      {"74 1e3", "bad argument: 1e3"},      {"52 1 2", "52 needs 4 argument(s)"},
      {"12 1", "12 needs 0 argument(s)"},   {"-1p", "usage: -1p"},
      {"-1p get\"x", "usage: -1p"},         {"-1p setDscp dscp", "usage: -1p"},
      {"-1p setDscp ds\"cp 1", "bad key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    std::string answer;
    EXPECT_EQ(run(c.cmd, &answer), 2);
    EXPECT_EQ(answer.rfind(R"({"result":"fail","reason":")", 0), 0u) << answer;
    EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
  }
  std::string answer;
  // A value with a quote is escaped into one JSON string, not new members.
  EXPECT_EQ(run("-1p setEthName name 1\"2", &answer), 1);
  EXPECT_EQ(run("4p", &answer), 0);
  EXPECT_EQ(answer, R"({"result":"succ","name":""})");
  std::vector<char*> none = {nullptr};
  EXPECT_EQ(aaMain(1, none.data()), 2);
  EXPECT_NE(std::string(aaGetBufRecv()).find("missing command"), std::string::npos);
}

TEST_F(TavTest, DriverNotRunningIsSaid) {
  engine.stop();
  std::string answer;
  EXPECT_EQ(run("11p", &answer), 3);
  EXPECT_NE(answer.find("SonvexAudio is not running"), std::string::npos) << answer;
  // A socket left behind by a driver that died.
  const std::string stale = runDir.path().toStdString() + "/SonvexAudio.ioCtl";
  ASSERT_TRUE(Kit_staleSocket(stale));
  EXPECT_EQ(run("11p", &answer), 3);
  EXPECT_NE(answer.find("SonvexAudio is not running"), std::string::npos) << answer;
  unlink(stale.c_str());
}

TEST_F(TavTest, BridgeAndProgramGiveTheDriversAnswers) {
  char buf[1024];
  ASSERT_TRUE(runShellAndGetPrint("tavAudio 53p", buf, sizeof buf));
  EXPECT_STREQ(buf, R"({"result":"succ","sampleRate":"48000"})");
  ASSERT_TRUE(runShellAndGetPrint("tavAudio.exe 51p", buf, sizeof buf));
  EXPECT_NE(std::string(buf).find(R"("phyRx":"2")"), std::string::npos) << buf;
  // The program on the same code, as a child process.
  const std::string cli = std::string(TAVAUDIO_CLI) + " 11p";
  ASSERT_TRUE(runShellAndGetPrint(cli.c_str(), buf, sizeof buf));
  EXPECT_STREQ(buf, "{\"result\":\"succ\",\"status\":\"0\"}\n");
  const std::string bad = std::string(TAVAUDIO_CLI) + " 77";
  ASSERT_TRUE(runShellAndGetPrint(bad.c_str(), buf, sizeof buf));
  EXPECT_STREQ(buf, "{\"result\":\"fail\",\"reason\":\"unknown command: 77\"}\n");
}

TEST_F(TavTest, DevStartAndStopOnTheDriver) {
  QTemporaryDir data;
  const QString ko = data.filePath("_ko");
  Dev dev;
  Dev_init(dev, ko);  // no file: the driver is given 0.0.0.0 and 0
  EXPECT_EQ(dev.status, 0);
  dev.chNum = 8;
  Dev_start(dev, 0x0A000001u, 96000);
  EXPECT_EQ(dev.status, 2);
  EXPECT_EQ(dev.ip, 0x0A000001u);
  EXPECT_EQ(dev.sampleRate, 96000);
  EXPECT_EQ(dev.chNum, 8);
  QFile f(ko);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll().toStdString(), "{\n    \"ip\": \"10.0.0.1\",\n    \"sampleRate\": \"96000\"\n}\n");
  f.close();
  char buf[256];
  ASSERT_TRUE(runShellAndGetPrint("tavAudio -1p getPacketSize", buf, sizeof buf));
  EXPECT_STREQ(buf, R"({"result":"succ","frameNum":"96"})");

  Dev_stop(dev);
  EXPECT_EQ(dev.status, 0);
  // A new start with the same address and rate leaves the file alone (a
  // write would replace it: a new inode).
  struct stat before {};
  ASSERT_EQ(stat(ko.toLocal8Bit().constData(), &before), 0);
  EXPECT_TRUE(Dev_start(dev, 0x0A000001u, 96000));
  EXPECT_EQ(dev.status, 2);
  struct stat after {};
  ASSERT_EQ(stat(ko.toLocal8Bit().constData(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll().toStdString(), "{\n    \"ip\": \"10.0.0.1\",\n    \"sampleRate\": \"96000\"\n}\n");
  f.close();
  Dev_stop(dev);

  // The next panel start brings the driver back to the saved address and rate.
  Dev_saveToFile(dev);
  Dev again;
  Dev_init(again, ko);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.ip, 0x0A000001u);
  EXPECT_EQ(again.sampleRate, 96000);
  EXPECT_EQ(again.chNum, 0);
}
