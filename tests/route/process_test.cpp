// SonvexRoute as a process: command line exits, start-up against the real
// control server and command set, and crash safety of the route file under
// SIGKILL. Processes that open sockets run in a network namespace of their
// own (root), which is removed in the teardown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RouteFakes.h"
#include "driver/TimerManager.h"
#include "driver/linux/ControlServer.h"
#include "ipc/ControlChannel.h"
#include "myAes67Comm/Engine.h"
#include "myAes67Comm/Json.h"
#include "support/EngineServer.h"
#include "support/Netns.h"
#include "support/ProgramKit.h"

namespace {

std::string routeBinary() { return Kit_routeExe(); }

// The save-churn test program, built beside this test.
std::string churnBinary() { return Kit_inBuild("tests/route/route_save_churn"); }

// A temporary folder removed with everything in it when the test ends, also
// after a failed assertion.
struct TempDir : KitDir {
  explicit TempDir(const char* tag) : KitDir(std::string("sonvex-route-") + tag) {}
};

// A child running SonvexRoute (or another program of its start-up) with
// stdout and stderr in a file; in the network namespace ns when one is given.
struct RouteProcess {
  pid_t pid = -1;
  std::string outPath;
  std::string bin = routeBinary();
  std::function<bool()> inChild;  // run in the child before the program; false ends it

