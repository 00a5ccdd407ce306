// The PTP follower on a network: Debian's ptp4l as grandmaster (two-step,
// software timestamps) in one namespace, the follower's receiver threads in
// another, the driver behind the bridge. Also test-built Sync messages for the
// one-step and the step cases. Needs root; each case runs in seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "PanelTestSupport.h"
#include "PtpPackets.h"
#include "panel/Dev.h"
#include "panel/Ptp.h"
#include "panel/utils.h"
#include "support/Netns.h"
#include "support/ProgramKit.h"

namespace {
using Clock = std::chrono::steady_clock;

uint64_t clockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// What the follower did, seen between its decisions and its outputs.
struct Tap {
  std::mutex lock;
  std::vector<int64_t> applied;  // offsets, in order
  std::vector<int> filterCntAt;  // filter count at each application
  std::vector<int32_t> statusSteps;
  std::vector<uint16_t> delayReqSeqs;
  std::vector<uint16_t> delayReqPorts;
};
Tap* s_tap = nullptr;
const PtpOutputs s_real = ptp_defaultOutputs();

void tapOffset(void* user, int64_t us) {
  {
    std::lock_guard<std::mutex> g(s_tap->lock);
    s_tap->applied.push_back(us);
    // Called under the follower's lock: the count is the one that decided.
    s_tap->filterCntAt.push_back(ptp_state().s_filterUs_raw.cnt);
  }
  s_real.setOffset(user, us);
}
void tapStatus(void* user, void* ctx, int32_t stepUs) {
  {
    std::lock_guard<std::mutex> g(s_tap->lock);
    s_tap->statusSteps.push_back(stepUs);
  }
  s_real.sendStatus(user, ctx, stepUs);
}
void tapDelayReq(void* user, void* ctx, const uint8_t* msg, size_t len) {
  {
    std::lock_guard<std::mutex> g(s_tap->lock);
    s_tap->delayReqSeqs.push_back(static_cast<uint16_t>(msg[30] << 8 | msg[31]));
  }
  s_real.sendDelayReq(user, ctx, msg, len);
}

void resetFollower() {
  PtpState& st = ptp_state();
  std::lock_guard<std::mutex> g(st.lock);
  st.s_sync_lastMsgSeqId = 0;
  st.haveTwoStepSync = false;
  st.syncRxNs = 0;
  st.offset_last = 0;
  st.appliedCnt = 0;
  st.followUpCnt = 0;
  st.s_filterUs_raw = SampleFilter{};
  st.out = PtpOutputs{tapOffset, tapStatus, tapDelayReq, nullptr};
}

// A UDP socket bound to port and joined to group on the address ifAddr.
int groupSocket(const char* group, uint16_t port, uint32_t ifAddr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  ip_mreq m{};
  inet_pton(AF_INET, group, &m.imr_multiaddr);
  m.imr_interface.s_addr = htonl(ifAddr);
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  return fd;
}

struct Datagram {
  std::vector<uint8_t> data;
  uint32_t fromIp;
  uint16_t fromPort;
};
std::vector<Datagram> drain(int fd) {
  std::vector<Datagram> out;
  uint8_t buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) break;
    out.push_back({std::vector<uint8_t>(buf, buf + n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
  }
  return out;
}

// The follower's filter, for failure messages.
std::string filterText() {
  PtpState& st = ptp_state();
  std::lock_guard<std::mutex> g(st.lock);
  std::string t = "samples " + std::to_string(st.s_filterUs_raw.cnt) + ":";
  for (int64_t v : st.s_filterUs_raw.sampleArr) t += " " + std::to_string(v);
  return t;
}

class PtpNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    lab = std::make_unique<NetnsLab>(2, "pnlpt", "10.86.0");
    ASSERT_TRUE(lab->ok()) << lab->error();
    ASSERT_TRUE(fake.loaded());
    s_tap = &tap;
    resetFollower();
    g_dev.ip = lab->addressHost(1);
  }
  void TearDown() override {
    stopFollower();
    if (HasFailure()) {  // keep the capture and the logs for a look
      dir.setAutoRemove(false);
      std::printf("kept %s\n", qPrintable(dir.path()));
    }
    if (statusFd >= 0) close(statusFd);
    s_tap = nullptr;
    PtpState& st = ptp_state();
    std::lock_guard<std::mutex> g(st.lock);
    st.out = ptp_defaultOutputs();
  }

