// The SonvexAudio executable in a private namespace: a 10 s run on its timer
// thread in the running state with its timing figures, a clean stop on
// SIGINT, and clear refusals of a bad address or command line. The engine
// starts stopped and is configured through requests on its control socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "ipc/ControlChannel.h"
#include "ipc/ShmEndpointsLayout.h"
#include "support/Netns.h"
#include "support/Smaps.h"

namespace {

const std::string kExe = SONVEX_AUDIO_EXE;

// The number that follows the first occurrence of label, or -1.
long firstNumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  const char* start = text.c_str() + at + label.size();
  char* end = nullptr;
  const long v = std::strtol(start, &end, 10);
  return end == start ? -1 : v;
}

// A run directory of the test's own: the control socket lives there.
struct RunDir {
  std::string path;
  RunDir() {
    char tmpl[] = "/tmp/sx-audio-rd-XXXXXX";
    path = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~RunDir() { std::system(("rm -rf " + path).c_str()); }
  std::string socket() const { return path + "/SonvexAudio.ioCtl"; }
};

std::string request(const RunDir& dir, const std::string& json) {
  // The engine may still be creating its socket.
  char answer[CONTROL_BUF_BYTES];
  for (int i = 0; i < 500; ++i) {
    const int n = ControlChannel_exchange(dir.socket().c_str(), json.c_str(), answer, sizeof(answer));
    if (n >= 0) return std::string(answer, static_cast<size_t>(n));
    usleep(10000);
  }
  return "<no answer>";
}

// setEthName and two status steps, as the control panel starts the engine.
void configureAndStart(const RunDir& dir, const std::string& address) {
  EXPECT_EQ(request(dir, R"({"ops":"setEthName","name":")" + address + R"("})"), R"({"result":"succ"})");
  EXPECT_EQ(request(dir, R"({"ops":"stepDeviceStatus"})"), R"({"result":"succ"})");
  EXPECT_EQ(request(dir, R"({"ops":"stepDeviceStatus"})"), R"({"result":"succ"})");
}

// An engine process in a namespace of its own, configured and started as
// the panel starts it, its log in a file.
struct LabEngine {
  NetnsLab lab{1, "audio"};
  RunDir dir;
  std::string log;
  pid_t pid = -1;

  explicit LabEngine(const char* tag)
      : log("/tmp/sx-audio-" + std::string(tag) + "-" + std::to_string(getpid()) + ".log") {}
  ~LabEngine() { std::remove(log.c_str()); }
  // False (with the reason in why) when the lab or the engine did not come up.
  bool start(std::string* why) {
    if (!lab.ok()) return *why = lab.error(), false;
    pid = lab.start(0, "exec " + kExe + " --run-dir " + dir.path, log);
    if (pid <= 0) return *why = "engine not started", false;
    configureAndStart(dir, lab.address(0));
    return true;
  }
  std::string logText() {
    std::string out;
    lab.sh(0, "cat " + log, &out);
    return out;
  }
  // The log once its first line of counters (after 1 s of running) is there.
  std::string logAfterFirstSecond() {
    std::string out;
    for (int i = 0; i < 1000 && out.find("1 s: tick") == std::string::npos; ++i) {
      usleep(10000);
      out = logText();
    }
    return out;
  }
};

// One unicast stream of two channels to the card's own address: work that
// keeps the card stepping (an idle card parks its timer).
void addStreamToSelf(const RunDir& dir, const std::string& address) {
  EXPECT_EQ(request(dir, R"({"ops":"setUcastNumTx","num":"1"})"), R"({"result":"succ"})");
  EXPECT_EQ(request(dir, R"({"ops":"setUcastTx","sdpId":"0","sdp":{"srcIp":")" + address + R"(","dstIp":")" +
                             address + R"(","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"0"},)" +
                             R"("srcChIdArr":["0","1"],"dstMac":["0","0","0","0","0","0"]})"),
            R"({"result":"succ"})");
}

