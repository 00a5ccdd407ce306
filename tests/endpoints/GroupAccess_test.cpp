// Who may use the card: the run directory's group. The control socket and
// the endpoint files come out 0660 in that group under any umask; a user in
// the group plays, records and sends requests, a user outside it is refused.
// The users are numeric ids that exist nowhere (setpriv and setuid in a
// forked child), so the test changes no account. Needs root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "EndpointHarness.h"
#include "ipc/ControlChannel.h"
#include "support/EngineServer.h"
#include "support/ProgramKit.h"

namespace {

namespace fs = std::filesystem;
using Frames = std::vector<std::pair<int32_t, int32_t>>;

class GroupAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (chown, setuid)";
    // Ids no account uses, distinct per run.
    group = static_cast<gid_t>(61000 + getpid() % 4000);
    member = static_cast<uid_t>(group);
    stranger = static_cast<uid_t>(group + 1);
    char tmpl[] = "/dev/shm/sonvex-ga-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // As the unit makes it: root, the card's group, 0750.
    ASSERT_EQ(chown(dir.c_str(), 0, group), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0750), 0);
    const mode_t old = umask(077);  // systemd's default is 022; a strict one must not matter
    eps = std::make_unique<ShmEndpoints>(dir.c_str());
    eps->setSampleRate(48000);
    const bool registered = eps->registerEndpoints(4, 4);
    std::string error;
    const bool opened = control.start(dir, &error);
    umask(old);
    ASSERT_TRUE(registered);
    ASSERT_TRUE(opened) << error;
    engine = std::make_unique<FakeEngine>(eps.get(), 4);
    engine->start();
    const std::string conf = Kit_inBuild("alsa/sonvex.conf");
    env = {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + conf, "SONVEX_RUN_DIR=" + dir, "HOME=/nonexistent"};
    // Where the member may write its recording.
    out = dir + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(chown(out.c_str(), member, group), 0);
  }
  void TearDown() override {
    children.killRunning();
    engine.reset();
    control.stop();
    eps.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  // argv as user uid, with the card's group as its only group or none.
  Child& runAs(uid_t uid, bool inGroup, std::vector<std::string> argv) {
    std::vector<std::string> wrap = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                     inGroup ? "--groups=" + std::to_string(group) : "--clear-groups", "--"};
    argv.insert(argv.begin(), wrap.begin(), wrap.end());
    Child& c = children.run(argv, env, dir);
    EXPECT_GT(c.pid, 0);
    return c;
  }
  // A control request from a forked child running as uid: 0 answered, else errno.
  int requestAs(uid_t uid, bool inGroup) const {
    const pid_t pid = fork();
    if (pid == 0) {
      const gid_t groups[] = {group};
      if (setgroups(inGroup ? 1 : 0, groups) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
      char answer[CONTROL_BUF_BYTES];
      const int n =
          ControlChannel_exchange(control.server.socketPath(), R"({"ops":"getRtpPause"})", answer, sizeof answer);
      _exit(n > 0 ? 0 : (errno != 0 ? errno : 99));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static bool exitedOk(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

  gid_t group = 0;
  uid_t member = 0, stranger = 0;
  std::string dir, out;
  std::vector<std::string> env;
  std::unique_ptr<ShmEndpoints> eps;
  EngineServer control;  // the control socket, on an engine of this process
  std::unique_ptr<FakeEngine> engine;
  Children children;
};

}  // namespace

TEST_F(GroupAccess, SocketAndEndpointFilesAre0660InTheRunDirectorysGroup) {
  for (const char* name : {"out_stereo-00", "in_stereo-00", "out_stereo-01", "in_stereo-01", CONTROL_SOCKET_NAME}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, group);
  }
}

TEST_F(GroupAccess, AMemberPlaysRecordsAndAsksAStrangerIsRefused) {
  const Frames sent = counterFrames(9600, 0);
  writeWav32(dir + "/tone.wav", 48000, sent);
  ASSERT_EQ(chmod((dir + "/tone.wav").c_str(), 0644), 0);
  const std::vector<std::string> play = {"aplay", "-q", "-D", "out_stereo-00", dir + "/tone.wav"};
  const std::vector<std::string> rec = {"arecord", "-q", "-D", "in_stereo-00", "-f", "S32_LE", "-c", "2",
                                        "-r", "48000", "-t", "raw", "-s", "4800", out + "/rec.raw"};
  // The stranger first: refused, and the endpoints stay free for the member.
  Child& p0 = runAs(stranger, false, play);
  Child& r0 = runAs(stranger, false, rec);
  const int p0s = p0.waitMs(10000), r0s = r0.waitMs(10000);
  EXPECT_FALSE(exitedOk(p0s));
  EXPECT_FALSE(exitedOk(r0s));
  EXPECT_NE(p0.stderrText().find("Permission denied"), std::string::npos) << p0.stderrText();
  EXPECT_NE(r0.stderrText().find("Permission denied"), std::string::npos) << r0.stderrText();
  EXPECT_EQ(requestAs(stranger, false), EACCES);

  Child& p1 = runAs(member, true, play);
  Child& r1 = runAs(member, true, rec);
  ASSERT_TRUE(exitedOk(p1.waitMs(10000))) << p1.stderrText();
  ASSERT_TRUE(exitedOk(r1.waitMs(10000))) << r1.stderrText();
  usleep(20000);
  EXPECT_EQ(trimSilence(engine->rendered(0)), sent);
  EXPECT_EQ(readRaw32(out + "/rec.raw").size(), 4800u);
  EXPECT_EQ(requestAs(member, true), 0);
}
