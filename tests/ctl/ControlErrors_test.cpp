// What a client of the control socket says when it cannot reach the engine:
// the command library run as a user without rights on the run directory or
// on the socket names the permission, not a missing engine; the route
// daemon's requests end within their time limit on an engine that does not
// answer, and pause after a timeout instead of waiting on every request.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ipc/ControlChannel.h"
#include "myAes67Route/reqKo.h"
#include "myAes67Route/routeLog.h"
#include "support/EngineServer.h"
#include "support/ProgramKit.h"
#include "tav/tavAudio/tavAudio.h"

namespace {

constexpr uid_t kNobody = 65534;

// aa_main("11p") in a child that runs as nobody; its result and answer.
std::pair<int, std::string> tavAsNobody(const std::string& runDir) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {-1, "pipe"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    setenv(CONTROL_RUN_DIR_ENV, runDir.c_str(), 1);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
    char word0[] = "tavAudio";
    char word1[] = "11p";
    char* argv[] = {word0, word1, nullptr};
    const int result = aa_main(2, argv);
    const char* answer = aa_getBuf_recv();
    if (write(pipeFds[1], answer, std::strlen(answer)) < 0) _exit(98);
    _exit(result);
  }
  close(pipeFds[1]);
  std::string answer;
  char buf[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof(buf))) > 0) answer.append(buf, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, answer};
}

TEST(ControlErrors, APermissionErrorIsNamedAsSuch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (runs a client as another user)";
  char tmpl[] = "/tmp/sonvex-ctl-perm-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  EngineServer engine;
  std::string error;
  ASSERT_TRUE(engine.start(dir, &error)) << error;
  const struct {
    const char* name;
    mode_t dirMode;
    std::string want;
  } cases[] = {
      {"run directory closed to the user", 0700, "permission denied on " + dir},
      {"socket closed to the user (0660, owned by root)", 0755,
       "permission denied on " + dir + "/" + CONTROL_SOCKET_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
    const auto [result, answer] = tavAsNobody(dir);
    EXPECT_EQ(result, 3) << answer;
    EXPECT_EQ(answer, R"({"result":"fail","reason":")" + c.want + "\"}");
  }
  engine.stop();
  unlink((dir + "/" + CONTROL_LOCK_NAME).c_str());
  rmdir(dir.c_str());
}

// ---- the route daemon's requests against an engine that does not answer

uint64_t s_fakeMs = 1000;
uint64_t fakeNow() { return s_fakeMs; }
int s_exchanges = 0;
int s_exchangeErr = ETIMEDOUT;  // 0: answers, after s_answerMs
uint64_t s_answerMs = 0;
std::string s_log;

int oneSocket(char (*paths)[REQKO_PATH_BYTES], int max) {
  if (max > 0) std::snprintf(paths[0], REQKO_PATH_BYTES, "/run/x/%s", CONTROL_SOCKET_NAME);
  return 1;
}
int fakeExchange(const char*, const char*, char* answer, size_t cap) {
  ++s_exchanges;
  if (s_exchangeErr == 0) {
    s_fakeMs += s_answerMs;
    return std::snprintf(answer, cap, "%s", R"({"result":"succ","sampleRate":"48000"})");
  }
  if (s_exchangeErr == ETIMEDOUT) s_fakeMs += REQKO_EXCHANGE_TIMEOUT_MS;
  answer[0] = '\0';
  errno = s_exchangeErr;
  return -1;
}
const ReqKoChannel kFake = {oneSocket, fakeExchange};

class ReqKoPause : public ::testing::Test {
 protected:
  void SetUp() override {
    s_fakeMs = 1000;
    s_exchanges = 0;
    s_exchangeErr = ETIMEDOUT;
    s_log.clear();
    routeLog_setSink([](const char* text, void*) { s_log += text; }, nullptr);
    reqKo_setChannel(&kFake);
    reqKo_setClock(fakeNow);
    reqKo_forgetDevicePath();
  }
  void TearDown() override {
    reqKo_setClock(nullptr);
    reqKo_setChannel(nullptr);
    reqKo_forgetDevicePath();
    routeLog_setSink(nullptr, nullptr);
  }
  // A request of the loop (the sync pass and the UDP commands send these).
  static bool request() { return reqKo_setDscp(1); }
};

