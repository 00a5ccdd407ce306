// RTP path figures, printed beside their goals (needs root: namespaces).
//
//   rtp_bench [txSeconds=10] [rxSeconds=60]
//
// 1. Send: 64 render channels as 8 unicast streams of 8 channels plus 4
//    multicast streams of 8 channels (L24, 48 kHz, 1 ms), CPU seconds of the
//    engine's timer thread against one gst-launch process sending the same
//    12 streams. A sink in the other namespace counts what arrives.
// 2. Receive: 68 streams (64 unicast, 4 multicast) x 1000 packets/s from a
//    second engine: loss, and CPU per packet of the receive thread; then, for
//    comparison, a quarter as long with the receiver's coalescing off.
// 3. The receive handler alone on one prepared datagram (no sockets).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rtp/RtpNetKit.h"

using namespace rtpnet;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kGroupBase = 239u << 24 | 71u << 16 | 1u << 8 | 1u;  // 239.71.1.1 .. .4
const uint8_t kMac[6] = {};

uint64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Context switches (voluntary + involuntary) of one thread of this process so
// far, from /proc; 0 when unreadable.
uint64_t threadSwitches(pid_t tid) {
  if (tid == 0) return 0;
  std::istringstream in(readFile("/proc/self/task/" + std::to_string(tid) + "/status"));
  std::string line;
  uint64_t n = 0;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      n += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
  }
  return n;
}

