// The UDP transport inside private network namespaces (needs root): opening
// on an address, the IPv4 layout handed to the handler, the 56-byte rule,
// multicast joined by another socket, the send pool, TOS and source address.
#include "driver/linux/UdpTransport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Netns.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t GROUP = 239u << 24 | 69u << 16 | 1u << 8 | 1u;        // joined
constexpr uint32_t OTHER_GROUP = 239u << 24 | 69u << 16 | 9u << 8 | 9u;  // joined by nobody
constexpr const char* SECOND_ADDRESS = "10.20.0.201";

uint32_t ipOf(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

int openFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// True when port 5004 is free for a socket without SO_REUSEADDR, i.e. no
// socket of ours holds it.
bool port5004Free() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5004);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// Collects what the handler is given, and which thread gave it.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> got;
  std::vector<std::thread::id> by;
  static bool handler(void* ctx, const uint8_t* d, size_t len) {
    auto* c = static_cast<Collector*>(ctx);
    std::lock_guard<std::mutex> lk(c->mu);
    c->got.emplace_back(d, d + len);
    c->by.push_back(std::this_thread::get_id());
    c->cv.notify_all();
    return true;
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard<std::mutex> lk(mu);
    return got;
  }
};

// Thread ids of this process, from /proc/self/task.
std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::stoi(e->d_name)));
  }
  closedir(d);
  return ids;
}

// While it lives, one CPU runs only a busy thread at SCHED_FIFO 99: a thread
// held to that CPU (below priority 99) cannot run at all.
class CpuHold {
 public:
  explicit CpuHold(int cpu) : thread_([this, cpu] { spin(cpu); }) {
    while (state_.load() == 0) std::this_thread::yield();
  }
  ~CpuHold() {
    stop_.store(true);
    thread_.join();
  }
  bool holding() const { return state_.load() == 1; }

 private:
  void spin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_param p{};
    p.sched_priority = 99;
    const bool ok = pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0 &&
                    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    state_.store(ok ? 1 : 2);
    while (ok && !stop_.load(std::memory_order_relaxed)) {
    }
  }
  std::atomic<int> state_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Writes the engine's UDP header and payloadLen bytes (first byte tag, then
// a counting pattern) into a pool buffer and queues it.
bool queue(UdpTransport& t, uint32_t dstIp, size_t payloadLen, uint8_t tag, uint8_t tos = 34 * 4) {
  uint8_t* buf = t.nextFreeSendBuffer();
  if (buf == nullptr) return false;
  uint8_t* udp = buf + SEND_UDP_OFFSET;
  const size_t udpLen = 8 + payloadLen;
  udp[0] = 5004 >> 8;
  udp[1] = 5004 & 0xff;
  udp[2] = 5004 >> 8;
  udp[3] = 5004 & 0xff;
  udp[4] = static_cast<uint8_t>(udpLen >> 8);
  udp[5] = static_cast<uint8_t>(udpLen);
  for (size_t i = 0; i < payloadLen; ++i) udp[8 + i] = static_cast<uint8_t>(i == 0 ? tag : i);
  t.send(buf, dstIp, tos);
  return true;
}

// Two hosts: A (host 0) sends, B (host 1) receives.
class TransportLab : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lab.ok()) << lab.error();
    ASSERT_EQ(lab.sh(0, std::string("ip addr add ") + SECOND_ADDRESS + "/24 dev veth0"), 0);
  }
  // Opens t in host on addr (sockets live in the namespace they were made in).
  bool openIn(int host, UdpTransport& t, const std::string& addr) {
    bool ok = false;
    lab.runIn(host, [&] { ok = t.open(addr.c_str()); });
    return ok;
  }
  // A on host 0's first address, B on host 1's.
  bool openPair(UdpTransport& a, UdpTransport& b) { return openIn(0, a, "10.20.0.1") && openIn(1, b, "10.20.0.2"); }
  // A socket in host that joins group on veth0 and does nothing else (the
  // route daemon's part).
  int joinIn(int host, uint32_t group) {
    int fd = -1;
    lab.runIn(host, [&] {
      fd = socket(AF_INET, SOCK_DGRAM, 0);
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(group);
      m.imr_ifindex = static_cast<int>(if_nametoindex("veth0"));
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0) {
        close(fd);
        fd = -1;
      }
    });
    return fd;
  }
  NetnsLab lab{2, "udp"};
};

TEST_F(TransportLab, OpenOnAnAddressTheHostDoesNotOwnFailsAndLeavesNoSocket) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"other host on the subnet", "10.20.0.2"}, {"unused on the subnet", "10.20.0.99"},
      {"other network", "192.0.2.1"},           {"wildcard", "0.0.0.0"},
      {"multicast group", "239.69.1.1"},        {"three parts", "10.20.0"},
      {"part above 255", "10.20.0.257"},        {"wraps to ours in 8 bits", "10.20.0.257"},
      {"trailing space", "10.20.0.1 "},         {"name", "localhost"},
      {"empty", ""},                            {"null", nullptr},
  };
  lab.runIn(0, [&] {
    UdpTransport t;
    const int fdsClosed = openFdCount();
    ASSERT_TRUE(port5004Free());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(t.open("10.20.0.1"));  // an earlier socket that the failure must close
      ASSERT_FALSE(port5004Free());
      EXPECT_FALSE(t.open(c.text));
      EXPECT_FALSE(t.isOpen());
      EXPECT_STREQ(t.boundName(), "");
      EXPECT_NE(std::string(t.lastError()), "");
      EXPECT_TRUE(port5004Free()) << "a socket was left on port 5004";
      EXPECT_EQ(openFdCount(), fdsClosed) << "a descriptor was left open";
      EXPECT_EQ(t.nextFreeSendBuffer(), nullptr);
    }
  });
}