TEST_F(ReqKoPause, ATimeoutPausesRequestsInsteadOfWaitingOnEachOne) {
  EXPECT_FALSE(request());
  EXPECT_EQ(s_exchanges, 1);
  // A whole sync pass's worth of requests within the pause: none reaches
  // the engine, so the loop is not held once per request.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(request());
  EXPECT_EQ(s_exchanges, 1);
  s_fakeMs += REQKO_PAUSE_MS - 1;
  EXPECT_FALSE(request());
  EXPECT_EQ(s_exchanges, 1);
  s_fakeMs += 1;
  EXPECT_FALSE(request());
  EXPECT_EQ(s_exchanges, 2);
  EXPECT_NE(s_log.find("driver access: SonvexAudio did not answer within 250 ms (/run/x/SonvexAudio.ioCtl)\n"),
            std::string::npos)
      << s_log;
  EXPECT_NE(s_log.find("driver access: requests paused for 1000 ms\n"), std::string::npos) << s_log;
}

TEST_F(ReqKoPause, StartUpReadsOfTheShapeAreNeverPaused) {
  EXPECT_FALSE(request());
  EXPECT_EQ(s_exchanges, 1);
  EXPECT_FALSE(request());  // paused
  EXPECT_EQ(s_exchanges, 1);
  int32_t v = 0;
  s_exchangeErr = 0;
  EXPECT_TRUE(reqKo_getScalar("getSampleRate", "sampleRate", &v));
  EXPECT_EQ(v, 48000);
  EXPECT_EQ(s_exchanges, 2);
}

TEST_F(ReqKoPause, ASlowEngineGetsOnlyTheBudgetOfEachWindow) {
  s_exchangeErr = 0;
  s_answerMs = 30;
  int answered = 0;
  for (int i = 0; i < 100; ++i) answered += request() ? 1 : 0;
  // 9 answers of 30 ms spend the 250 ms; the rest of the window is free.
  EXPECT_EQ(answered, 9);
  EXPECT_EQ(s_exchanges, 9);
  EXPECT_NE(s_log.find("driver access: the engine answers slowly; requests paused for 730 ms\n"), std::string::npos)
      << s_log;
  s_fakeMs = 1000 + REQKO_BUDGET_WINDOW_MS;  // the next window
  s_answerMs = 0;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(request());
  EXPECT_EQ(s_exchanges, 109);
}

TEST_F(ReqKoPause, OtherFailuresDoNotPause) {
  s_exchangeErr = ECONNREFUSED;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(request());
  EXPECT_EQ(s_exchanges, 3);
  // The cause is told once, not with every request.
  const std::string cause = "driver access: SonvexAudio is not running (no control socket answers at /run/x/";
  EXPECT_EQ(s_log.find(cause), s_log.rfind(cause)) << s_log;
  EXPECT_NE(s_log.find(cause), std::string::npos) << s_log;
}

// The real channel: an engine socket that is listened on but never served.
TEST(ReqKoDeadline, TheDaemonsExchangeEndsWithinItsLimit) {
  char tmpl[] = "/tmp/sonvex-ctl-stuck-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/" + CONTROL_SOCKET_NAME;
  const int fd = Kit_hungSocket(path);
  ASSERT_GE(fd, 0);
  setenv(CONTROL_RUN_DIR_ENV, tmpl, 1);
  std::string log;
  routeLog_setSink([](const char* text, void* user) { *static_cast<std::string*>(user) += text; }, &log);
  reqKo_setChannel(nullptr);
  reqKo_forgetDevicePath();
  EXPECT_FALSE(reqKo_setDscp(1));
  EXPECT_NE(log.find("error: DeviceIoControl() 110 \n"), std::string::npos) << log;
  EXPECT_NE(log.find("did not answer within 250 ms"), std::string::npos) << log;
  // The start-up reads wait longer, and say so.
  reqKo_setClock(nullptr);  // ends the pause
  int32_t v = 0;
  EXPECT_FALSE(reqKo_getScalar("getSampleRate", "sampleRate", &v));
  EXPECT_NE(log.find("did not answer within 2000 ms"), std::string::npos) << log;
  routeLog_setSink(nullptr, nullptr);
  reqKo_forgetDevicePath();
  unsetenv(CONTROL_RUN_DIR_ENV);
  close(fd);
  unlink(path.c_str());
  rmdir(tmpl);
}

}  // namespace