// CPU seconds (user + system) of a process from /proc, 0 when unreadable.
double processCpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts datagrams to port 5004 (unicast and the four groups) in one host.
struct Sink {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> count{0};
  std::thread th;
  Sink(NetnsLab& lab, int host) {
    lab.runIn(host, [&] {
      fd = socket(AF_INET, SOCK_DGRAM, 0);
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      const int big = 8 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5004);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      for (uint32_t g = 0; g < 4; ++g) {
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = htonl(kGroupBase + g);
        m.imr_ifindex = static_cast<int>(if_nametoindex("veth0"));
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
      }
      timeval tv{0, 100000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    });
    th = std::thread([this] {
      static uint8_t buf[64][1600];
      mmsghdr msgs[64]{};
      iovec iov[64]{};
      for (int i = 0; i < 64; ++i) {
        iov[i] = iovec{buf[i], sizeof(buf[i])};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      while (!stop.load()) {
        const int n = recvmmsg(fd, msgs, 64, 0, nullptr);
        if (n > 0) count.fetch_add(static_cast<uint64_t>(n));
      }
    });
  }
  ~Sink() {
    stop = true;
    th.join();
    if (fd >= 0) ::close(fd);
  }
};

// On veth the whole receive side (bridge, the peer's IP and UDP layers) runs
// in the softirq of whoever sends, so a sender would be charged with the
// receiving host's work, which on a real network happens on another machine.
// Threaded NAPI moves that work to kernel threads of its own, for the engine
// and GStreamer alike.
void receiveInKernelThreads(NetnsLab& lab) {
  // veth hands a packet to its peer's NAPI (instead of the sender's softirq)
  // only when the peer does GRO and, for UDP, GRO forwarding.
  const char* each =
      "for i in $(ip -o link show type veth | sed 's/^[0-9]*: \\([^@:]*\\).*/\\1/'); do "
      "ethtool -K $i gro on rx-udp-gro-forwarding on >/dev/null 2>&1; "
      "[ -e /sys/class/net/$i/threaded ] && echo 1 > /sys/class/net/$i/threaded; done";
  lab.shBridge(each);
  for (int h = 0; h < lab.hosts(); ++h) lab.sh(h, each);
}

// The 12 streams of the send figure: 8 unicast to the peer, 4 multicast.
void setSendStreams(LabEngine& a, NetnsLab& lab) {
  for (int s = 0; s < 12; ++s) {
    int32_t ids[8];
    for (int j = 0; j < 8; ++j) ids[j] = (s % 8) * 8 + j;
    const bool mcast = s >= 8;
    const sdpInfo d{lab.addressHost(0), mcast ? kGroupBase + static_cast<uint32_t>(s - 8) : lab.addressHost(1), 5004, 8, 3,
                    mcast ? 0 : s};
    const bool ok = mcast ? RtpAudio_setMcastTx(a.e(), s - 8, d, ids, kMac) : RtpAudio_setUcastTx(a.e(), s, d, ids, kMac);
    if (!ok) std::printf("stream %d refused: %s\n", s, a.e()->reason);
  }
}

// Timer thread CPU between the first and the last period it ran, sampled
// from inside the period step.
struct TimerCpu : LabEndpoints {
  std::atomic<uint64_t> firstNs{0}, lastNs{0};
  std::atomic<uint64_t> periods{0};
  std::atomic<bool> measuring{false};
  std::atomic<pid_t> tid{0};  // the timer thread
  TimerCpu() : LabEndpoints(0) {}
  void capturePush(const AudioBlock&) override {
    if (tid.load(std::memory_order_relaxed) == 0) tid.store(gettid(), std::memory_order_relaxed);
    if (!measuring.load(std::memory_order_relaxed)) return;
    const uint64_t now = threadCpuNs();
    if (firstNs.load(std::memory_order_relaxed) == 0) firstNs.store(now, std::memory_order_relaxed);
    lastNs.store(now, std::memory_order_relaxed);
    periods.fetch_add(1, std::memory_order_relaxed);
  }
};

struct SendFigures {
  double engineCpu = 0, gstCpu = 0;
  uint64_t engineArrived = 0, gstArrived = 0;
  uint64_t timerSwitches = 0, timerPeriods = 0;
  uint64_t engineSent = 0, engineRuns = 0;  // datagrams, and UDP_SEGMENT messages among them
  double seconds = 0;
};

SendFigures benchSend(int seconds) {
  SendFigures r;
  r.seconds = seconds;
  NetnsLab lab(2, "rtpb");
  if (!lab.ok()) {
    std::printf("namespace lab failed: %s\n", lab.error().c_str());
    return r;
  }
  receiveInKernelThreads(lab);
  {
    Sink sink(lab, 1);
    LabEngine a(lab, 0, 64, 0);
    TimerCpu cpu;
    cpu.engine = a.e();
    cpu.signal = RenderSignal::Label;  // cheap: the figure is the engine's, not a tone generator's
    a.plat.endpoints = &cpu;
    a.e()->plat.endpoints = &cpu;
    if (!a.opened || !a.start()) {
      std::printf("engine start failed: %s\n", a.e()->reason);
      return r;
    }
    setSendStreams(a, lab);
    std::this_thread::sleep_for(200ms);
    const uint64_t before = sink.count.load();
    const uint64_t switches0 = threadSwitches(cpu.tid.load());
    const UdpTransportStats net0 = a.plat.transport.stats();
    cpu.measuring = true;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    cpu.measuring = false;
    r.timerSwitches = threadSwitches(cpu.tid.load()) - switches0;
    r.timerPeriods = cpu.periods.load();
    r.engineSent = a.plat.transport.stats().sent - net0.sent;
    r.engineRuns = a.plat.transport.stats().sentRuns - net0.sentRuns;
    r.engineArrived = sink.count.load() - before;
    r.engineCpu = static_cast<double>(cpu.lastNs.load() - cpu.firstNs.load()) / 1e9;
    TimerManager_stop(a.e());
  }
  {
    Sink sink(lab, 1);
    std::string cmd = "exec gst-launch-1.0 -q";
    for (int s = 0; s < 12; ++s) {
      const bool mcast = s >= 8;
      cmd += " audiotestsrc is-live=true samplesperbuffer=48 freq=" + std::to_string(500 + 100 * s) +
             " ! audioconvert ! audio/x-raw,format=S24BE,rate=48000,channels=8,layout=interleaved"
             " ! rtpL24pay pt=96 min-ptime=1000000 max-ptime=1000000 ! udpsink sync=true port=5004 host=" +
             (mcast ? dotted(kGroupBase + static_cast<uint32_t>(s - 8)) + " ttl-mc=16 multicast-iface=veth0"
                    : lab.address(1));
    }
    const pid_t gst = lab.start(0, cmd, "/dev/null");
    std::this_thread::sleep_for(1500ms);  // pipeline start-up is not counted
    const double cpu0 = processCpuSeconds(gst);
    const uint64_t before = sink.count.load();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    r.gstCpu = processCpuSeconds(gst) - cpu0;
    r.gstArrived = sink.count.load() - before;
    lab.stop(gst);
  }
  return r;
}

struct ReceiveFigures {
  uint64_t sent = 0, accepted = 0, socketReceived = 0, socketMessages = 0, sendErrors = 0;
  bool coalescing = false;          // the receiving socket took runs as one message
  int32_t senderLatenessMax = 0;    // i2s_poll maximum of the sender, frames
  int32_t receiverLatenessMax = 0;  // and of the receiver (over 3 periods: resync, datagrams ignored)
  uint64_t delivered = 0;           // handed to the handler by the transport
  double rxCpu = 0;
  uint64_t rxCpuPackets = 0;
  uint64_t rxSwitches = 0, rxWakeups = 0, rxSwitchPackets = 0;  // over the same stretch
  double seconds = 0;
};

// Receive handler wrapper: samples the receive thread's CPU every 4096
// packets (reading a thread CPU clock costs a system call).
struct RxMeter {
  Engine* engine = nullptr;
  std::atomic<bool> measuring{false};
  std::atomic<uint64_t> packets{0}, firstNs{0}, lastNs{0}, firstCount{0}, lastCount{0};
  std::atomic<pid_t> tid{0};  // the receive thread
  static bool handler(void* ctx, const uint8_t* d, size_t len) {
    auto* m = static_cast<RxMeter*>(ctx);
    if (m->tid.load(std::memory_order_relaxed) == 0) m->tid.store(gettid(), std::memory_order_relaxed);
    const bool ok = RtpAudio_receive(m->engine, d, len);
    // One writer: a plain increment, not a locked one (which cost more than
    // the handler on this VM).
    const uint64_t n = m->packets.load(std::memory_order_relaxed) + 1;
    m->packets.store(n, std::memory_order_relaxed);
    if ((n & 4095) == 0 && m->measuring.load(std::memory_order_relaxed)) {
      const uint64_t now = threadCpuNs();
      if (m->firstNs.load(std::memory_order_relaxed) == 0) {
        m->firstNs.store(now, std::memory_order_relaxed);
        m->firstCount.store(n, std::memory_order_relaxed);
      }
      m->lastNs.store(now, std::memory_order_relaxed);
      m->lastCount.store(n, std::memory_order_relaxed);
    }
    return ok;
  }
};

ReceiveFigures benchReceive(int seconds, bool coalesce) {
  ReceiveFigures r;
  r.seconds = seconds;
  NetnsLab lab(2, "rtpr");
  if (!lab.ok()) {
    std::printf("namespace lab failed: %s\n", lab.error().c_str());
    return r;
  }
  LabEngine b(lab, 0, 64, 0);
  LabEngine a(lab, 1, 64, 0);
  if (!coalesce) {
    b.plat.transport.setReceiveCoalescing(false);
    lab.runIn(0, [&] { b.opened = b.plat.transport.open(lab.address(0).c_str()); });
  }
  r.coalescing = b.plat.transport.receiveCoalescing();
  std::vector<std::unique_ptr<GroupMember>> joins;
  for (uint32_t g = 0; g < 4; ++g) joins.push_back(std::make_unique<GroupMember>(lab, 0, kGroupBase + g));
  if (!a.opened || !b.opened || !a.start() || !b.start()) {
    std::printf("engine start failed: %s / %s\n", a.e()->reason, b.e()->reason);
    return r;
  }
  RxMeter meter;
  meter.engine = b.e();
  b.plat.transport.receiveOn(&RxMeter::handler, &meter);
  RtpAudio_setLinkOffset(b.e(), 480, 48000, 48);
  // 64 unicast streams of 2 channels into B's slots 0..63, 4 multicast of 8.
  // B's records first; the counters are read before A sends anything, so
  // that loss = sent - accepted exactly.
  for (int s = 0; s < 64; ++s) {
    const int32_t ids[2] = {s, (s + 1) % 64};
    const sdpInfo rx{lab.addressHost(1), lab.addressHost(0), 5004, 2, 3, 0};
    if (!RtpAudio_setUcastRx(b.e(), s, rx, ids)) std::printf("unicast rx %d refused: %s\n", s, b.e()->reason);
  }
  for (int s = 0; s < 4; ++s) {
    int32_t ids[8];
    for (int j = 0; j < 8; ++j) ids[j] = s * 8 + j;
    const sdpInfo d{lab.addressHost(1), kGroupBase + static_cast<uint32_t>(s), 5004, 8, 3, 0};
    if (!RtpAudio_setMcastRx(b.e(), s, d, ids)) std::printf("multicast rx %d refused: %s\n", s, b.e()->reason);
  }
  for (int c = 0; c < 64; ++c) RtpAudio_setChRx(b.e(), c, c);
  auto accepted = [&] {
    uint64_t n = 0;
    for (auto& s : b.e()->tm.rtp.ucastRx) n += sonvex::ld(s.stats.total);
    for (auto& s : b.e()->tm.rtp.mcastRx) n += sonvex::ld(s.stats.total);
    return n;
  };
  const uint64_t sent0 = a.plat.transport.stats().sent;
  const uint64_t acc0 = accepted();
  const uint64_t sock0 = b.plat.transport.stats().received;
  const uint64_t msg0 = b.plat.transport.stats().receivedMessages;
  const uint64_t deliv0 = b.plat.transport.stats().delivered;
  meter.measuring = true;
  for (int s = 0; s < 64; ++s) {
    const int32_t ids[2] = {s, (s + 1) % 64};
    const sdpInfo tx{lab.addressHost(1), lab.addressHost(0), 5004, 2, 3, s};
    if (!RtpAudio_setUcastTx(a.e(), s, tx, ids, kMac)) std::printf("unicast tx %d refused: %s\n", s, a.e()->reason);
  }
  for (int s = 0; s < 4; ++s) {
    int32_t ids[8];
    for (int j = 0; j < 8; ++j) ids[j] = s * 8 + j;
    const sdpInfo d{lab.addressHost(1), kGroupBase + static_cast<uint32_t>(s), 5004, 8, 3, 0};
    if (!RtpAudio_setMcastTx(a.e(), s, d, ids, kMac)) std::printf("multicast tx %d refused: %s\n", s, a.e()->reason);
  }
  // Context switches and wake-ups of the receive thread over the middle of
  // the run (its id is known once the first datagram is in).
  std::this_thread::sleep_for(500ms);
  const pid_t rxTid = meter.tid.load();
  const uint64_t sw0 = threadSwitches(rxTid), wk0 = b.plat.transport.stats().wakeups,
                 pk0 = b.plat.transport.stats().received;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(500, seconds * 1000 - 1000)));
  r.rxSwitches = threadSwitches(rxTid) - sw0;
  r.rxWakeups = b.plat.transport.stats().wakeups - wk0;
  r.rxSwitchPackets = b.plat.transport.stats().received - pk0;
  std::this_thread::sleep_for(500ms);
  // Stop the sender first, then let the last datagrams land.
  TimerManager_stop(a.e());
  std::this_thread::sleep_for(200ms);
  meter.measuring = false;
  r.sent = a.plat.transport.stats().sent - sent0;
  r.sendErrors = a.plat.transport.stats().sendErrors;
  r.senderLatenessMax = sonvex::ld(a.e()->tm.i2s_poll.max);
  r.receiverLatenessMax = sonvex::ld(b.e()->tm.i2s_poll.max);
  r.delivered = b.plat.transport.stats().delivered - deliv0;
  r.accepted = accepted() - acc0;
  r.socketReceived = b.plat.transport.stats().received - sock0;
  r.socketMessages = b.plat.transport.stats().receivedMessages - msg0;
  r.rxCpu = static_cast<double>(meter.lastNs.load() - meter.firstNs.load()) / 1e9;
  r.rxCpuPackets = meter.lastCount.load() - meter.firstCount.load();
  return r;
}

