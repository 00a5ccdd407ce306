// The SonvexAudio executable in a private namespace: a 10 s run on its timer
// thread in the running state with its timing figures, a clean stop on
// SIGINT, and clear refusals of a bad address or command line. The engine
// starts stopped and is configured through requests on its control socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "ipc/ShmEndpointsLayout.h"
#include "support/Netns.h"
#include "support/ProgramKit.h"
#include "support/Smaps.h"

namespace {

const std::string kExe = Kit_audioExe();

// The number that follows the first occurrence of label, or -1.
long firstNumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  const char* start = text.c_str() + at + label.size();
  char* end = nullptr;
  const long v = std::strtol(start, &end, 10);
  return end == start ? -1 : v;
}

// The panel's start: the address and two status steps, no counts (the
// engine's own 2 + 2 channels).
EngineSetup panelStart() {
  EngineSetup s;
  s.phyRx = -1;
  return s;
}

// One unicast stream of two channels to the card's own address: work that
// keeps the card stepping (an idle card parks its timer).
std::string addStreamToSelf(const std::function<std::string(const std::string&)>& ask, const std::string& address) {
  const std::string requests[] = {R"({"ops":"setUcastNumTx","num":"1"})",
                                  R"({"ops":"setUcastTx","sdpId":"0","sdp":{"srcIp":")" + address + R"(","dstIp":")" +
                                      address +
                                      R"(","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"0"},)" +
                                      R"("srcChIdArr":["0","1"],"dstMac":["0","0","0","0","0","0"]})"};
  for (const std::string& r : requests) {
    const std::string answer = ask(r);
    if (answer != R"({"result":"succ"})") return r + " answered " + answer;
  }
  return "";
}