TEST_F(TransportLab, OpenOnOwnAddressBindsPort5004AndReopenReplacesTheSocket) {
  lab.runIn(0, [&] {
    UdpTransport t;
    const int fdsClosed = openFdCount();
    ASSERT_TRUE(t.open("10.20.0.1")) << t.lastError();
    EXPECT_TRUE(t.isOpen());
    EXPECT_STREQ(t.boundName(), "10.20.0.1");
    EXPECT_EQ(t.address(), ipOf("10.20.0.1"));
    EXPECT_FALSE(port5004Free());
    const int fdsOpen = openFdCount();
    ASSERT_TRUE(t.open(SECOND_ADDRESS)) << t.lastError();
    EXPECT_STREQ(t.boundName(), SECOND_ADDRESS);
    EXPECT_EQ(openFdCount(), fdsOpen) << "the first socket was not closed";
    ASSERT_TRUE(t.open("127.0.0.1")) << t.lastError();
    EXPECT_STREQ(t.boundName(), "127.0.0.1");
    t.close();
    EXPECT_FALSE(t.isOpen());
    EXPECT_STREQ(t.boundName(), "");
    EXPECT_TRUE(port5004Free());
    EXPECT_EQ(openFdCount(), fdsClosed);
  });
}

TEST_F(TransportLab, BoundNameKeepsThe127FirstCharacters) {
  // Only a valid address opens, so a long name cannot reach the copy; the
  // name buffer still holds exactly what was given.
  lab.runIn(0, [&] {
    UdpTransport t;
    ASSERT_TRUE(t.open("10.20.0.1"));
    EXPECT_EQ(std::strlen(t.boundName()), 9u);
    const std::string longText(300, '1');
    EXPECT_FALSE(t.open(longText.c_str()));
    EXPECT_STREQ(t.boundName(), "");
  });
}

TEST_F(TransportLab, HandlerSeesIpv4AndUdpHeadersOfADatagramFromAnotherHost) {
  UdpTransport a, b;
  ASSERT_TRUE(openPair(a, b));
  Collector atA, atB;
  a.receiveOn(&Collector::handler, &atA);
  b.receiveOn(&Collector::handler, &atB);
  ASSERT_TRUE(queue(a, ipOf("10.20.0.2"), 100, 0xa1, 46 * 4));
  a.flush();
  ASSERT_TRUE(queue(b, ipOf("10.20.0.1"), 1472, 0xb2, 0));
  b.flush();
  ASSERT_TRUE(atB.waitFor(1));
  ASSERT_TRUE(atA.waitFor(1));

  struct Case {
    const char* name;
    Collector* at;
    const char *src, *dst;
    size_t payload;
    uint8_t tag, tos;
  };
  const Case cases[] = {{"A to B", &atB, "10.20.0.1", "10.20.0.2", 100, 0xa1, 46 * 4},
                        {"B to A, largest payload", &atA, "10.20.0.2", "10.20.0.1", 1472, 0xb2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = c.at->take();
    ASSERT_EQ(got.size(), 1u);
    const std::vector<uint8_t>& d = got[0];
    ASSERT_EQ(d.size(), 28 + c.payload);
    EXPECT_EQ(d[0], 0x45);
    EXPECT_EQ(d[1], c.tos);
    EXPECT_EQ(be16(&d[2]), 28 + c.payload);
    EXPECT_EQ(d[9], 17);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += be16(&d[static_cast<size_t>(i)]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu) << "IPv4 header checksum";
    EXPECT_EQ(be32(&d[12]), ipOf(c.src));
    EXPECT_EQ(be32(&d[16]), ipOf(c.dst));
    EXPECT_EQ(be16(&d[20]), 5004);  // source port: the sender's bound port
    EXPECT_EQ(be16(&d[22]), 5004);
    EXPECT_EQ(be16(&d[24]), 8 + c.payload);
    EXPECT_EQ(d[28], c.tag);
    for (size_t i = 1; i < c.payload; ++i) ASSERT_EQ(d[28 + i], static_cast<uint8_t>(i)) << i;
  }
  EXPECT_EQ(a.stats().sent, 1u);
  EXPECT_EQ(b.stats().delivered, 1u);
}

TEST_F(TransportLab, DatagramsOf56BytesOrLessAsIpv4NeverReachTheHandler) {
  UdpTransport a, b;
  ASSERT_TRUE(openPair(a, b));
  Collector atB;
  b.receiveOn(&Collector::handler, &atB);
  struct Case {
    const char* name;
    size_t ipv4Len;
    bool delivered;
  };
  const Case cases[] = {
      {"headers only", 28, false}, {"55", 55, false},      {"exactly 56", 56, false}, {"57", 57, true},
      {"RTP minimum", 40, false},  {"one frame L24", 61, true}, {"1500", 1500, true},
  };
  size_t expected = 0;
  uint8_t tag = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(queue(a, ipOf("10.20.0.2"), c.ipv4Len - 28, tag++));
    if (c.delivered) ++expected;
  }
  a.flush();
  ASSERT_TRUE(atB.waitFor(expected));
  // A last datagram behind them all: once it is in, every earlier one was seen.
  ASSERT_TRUE(queue(a, ipOf("10.20.0.2"), 200, 0xee));
  a.flush();
  ASSERT_TRUE(atB.waitFor(expected + 1));
  const auto got = atB.take();
  ASSERT_EQ(got.size(), expected + 1);
  size_t k = 0;
  tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.delivered) {
      EXPECT_EQ(got[k].size(), c.ipv4Len);
      EXPECT_EQ(got[k][28], tag);
      ++k;
    }
    ++tag;
  }
  EXPECT_EQ(b.stats().droppedShort, 4u);
}