// The handler alone: one unicast L24 stereo datagram into a running record.
double handlerNsPerPacket() {
  std::unique_ptr<Engine> e(new Engine());
  RtpAudio& a = e->tm.rtp;
  RtpAudio_init(&a);
  RtpAudio_start(&a, 8, AudioBlock{8, 48, nullptr, 32}, 48000);
  e->tm.state = TM_RUNNING;
  a.ringWindow = RingWindow{100000, 0};
  a.ucastRx[0].sdp = sdpInfo{0x0A000001, 0x0A000002, 5004, 2, 3, 0};
  a.ucastRx[0].rtpChIdArr[0] = 0;
  a.ucastRx[0].rtpChIdArr[1] = 1;
  std::vector<uint8_t> d(28 + 8 + 2 * 48 * 3);
  d[0] = 0x45;
  d[9] = 17;
  const uint32_t src = 0x0A000001, dst = 0x0A000002;
  for (int i = 0; i < 4; ++i) {
    d[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    d[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  d[22] = 5004 >> 8;
  d[23] = 5004 & 255;
  const size_t udpLen = d.size() - 20;
  d[24] = static_cast<uint8_t>(udpLen >> 8);
  d[25] = static_cast<uint8_t>(udpLen);
  d[29] = 0x03;  // mask, slot 0
  // At the window's base: the blocks land in the rings (and the check below
  // says so; a datagram outside the window would cost far less).
  const uint32_t ts = 100000 - static_cast<uint32_t>(a.linkOffsetFrameNum);
  for (int i = 0; i < 4; ++i) d[32 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  for (size_t i = 36; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i | 1);
  // The median of 21 rounds: this machine's speed wanders from second to
  // second, and one long round would report the wandering.
  constexpr int kRounds = 21, kPerRound = 100000;
  std::vector<double> round;
  for (int r = 0; r < kRounds; ++r) {
    const uint64_t t0 = threadCpuNs();
    for (int i = 0; i < kPerRound; ++i) RtpAudio_receive(e.get(), d.data(), d.size());
    round.push_back(static_cast<double>(threadCpuNs() - t0) / kPerRound);
  }
  std::sort(round.begin(), round.end());
  return a.rings[0][0] != 0 && a.rings[1][47] != 0 ? round[kRounds / 2] : -1;
}

// Prints one receive run's lines; returns its CPU per packet (us).
double printReceive(const ReceiveFigures& r, int seconds) {
  const long long lost = static_cast<long long>(r.sent) - static_cast<long long>(r.accepted);
  const double usPerPacket = r.rxCpuPackets > 0 ? r.rxCpu * 1e6 / static_cast<double>(r.rxCpuPackets) : 0;
  std::printf("offered %llu (68 x 1000 x %d)  sent %llu  received by the socket %llu  accepted by the records %llu\n",
              68ull * 1000 * static_cast<unsigned long long>(seconds), seconds, static_cast<unsigned long long>(r.sent),
              static_cast<unsigned long long>(r.socketReceived), static_cast<unsigned long long>(r.accepted));
  std::printf(
      "handed to the handler %llu; send errors %llu; worst tick lateness: sender %d, receiver %d frames\n"
      "(a tick more than 144 frames late resyncs: the sender skips periods, the receiver ignores datagrams)\n",
      static_cast<unsigned long long>(r.delivered), static_cast<unsigned long long>(r.sendErrors), r.senderLatenessMax,
      r.receiverLatenessMax);
  std::printf("loss (sent - accepted) %lld packets   goal 0   %s\n", lost, lost == 0 ? "met" : "NOT met");
  std::printf(
      "socket: %llu datagrams in %llu messages (%.1f a message; coalescing %s)\n",
      static_cast<unsigned long long>(r.socketReceived), static_cast<unsigned long long>(r.socketMessages),
      r.socketMessages > 0 ? static_cast<double>(r.socketReceived) / static_cast<double>(r.socketMessages) : 0.0,
      r.coalescing ? "on" : "off");
  std::printf("receive thread CPU (transport, kernel, handler) %.3f s for %llu packets: %.3f us/packet\n", r.rxCpu,
              static_cast<unsigned long long>(r.rxCpuPackets), usPerPacket);
  const double perPacket = r.rxSwitchPackets > 0 ? 1.0 / static_cast<double>(r.rxSwitchPackets) : 0.0;
  std::printf("receive thread: %.3f wake-ups and %.3f context switches per packet (%.1f packets per wake-up)\n",
              static_cast<double>(r.rxWakeups) * perPacket, static_cast<double>(r.rxSwitches) * perPacket,
              r.rxWakeups > 0 ? static_cast<double>(r.rxSwitchPackets) / static_cast<double>(r.rxWakeups) : 0.0);
  return usPerPacket;
}

}  // namespace

int main(int argc, char** argv) {
  const int txSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int rxSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  if (geteuid() != 0) {
    std::printf("rtp_bench needs root (network namespaces)\n");
    return 2;
  }
  std::printf("machine: %ld cores, load average %s", sysconf(_SC_NPROCESSORS_ONLN), readFile("/proc/loadavg").c_str());
  std::printf("== send: 8 unicast x 8 ch + 4 multicast x 8 ch, L24 48 kHz 1 ms, %d s\n", txSeconds);
  const SendFigures s = benchSend(txSeconds);
  const double ratio = s.engineCpu > 0 ? s.gstCpu / s.engineCpu : 0;
  std::printf("engine     CPU %8.3f s  (%6.2f%% of a core)  datagrams arrived %llu (%.0f/s)\n", s.engineCpu,
              100.0 * s.engineCpu / s.seconds, static_cast<unsigned long long>(s.engineArrived),
              static_cast<double>(s.engineArrived) / s.seconds);
  std::printf("gstreamer  CPU %8.3f s  (%6.2f%% of a core)  datagrams arrived %llu (%.0f/s)\n", s.gstCpu,
              100.0 * s.gstCpu / s.seconds, static_cast<unsigned long long>(s.gstArrived),
              static_cast<double>(s.gstArrived) / s.seconds);
  std::printf("engine timer thread: %.2f context switches per period; %llu datagrams sent, %llu of the messages were"
              " same-destination runs\n",
              s.timerPeriods > 0 ? static_cast<double>(s.timerSwitches) / static_cast<double>(s.timerPeriods) : 0.0,
              static_cast<unsigned long long>(s.engineSent), static_cast<unsigned long long>(s.engineRuns));
  std::printf("ratio gstreamer / engine %.1fx   goal >= 10x   %s\n", ratio, ratio >= 10 ? "met" : "NOT met");

  std::printf("== receive: 68 streams x 1000 packets/s, %d s\n", rxSeconds);
  const ReceiveFigures r = benchReceive(rxSeconds, true);
  const double usPerPacket = printReceive(r, rxSeconds);
  std::printf("receive thread CPU per packet %.3f us   goal < 1 us   %s\n", usPerPacket,
              usPerPacket < 1.0 ? "met" : "NOT met");
  // The same traffic taken datagram by datagram: what the coalescing saves,
  // and what a host whose peers' datagrams do not coalesce pays.
  const int plainSeconds = std::max(5, rxSeconds / 4);
  std::printf("== receive, for comparison: the same without coalescing, %d s\n", plainSeconds);
  const ReceiveFigures plain = benchReceive(plainSeconds, false);
  const double usPlain = printReceive(plain, plainSeconds);
  std::printf("receive thread CPU per packet %.3f us without coalescing (%.2fx the figure above)\n", usPlain,
              usPerPacket > 0 ? usPlain / usPerPacket : 0.0);
  std::printf("machine load average after the run %s", readFile("/proc/loadavg").c_str());
  const double handlerNs = handlerNsPerPacket();
  if (handlerNs < 0) {
    std::printf("== receive handler alone: the datagram did not reach the rings, no figure\n");
  } else {
    std::printf("== receive handler alone (no socket): %.1f ns/packet (unicast L24 stereo, 48 frames into 2 rings)\n",
                handlerNs);
  }
  return 0;
}