  void startFollower() {
    CapturedLog log;
    ASSERT_TRUE(lab->runIn(1, [&] {
      statusFd = groupSocket("239.0.0.189", 9996, lab->addressHost(1));
      s_thread_319.port = 319;
      s_thread_319.func = handleUdp_319;
      s_thread_320.port = 320;
      s_thread_320.func = handleUdp_320;
      MyThread_start(s_thread_319);
      MyThread_start(s_thread_320);
    }));
    ASSERT_GE(statusFd, 0);
    ASSERT_TRUE(Kit_waitUntil(
        [&] { return log.contains("sock start, port=319\n") && log.contains("sock start, port=320\n"); }, 5000, 20))
        << log.text();
    EXPECT_FALSE(log.contains("file=")) << "socket set-up failed: " << log.text();
  }
  void stopFollower() {
    MyThread_stop(s_thread_319);
    MyThread_stop(s_thread_320);
  }
  // ptp4l as grandmaster in host 0; returns its PID.
  pid_t startGrandmaster() {
    const std::string cfg = dir.filePath("gm.cfg").toStdString();
    std::ofstream(cfg) << "[global]\ndomainNumber 0\ntwoStepFlag 1\ntime_stamping software\nnetwork_transport UDPv4\n"
                          "delay_mechanism E2E\npriority1 1\nmasterOnly 1\nlogSyncInterval -3\n";
    return lab->start(
        0, {"ptp4l", "-f", cfg, "-i", "veth0", "-m", "--uds_address=" + dir.filePath("gm.uds").toStdString()},
        dir.filePath("ptp4l.log").toStdString());
  }
  uint32_t followUps() {
    std::lock_guard<std::mutex> g(ptp_state().lock);
    return ptp_state().followUpCnt;
  }

  std::unique_ptr<NetnsLab> lab;
  FakeDriverLib fake;
  Tap tap;
  int statusFd = -1;
  QTemporaryDir dir;
};

// Steps between applied offsets, starting from offset_last 0.
std::vector<int32_t> expectedStatus(const std::vector<int64_t>& applied) {
  std::vector<int32_t> want;
  int64_t last = 0;
  for (size_t k = 0; k < applied.size(); ++k) {
    const int32_t step = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(applied[k] - last)));
    last = applied[k];
    if ((k + 1) % 10 == 0 || step > 100 || step < -100) want.push_back(step);
  }
  return want;
}
}  // namespace