TEST_F(TransportLab, MulticastOfAGroupJoinedByAnotherSocketArrivesForeignUnicastDoesNot) {
  UdpTransport a, b;
  ASSERT_TRUE(openPair(a, b));
  const int joined = joinIn(1, GROUP);
  ASSERT_GE(joined, 0);
  Collector atB;
  b.receiveOn(&Collector::handler, &atB);
  // Unicast to another address of host 1 (its loopback), sent from inside.
  lab.runIn(1, [&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5004);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::vector<uint8_t> payload(100, 0x11);
    EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 100);
    close(fd);
  });
  ASSERT_TRUE(queue(a, OTHER_GROUP, 100, 0x01));
  ASSERT_TRUE(queue(a, GROUP, 200, 0x02));
  ASSERT_TRUE(queue(a, ipOf("10.20.0.2"), 300, 0x03));
  a.flush();
  ASSERT_TRUE(atB.waitFor(2));
  const auto got = atB.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 228u);
  EXPECT_EQ(be32(&got[0][16]), GROUP);
  EXPECT_EQ(be32(&got[0][12]), ipOf("10.20.0.1"));
  EXPECT_EQ(got[0][28], 0x02);
  EXPECT_EQ(be32(&got[1][16]), ipOf("10.20.0.2"));
  EXPECT_EQ(got[1][28], 0x03);
  EXPECT_GE(b.stats().droppedForeign, 1u) << "the loopback datagram was not seen and dropped";
  close(joined);
}

// A group joined on another interface of the host (a second veth) is not ours: its datagrams
// are dropped, while the same group on our interface arrives.
TEST_F(TransportLab, MulticastOnAnotherInterfaceOfTheHostIsDropped) {
  std::string shOut;
  ASSERT_EQ(lab.sh(1, "ip link add dum0 type veth peer name dum1 && ip addr add 10.30.0.2/24 dev dum0 && "
                      "ip link set dum1 up && ip link set dum0 up", &shOut),
            0) << shOut;
  UdpTransport a, b;
  ASSERT_TRUE(openPair(a, b));
  const int joined = joinIn(1, GROUP);  // on veth0
  ASSERT_GE(joined, 0);
  Collector atB;
  b.receiveOn(&Collector::handler, &atB);
  // Inside host 1: join the group on dum0 and send to it there, looped back.
  lab.runIn(1, [&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int dum = static_cast<int>(if_nametoindex("dum0"));
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(GROUP);
    m.imr_ifindex = dum;
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
    ip_mreqn out{};
    out.imr_ifindex = dum;
    EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out)), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5004);
    to.sin_addr.s_addr = htonl(GROUP);
    std::vector<uint8_t> payload(100, 0x31);
    EXPECT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 100);
    usleep(50000);  // the looped copy is handed on before the socket closes
    close(fd);
  });
  ASSERT_TRUE(queue(a, GROUP, 200, 0x32));
  a.flush();
  ASSERT_TRUE(atB.waitFor(1));
  std::this_thread::sleep_for(20ms);
  const auto got = atB.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][28], 0x32);
  EXPECT_EQ(be32(&got[0][12]), ipOf("10.20.0.1"));
  EXPECT_GE(b.stats().droppedForeign, 1u) << "the copy from dum0 was never seen";
  close(joined);
}

// Options of a second socket on port 5004, as any local program may set them.
struct OtherSocket {
  const char* name;
  const char* address;
  bool reuseAddr;
  bool reusePort;
};

const OtherSocket kOtherSockets[] = {
    {"every address", "0.0.0.0", false, false},
    {"every address, SO_REUSEADDR", "0.0.0.0", true, false},
    {"every address, SO_REUSEPORT", "0.0.0.0", false, true},
    {"every address, both", "0.0.0.0", true, true},
    {"the card's address, SO_REUSEADDR", "10.20.0.2", true, false},
    {"the card's address, SO_REUSEPORT", "10.20.0.2", false, true},
};

// A socket with o's options, bound to o's address at 5004 when bindIt; -1
// when that bind was refused.
int otherSocket(const OtherSocket& o, bool* bound) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  if (o.reuseAddr) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (o.reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(5004);
  at.sin_addr.s_addr = htonl(ipOf(o.address));
  *bound = bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0;
  return fd;
}

// Datagrams waiting on fd (non-blocking reads until empty).
int drainCount(int fd) {
  int n = 0;
  uint8_t buf[2048];
  while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) ++n;
  return n;
}