  bool start(const std::vector<std::string>& args, const std::string& ns,
             const std::vector<std::string>& env, const std::string& out) {
    outPath = out;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (!ns.empty()) {
        const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) _exit(90);
      }
      if (inChild && !inChild()) _exit(93);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(91);
      dup2(fd, 1);
      dup2(fd, 2);
      for (const auto& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> argv;
      argv.push_back(strdup(bin.c_str()));
      for (const auto& a : args) argv.push_back(strdup(a.c_str()));
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(92);
    }
    return true;
  }
  // Exit status within maxMs, or -2 after killing a child that was still
  // running then (the bound only ends a broken run).
  int waitWithin(int maxMs) {
    for (int waited = 0; waited < maxMs; waited += 5) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill9();
    wait();
    return -2;
  }
  // Exit status, or 128 + signal.
  int wait() {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill9() {
    if (pid > 0) kill(pid, SIGKILL);
  }
  std::string output() const { return Kit_readFile(outPath); }
  ~RouteProcess() {
    kill9();
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

// A network namespace with only its loopback up.
struct Netns {
  std::string name;
  bool ok = false;
  explicit Netns(const char* tag) {
    name = "sxr" + std::to_string(getpid() % 1000000) + tag;  // at most 15 characters
    ok = system(("ip netns add " + name + " 2>/dev/null").c_str()) == 0 &&
         system(("ip -n " + name + " link set lo up").c_str()) == 0;
  }
  ~Netns() {
    if (system(("ip netns del " + name + " 2>/dev/null").c_str()) != 0) {
    }
  }
};

#define NEED_ROOT()                                         \
  do {                                                      \
    if (geteuid() != 0) GTEST_SKIP() << "needs root (netns)"; \
  } while (0)

// ---------------------------------------------------------------- command line

TEST(RouteProcessCli, UsageAndBadGroupExitWithStatus1) {
  TempDir tmp("cli");
  const std::string& dir = tmp.path;
  ASSERT_FALSE(dir.empty());
  const std::string usageTail =
      " bindIp=169.254.54.174 model=dUvuZuze devId=dUvuZuze-123 filePath=c:/temp/_route "
      "mcastIp=239.0.0.188 noMcastRx noMcastTx \nRTP_MAX_CH_NUM=64 PHY_MAX_CH_NUM=64 MAX_MCAST_NUM=16\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;  // after the program path where it begins with "usage: "
  } cases[] = {
      {"no argument", {}, "usage: " + routeBinary() + usageTail},
      {"help at the end", {"noMcastRx", "mcastIp=240.0.0.1", "help"}, "usage: " + routeBinary() + usageTail},
      {"help first", {"help", "mcastIp=240.0.0.1"}, "usage: " + routeBinary() + usageTail},
      {"group 240.0.0.1", {"mcastIp=240.0.0.1", "bindIp=10.0.0.1"},
       "warning: bindIp=10.0.0.1 \nerror mcastIp\n"},
      {"unicast group", {"mcastIp=10.1.1.1"}, "warning: bindIp=169.254.54.174 \nerror mcastIp\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteProcess p;
    ASSERT_TRUE(p.start(c.args, "", {}, dir + "/out"));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.output(), c.out);
  }
}

// "--help" and "-h" print the usage and what the options mean, and end with
// status 0 before anything starts: no socket, no engine request, no file.
TEST(RouteProcessCli, HelpExitsZeroWithoutStarting) {
  NEED_ROOT();  // a daemon that did start must not reach the host's network
  Netns ns("hp");
  ASSERT_TRUE(ns.ok);
  TempDir tmp("help");
  const std::string& dir = tmp.path;
  ASSERT_FALSE(dir.empty());
  const std::string filePath = dir + "/_route";
  const std::string usage =
      "usage: " + routeBinary() +
      " bindIp=169.254.54.174 model=dUvuZuze devId=dUvuZuze-123 filePath=c:/temp/_route "
      "mcastIp=239.0.0.188 noMcastRx noMcastTx \nRTP_MAX_CH_NUM=64 PHY_MAX_CH_NUM=64 MAX_MCAST_NUM=16\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"--help alone", {"--help"}},
      {"-h alone", {"-h"}},
      {"--help after options", {"bindIp=10.0.0.1", "filePath=" + filePath, "--help"}},
      {"-h before help", {"-h", "help", "filePath=" + filePath}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteProcess p;
    ASSERT_TRUE(p.start(c.args, ns.name, {"SONVEX_RUN_DIR=" + dir + "/run"}, dir + "/out"));
    EXPECT_EQ(p.waitWithin(10000), 0);
    const std::string out = p.output();
    EXPECT_EQ(out.rfind(usage, 0), 0u) << out;
    EXPECT_NE(out.find("  -h, --help     print this text and exit\n"), std::string::npos) << out;
    EXPECT_NE(out.find("(/run/sonvex, or $SONVEX_RUN_DIR when set)"), std::string::npos) << out;
    EXPECT_EQ(out.find("warning: bindIp="), std::string::npos) << "did not start: " << out;
    EXPECT_NE(access(filePath.c_str(), F_OK), 0) << "no route file written";
  }
}

// Nothing test-only in the shipped daemon: the only environment variable it
// reads is the run directory of the engine's control socket.
TEST(RouteProcessCli, ShippedDaemonReadsOnlyTheRunDirectoryFromTheEnvironment) {
  const std::string image = Kit_readFile(routeBinary());
  ASSERT_GT(image.size(), 10000u);
  std::vector<std::string> names;
  for (size_t at = image.find("SONVEX_"); at != std::string::npos; at = image.find("SONVEX_", at + 1)) {
    size_t end = at + 7;
    while (end < image.size() && (isupper(static_cast<unsigned char>(image[end])) || image[end] == '_')) ++end;
    const std::string name = image.substr(at, end - at);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"SONVEX_RUN_DIR"});
}

// ---------------------------------------------------------------- start-up

TEST(RouteProcessStart, AgainstTheEngineInANamespace) {
  NEED_ROOT();
  NetnsLab lab(1, "rst", "10.31.0");
  ASSERT_TRUE(lab.ok()) << lab.error();
  TempDir tmp("start");
  const std::string& dir = tmp.path;
  const std::string run = dir + "/run";
  EngineServer engine;
  ASSERT_TRUE(engine.start(run));
  // A card of 8 playback and 4 capture channels with no network counts of
  // its own: 4 receive and 8 transmit channels.
  ASSERT_EQ(engine.ask(R"({"ops":"setChNum","phyRx":"8","phyTx":"4","dspFromNet":"0","dspToNet":"0"})"),
            R"({"result":"succ"})");
  ASSERT_EQ(engine.ask(R"({"ops":"setLinkOffset","frameNum":"480"})"), R"({"result":"succ"})");
  const std::string filePath = dir + "/_route";
  const std::string bindIp = lab.address(0);
  RouteProcess p;
  ASSERT_TRUE(p.start({"bindIp=" + bindIp, "model=dUvuZuze", "devId=dUvuZuze-0000abcd", "filePath=" + filePath,
                       "noMcastRx"},
                      lab.ns(0), {"SONVEX_RUN_DIR=" + run}, dir + "/out"));
  ASSERT_TRUE(Kit_waitUntil([&] { return access(filePath.c_str(), F_OK) == 0; })) << p.output();
  const std::string out = p.output();
  EXPECT_EQ(out.rfind("warning: bindIp=" + bindIp + " \n", 0), 0u) << out;
  EXPECT_NE(out.find("libCallUser_mcastJoin(239.255.255.255, isJoin=1) result=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("libCallUser_mcastJoin(239.0.0.188, isJoin=1) result=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("self: sampleRate=48000 chNumRx=4 chNumTx=8 pFrameNum=48\n"), std::string::npos) << out;
  EXPECT_NE(out.find("self: ucastNumRx="), std::string::npos);
  EXPECT_EQ(out.find("error: file="), std::string::npos) << "no diagnostic line: " << out;
  EXPECT_EQ(engine.ask(R"({"ops":"getLinkOffset"})"), R"({"result":"succ","frameNum":"240"})")
      << "the default 5000 us reached the driver";
  const std::string file = Kit_readFile(filePath);
  EXPECT_EQ(file.rfind(R"({"name":"dUvuZuze-0000abcd","sampleByteNum":"3","delayUs":"5000","dscp":"34",)", 0), 0u)
      << file;
  EXPECT_NE(file.find(R"("chNameArrRx":["","","",""],"chNameArrTx":["","","","","","","",""])"), std::string::npos);
  EXPECT_NE(file.find(R"("phyGainArrTx":["0","0","0","0"])"), std::string::npos);
  p.kill9();
  EXPECT_EQ(p.wait(), 128 + SIGKILL) << "the daemon was still running";
}

TEST(RouteProcessStart, EmptyBindIpIsAccepted) {
  NEED_ROOT();
  Netns ns("bi");
  ASSERT_TRUE(ns.ok);
  TempDir tmp("bind");
  const std::string& dir = tmp.path;
  const std::string filePath = dir + "/_route";
  RouteProcess p;
  ASSERT_TRUE(p.start({"bindIp=", "filePath=" + filePath}, ns.name, {"SONVEX_RUN_DIR=" + dir + "/run"}, dir + "/out"));
  ASSERT_TRUE(Kit_waitUntil([&] { return access(filePath.c_str(), F_OK) == 0; })) << p.output();
  EXPECT_EQ(p.output().rfind("warning: bindIp= \n", 0), 0u);
  EXPECT_NE(p.output().find("self: sampleRate="), std::string::npos) << "start-up went on";
  p.kill9();
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
}

// No engine: the daemon starts with zero counts and goes on trying every
// sync pass, but reports at a slowing interval, naming the run directory,
// instead of once per request (about 20 lines a second).
TEST(RouteProcessStart, DriverNotRunningIsReportedAtASlowingInterval) {
  NEED_ROOT();
  Netns ns("nd");
  ASSERT_TRUE(ns.ok);
  TempDir tmp("nodrv");
  const std::string& dir = tmp.path;
  const std::string filePath = dir + "/_route";
  RouteProcess p;
  ASSERT_TRUE(p.start({"bindIp=127.0.0.1", "filePath=" + filePath}, ns.name, {"SONVEX_RUN_DIR=" + dir + "/run"},
                      dir + "/out"));
  ASSERT_TRUE(Kit_waitUntil([&] { return access(filePath.c_str(), F_OK) == 0; })) << p.output();
  EXPECT_NE(p.output().find("self: sampleRate=0 chNumRx=0 chNumTx=0 pFrameNum=0\n"), std::string::npos) << p.output();
  // The third report comes 1 + 2 s after the first, from the sync passes.
  const std::string where =
      "=== engine not answering: its control socket is looked for in " + dir + "/run (SONVEX_RUN_DIR), ";
  ASSERT_TRUE(Kit_waitUntil([&] { return p.output().find("next report in 8 s \n") != std::string::npos; }, 30000))
      << p.output();
  p.kill9();
  EXPECT_EQ(p.wait(), 128 + SIGKILL);
  const std::string out = p.output();
  auto count = [&](const std::string& s) {
    int n = 0;
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 1)) ++n;
    return n;
  };
  const int reports = count(where);
  EXPECT_GE(reports, 3) << out;
  EXPECT_LE(reports, 4) << out;
  EXPECT_EQ(count("Error: No active device interfaces found. Is the sample driver loaded? \n"), reports)
      << "said only with a report: " << out;
  EXPECT_EQ(count("error: G_DevicePath= \n"), reports) << out;
  // The passes between two reports kept asking (about 20 requests a pass).
  const size_t second = out.find(where, out.find(where) + 1);
  ASSERT_NE(second, std::string::npos);
  const long covered = atol(out.c_str() + second + where.size());
  EXPECT_GT(covered, 10) << out.substr(second, 200);
}