TEST_F(PtpNetnsTest, FollowsPtp4lGrandmaster) {
  const std::string pcap = dir.filePath("ptp.pcap").toStdString();
  const std::string capLog = dir.filePath("dumpcap.log").toStdString();
  const pid_t cap = lab->start(1, {"dumpcap", "-i", "veth0", "-f", "udp port 319 or udp port 320", "-w", pcap}, capLog);
  ASSERT_GT(cap, 0);
  ASSERT_TRUE(Kit_waitUntil([&] { return Kit_readFile(capLog).find("Capturing on") != std::string::npos; }, 10000, 20))
      << Kit_readFile(capLog);
  startFollower();
  const std::string gmLog = dir.filePath("ptp4l.log").toStdString();
  const pid_t gm = startGrandmaster();
  ASSERT_GT(gm, 0);

  // About 3 s until ptp4l is master, then 8 Sync/Follow_Up pairs a second.
  const bool enough = Kit_waitUntil([&] { return followUps() >= 32; }, 25000, 20);
  stopFollower();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lab->stop(gm, SIGTERM);
  lab->stop(cap, SIGINT);
  ASSERT_TRUE(enough) << "follow-ups seen: " << followUps() << "\n" << Kit_readFile(gmLog);
  const uint32_t fuCount = followUps();

  std::lock_guard<std::mutex> g(tap.lock);
  // Nothing before nine samples; with software timestamps on veth all agree.
  ASSERT_GE(tap.applied.size(), 20u);
  EXPECT_EQ(tap.filterCntAt.front(), 9);
  for (size_t k = 0; k < tap.filterCntAt.size(); ++k) EXPECT_EQ(tap.filterCntAt[k], static_cast<int>(k) + 9);

  // Grandmaster time is the realtime clock, the panel clock the monotonic one.
  const int64_t rtMinusMonoUs =
      static_cast<int64_t>(clockNs(CLOCK_REALTIME) / 1000) - static_cast<int64_t>(clockNs(CLOCK_MONOTONIC) / 1000);
  for (int64_t d : tap.applied) {
    const int64_t err = d - rtMinusMonoUs;
    EXPECT_TRUE(std::llabs(err) < 2000 || std::llabs(err - 37'000'000) < 2000) << "offset error " << err << " us";
  }
  // Every applied offset reached the driver with the path delay, in order,
  // and the driver's read-back is the last one.
  std::string want74;
  for (int64_t d : tap.applied) want74 += "tavAudio 74 " + std::to_string(d + 1000) + "\n";
  std::string got74;
  std::istringstream lines(fake.log());
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("tavAudio 74 ", 0) == 0) got74 += l + "\n";
  EXPECT_EQ(got74, want74);
  char answer[256];
  ASSERT_TRUE(runShellAndGetPrint("tavAudio -1p getPtpOffset", answer, sizeof answer));
  EXPECT_EQ(std::string(answer), "{\"result\":\"succ\",\"us\":\"" + std::to_string(tap.applied.back() + 1000) + "\"}");

  // Status messages: every 10th application or a step over 100 us, from the
  // socket of the thread that completed the pair (319 or 320).
  const std::vector<int32_t> wantSteps = expectedStatus(tap.applied);
  EXPECT_EQ(tap.statusSteps, wantSteps);
  std::vector<int32_t> gotSteps;
  for (const Datagram& d : drain(statusFd)) {
    EXPECT_EQ(d.fromIp, lab->addressHost(1));
    EXPECT_TRUE(d.fromPort == 319 || d.fromPort == 320) << d.fromPort;
    const QJsonObject o = QJsonDocument::fromJson(
                              QByteArray(reinterpret_cast<const char*>(d.data.data()), static_cast<int>(d.data.size())))
                              .object();
    EXPECT_EQ(o.value("event").toString(), "masterOffset");
    EXPECT_EQ(o.value("state").toString(), "1");
    const QString info = o.value("info").toString();
    ASSERT_TRUE(info.startsWith("stepUs=")) << info.toStdString();
    gotSteps.push_back(info.mid(7).toInt());
  }
  EXPECT_EQ(gotSteps, wantSteps);

  // Delay_Req on every 10th Follow_Up with its sequenceId, seen on the wire.
  EXPECT_EQ(tap.delayReqSeqs.size(), fuCount / 10);
  std::string fields;
  {
    char cmd[1024];
    snprintf(cmd, sizeof cmd, "tshark -r %s -T fields -e ip.src -e ptp.v2.messagetype -e ptp.v2.sequenceid 2>/dev/null",
             pcap.c_str());
    FILE* p = popen(cmd, "r");
    ASSERT_NE(p, nullptr);
    char line[256];
    while (fgets(line, sizeof line, p)) fields += line;
    pclose(p);
  }
  std::set<long> followUpSeqs;
  std::vector<long> ourDelayReqs;
  std::istringstream rows(fields);
  for (std::string row; std::getline(rows, row);) {
    // ip.src, messagetype, sequenceid; the status datagrams (port 320 to
    // 9996) are in the capture too, with empty PTP fields.
    std::vector<std::string> f;
    std::istringstream cols(row);
    for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
    if (f.size() < 3 || f[1].empty()) continue;
    const long t = std::strtol(f[1].c_str(), nullptr, 0);
    const long s = std::strtol(f[2].c_str(), nullptr, 0);
    if (f[0] == lab->address(0) && t == 8) followUpSeqs.insert(s);
    if (f[0] == lab->address(1) && t == 1) {
      EXPECT_TRUE(followUpSeqs.count(s)) << "Delay_Req " << s << " before its Follow_Up";
      ourDelayReqs.push_back(s);
    }
  }
  ASSERT_GE(ourDelayReqs.size(), 2u) << fields;
  EXPECT_EQ(ourDelayReqs.size(), tap.delayReqSeqs.size());
  for (size_t i = 0; i < ourDelayReqs.size() && i < tap.delayReqSeqs.size(); ++i)
    EXPECT_EQ(ourDelayReqs[i], tap.delayReqSeqs[i]);
  for (size_t i = 1; i < ourDelayReqs.size(); ++i)
    EXPECT_EQ((ourDelayReqs[i] - ourDelayReqs[i - 1] + 65536) % 65536, 10);
}