// Once the card is open, no socket of the host can bind port 5004 on the
// card's address or the wildcard, whatever its reuse options, so every
// unicast datagram for the card reaches the card. A group-bound listener
// with SO_REUSEADDR still shares the group.
TEST_F(TransportLab, NoOtherSocketOfTheHostCanTakeTheCardsUnicast) {
  UdpTransport a, b;
  ASSERT_TRUE(openPair(a, b));
  Collector atB;
  b.receiveOn(&Collector::handler, &atB);
  size_t expected = 0;
  for (const OtherSocket& o : kOtherSockets) {
    SCOPED_TRACE(o.name);
    int fd = -1;
    bool bound = true;
    lab.runIn(1, [&] { fd = otherSocket(o, &bound); });
    EXPECT_FALSE(bound) << "another socket was let onto port 5004";
    for (uint8_t k = 0; k < 20; ++k) ASSERT_TRUE(queue(a, ipOf("10.20.0.2"), 100, k));
    a.flush();
    expected += 20;
    ASSERT_TRUE(atB.waitFor(expected)) << "unicast for the card went elsewhere: " << atB.take().size() << " of "
                                       << expected;
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(drainCount(fd), 0) << "the other socket got the card's unicast";
    close(fd);
  }
  EXPECT_EQ(atB.take().size(), expected);

  // A local receiver of a group, bound to the group with SO_REUSEADDR.
  const int joined = joinIn(1, GROUP);
  ASSERT_GE(joined, 0);
  int listener = -1;
  bool bound = false;
  lab.runIn(1, [&] {
    char group[INET_ADDRSTRLEN];
    const in_addr g{htonl(GROUP)};
    inet_ntop(AF_INET, &g, group, sizeof(group));
    listener = otherSocket(OtherSocket{"group", group, true, false}, &bound);
  });
  ASSERT_TRUE(bound) << "a group listener with SO_REUSEADDR could not bind beside the card";
  ASSERT_TRUE(queue(a, GROUP, 100, 0x55));
  a.flush();
  ASSERT_TRUE(atB.waitFor(expected + 1));
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 3000), 1);
  EXPECT_EQ(drainCount(listener), 1) << "the group listener missed the group";
  close(listener);
  close(joined);
}

// A port 5004 already held when the card opens: the open fails, leaves no
// socket, and says which kind of socket holds the port.
TEST_F(TransportLab, OpenFailsNamingTheKindOfSocketThatHoldsPort5004) {
  struct Says {
    const char* bound;  // the holder's address as said
    const char* reuse;  // a reuse option said, or ""
  };
  const Says says[] = {
      {"bound to 0.0.0.0 (every address)", ""},  {"bound to 0.0.0.0 (every address)", "SO_REUSEADDR"},
      {"bound to 0.0.0.0 (every address)", "SO_REUSEPORT"}, {"bound to 0.0.0.0 (every address)", "SO_REUSEADDR"},
      {"bound to 10.20.0.2 with SO_REUSEADDR", "SO_REUSEADDR"},        {"bound to 10.20.0.2 with SO_REUSEPORT", "SO_REUSEPORT"},
  };
  static_assert(std::size(says) == std::size(kOtherSockets));
  for (size_t i = 0; i < std::size(kOtherSockets); ++i) {
    const OtherSocket& o = kOtherSockets[i];
    SCOPED_TRACE(o.name);
    lab.runIn(1, [&] {
      bool bound = false;
      const int fd = otherSocket(o, &bound);
      ASSERT_TRUE(bound);
      UdpTransport t;
      EXPECT_FALSE(t.open("10.20.0.2")) << "opened beside another socket on port 5004";
      EXPECT_FALSE(t.isOpen());
      const std::string why = t.lastError();
      EXPECT_NE(why.find("port 5004 is in use by a UDP socket"), std::string::npos) << why;
      EXPECT_NE(why.find(says[i].bound), std::string::npos) << why;
      EXPECT_NE(why.find(says[i].reuse), std::string::npos) << why;
      EXPECT_NE(why.find("pid " + std::to_string(getpid())), std::string::npos) << why;
      close(fd);
      EXPECT_TRUE(port5004Free());
      EXPECT_TRUE(t.open("10.20.0.2")) << t.lastError();
    });
  }
}

// A second card in one namespace, on another address of the host, does not
// share port 5004 with the first: its open fails and names the first's
// socket. In a namespace of its own it opens.
TEST_F(TransportLab, ASecondCardInOneNamespaceFailsClearly) {
  UdpTransport first, second;
  ASSERT_TRUE(openIn(0, first, "10.20.0.1")) << first.lastError();
  EXPECT_FALSE(openIn(0, second, SECOND_ADDRESS));
  const std::string why = second.lastError();
  EXPECT_NE(why.find("port 5004 is in use by a UDP socket bound to 0.0.0.0 (every address)"), std::string::npos)
      << why;
  EXPECT_NE(why.find("pid " + std::to_string(getpid())), std::string::npos) << why;
  EXPECT_FALSE(second.isOpen());
  EXPECT_TRUE(openIn(1, second, "10.20.0.2")) << second.lastError();
  first.close();
  EXPECT_TRUE(openIn(0, second, SECOND_ADDRESS)) << second.lastError();
}