// The request after the driver came up succeeds, through the real control
// channel: the failed lookups leave nothing cached. (The report clock stands
// still: only the first failure of a run is reported.)
uint64_t frozenMs() { return 0; }

TEST(RouteDriverAccess, NextRequestSucceedsOnceTheDriverIsUp) {
  TempDir tmp("up");
  const std::string& dir = tmp.path;
  const std::string run = dir + "/run";
  setenv(CONTROL_RUN_DIR_ENV, run.c_str(), 1);
  reqKo_setChannel(nullptr);
  reqKo_forgetDevicePath();
  reqKo_setClock(frozenMs);
  LogCapture log;
  int32_t rate = 0;
  EXPECT_FALSE(reqKo_getScalar("getSampleRate", "sampleRate", &rate));
  EXPECT_FALSE(reqKo_getScalar("getSampleRate", "sampleRate", &rate));
  EXPECT_EQ(log.count("Error: No active device interfaces found. Is the sample driver loaded? \n"), 1);
  EXPECT_EQ(log.count("error: G_DevicePath= \n"), 1);
  EXPECT_EQ(log.count("looked for in " + run + " (SONVEX_RUN_DIR), 1 failed requests"), 1) << log.text;
  {
    EngineServer engine;
    ASSERT_TRUE(engine.start(run));
    log.clear();
    EXPECT_TRUE(reqKo_getScalar("getSampleRate", "sampleRate", &rate));
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(log.text, "=== engine answers again at " + run + "/SonvexAudio.ioCtl (1 more failed requests) \n");
  }
  // The driver stopped: the open fails and the path is forgotten; a new one
  // on the same run directory is found again.
  log.clear();
  EXPECT_FALSE(reqKo_getScalar("getSampleRate", "sampleRate", &rate));
  EXPECT_STREQ(reqKo_devicePath(), "");
  {
    EngineServer engine;
    ASSERT_TRUE(engine.start(run));
    EXPECT_TRUE(reqKo_getScalar("getPacketSize", "frameNum", &rate));
    EXPECT_EQ(rate, 48);
  }
  reqKo_forgetDevicePath();
  reqKo_setClock(nullptr);
  unsetenv(CONTROL_RUN_DIR_ENV);
}