TEST(SonvexAudio, RunsTenSecondsOnItsTimerThreadAndPrintsTimingFigures) {
  NetnsLab lab(1, "audio");
  ASSERT_TRUE(lab.ok()) << lab.error();
  RunDir dir;
  std::string out;
  int rc = -1;
  std::thread engine(
      [&] { rc = lab.sh(0, kExe + " --run-dir " + dir.path + " --seconds 11 --wake-early-us=100", &out); });
  configureAndStart(dir, lab.address(0));
  addStreamToSelf(dir, lab.address(0));
  engine.join();
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("running on " + lab.address(0) + ":5004, 2 render + 2 capture channels, 48000 Hz, 48 frames"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("in state 2"), std::string::npos) << "not running at the end\n" << out;
  // One line of counters per second.
  size_t perSecond = 0;
  for (size_t at = out.find(" s: tick lateness (i2s_poll)"); at != std::string::npos;
       at = out.find(" s: tick lateness (i2s_poll)", at + 1)) {
    ++perSecond;
  }
  EXPECT_GE(perSecond, 9u) << out;
  EXPECT_GE(firstNumberAfter(out, "tick lateness (i2s_poll): max"), 0) << out;
  // A period step that ran has a cost above zero.
  EXPECT_GT(firstNumberAfter(out, "nsCost_dspToRtp: max"), 0) << out;
  EXPECT_GT(firstNumberAfter(out, "nsCost_rtpToDsp: max"), 0) << out;
  // 10 s at 1010 us is about 9900 ticks; far fewer means the timer did not run.
  EXPECT_GT(firstNumberAfter(out, "timer lateness over"), 5000) << out;
}