TEST_F(TransportLab, ReceiveOffWaitsForARunningHandlerAndStopsDelivery) {
  UdpTransport a, b;
  ASSERT_TRUE(openPair(a, b));
  struct Slow {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false}, done{false};
    static bool handler(void* ctx, const uint8_t*, size_t) {
      auto* s = static_cast<Slow*>(ctx);
      s->calls.fetch_add(1);
      s->inside.store(true);
      std::this_thread::sleep_for(50ms);
      s->done.store(true);
      return true;
    }
  } slow;
  b.receiveOn(&Slow::handler, &slow);
  ASSERT_TRUE(queue(a, ipOf("10.20.0.2"), 100, 1));
  a.flush();
  const auto limit = std::chrono::steady_clock::now() + 3s;
  while (!slow.inside.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100us);
  ASSERT_TRUE(slow.inside.load());
  b.receiveOff();
  EXPECT_TRUE(slow.done.load()) << "receiveOff returned while the handler ran";
  // Off: nothing reaches the old handler; on again with another: it gets the next.
  ASSERT_TRUE(queue(a, ipOf("10.20.0.2"), 100, 2));
  a.flush();
  std::this_thread::sleep_for(20ms);
  Collector atB;
  b.receiveOn(&Collector::handler, &atB);
  ASSERT_TRUE(queue(a, ipOf("10.20.0.2"), 100, 3));
  a.flush();
  ASSERT_TRUE(atB.waitFor(1));
  EXPECT_EQ(slow.calls.load(), 1);
  const auto got = atB.take();
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got.back()[28], 3);
}

// A receive thread that cannot run (its CPU is taken) leaves the datagram in
// the socket; receivePending, as the period step calls it, hands it on in
// the caller's thread.
TEST_F(TransportLab, ReceivePendingHandsOnWhatWaitsForALateReceiveThread) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two CPUs";
  int held = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) held = c;
  UdpTransport a, b;
  ASSERT_TRUE(openIn(0, a, "10.20.0.1"));
  const std::vector<pid_t> before = threadIds();
  ASSERT_TRUE(openIn(1, b, "10.20.0.2"));
  pid_t rx = 0;
  for (const pid_t t : threadIds())
    if (std::find(before.begin(), before.end(), t) == before.end()) rx = t;
  ASSERT_NE(rx, 0) << "no receive thread of B";
  Collector atB;
  b.receiveOn(&Collector::handler, &atB);
  cpu_set_t one, rest = mine;
  CPU_ZERO(&one);
  CPU_SET(held, &one);
  CPU_CLR(held, &rest);
  ASSERT_EQ(sched_setaffinity(rx, sizeof(one), &one), 0);
  ASSERT_EQ(sched_setaffinity(0, sizeof(rest), &rest), 0);
  {
    CpuHold hold(held);
    ASSERT_TRUE(hold.holding()) << "needs SCHED_FIFO (root)";
    ASSERT_TRUE(queue(a, ipOf("10.20.0.2"), 100, 0xc4));
    a.flush();
    // The sender's stack queues it at B's socket, at once or from a softirq thread.
    const auto limit = std::chrono::steady_clock::now() + 1s;
    while (atB.take().empty() && std::chrono::steady_clock::now() < limit) {
      b.receivePending();
      std::this_thread::sleep_for(1ms);
    }
  }
  sched_setaffinity(0, sizeof(mine), &mine);
  std::lock_guard<std::mutex> lk(atB.mu);
  ASSERT_EQ(atB.got.size(), 1u);
  EXPECT_EQ(atB.got[0][28], 0xc4);
  EXPECT_EQ(atB.by[0], std::this_thread::get_id()) << "handed on by the receive thread, not by receivePending";
}