// ---------------------------------------------------------------- source address

// The POSIX sendFrom puts the asked source on the datagram even where the
// kernel would pick another (the interface's primary address); a source the
// host does not own, or none, leaves the choice to the kernel.
TEST(RouteNetSendFrom, SourceAddressOfTheDatagram) {
  NEED_ROOT();
  NetnsLab lab(1, "rsf", "10.34.0");
  ASSERT_TRUE(lab.ok()) << lab.error();
  const std::string primary = lab.address(0);
  const std::string second = "10.34.0.201";
  ASSERT_EQ(lab.sh(0, "ip addr add " + second + "/24 dev veth0"), 0);
  const struct {
    const char* name;
    uint32_t srcIp;
    std::string seen;
  } cases[] = {
      {"a second address of the interface", route_ipFromText(second.c_str()), second},
      {"the primary address", route_ipFromText(primary.c_str()), primary},
      {"none", 0, primary},
      {"an address of no interface", route_ipFromText("10.34.0.99"), primary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    ASSERT_TRUE(lab.runIn(0, [&] {
      const int rx = socket(AF_INET, SOCK_DGRAM, 0);
      const int tx = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9995);
      socklen_t len = sizeof a;
      if (rx < 0 || tx < 0 || bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      // To the host's own other address, as a peer's answer would come back.
      const char text[] = "x";
      if (routeNet().sendFrom(tx, text, 1, c.srcIp, lab.addressHost(0), 9995) != 1) return;
      pollfd pf{rx, POLLIN, 0};
      char buf[16];
      if (poll(&pf, 1, 5000) == 1 && recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len) == 1) {
        char t[16];
        route_ipToText(ntohl(a.sin_addr.s_addr), t, sizeof t);
        seen = t;
      }
      close(rx);
      close(tx);
    }));
    EXPECT_EQ(seen, c.seen);
  }
}