TEST(SonvexAudio, RunsTenSecondsOnItsTimerThreadAndPrintsTimingFigures) {
  NetnsLab lab(1, "audio");
  ASSERT_TRUE(lab.ok()) << lab.error();
  KitDir dir("sx-audio-rd");
  std::string out;
  int rc = -1;
  std::thread engine(
      [&] { rc = lab.sh(0, kExe + " --run-dir " + dir.path + " --seconds 11 --wake-early-us=100", &out); });
  const auto ask = [&](const std::string& r) { return Kit_askWhenUp(dir.path, r); };
  EXPECT_EQ(Kit_setUp(ask, panelStart(), lab.address(0)), "");
  EXPECT_EQ(addStreamToSelf(ask, lab.address(0)), "");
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
size_t waitForLines(const EngineProcess& e, const std::string& text, size_t n) {
  size_t seen = 0;
  for (int i = 0; i < 1000 && seen < n; ++i) {
    const std::string out = e.log();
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
  NetnsLab lab(1, "audio");
  ASSERT_TRUE(lab.ok()) << lab.error();
  EngineProcess e(lab, 0, "sx-audio-park");
  ASSERT_EQ(e.start(panelStart()), "") << e.log();
  const std::string parked = "SonvexAudio: parked";
  const std::string resumed = "SonvexAudio: resumed";
  ASSERT_EQ(waitForLines(e, parked, 1), 1u) << e.log();
  EXPECT_NE(e.ask(R"({"ops":"getDeviceStatus"})").find(R"("status":"2")"), std::string::npos);
  // Longer than a client waits for a heartbeat: no period step since.
  usleep(static_cast<useconds_t>(ENDPOINT_HEARTBEAT_TIMEOUT_NS / 1000 + 200'000));

  const int fd = open((e.runDir() + "/out_stereo-00").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = mmap(nullptr, ENDPOINT_SHM_HEADER_BYTES, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  const auto* hdr = static_cast<const EndpointShmHeader*>(map);
  const uint64_t beat = shmLoad(hdr->heartbeatNs);
  EXPECT_LT(monotonicNs() - beat, ENDPOINT_HEARTBEAT_TIMEOUT_NS) << "a parked card's heartbeat went stale";
  EXPECT_EQ(waitForLines(e, resumed, 1), 1u) << "the client's open did not resume the card\n" << e.log();
  munmap(map, ENDPOINT_SHM_HEADER_BYTES);
  close(fd);
  EXPECT_EQ(waitForLines(e, parked, 2), 2u) << e.log();

  EXPECT_EQ(addStreamToSelf([&](const std::string& r) { return e.ask(r); }, e.address()), "");
  EXPECT_EQ(waitForLines(e, resumed, 2), 2u) << "the stream did not resume the card\n" << e.log();
  EXPECT_NE(e.ask(R"({"ops":"getDeviceStatus"})").find(R"("status":"2")"), std::string::npos);
}

TEST(SonvexAudio, StopsCleanlyOnSigint) {
  NetnsLab lab(1, "audio");
  ASSERT_TRUE(lab.ok()) << lab.error();
  EngineProcess e(lab, 0, "sx-audio-stop");
  ASSERT_EQ(e.start(panelStart()), "") << e.log();
  const std::string first = e.logOnce("1 s: tick");
  ASSERT_NE(first.find("1 s: tick"), std::string::npos) << first;
  EXPECT_EQ(e.stop(SIGINT, 5000), 0);
  const std::string out = e.log();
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
  NetnsLab lab(1, "audio");
  ASSERT_TRUE(lab.ok()) << lab.error();
  EngineProcess e(lab, 0, "sx-audio-lock");
  ASSERT_EQ(e.start(panelStart()), "") << e.log();
  const std::string out = e.logOnce("1 s: tick");
  ASSERT_NE(out.find("1 s: tick"), std::string::npos) << out;
  std::ifstream comm("/proc/" + std::to_string(e.pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  ASSERT_EQ(name, "SonvexAudio");
  const long lockedKb = statusKb(e.pid(), "VmLck");
  EXPECT_GT(lockedKb, 1024) << "the image and the buffers are locked";
  EXPECT_LT(lockedKb, 16 * 1024) << out;
  const auto maps = Smaps_read(e.pid());
  for (const char* ep : {"/out_stereo-00", "/in_stereo-00"}) {
    EXPECT_EQ(Smaps_lockedBytesOfFile(maps, ep), 4096u) << ep << ": the header page, no ring in use";
  }
  EXPECT_EQ(e.stop(SIGINT, 5000), 0);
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
  NetnsLab lab(1, "audio");
  ASSERT_TRUE(lab.ok()) << lab.error();
  EngineProcess e(lab, 0, "sx-audio-rt");
  ASSERT_EQ(e.start(panelStart()), "") << e.log();
  std::string answer;
  Kit_waitUntil([&] { return (answer = e.ask(R"({"ops":"getTimingStats"})")).find(R"("upS")") != std::string::npos; },
                5000, 10);
  EXPECT_NE(answer.find(R"("rtPolicy":"fifo")"), std::string::npos) << answer;
  EXPECT_EQ(e.stop(SIGINT, 5000), 0);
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
  EngineProcess e(lab, 0, "sx-audio-refuse");
  ASSERT_TRUE(e.launch()) << e.log();
  const std::string notOurs = e.ask(R"({"ops":"setEthName","name":"10.20.0.77"})");
  EXPECT_NE(notOurs.find(R"("result":"fail")"), std::string::npos) << notOurs;
  EXPECT_NE(notOurs.find("msg=10.20.0.77 is not an address of this host"), std::string::npos) << notOurs;
  EXPECT_EQ(e.ask(R"({"ops":"setEthName","name":")" + lab.address(0) + R"("})"), R"({"result":"succ"})");
  EXPECT_EQ(e.ask(R"({"ops":"setChNum","phyRx":"3","phyTx":"2","dspFromNet":"0","dspToNet":"0"})"),
            R"({"result":"succ"})");
  const std::string answer = e.ask(R"({"ops":"stepDeviceStatus"})");
  EXPECT_NE(answer.find("error at: file=TimerManager func=TimerManager_stepStatus line=197"), std::string::npos)
      << answer;
  EXPECT_EQ(e.stop(SIGINT, 5000), 0);
}

// --help and -h print the usage on stdout and end with 0 before anything
// starts: no control socket, no endpoint file in the run directory.
TEST(SonvexAudio, HelpPrintsUsageAndStartsNothing) {
  NetnsLab lab(1, "audioh");
  ASSERT_TRUE(lab.ok()) << lab.error();
  for (const char* flag : {"--help", "-h", "--seconds 5 --help"}) {
    SCOPED_TRACE(flag);
    KitDir dir("sx-audio-rd");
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
  EngineProcess first(lab, 0, "sx-audio-port"), second(lab, 0, "sx-audio-port");
  ASSERT_TRUE(first.launch()) << first.log();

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
  const std::string taken = first.ask(R"({"ops":"setEthName","name":")" + lab.address(0) + R"("})");
  EXPECT_NE(taken.find(R"("result":"fail")"), std::string::npos) << taken;
  EXPECT_NE(taken.find("msg=port 5004 is in use by a UDP socket bound to 0.0.0.0 (every address) with SO_REUSEADDR"),
            std::string::npos)
      << taken;
  EXPECT_NE(taken.find("pid " + std::to_string(getpid())), std::string::npos) << taken;
  close(other);
  EXPECT_EQ(first.ask(R"({"ops":"setEthName","name":")" + lab.address(0) + R"("})"), R"({"result":"succ"})");

  ASSERT_TRUE(second.launch()) << second.log();
  const std::string shared = second.ask(R"({"ops":"setEthName","name":"10.20.0.201"})");
  EXPECT_NE(shared.find(R"("result":"fail")"), std::string::npos) << shared;
  EXPECT_NE(shared.find("msg=port 5004 is in use by a UDP socket bound to 0.0.0.0 (every address)"), std::string::npos)
      << shared;
  EXPECT_NE(shared.find("SonvexAudio"), std::string::npos) << "the holder is not named: " << shared;
  EXPECT_EQ(second.ask(R"({"ops":"getEthName"})"), R"({"result":"succ","name":""})");
  EXPECT_EQ(second.stop(SIGINT, 5000), 0);
  EXPECT_EQ(first.stop(SIGINT, 5000), 0);
}

}  // namespace