TEST_F(TransportLab, WithAll1024SlotsBusyTheNextBufferIsRefused) {
  lab.runIn(0, [&] {
    UdpTransport t;
    ASSERT_TRUE(t.open("10.20.0.1"));
    const uint8_t* first = t.nextFreeSendBuffer();
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < SEND_POOL_SLOTS; ++i) {
      SCOPED_TRACE(i);
      const uint8_t* buf = t.nextFreeSendBuffer();
      ASSERT_EQ(buf, first + static_cast<size_t>(i) * SEND_BUF_BYTES) << "slots are used in turn";
      ASSERT_TRUE(queue(t, ipOf("10.20.0.2"), 60, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(t.nextFreeSendBuffer(), nullptr) << "1025th buffer while all slots are busy";
    t.flush();
    EXPECT_EQ(t.stats().sent, static_cast<uint64_t>(SEND_POOL_SLOTS));
    EXPECT_EQ(t.stats().sendErrors, 0u);
    EXPECT_EQ(t.nextFreeSendBuffer(), first) << "after the batch is sent the slots are free, index wrapped";
    // One busy slot blocks only itself: the index moves on past it.
    ASSERT_TRUE(queue(t, ipOf("10.20.0.2"), 60, 0));
    EXPECT_EQ(t.nextFreeSendBuffer(), first + SEND_BUF_BYTES);
    t.flush();
  });
}

TEST_F(TransportLab, UdpLengthMustFitTheSlot) {
  UdpTransport a, b;
  ASSERT_TRUE(openPair(a, b));
  Collector atB;
  b.receiveOn(&Collector::handler, &atB);
  struct Case {
    const char* name;
    uint16_t udpLen;
    bool sent;
  };
  const Case cases[] = {{"one byte over 1481", 1481, false},
                        {"below the header", 7, false},
                        {"largest length", 65535, false},
                        {"exact fit 1480", 1480, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t errorsBefore = a.stats().sendErrors;
    uint8_t* buf = a.nextFreeSendBuffer();
    ASSERT_NE(buf, nullptr);
    std::memset(buf + SEND_UDP_OFFSET, 0xab, SEND_BUF_BYTES - SEND_UDP_OFFSET);
    buf[SEND_UDP_OFFSET + 2] = 5004 >> 8;
    buf[SEND_UDP_OFFSET + 3] = 5004 & 0xff;
    buf[SEND_UDP_OFFSET + 4] = static_cast<uint8_t>(c.udpLen >> 8);
    buf[SEND_UDP_OFFSET + 5] = static_cast<uint8_t>(c.udpLen);
    a.send(buf, ipOf("10.20.0.2"), 0);
    EXPECT_EQ(a.nextFreeSendBuffer() != buf, c.sent) << "a refused buffer keeps its slot free";
    a.flush();
    EXPECT_EQ(a.stats().sendErrors - errorsBefore, c.sent ? 0u : 1u);
  }
  ASSERT_TRUE(atB.waitFor(1));
  const auto got = atB.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 1500u);  // 1480 UDP bytes + the 20-byte IPv4 header
  EXPECT_EQ(be16(&got[0][24]), 1480);
  EXPECT_EQ(got[0][28], 0xab);
  EXPECT_EQ(got[0].back(), 0xab);
}

// A raw socket in host 1 sees each UDP datagram as it came off the wire.
TEST_F(TransportLab, TosAndSourceAddressOnTheWire) {
  UdpTransport a;
  ASSERT_TRUE(openIn(0, a, SECOND_ADDRESS));  // not the interface's primary address
  int raw = -1;
  lab.runIn(1, [&] {
    raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(GROUP);
    m.imr_ifindex = static_cast<int>(if_nametoindex("veth0"));
    setsockopt(raw, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
  });
  ASSERT_GE(raw, 0);
  struct Case {
    const char* name;
    uint32_t dst;
    int dscp;
  };
  const Case cases[] = {{"unicast best effort", ipOf("10.20.0.2"), 0}, {"unicast AF41", ipOf("10.20.0.2"), 34},
                        {"multicast EF", GROUP, 46},                  {"multicast 63", GROUP, 63},
                        {"multicast 0", GROUP, 0},                    {"unicast 63", ipOf("10.20.0.2"), 63}};
  uint8_t tag = 0x40;
  for (const Case& c : cases) ASSERT_TRUE(queue(a, c.dst, 64, tag++, static_cast<uint8_t>(c.dscp * 4)));
  a.flush();
  std::vector<std::vector<uint8_t>> wire;
  const auto limit = std::chrono::steady_clock::now() + 3s;
  while (wire.size() < std::size(cases) && std::chrono::steady_clock::now() < limit) {
    pollfd p{raw, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[2048];
    const ssize_t n = recv(raw, buf, sizeof(buf), 0);
    if (n < 28 + 64) continue;
    const size_t ihl = (buf[0] & 0xf) * 4u;
    if (be16(buf + ihl + 2) != 5004) continue;  // not ours (other UDP on the link)
    wire.emplace_back(buf, buf + n);
  }
  close(raw);
  ASSERT_EQ(wire.size(), std::size(cases));
  tag = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>* found = nullptr;
    for (const auto& w : wire) {
      if (w[((w[0] & 0xf) * 4u) + 8] == tag) found = &w;
    }
    ++tag;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)[1], c.dscp * 4);
    EXPECT_EQ(be32(&(*found)[12]), ipOf(SECOND_ADDRESS));
    EXPECT_EQ(be32(&(*found)[16]), c.dst);
    EXPECT_EQ(be16(&(*found)[20]), 5004);
  }
}

// One flush of many datagrams: every one arrives, alone, whole and in the
// order queued, whether the transport sends them as runs (same destination,
// one length) or one by one, and whether the receiver takes a run as one
// coalesced message or datagram by datagram; and the receive thread takes
// them in far fewer wake-ups than datagrams.
TEST_F(TransportLab, ABurstArrivesCompleteAndInOrderAsSeparateDatagrams) {
  UdpTransport a, b;
  ASSERT_TRUE(openPair(a, b));
  const int joined = joinIn(1, GROUP);
  ASSERT_GE(joined, 0);
  Collector atB;
  b.receiveOn(&Collector::handler, &atB);
  const uint32_t peer = ipOf("10.20.0.2");
  struct Datagram {
    uint32_t dst;
    size_t payload;
    uint8_t tos;
  };
  struct Case {
    const char* name;
    std::vector<Datagram> burst;
    bool runs;  // some of it can go as a run
  };
  auto same = [](int n, uint32_t dst, size_t payload, uint8_t tos = 34 * 4) {
    return std::vector<Datagram>(static_cast<size_t>(n), Datagram{dst, payload, tos});
  };
  auto join = [](std::vector<std::vector<Datagram>> parts) {
    std::vector<Datagram> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Case cases[] = {
      {"8 unicast streams of 8 channels to one peer", same(8, peer, 1164 - 8), true},
      {"100 of one length: a full run of 64, then 36", same(100, peer, 300), true},
      {"length changes inside the burst",
       join({same(5, peer, 300), same(5, peer, 200), same(1, peer, 100), same(5, peer, 300)}), true},
      {"a shorter last datagram ends a run", join({same(6, peer, 500), same(1, peer, 120), same(1, peer, 500)}), true},
      {"TOS changes inside the burst", join({same(3, peer, 300, 0), same(3, peer, 300, 46 * 4)}), true},
      {"destinations alternate: nothing to join",
       join({same(1, peer, 200), same(1, GROUP, 200), same(1, peer, 200), same(1, GROUP, 200)}), false},
      {"largest payload, 40 times", same(40, peer, 1472), true},
      {"receiver does not coalesce", same(40, peer, 300), true},
      {"runs turned off", same(40, peer, 300), false},
  };
  ASSERT_TRUE(b.receiveCoalescing()) << "this kernel has UDP_GRO (4.18 on)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "receiver does not coalesce") {
      b.setReceiveCoalescing(false);
      ASSERT_TRUE(openIn(1, b, "10.20.0.2"));
      ASSERT_FALSE(b.receiveCoalescing());
      b.receiveOn(&Collector::handler, &atB);
    }
    if (std::string(c.name) == "runs turned off") {
      a.setSendRuns(false);
      ASSERT_TRUE(openIn(0, a, "10.20.0.1"));
    }
    const size_t before = atB.take().size();
    const UdpTransportStats sent0 = a.stats();
    const UdpTransportStats got0 = b.stats();
    uint8_t tag = 0;
    for (const Datagram& d : c.burst) ASSERT_TRUE(queue(a, d.dst, d.payload, tag++, d.tos));
    a.flush();
    ASSERT_TRUE(atB.waitFor(before + c.burst.size()));
    std::this_thread::sleep_for(5ms);  // nothing more (no duplicate) may follow
    const auto got = atB.take();
    ASSERT_EQ(got.size(), before + c.burst.size());
    // Unicast and groups come in on two sockets: the order holds for each
    // destination (so for each stream), the two may interleave.
    std::vector<size_t> nextOf(c.burst.size(), c.burst.size());  // sent index -> next one to its dst
    std::map<uint32_t, size_t> firstOf;
    for (size_t i = c.burst.size(); i-- > 0;) {
      const auto at = firstOf.find(c.burst[i].dst);
      if (at != firstOf.end()) nextOf[i] = at->second;
      firstOf[c.burst[i].dst] = i;
    }
    for (size_t r = 0; r < c.burst.size(); ++r) {
      SCOPED_TRACE(r);
      const std::vector<uint8_t>& d = got[before + r];
      ASSERT_GE(d.size(), 29u);
      const auto expected = firstOf.find(be32(&d[16]));
      ASSERT_NE(expected, firstOf.end()) << "a destination that was not sent to";
      const size_t i = expected->second;
      ASSERT_LT(i, c.burst.size()) << "more datagrams for one destination than were sent";
      expected->second = nextOf[i];
      const Datagram& want = c.burst[i];
      ASSERT_EQ(d.size(), 28 + want.payload);
      EXPECT_EQ(d[1], want.tos);
      EXPECT_EQ(be16(&d[24]), 8 + want.payload);
      EXPECT_EQ(be32(&d[16]), want.dst);
      EXPECT_EQ(d[28], static_cast<uint8_t>(i)) << "out of order";
      size_t wrong = 0;
      for (size_t k = 1; k < want.payload; ++k) wrong += d[28 + k] != static_cast<uint8_t>(k) ? 1 : 0;
      EXPECT_EQ(wrong, 0u) << "payload bytes changed, cut or merged";
    }
    const UdpTransportStats sent1 = a.stats();
    EXPECT_EQ(sent1.sent - sent0.sent, c.burst.size());
    EXPECT_EQ(sent1.sendErrors, sent0.sendErrors);
    EXPECT_EQ(sent1.sentRuns > sent0.sentRuns, c.runs);
    const UdpTransportStats got1 = b.stats();
    EXPECT_EQ(got1.received - got0.received, c.burst.size());
    const uint64_t messages = got1.receivedMessages - got0.receivedMessages;
    if (c.runs && b.receiveCoalescing()) {
      EXPECT_LT(messages, c.burst.size()) << "a run came out of the kernel datagram by datagram";
    } else if (!b.receiveCoalescing()) {
      EXPECT_EQ(messages, c.burst.size());
    }
    if (c.burst.size() >= 40) {
      EXPECT_LT(got1.wakeups - got0.wakeups, (got1.delivered - got0.delivered) / 4)
          << "the receive thread woke for nearly every datagram";
    }
  }
  close(joined);
}