// ---------------------------------------------------------------- full disk

// The route file on a small tmpfs of the daemon's own mount namespace: with
// the disk full, "setDevName" answers "succ" and the save fails (said in the
// log); once there is space again the change reaches the file at a later
// 4 s tick instead of being lost.
TEST(RouteSave, FullDiskIsRetriedUntilTheChangeIsWritten) {
  NEED_ROOT();
  NetnsLab lab(1, "rfd", "10.33.0");
  ASSERT_TRUE(lab.ok()) << lab.error();
  TempDir tmp("full");
  const std::string disk = tmp.path + "/disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  RouteProcess p;
  p.inChild = [&] {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") == 0;
  };
  ASSERT_TRUE(p.start({"bindIp=" + lab.address(0), "devId=dUvuZuze-0000f011", "filePath=" + disk + "/_route"},
                      lab.ns(0), {"SONVEX_RUN_DIR=" + tmp.path + "/run"}, tmp.path + "/out"));
  // The daemon's view of the disk.
  const std::string seen = "/proc/" + std::to_string(p.pid) + "/root" + disk;
  ASSERT_TRUE(Kit_waitUntil([&] {
    return Kit_readFile(seen + "/_route").find("dUvuZuze-0000f011") != std::string::npos;
  })) << p.output();
  {
    std::ofstream filler(seen + "/filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int k = 0; k < 64 && filler.write(block.data(), block.size()); ++k) {
    }
  }
  int sock = -1;
  ASSERT_TRUE(lab.runIn(0, [&] { sock = socket(AF_INET, SOCK_DGRAM, 0); }));
  ASSERT_GE(sock, 0);
  const std::string req = R"({"ops":"setDevName","name":"after the disk filled"})";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9995);
  to.sin_addr.s_addr = htonl(lab.addressHost(0));
  ASSERT_EQ(sendto(sock, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(req.size()));
  pollfd pf{sock, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 10000), 1) << p.output();
  char answer[2048] = {};
  recv(sock, answer, sizeof answer - 1, 0);
  close(sock);
  EXPECT_EQ(std::string(answer), req.substr(0, req.size() - 1) + R"(,"result":"succ"})");
  // Two failed saves (4 s apart), the old file untouched.
  ASSERT_TRUE(Kit_waitUntil(
      [&] {
        const std::string out = p.output();
        size_t n = 0;
        for (size_t at = out.find("=== error at: fwrite()"); at != std::string::npos;
             at = out.find("=== error at: fwrite()", at + 1))
          ++n;
        return n >= 2;
      },
      30000))
      << p.output();
  EXPECT_EQ(Kit_readFile(seen + "/_route").find("after the disk filled"), std::string::npos);
  ASSERT_EQ(unlink((seen + "/filler").c_str()), 0);
  EXPECT_TRUE(Kit_waitUntil(
      [&] { return Kit_readFile(seen + "/_route").find(R"({"name":"after the disk filled")") == 0; }, 30000))
      << p.output();
}

// ---------------------------------------------------------------- crash safety

struct Generation {
  bool whole = false;  // parses and every field carries the same generation
  long k = -1;
  std::string why;
};