// Occurrences of text in the engine's log, waiting (bounded) for at least n.
size_t waitForLines(LabEngine& e, const std::string& text, size_t n) {
  size_t seen = 0;
  for (int i = 0; i < 1000 && seen < n; ++i) {
    const std::string out = e.logText();
    seen = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++seen;
    if (seen < n) usleep(10000);
  }
  return seen;
}

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// With no stream and no client the card parks and still says it runs; an
// endpoint's heartbeat stays fresh for a client that comes then (the ALSA
// plugin gives up on an old one), whose open resumes the card; it parks
// again once the client has gone, and a stream added by a request resumes it.
TEST(SonvexAudio, IdleCardParksAndResumesForAClientOrAStream) {
  LabEngine e("park");
  std::string why;
  ASSERT_TRUE(e.start(&why)) << why;
  const std::string parked = "SonvexAudio: parked";
  const std::string resumed = "SonvexAudio: resumed";
  ASSERT_EQ(waitForLines(e, parked, 1), 1u) << e.logText();
  EXPECT_NE(request(e.dir, R"({"ops":"getDeviceStatus"})").find(R"("status":"2")"), std::string::npos);
  // Longer than a client waits for a heartbeat: no period step since.
  usleep(static_cast<useconds_t>(ENDPOINT_HEARTBEAT_TIMEOUT_NS / 1000 + 200'000));

  const int fd = open((e.dir.path + "/out_stereo-00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = mmap(nullptr, ENDPOINT_SHM_HEADER_BYTES, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const auto* hdr = static_cast<const EndpointShmHeader*>(map);
  const uint64_t beat = shmLoad(hdr->heartbeatNs);
  EXPECT_LT(monotonicNs() - beat, ENDPOINT_HEARTBEAT_TIMEOUT_NS) << "a parked card's heartbeat went stale";
  EXPECT_EQ(waitForLines(e, resumed, 1), 1u) << "the client's open did not resume the card\n" << e.logText();
  munmap(map, ENDPOINT_SHM_HEADER_BYTES);
  close(fd);
  EXPECT_EQ(waitForLines(e, parked, 2), 2u) << e.logText();

  addStreamToSelf(e.dir, e.lab.address(0));
  EXPECT_EQ(waitForLines(e, resumed, 2), 2u) << "the stream did not resume the card\n" << e.logText();
  EXPECT_NE(request(e.dir, R"({"ops":"getDeviceStatus"})").find(R"("status":"2")"), std::string::npos);
}

TEST(SonvexAudio, StopsCleanlyOnSigint) {
  LabEngine e("stop");
  std::string why;
  ASSERT_TRUE(e.start(&why)) << why;
  const std::string first = e.logAfterFirstSecond();
  ASSERT_NE(first.find("1 s: tick"), std::string::npos) << first;
  EXPECT_EQ(e.lab.stop(e.pid, SIGINT, 5000), 0);
  const std::string out = e.logText();
  EXPECT_NE(out.find("in state 2"), std::string::npos) << out;
  EXPECT_NE(out.find("timer lateness over"), std::string::npos) << out;
}

// A "Vm...:" figure of /proc/PID/status in kB, or -1.
long statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// As root the engine locks what its audio path touches and nothing else:
// at 2 + 2 channels far less than its thread stacks (8 MB each) and heap
// would be, the endpoint headers among it, the unused rings not.
TEST(SonvexAudio, LocksOnlyWhatTheAudioPathTouches) {
  if (geteuid() != 0) GTEST_SKIP() << "locking needs root";
  if (Smaps_sanitizerIgnoresMlock()) GTEST_SKIP() << "the sanitizer makes mlock a no-op";
  LabEngine e("lock");
  std::string why;
  ASSERT_TRUE(e.start(&why)) << why;
  const std::string out = e.logAfterFirstSecond();
  ASSERT_NE(out.find("1 s: tick"), std::string::npos) << out;
  std::ifstream comm("/proc/" + std::to_string(e.pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  ASSERT_EQ(name, "SonvexAudio");
  const long lockedKb = statusKb(e.pid, "VmLck");
  EXPECT_GT(lockedKb, 1024) << "the image and the buffers are locked";
  EXPECT_LT(lockedKb, 16 * 1024) << out;
  const auto maps = Smaps_read(e.pid);
  for (const char* ep : {"/out_stereo-00", "/in_stereo-00"}) {
    EXPECT_EQ(Smaps_lockedBytesOfFile(maps, ep), 4096u) << ep << ": the header page, no ring in use";
  }
  EXPECT_EQ(e.lab.stop(e.pid, SIGINT, 5000), 0);
}

// Whether this process may run a thread at SCHED_FIFO (root, CAP_SYS_NICE or
// an rtprio limit): then so may the engine started from it.
bool mayRunFifo() {
  bool ok = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  }).join();
  return ok;
}

// The engine's timer as the running process has it: the policy its thread
// got reaches the timing answer (a platform layer in between once hid it).
TEST(SonvexAudio, TimingAnswerCarriesTheTimerThreadsPolicy) {
  if (!mayRunFifo()) GTEST_SKIP() << "SCHED_FIFO is not permitted here";
  LabEngine e("rt");
  std::string why;
  ASSERT_TRUE(e.start(&why)) << why;
  std::string answer;
  for (int i = 0; i < 500 && answer.find(R"("upS")") == std::string::npos; ++i) {
    usleep(10000);
    answer = request(e.dir, R"({"ops":"getTimingStats"})");
  }
  EXPECT_NE(answer.find(R"("rtPolicy":"fifo")"), std::string::npos) << answer;
  EXPECT_EQ(e.lab.stop(e.pid, SIGINT, 5000), 0);
}

TEST(SonvexAudio, RefusesABadAddressOrCommandLine) {
  NetnsLab lab(1, "audio");
  ASSERT_TRUE(lab.ok()) << lab.error();
  struct Case {
    const char* name;
    std::string args;
    int rc;
    const char* says;
  };
  const Case cases[] = {
      {"unknown option", "--colour red", 2, "bad argument --colour"},
      {"seconds not a number", "--seconds=fast", 2, "bad argument --seconds"},
      {"an option without its value", "--run-dir", 2, "usage: SonvexAudio"},
      {"early wake beyond half a period", "--wake-early-us 501", 2, "bad argument --wake-early-us"},
      {"early wake from the environment, not a number", "", 2, "bad SONVEX_WAKE_EARLY_US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const std::string env = c.args.empty() ? "SONVEX_WAKE_EARLY_US=soon " : "";
    EXPECT_EQ(lab.sh(0, env + kExe + " " + c.args, &out), c.rc) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }

  // Refusals of the requests that configure it: an address of no host here,
  // and a channel count the endpoints refuse at the start step.
  RunDir dir;
  const std::string log = "/tmp/sx-audio-refuse-" + std::to_string(getpid()) + ".log";
  const pid_t pid = lab.start(0, "exec " + kExe + " --run-dir " + dir.path, log);
  ASSERT_GT(pid, 0);
  const std::string notOurs = request(dir, R"({"ops":"setEthName","name":"10.20.0.77"})");
  EXPECT_NE(notOurs.find(R"("result":"fail")"), std::string::npos) << notOurs;
  EXPECT_NE(notOurs.find("msg=10.20.0.77 is not an address of this host"), std::string::npos) << notOurs;
  EXPECT_EQ(request(dir, R"({"ops":"setEthName","name":")" + lab.address(0) + R"("})"), R"({"result":"succ"})");
  EXPECT_EQ(request(dir, R"({"ops":"setChNum","phyRx":"3","phyTx":"2","dspFromNet":"0","dspToNet":"0"})"),
            R"({"result":"succ"})");
  const std::string answer = request(dir, R"({"ops":"stepDeviceStatus"})");
  EXPECT_NE(answer.find("error at: file=TimerManager func=TimerManager_stepStatus line=197"), std::string::npos)
      << answer;
  EXPECT_EQ(lab.stop(pid, SIGINT, 5000), 0);
  std::remove(log.c_str());
}

// --help and -h print the usage on stdout and end with 0 before anything
// starts: no control socket, no endpoint file in the run directory.
TEST(SonvexAudio, HelpPrintsUsageAndStartsNothing) {
  NetnsLab lab(1, "audioh");
  ASSERT_TRUE(lab.ok()) << lab.error();
  for (const char* flag : {"--help", "-h", "--seconds 5 --help"}) {
    SCOPED_TRACE(flag);
    RunDir dir;
    std::string out;
    EXPECT_EQ(lab.sh(0, "SONVEX_RUN_DIR=" + dir.path + " " + kExe + " " + flag + " 2>/dev/null", &out), 0) << out;
    EXPECT_NE(out.find("usage: SonvexAudio"), std::string::npos) << out;
    EXPECT_NE(out.find("--run-dir DIR"), std::string::npos) << out;
    std::string listing;
    lab.sh(0, "ls -A " + dir.path, &listing);
    EXPECT_EQ(listing, "") << "something was started";
  }
}

// setEthName names why port 5004 cannot be had: a local socket on the
// wildcard with SO_REUSEADDR, or a second engine in the same namespace
// (which no longer shares the port silently).
TEST(SonvexAudio, SetEthNameNamesWhoHoldsPort5004) {
  NetnsLab lab(1, "audiop");
  ASSERT_TRUE(lab.ok()) << lab.error();
  ASSERT_EQ(lab.sh(0, "ip addr add 10.20.0.201/24 dev veth0"), 0);
  const std::string log = "/tmp/sx-audio-port-" + std::to_string(getpid());
  RunDir first, second;
  const pid_t a = lab.start(0, "exec " + kExe + " --run-dir " + first.path, log + "-a.log");
  ASSERT_GT(a, 0);

  int other = -1;
  lab.runIn(0, [&] {
    other = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5004);
    if (bind(other, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
      close(other);
      other = -1;
    }
  });
  ASSERT_GE(other, 0);
  const std::string taken = request(first, R"({"ops":"setEthName","name":")" + lab.address(0) + R"("})");
  EXPECT_NE(taken.find(R"("result":"fail")"), std::string::npos) << taken;
  EXPECT_NE(taken.find("msg=port 5004 is in use by a UDP socket bound to 0.0.0.0 (every address) with SO_REUSEADDR"),
            std::string::npos)
      << taken;
  EXPECT_NE(taken.find("pid " + std::to_string(getpid())), std::string::npos) << taken;
  close(other);
  EXPECT_EQ(request(first, R"({"ops":"setEthName","name":")" + lab.address(0) + R"("})"), R"({"result":"succ"})");

  const pid_t b = lab.start(0, "exec " + kExe + " --run-dir " + second.path, log + "-b.log");
  ASSERT_GT(b, 0);
  const std::string shared = request(second, R"({"ops":"setEthName","name":"10.20.0.201"})");
  EXPECT_NE(shared.find(R"("result":"fail")"), std::string::npos) << shared;
  EXPECT_NE(shared.find("msg=port 5004 is in use by a UDP socket bound to 0.0.0.0 (every address)"), std::string::npos)
      << shared;
  EXPECT_NE(shared.find("SonvexAudio"), std::string::npos) << "the holder is not named: " << shared;
  EXPECT_EQ(request(second, R"({"ops":"getEthName"})"), R"({"result":"succ","name":""})");
  EXPECT_EQ(lab.stop(b, SIGINT, 5000), 0);
  EXPECT_EQ(lab.stop(a, SIGINT, 5000), 0);
  std::remove((log + "-a.log").c_str());
  std::remove((log + "-b.log").c_str());
}

}  // namespace