// The receive thread pauses for the rest of a burst only while bursts come
// in pieces. Whole bursts (one run each, as an engine peer sends them): the
// pauses find nothing and stop after RX_QUIET_PAUSES. A burst in two parts
// a little apart wakes it again at once, and it pauses again. Nothing is
// lost either way.
TEST_F(TransportLab, PausesForTheRestOfABurstOnlyWhileBurstsComeInPieces) {
  UdpTransport a, b;
  ASSERT_TRUE(openPair(a, b));
  Collector atB;
  b.receiveOn(&Collector::handler, &atB);
  const uint32_t peer = ipOf("10.20.0.2");
  size_t sent = 0;
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(queue(a, peer, 300, static_cast<uint8_t>(sent++)));
    a.flush();
  };
  const int whole = 4 * UdpTransport::RX_QUIET_PAUSES;
  for (int k = 0; k < whole; ++k) {
    burst(30);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(atB.waitFor(sent));
  const UdpTransportStats w = b.stats();
  EXPECT_LE(w.pauses, static_cast<uint64_t>(UdpTransport::RX_QUIET_PAUSES + whole / 4))
      << "still pausing after " << whole << " whole bursts";

  // Two parts 60..180 us apart: later than the first part's handling, sooner
  // than the pause. The test thread's sleep may overshoot on a busy machine,
  // so it tries a number of times.
  bool pausedAgain = false;
  for (int k = 0; k < 60 && !pausedAgain; ++k) {
    burst(10);
    std::this_thread::sleep_for(std::chrono::microseconds(60 + 40 * (k % 4)));
    burst(10);
    std::this_thread::sleep_for(3ms);
    pausedAgain = b.stats().pauses > w.pauses;
  }
  EXPECT_TRUE(pausedAgain) << "a burst in pieces did not bring the pause back";
  ASSERT_TRUE(atB.waitFor(sent));
  const auto got = atB.take();
  ASSERT_EQ(got.size(), sent);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i][28], static_cast<uint8_t>(i)) << i;
}