namespace {
// Sends test-built PTP messages from host 0 to 224.0.1.129.
class Sender {
 public:
  explicit Sender(uint32_t ifAddr) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    in_addr a{};
    a.s_addr = htonl(ifAddr);
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
  }
  ~Sender() { close(fd_); }
  void send(const std::vector<uint8_t>& m, uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "224.0.1.129", &to.sin_addr);
    sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::vector<uint8_t> tsMsg(uint8_t type, bool twoStep, uint16_t seq, uint64_t tNs) {
  return ptpMsg({.type = type,
                 .twoStep = twoStep,
                 .seq = seq,
                 .sec = tNs / 1000000000ull,
                 .ns = static_cast<uint32_t>(tNs % 1000000000ull)});
}
}  // namespace

TEST_F(PtpNetnsTest, OneStepSyncAppliedFromOriginTimestampWithoutDelayReq) {
  startFollower();
  std::unique_ptr<Sender> tx;
  int eventFd = -1;  // host 0 listens on 319 for any Delay_Req
  ASSERT_TRUE(lab->runIn(0, [&] {
    tx = std::make_unique<Sender>(lab->addressHost(0));
    eventFd = groupSocket("224.0.1.129", 319, lab->addressHost(0));
  }));
  // Keep sending until ten are applied. A sample only stands apart when this
  // sender is held up between reading the clock and sending (a loaded
  // machine); the exact nine-sample rule is the table test's.
  const uint64_t offsetNs = 123'456'789'000ull;
  auto applied = [&] {
    std::lock_guard<std::mutex> g(tap.lock);
    return tap.applied.size();
  };
  int sent = 0;
  for (uint16_t s = 0; s < 200 && applied() < 10; ++s, ++sent) {
    tx->send(tsMsg(0, false, s, clockNs(CLOCK_MONOTONIC) + offsetNs), 319);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> g(tap.lock);
    ASSERT_GE(tap.applied.size(), 10u) << sent << " sent; " << filterText();
    EXPECT_GE(tap.filterCntAt.front(), 9);  // nothing before nine samples
    for (int64_t d : tap.applied) EXPECT_NEAR(static_cast<double>(d), static_cast<double>(offsetNs / 1000), 2000.0);
    EXPECT_TRUE(tap.delayReqSeqs.empty());
  }
  EXPECT_EQ(followUps(), 0u);
  int delayReqs = 0;
  for (const Datagram& d : drain(eventFd))
    if ((d.data[0] & 0x0f) == 1) ++delayReqs;
  EXPECT_EQ(delayReqs, 0);
  close(eventFd);
}

