// The control device over its real socket: one request and one answer per
// connection, serialised clients, one device per run directory, stale
// sockets replaced, answers that do not fit the caller's room; silent
// connections that hold only themselves, the connection limit and the
// request deadline; the client's own time limit.
#include "driver/linux/ControlServer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ControlChannel.h"
#include "myAes67Comm/Engine.h"
#include "support/ProgramKit.h"

namespace {

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sonvex-ctl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    engine_ = std::make_unique<Engine>();
    char error[256] = "";
    ASSERT_TRUE(server_.open(engine_.get(), dir_.c_str(), error, sizeof(error))) << error;
    server_.setLimits(limits());
    ASSERT_TRUE(server_.start());
  }
  virtual ControlLimits limits() const { return {}; }
  void TearDown() override {
    server_.close();
    std::string lock = dir_ + "/" + CONTROL_LOCK_NAME;
    unlink(lock.c_str());
    rmdir(dir_.c_str());
  }
  std::string ask(const char* request) {
    char answer[CONTROL_BUF_BYTES];
    const int n = ControlChannel_exchange(server_.socketPath(), request, answer, sizeof(answer));
    return n < 0 ? std::string("<none>") : std::string(answer, static_cast<size_t>(n));
  }

  std::string dir_;
  std::unique_ptr<Engine> engine_;
  ControlServer server_;
};

TEST_F(ControlServerTest, AnswersOneRequestPerConnection) {
  EXPECT_EQ(ask(R"({"ops":"getRtpPause"})"), R"({"result":"succ","pause":"0"})");
  EXPECT_EQ(ask(R"({"x":"1"})"), R"({"result":"fail","reason":"error parsing key: ops"})");
  const std::string v = ask(R"({"ops":"getVersion"})");
  EXPECT_EQ(v.rfind(R"({"result":"succ","version":"2.0","owner":"Maravel",)", 0), 0u) << v;
}

TEST_F(ControlServerTest, SocketNameModeAndLookup) {
  const std::string path = dir_ + "/SonvexAudio.ioCtl";
  EXPECT_EQ(server_.socketPath(), path);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  setenv(CONTROL_RUN_DIR_ENV, dir_.c_str(), 1);
  EXPECT_EQ(ControlChannel_runDir(), dir_);
  char paths[2][256];
  EXPECT_EQ(ControlChannel_list(paths, 2), 1);  // the lock file is not listed
  EXPECT_EQ(std::string(paths[0]), path);
  unsetenv(CONTROL_RUN_DIR_ENV);
  EXPECT_STREQ(ControlChannel_runDir(), CONTROL_DEFAULT_RUN_DIR);
}

TEST_F(ControlServerTest, SecondDeviceOnTheSameRunDirRefuses) {
  Engine other{};
  ControlServer second;
  char error[512] = "";
  EXPECT_FALSE(second.open(&other, dir_.c_str(), error, sizeof(error)));
  EXPECT_NE(std::strstr(error, "already running"), nullptr) << error;
  // The first device is untouched.
  EXPECT_EQ(ask(R"({"ops":"getDscp"})"), R"({"result":"succ","dscp":"0"})");
}

TEST_F(ControlServerTest, TwoClientsOnTwoThreadsGetTheirOwnAnswers) {
  // Each thread asks with its own unknown command, so each answer names its
  // request; 200 requests each interleave on the one server.
  auto client = [this](const char* tag, int* wrong) {
    for (int i = 0; i < 200; ++i) {
      const std::string ops = std::string(tag) + std::to_string(i);
      const std::string answer = ask(("{\"ops\":\"" + ops + "\"}").c_str());
      if (answer.find("msg=" + ops + "\"") == std::string::npos) ++*wrong;
    }
  };
  int wrongA = 0;
  int wrongB = 0;
  std::thread a(client, "alpha", &wrongA);
  std::thread b(client, "beta", &wrongB);
  a.join();
  b.join();
  EXPECT_EQ(wrongA, 0);
  EXPECT_EQ(wrongB, 0);
}

