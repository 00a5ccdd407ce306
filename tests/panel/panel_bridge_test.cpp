// The command bridge: library path, bounded copies, failures, serialisation,
// and the child-process path.
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PanelTestSupport.h"
#include "panel/utils.h"

namespace {
class BridgeTest : public ::testing::Test {
 protected:
  // The library path and the limits outlive the fixture, so they are put back for the next test.
  void TearDown() override {
    bridge_setLibraryPath(QString());
    bridge_setProcessLimitsMs(30000, 30000);
  }
  void useLib(const char* name) { bridge_setLibraryPath(panelTest_lib(name)); }
};
}  // namespace

TEST_F(BridgeTest, LibraryGetsTheWords) {
  useLib("fake_tav_echo");
  // Blanks only separate words: a run of three counts as one, and a trailing blank adds no empty
  // word.
  const struct {
    const char* name;
    const char* cmd;
    const char* want;
  } cases[] = {
      {"plain", "tavAudio 11p", "tavAudio|11p"},
      {"windows name", "tavAudio.exe 52 16 16 0 0", "tavAudio.exe|52|16|16|0|0"},
      {"runs of blanks", "tavAudio   5  10.0.0.1 ", "tavAudio|5|10.0.0.1"},
      {"ten words", "tavAudio 1 2 3 4 5 6 7 8 9", "tavAudio|1|2|3|4|5|6|7|8|9"},
      {"first word alone", "tavAudio", "tavAudio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[256];
    ASSERT_TRUE(runShellAndGetPrint(c.cmd, buf, sizeof buf));
    EXPECT_STREQ(buf, c.want);
  }
}

TEST_F(BridgeTest, LibraryRefusesLinesItWouldCut) {
  useLib("fake_tav_echo");
  char buf[64];
  std::memset(buf, 0xab, sizeof buf);
  CapturedLog log;
  // Eleven words, one more than the ten that pass in the test above.
  EXPECT_FALSE(runShellAndGetPrint("tavAudio 1 2 3 4 5 6 7 8 9 10", buf, sizeof buf));
  EXPECT_EQ(buf[0], '\0');
  // 13 characters plus 1020 make 1033, which is too long even though there are only three words.
  const std::string longLine = "tavAudio -1p " + std::string(1020, 'x');
  EXPECT_FALSE(runShellAndGetPrint(longLine.c_str(), buf, sizeof buf));
  EXPECT_TRUE(log.contains("file=panel/utils func=runLibrary line=")) << log.text();
}

TEST_F(BridgeTest, AnswerCopyIsBounded) {
  useLib("fake_tav_echo");
  const char* cmd = "tavAudio 11p";  // answer "tavAudio|11p", 12 bytes
  // Twelve characters need 13 bytes with the terminator; given 12, the answer loses its last
  // character and the call still succeeds.
  const size_t len = std::strlen("tavAudio|11p");
  const struct {
    const char* name;
    int bufLen;
    const char* want;
  } cases[] = {
      {"room to spare", 64, "tavAudio|11p"},
      {"exact fit", static_cast<int>(len) + 1, "tavAudio|11p"},
      {"one byte short", static_cast<int>(len), "tavAudio|11"},
      {"only the terminator", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[80];
    std::memset(buf, 0xab, sizeof buf);
    ASSERT_TRUE(runShellAndGetPrint(cmd, buf, c.bufLen));
    EXPECT_STREQ(buf, c.want);
    // buf holds 80 bytes, more than the largest bufLen of 64, so this index stays inside it.
    EXPECT_EQ(static_cast<unsigned char>(buf[c.bufLen]), 0xabu) << "wrote past bufLen";
  }
  char one[2] = {'\x7f', '\x7f'};
  // With no room even for a terminator, the call fails and leaves the buffer alone.
  EXPECT_FALSE(runShellAndGetPrint(cmd, one, 0));
  EXPECT_EQ(one[0], '\x7f');
}

TEST_F(BridgeTest, MissingLibraryOrEntryPointFails) {
  char buf[64];
  useLib("no_such_library");
  EXPECT_FALSE(runShellAndGetPrint("tavAudio 11p", buf, sizeof buf));
  EXPECT_STREQ(buf, "");

  // This library loads but has no aa_getBuf_recv, so the symbol lookup fails rather than the load.
  useLib("fake_tav_noentry");
  CapturedLog log;
  EXPECT_FALSE(runShellAndGetPrint("tavAudio 11p", buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  EXPECT_TRUE(log.contains("file=panel/utils func=runLibrary line=")) << log.text();
}

TEST_F(BridgeTest, ThreeThreadsEachGetTheirOwnAnswer) {
  useLib("fake_tav_echo");
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, &wrong, &failed] {
      // An answer has at least 63 characters, which the library writes with fifteen or more pauses
      // of 20 microseconds, so overlapping calls would very likely mix. The letter differs per
      // thread, which makes a mix visible.
      for (int i = 0; i < 60; ++i) {
        const std::string word =
            "thread" + std::to_string(t) + "-" + std::to_string(i) + "-" + std::string(40, char('a' + t));
        const std::string cmd = "tavAudio -1p " + word;
        char buf[256];
        if (!runShellAndGetPrint(cmd.c_str(), buf, sizeof buf)) {
          ++failed;
          continue;
        }
        if (std::string(buf) != "tavAudio|-1p|" + word) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(BridgeTest, CommandLineOutputIsReturned) {
  // These run as child processes: standard error is dropped, and standard input is already at its
  // end, so cat returns at once instead of waiting.
  const struct {
    const char* name;
    const char* cmd;
    const char* want;
  } cases[] = {
      {"echo", "echo hello world", "hello world\n"},
      {"quoted words", "sh -c \"printf 'a b'; exit 3\"", "a b"},  // finished: its exit code does not matter
      {"stdout only", "sh -c \"echo out; echo err >&2\"", "out\n"},
      {"stdin at end", "cat", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[256];
    ASSERT_TRUE(runShellAndGetPrint(c.cmd, buf, sizeof buf));
    EXPECT_STREQ(buf, c.want);
  }
}

TEST_F(BridgeTest, CommandLineFailures) {
  char buf[64];
  EXPECT_FALSE(runShellAndGetPrint("/no/such/program", buf, sizeof buf));
  EXPECT_FALSE(runShellAndGetPrint("", buf, sizeof buf));
  // A name that only starts like the library's is a command line.
  EXPECT_FALSE(runShellAndGetPrint("tavAudioX 11p", buf, sizeof buf));
  // Only the second limit shrinks, so sleep 20 has to fail early rather than run its course.
  bridge_setProcessLimitsMs(30000, 200);
  CapturedLog log;
  EXPECT_FALSE(runShellAndGetPrint("sleep 20", buf, sizeof buf));
  EXPECT_TRUE(log.contains("func=runProcess")) << log.text();
}

TEST_F(BridgeTest, CommandLineOutputIsBounded) {
  char buf[101];
  std::memset(buf, 0xab, sizeof buf);
  // 100000 bytes meet a limit of 100, and the filler at index 100 must survive.
  ASSERT_TRUE(runShellAndGetPrint("head -c 100000 /dev/zero", buf, 100));
  EXPECT_EQ(static_cast<unsigned char>(buf[99]), 0u);
  EXPECT_EQ(static_cast<unsigned char>(buf[100]), 0xabu);
  // The zeros above can't tell data from a terminator, but digits can: a limit of 5 keeps four and
  // ends the string.
  ASSERT_TRUE(runShellAndGetPrint("printf 12345", buf, 5));
  EXPECT_STREQ(buf, "1234");
}

TEST_F(BridgeTest, CommandLineFromAWorkerThread) {
  char buf[64] = {};
  bool ok = false;
  QThread* worker = QThread::create([&] { ok = runShellAndGetPrint("echo from worker", buf, sizeof buf); });
  worker->start();
  // Has to come before ok and buf are read, because the worker writes them through references.
  worker->wait();
  delete worker;
  EXPECT_TRUE(ok);
  EXPECT_STREQ(buf, "from worker\n");
}