TEST_F(PtpNetnsTest, StepOver500AppliedAfterNineAgreeingSamples) {
  startFollower();
  std::unique_ptr<Sender> tx;
  ASSERT_TRUE(lab->runIn(0, [&] { tx = std::make_unique<Sender>(lab->addressHost(0)); }));
  uint16_t seq = 500;
  auto pairAt = [&](int64_t offsetUs) {
    const uint64_t t1 = clockNs(CLOCK_MONOTONIC) + static_cast<uint64_t>(offsetUs) * 1000;
    tx->send(tsMsg(0, true, seq, 0), 319);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    tx->send(tsMsg(8, false, seq, t1), 320);
    ++seq;
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  };
  auto appliedCount = [&] {
    std::lock_guard<std::mutex> g(tap.lock);
    return tap.applied.size();
  };
  // Nine agreeing samples apply the first offset (more only when this sender
  // was held up on a loaded machine).
  for (int i = 0; i < 40 && appliedCount() == 0; ++i) pairAt(50'000);
  ASSERT_TRUE(Kit_waitUntil([&] { return appliedCount() == 1; }, 2000, 20)) << filterText();
  // A step of 700 us: not applied while older samples are in the window.
  for (int i = 1; i <= 8; ++i) {
    pairAt(50'700);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(appliedCount(), 1u) << "stepped sample " << i;
  }
  int stepped = 8;
  for (; stepped < 48 && appliedCount() == 1; ++stepped) {
    pairAt(50'700);
    Kit_waitUntil([&] { return appliedCount() == 2; }, 50, 20);
  }
  ASSERT_EQ(appliedCount(), 2u) << filterText();
  EXPECT_GE(stepped, 9);
  std::lock_guard<std::mutex> g(tap.lock);
  EXPECT_NEAR(static_cast<double>(tap.applied[1] - tap.applied[0]), 700.0, 300.0);
  // The step is over 100 us: a status message with it.
  ASSERT_EQ(tap.statusSteps.size(), 2u);
  EXPECT_NEAR(static_cast<double>(tap.statusSteps[1]), 700.0, 300.0);
  EXPECT_EQ(drain(statusFd).size(), 2u);
}

TEST_F(PtpNetnsTest, RestartKeepsTheFilterAndCounters) {
  startFollower();
  std::unique_ptr<Sender> tx;
  ASSERT_TRUE(lab->runIn(0, [&] { tx = std::make_unique<Sender>(lab->addressHost(0)); }));
  auto applied = [&] {
    std::lock_guard<std::mutex> g(tap.lock);
    return tap.applied.size();
  };
  uint16_t s = 0;
  for (; s < 60 && applied() == 0; ++s) {
    tx->send(tsMsg(0, false, s, clockNs(CLOCK_MONOTONIC) + 9'000'000'000ull), 319);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  ASSERT_EQ(applied(), 1u) << filterText();
  stopFollower();
  EXPECT_FALSE(s_thread_319.isRunning());
  EXPECT_FALSE(s_thread_320.isRunning());
  // Stopped: nothing is received.
  tx->send(tsMsg(0, false, s++, clockNs(CLOCK_MONOTONIC) + 9'000'000'000ull), 319);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(applied(), 1u);
  // Started again: the first new sample is judged with the eight before it.
  startFollower();
  for (int i = 0; i < 20 && applied() == 1; ++i) {
    tx->send(tsMsg(0, false, s++, clockNs(CLOCK_MONOTONIC) + 9'000'000'000ull), 319);
    Kit_waitUntil([&] { return applied() == 2; }, 100, 20);
  }
  ASSERT_EQ(applied(), 2u) << filterText();
  std::lock_guard<std::mutex> g(tap.lock);
  // Normally the very next sample; a cleared filter would need nine.
  EXPECT_LT(tap.filterCntAt[1] - tap.filterCntAt[0], 9) << "a restart must not clear the filter";
}

namespace {
// The driver is SonvexAudio itself, in the follower's namespace, reached
// through libtavAudio as the panel reaches it.
class PtpEngineTest : public PtpNetnsTest {
 protected:
  void SetUp() override {
    PtpNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Started, not asked: the follower's requests are the first it gets.
    engine = std::make_unique<EngineProcess>(*lab, 1, "sx-panel-ptp");
    ASSERT_TRUE(engine->launch(false));
    const std::string sock = engine->socket();
    ASSERT_TRUE(Kit_waitUntil(
        [&] {
          struct stat st {};
          return stat(sock.c_str(), &st) == 0;
        },
        4000, 20))
        << engine->log();
    setenv("SONVEX_RUN_DIR", engine->runDir().c_str(), 1);
    bridge_setLibraryPath(TAVAUDIO_LIB);
  }
  void TearDown() override {
    PtpNetnsTest::TearDown();
    engine.reset();  // SIGTERM
    unsetenv("SONVEX_RUN_DIR");
  }
  long long driverNumber(const char* cmd, const char* pattern) {
    char answer[256];
    if (!runShellAndGetPrint(cmd, answer, sizeof answer)) return -1;
    const char* at = std::strstr(answer, pattern);
    return at ? std::strtoll(at + std::strlen(pattern), nullptr, 10) : -1;
  }

  std::unique_ptr<EngineProcess> engine;
};
}  // namespace

TEST_F(PtpEngineTest, Ptp4lOffsetsReachSonvexAudio) {
  EXPECT_EQ(driverNumber("tavAudio -1p getPtpOffset", "\"us\":\""), 0);
  startFollower();
  const pid_t gm = startGrandmaster();
  ASSERT_GT(gm, 0);
  // While it follows, the driver's offset is always one the follower applied
  // (plus the path delay), and later reads never go back to older ones.
  std::vector<long long> seen;
  const auto until = Clock::now() + std::chrono::seconds(25);
  while (Clock::now() < until && followUps() < 24) {
    const long long us = driverNumber("tavAudio -1p getPtpOffset", "\"us\":\"");
    if (us != 0) seen.push_back(us);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stopFollower();
  lab->stop(gm, SIGTERM);
  ASSERT_GE(followUps(), 24u);
  const long long lastUs = driverNumber("tavAudio -1p getPtpOffset", "\"us\":\"");
  // The engine reads its time somewhere between these two (a loaded machine
  // may hold the asking process for milliseconds on either side).
  const auto beforeNs = static_cast<long long>(clockNs(CLOCK_REALTIME));
  const long long sysNs = driverNumber("tavAudio -1p getSysNs", "\"ns\":\"");
  const auto afterNs = static_cast<long long>(clockNs(CLOCK_REALTIME));
  std::lock_guard<std::mutex> g(tap.lock);
  ASSERT_FALSE(tap.applied.empty());
  EXPECT_EQ(lastUs, tap.applied.back() + 1000);
  ASSERT_FALSE(seen.empty());
  size_t k = 0;
  for (long long us : seen) {
    while (k < tap.applied.size() && tap.applied[k] + 1000 != us) ++k;
    EXPECT_LT(k, tap.applied.size()) << "driver offset " << us << " was never applied (or went back)";
  }
  // The driver's media clock (its system time plus the offset) runs on the
  // grandmaster's time, 1 ms ahead by the fixed path delay.
  // (Or 37 s ahead: the grandmaster's TAI against UTC.)
  const long long mediaNs = sysNs + lastUs * 1000;
  auto within = [&](long long aheadUs) {
    return mediaNs >= beforeNs + (aheadUs - 2000) * 1000 && mediaNs <= afterNs + (aheadUs + 2000) * 1000;
  };
  EXPECT_TRUE(within(1000) || within(1000 + 37'000'000))
      << "media minus real " << (mediaNs - beforeNs) / 1000 << " us after the ask began, " << (mediaNs - afterNs) / 1000
      << " us after it ended";
}