TEST_F(ControlServerTest, AnswerLongerThanTheRoomReturnsNoBytes) {
  const char* request = R"({"ops":"getDscp"})";
  const std::string full = R"({"result":"succ","dscp":"0"})";
  char out[64];
  std::memset(out, 0xab, sizeof(out));
  EXPECT_EQ(server_.serve(request, out, full.size()), static_cast<int>(full.size()));  // exact fit
  EXPECT_EQ(std::string(out, full.size()), full);
  EXPECT_EQ(static_cast<unsigned char>(out[full.size()]), 0xab);
  std::memset(out, 0xab, sizeof(out));
  EXPECT_EQ(server_.serve(request, out, full.size() - 1), -1);  // one byte short
  for (unsigned char c : out) ASSERT_EQ(c, 0xab);

  // The client side: room for the answer and its NUL, and one byte less.
  std::memset(out, 0xab, sizeof(out));
  EXPECT_EQ(ControlChannel_exchange(server_.socketPath(), request, out, full.size() + 1),
            static_cast<int>(full.size()));
  EXPECT_EQ(std::string(out), full);
  EXPECT_EQ(static_cast<unsigned char>(out[full.size() + 1]), 0xab);
  std::memset(out, 0xab, sizeof(out));
  errno = 0;
  EXPECT_EQ(ControlChannel_exchange(server_.socketPath(), request, out, full.size()), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(static_cast<unsigned char>(out[full.size()]), 0xab);
}

int rawConnect(const char* path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ControlServerTest, RequestsBeyondTheInputBufferGetNoAnswer) {
  std::string longRequest = R"({"ops":"getDscp","pad":")" + std::string(5000, 'x') + "\"}";
  char out[CONTROL_BUF_BYTES];
  errno = 0;
  EXPECT_EQ(ControlChannel_exchange(server_.socketPath(), longRequest.c_str(), out, sizeof(out)), -1);
  EXPECT_EQ(errno, EMSGSIZE);

  const int fd = rawConnect(server_.socketPath());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, longRequest.data(), longRequest.size(), 0), static_cast<ssize_t>(longRequest.size()));
  EXPECT_EQ(recv(fd, out, sizeof(out), 0), 0);  // closed without data
  close(fd);

  // Exactly 4096 bytes is a whole request.
  std::string exact = R"({"ops":"getDscp","pad":")";
  exact += std::string(CONTROL_BUF_BYTES - exact.size() - 2, 'y') + "\"}";
  ASSERT_EQ(exact.size(), static_cast<size_t>(CONTROL_BUF_BYTES));
  EXPECT_EQ(ask(exact.c_str()), R"({"result":"succ","dscp":"0"})");
  // The server goes on serving.
  EXPECT_EQ(ask(R"({"ops":"getRtpPause"})"), R"({"result":"succ","pause":"0"})");
}

TEST_F(ControlServerTest, AConnectionWithoutRequestRunsNothing) {
  const std::string unknown = ask(R"({"ops":"unknownOne"})");
  ASSERT_NE(unknown.find("msg=unknownOne"), std::string::npos) << unknown;
  const int fd = rawConnect(server_.socketPath());
  ASSERT_GE(fd, 0);
  shutdown(fd, SHUT_WR);
  char out[64];
  EXPECT_EQ(recv(fd, out, sizeof(out), 0), 0);  // no answer
  close(fd);
  // A failure without a message of its own still repeats the last reason.
  EXPECT_EQ(ask(R"({"ops":"setPhyGainTx","chId":"99","ppm":"1"})"), unknown);
}

TEST_F(ControlServerTest, SilentClientDoesNotBlockOthersForever) {
  const int idle = rawConnect(server_.socketPath());
  ASSERT_GE(idle, 0);
  EXPECT_EQ(ask(R"({"ops":"getRtpPause"})"), R"({"result":"succ","pause":"0"})");
  close(idle);
}

// True while the engine has neither answered nor closed fd.
bool stillHeld(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// Blocks until the engine closes fd (up to a generous 30 s); true when it
// closed it without sending anything.
bool closedWithoutAnswer(int fd) {
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char out[64];
  return recv(fd, out, sizeof(out), 0) == 0;
}

// Deadlines far beyond the test's run: only the order of events is judged.
class PatientServerTest : public ControlServerTest {
 protected:
  ControlLimits limits() const override { return {8, 600000}; }
};

TEST_F(PatientServerTest, SilentClientsDoNotDelayAnotherClientsAnswer) {
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(rawConnect(server_.socketPath()));
    ASSERT_GE(silent.back(), 0);
  }
  // Answered while every silent connection is still open and unanswered.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask(R"({"ops":"getRtpPause"})"), R"({"result":"succ","pause":"0"})");
  for (int fd : silent) EXPECT_TRUE(stillHeld(fd));
  // A silent one that speaks at last is answered too.
  const char* late = R"({"ops":"getDscp"})";
  ASSERT_EQ(send(silent[1], late, std::strlen(late), 0), static_cast<ssize_t>(std::strlen(late)));
  char out[256];
  const ssize_t n = recv(silent[1], out, sizeof(out), 0);
  EXPECT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0), R"({"result":"succ","dscp":"0"})");
  for (int fd : silent) close(fd);
}