// Where the stack refuses a run (here: a route whose MTU is below the
// datagrams, so they must be fragmented), the datagrams still go, one by one.
TEST_F(TransportLab, ARunTheStackRefusesIsSentOneByOne) {
  std::string out;
  ASSERT_EQ(lab.sh(0, "ip route add 10.20.0.2/32 dev veth0 mtu lock 576", &out), 0) << out;
  UdpTransport a, b;
  ASSERT_TRUE(openPair(a, b));
  Collector atB;
  b.receiveOn(&Collector::handler, &atB);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(queue(a, ipOf("10.20.0.2"), 1000, static_cast<uint8_t>(round * 6 + i)));
    a.flush();
  }
  ASSERT_TRUE(atB.waitFor(12));
  const auto got = atB.take();
  ASSERT_EQ(got.size(), 12u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].size(), 1028u);
    EXPECT_EQ(got[i][28], static_cast<uint8_t>(i));
  }
  EXPECT_EQ(a.stats().sent, 12u);
  EXPECT_EQ(a.stats().sendErrors, 0u);
  EXPECT_EQ(a.stats().sentRuns, 0u);
}

// The gather pause delays only what comes after the datagram that woke the
// receive thread, and never strands a datagram: a lone one, and datagrams
// that trickle in every 0.3 ms, each reach the handler well within the
// bound (asserted generously: this is not a timing figure).
TEST_F(TransportLab, LoneAndTricklingDatagramsArriveWithinTheGatherBound) {
  UdpTransport a, b;
  ASSERT_TRUE(openPair(a, b));
  struct Stamps {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> at;
    static bool handler(void* ctx, const uint8_t*, size_t) {
      auto* s = static_cast<Stamps*>(ctx);
      std::lock_guard<std::mutex> lk(s->mu);
      s->at.push_back(std::chrono::steady_clock::now());
      return true;
    }
    size_t count() {
      std::lock_guard<std::mutex> lk(mu);
      return at.size();
    }
  } stamps;
  b.receiveOn(&Stamps::handler, &stamps);
  static_assert(UdpTransport::RX_GATHER_NS <= 250'000, "a datagram may wait at most 250 us");
  const auto bound = 50ms;  // 200 times the gather pause: only a stranded datagram misses it
  struct Case {
    const char* name;
    int count;
    std::chrono::microseconds gap;
  };
  const Case cases[] = {{"lone", 1, 0us}, {"trickle", 20, 300us}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::this_thread::sleep_for(20ms);  // the receive thread sleeps in poll again
    const size_t before = stamps.count();
    std::vector<std::chrono::steady_clock::time_point> sentAt;
    for (int i = 0; i < c.count; ++i) {
      ASSERT_TRUE(queue(a, ipOf("10.20.0.2"), 100, static_cast<uint8_t>(i)));
      sentAt.push_back(std::chrono::steady_clock::now());
      a.flush();
      std::this_thread::sleep_for(c.gap);
    }
    const auto limit = std::chrono::steady_clock::now() + 3s;
    while (stamps.count() < before + sentAt.size() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lk(stamps.mu);
    ASSERT_EQ(stamps.at.size(), before + sentAt.size());
    for (size_t i = 0; i < sentAt.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_LT(stamps.at[before + i] - sentAt[i], bound);
    }
  }
}

// A flood that the handler cannot keep up with never empties the socket;
// close() must still end the receive thread (before, a thread that read
// until the queue was empty never looked at its stop signal again).
TEST_F(TransportLab, CloseEndsTheReceiveThreadDuringAFlood) {
  UdpTransport b;
  ASSERT_TRUE(openIn(1, b, "10.20.0.2"));
  struct Slow {
    std::atomic<uint64_t> calls{0};
    static bool handler(void* ctx, const uint8_t*, size_t) {
      static_cast<Slow*>(ctx)->calls.fetch_add(1);
      std::this_thread::sleep_for(20us);
      return true;
    }
  } slow;
  b.receiveOn(&Slow::handler, &slow);
  int fd = -1;
  lab.runIn(0, [&] { fd = socket(AF_INET, SOCK_DGRAM, 0); });
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false}, floodOver{false};
  std::atomic<uint64_t> sent{0};
  std::thread flood([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5004);
    to.sin_addr.s_addr = htonl(ipOf("10.20.0.2"));
    const std::vector<uint8_t> payload(100, 0x55);
    const auto limit = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; i < 10000000 && !stop.load() && std::chrono::steady_clock::now() < limit; ++i) {
      if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0) sent.fetch_add(1);
    }
    floodOver = true;
  });
  const auto limit = std::chrono::steady_clock::now() + 3s;
  while (slow.calls.load() < 500 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_GE(slow.calls.load(), 500u);
  EXPECT_GT(sent.load(), b.stats().delivered) << "the flood did not outrun the handler";
  b.close();  // waits for the flood to end if the thread never returns to poll
  EXPECT_FALSE(floodOver.load()) << "close returned only once the flood was over";
  const uint64_t calls = slow.calls.load();
  EXPECT_FALSE(b.isOpen());
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slow.calls.load(), calls) << "the handler ran after close";
  stop = true;
  flood.join();
  close(fd);
}

}  // namespace