// Reads the route file written by the save-churn program: name
// "churn-K", customStr "K;K;...", chNameArrRx[c] "rx<c>-K", dscp K % 60 + 1.
Generation inspect(const std::string& text, int chNumRx) {
  Generation g;
  char value[1600] = {};
  if (!Json_getValue(text.c_str(), "name", value, sizeof value)) {
    g.why = "no name";
    return g;
  }
  if (sscanf(value, "churn-%ld", &g.k) != 1) {
    g.k = 0;  // the defaults written at the first start
    g.whole = Json_getValue(text.c_str(), "customStr", value, sizeof value);
    if (!g.whole) g.why = "default table without customStr";
    return g;
  }
  if (!Json_getValue(text.c_str(), "customStr", value, sizeof value)) {
    g.why = "no customStr";
    return g;
  }
  const std::string word = std::to_string(g.k) + ";";
  const std::string custom = value;
  if (custom.empty() || custom.size() % word.size() != 0) {
    g.why = "customStr length";
    return g;
  }
  for (size_t at = 0; at < custom.size(); at += word.size())
    if (custom.compare(at, word.size(), word) != 0) {
      g.why = "customStr of another generation";
      return g;
    }
  if (!Json_getValue(text.c_str(), "dscp", value, sizeof value) || atol(value) != g.k % 60 + 1) {
    g.why = "dscp";
    return g;
  }
  const char* cursor = text.c_str();
  int32_t status = 0, count = 0;
  Json_arrayBegin(&cursor, &status, &count, "chNameArrRx");
  if (status < 0 || count != chNumRx) {
    g.why = "chNameArrRx";
    return g;
  }
  for (int c = 0; c < chNumRx; ++c) {
    int32_t st = 0;
    value[0] = 0;
    cursor = Json_readValue(cursor, &st, nullptr, value, sizeof value);
    if (st != JSON_STRING || std::string(value) != "rx" + std::to_string(c) + "-" + std::to_string(g.k)) {
      g.why = "channel name " + std::to_string(c);
      return g;
    }
  }
  g.whole = true;
  return g;
}

TEST(RouteCrashSafety, KilledWhileSavingTheFileHoldsOneWholeTable) {
  NEED_ROOT();
  Netns ns("cr");
  ASSERT_TRUE(ns.ok);
  TempDir tmp("crash");
  const std::string& dir = tmp.path;
  const std::string run = dir + "/run";
  EngineServer engine;
  ASSERT_TRUE(engine.start(run));
  // 64 + 64 channels: every save writes some 20 kB.
  ASSERT_EQ(engine.ask(R"({"ops":"setChNum","phyRx":"64","phyTx":"64","dspFromNet":"64","dspToNet":"64"})"),
            R"({"result":"succ"})");
  const std::string filePath = dir + "/_route";
  const std::vector<std::string> args = {"bindIp=127.0.0.1", "devId=dUvuZuze-0000c0de", "filePath=" + filePath};
  const std::vector<std::string> env = {"SONVEX_RUN_DIR=" + run};

  // Warm-up: how long a start takes until the first changed table is on disk.
  const auto t0 = std::chrono::steady_clock::now();
  {
    RouteProcess p;
    p.bin = churnBinary();
    ASSERT_TRUE(p.start(args, ns.name, env, dir + "/out"));
    ASSERT_TRUE(Kit_waitUntil([&] { return inspect(Kit_readFile(filePath), 64).k >= 1; }, 10000, 2)) << p.output();
  }
  const auto firstSaveUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();

  std::mt19937 rng(12345);
  std::uniform_int_distribution<long> killAtUs(0, 3 * firstSaveUs);
  Generation last = inspect(Kit_readFile(filePath), 64);
  ASSERT_TRUE(last.whole) << last.why;
  int advanced = 0;
  constexpr int kRuns = 200;
  for (int run_ = 0; run_ < kRuns; ++run_) {
    SCOPED_TRACE("run " + std::to_string(run_));
    RouteProcess p;
    p.bin = churnBinary();
    ASSERT_TRUE(p.start(args, ns.name, env, dir + "/out"));
    std::this_thread::sleep_for(std::chrono::microseconds(killAtUs(rng)));
    p.kill9();
    ASSERT_EQ(p.wait(), 128 + SIGKILL);
    const std::string text = Kit_readFile(filePath);
    const Generation g = inspect(text, 64);
    ASSERT_TRUE(g.whole) << g.why << " after a kill; file of " << text.size() << " bytes";
    ASSERT_GE(g.k, last.k) << "the file went back to an older table";
    if (g.k > last.k) ++advanced;
    last = g;
  }
  // The kills did land while tables were being saved.
  EXPECT_GE(advanced, kRuns / 4) << "first save after " << firstSaveUs << " us";
}

}  // namespace