TEST_F(PatientServerTest, ConnectionsBeyondTheLimitAreRefusedWithAReason) {
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(rawConnect(server_.socketPath()));
    ASSERT_GE(silent.back(), 0);
  }
  const std::string busy = R"({"result":"fail","reason":"busy: 8 control connections are open, try again later"})";
  EXPECT_EQ(ask(R"({"ops":"getDscp"})"), busy);
  // A refused client that has not sent its request yet reads the same.
  const int late = rawConnect(server_.socketPath());
  ASSERT_GE(late, 0);
  char out[256];
  ssize_t n = recv(late, out, sizeof(out), 0);
  EXPECT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0), busy);
  close(late);
  for (int fd : silent) EXPECT_TRUE(stillHeld(fd)) << "the open ones are not dropped for newcomers";
  // One closes: its place is free again once the engine has seen it go.
  close(silent.back());
  silent.pop_back();
  std::string answer;
  for (int i = 0; i < 3000 && (answer = ask(R"({"ops":"getDscp"})")) == busy; ++i) usleep(10000);
  EXPECT_EQ(answer, R"({"result":"succ","dscp":"0"})");
  for (int fd : silent) close(fd);
}

class HastyServerTest : public ControlServerTest {
 protected:
  ControlLimits limits() const override { return {8, 50}; }
};

TEST_F(HastyServerTest, RequestDeadlineClosesASilentConnection) {
  const int a = rawConnect(server_.socketPath());
  const int b = rawConnect(server_.socketPath());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(closedWithoutAnswer(a));
  EXPECT_TRUE(closedWithoutAnswer(b));
  close(a);
  close(b);
  // A request sent at once is answered as before.
  EXPECT_EQ(ask(R"({"ops":"getDscp"})"), R"({"result":"succ","dscp":"0"})");
}

TEST(ControlChannelClient, AnEngineThatNeverAnswersEndsTheExchangeInTime) {
  char tmpl[] = "/tmp/sonvex-ctl-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/" + CONTROL_SOCKET_NAME;
  // Listens but never accepts: connect and send succeed, no answer comes.
  const int fd = Kit_hungSocket(path);
  ASSERT_GE(fd, 0);
  char out[256];
  errno = 0;
  EXPECT_EQ(ControlChannel_exchangeWithin(path.c_str(), R"({"ops":"getDscp"})", out, sizeof(out), 100), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  close(fd);
  unlink(path.c_str());
  rmdir(tmpl);
}

TEST(ControlChannelClient, FailuresAreDescribedByTheirCause) {
  const struct {
    int err;
    const char* want;
  } cases[] = {
      {EACCES, "permission denied on /r/SonvexAudio.ioCtl"},
      {EPERM, "permission denied on /r/SonvexAudio.ioCtl"},
      {ENOENT, "SonvexAudio is not running (no control socket answers at /r/SonvexAudio.ioCtl)"},
      {ECONNREFUSED, "SonvexAudio is not running (no control socket answers at /r/SonvexAudio.ioCtl)"},
      {ETIMEDOUT, "SonvexAudio did not answer within 250 ms (/r/SonvexAudio.ioCtl)"},
      {EMSGSIZE, "/r/SonvexAudio.ioCtl: Message too long"},
  };
  for (const auto& c : cases) {
    char out[256];
    ControlChannel_describe(c.err, "/r/SonvexAudio.ioCtl", 250, out, sizeof(out));
    EXPECT_STREQ(out, c.want);
  }
}

TEST(ControlServerStale, SocketOfADeadEngineIsReplaced) {
  char tmpl[] = "/tmp/sonvex-ctl-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/SonvexAudio.ioCtl";
  // A bound socket file with nobody listening, as a killed engine leaves it.
  ASSERT_TRUE(Kit_staleSocket(path));
  char out[256];
  EXPECT_EQ(ControlChannel_exchange(path.c_str(), R"({"ops":"getDscp"})", out, sizeof(out)), -1);

  auto engine = std::make_unique<Engine>();
  {
    ControlServer server;
    char error[256] = "";
    ASSERT_TRUE(server.open(engine.get(), dir.c_str(), error, sizeof(error))) << error;
    ASSERT_TRUE(server.start());
    const int n = ControlChannel_exchange(path.c_str(), R"({"ops":"getDscp"})", out, sizeof(out));
    EXPECT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0), R"({"result":"succ","dscp":"0"})");
  }
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0);  // removed on close
  // A second engine may start once the first is gone.
  ControlServer again;
  char error[256] = "";
  EXPECT_TRUE(again.open(engine.get(), dir.c_str(), error, sizeof(error))) << error;
  again.close();
  unlink((dir + "/" + CONTROL_LOCK_NAME).c_str());
  rmdir(dir.c_str());
}

TEST(ControlChannelClient, FailuresAreReported) {
  char out[16];
  errno = 0;
  EXPECT_EQ(ControlChannel_exchange("/nonexistent-dir/SonvexAudio.ioCtl", "{}", out, sizeof(out)), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(ControlChannel_exchange(nullptr, "{}", out, sizeof(out)), -1);
  EXPECT_EQ(ControlChannel_exchange("/x", "{}", out, 0), -1);
  setenv(CONTROL_RUN_DIR_ENV, "/nonexistent-dir", 1);
  char paths[1][256];
  EXPECT_EQ(ControlChannel_list(paths, 1), 0);
  unsetenv(CONTROL_RUN_DIR_ENV);
}

}  // namespace
