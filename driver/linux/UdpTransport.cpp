#include "driver/linux/UdpTransport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/linux/LinuxClock.h"
#include "driver/linux/LinuxError.h"
#include "driver/linux/LinuxMemory.h"
#include "driver/linux/LinuxRealtime.h"
#include "myAes67Comm/Limits.h"

namespace {

// Bytes the engine sees ahead of the payload: IPv4 header and UDP header.
constexpr int IPV4_HEADER = 20;
constexpr int UDP_HEADER = 8;
constexpr int LAYOUT_HEADER = IPV4_HEADER + UDP_HEADER;
// A datagram of this many bytes or fewer, IPv4 header included, carries no
// audio and is never handed on (an RTP header alone makes 40).
constexpr size_t RX_MIN_EXCLUSIVE = 56;
constexpr int SEND_MAX_UDP = SEND_BUF_BYTES - SEND_UDP_OFFSET;  // 1480
constexpr int RECV_BUFFER_BYTES = 4 << 20;
constexpr int SEND_BUFFER_BYTES = 2 << 20;

// IP_PKTINFO, IP_TOS, and UDP_SEGMENT for a run sent as one message.
constexpr size_t SEND_CTL_BASE = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int));
constexpr size_t SEND_CTL_BYTES = SEND_CTL_BASE + CMSG_SPACE(sizeof(uint16_t));
// A run handed over as one UDP_SEGMENT message: at most this many datagrams
// (the kernel takes 64 on every version that has the option) and bytes.
constexpr int GSO_MAX_SEGMENTS = 64;
constexpr size_t GSO_MAX_BYTES = 60000;
// IP_PKTINFO, IP_TOS, IP_TTL and UDP_GRO, with room to spare.
constexpr size_t RECV_CTL_BYTES = CMSG_SPACE(sizeof(in_pktinfo)) + 3 * CMSG_SPACE(sizeof(int)) + 64;

// A socket the receive thread can no longer read.
bool socketFailed(const pollfd& p) { return (p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0; }

// Every counter has one writer at a time (the period step for the send side,
// whoever holds handlerMu_ for the receive side), so a plain load and store does; a
// locked add would also wait for all earlier stores to land, there the
// handler's ring writes, once per datagram.
void bump(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint16_t ipv4Checksum(const uint8_t* h) {
  uint32_t sum = 0;
  for (int i = 0; i < IPV4_HEADER; i += 2) sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
  while ((sum >> 16) != 0) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Sets an option, falling back to fallbackName when that one is not
// permitted (the *FORCE buffer sizes need CAP_NET_ADMIN).
bool setInt(int fd, int level, int name, int value, int fallbackName = -1) {
  if (setsockopt(fd, level, name, &value, sizeof(value)) == 0) return true;
  return fallbackName >= 0 && setsockopt(fd, level, fallbackName, &value, sizeof(value)) == 0;
}

// Interface index of the interface holding addr, or 0 when the host does not
// own addr.
int ownedInterface(in_addr addr) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int index = 0;
  for (const ifaddrs* ifa = list; ifa != nullptr && index == 0; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, ifa->ifa_addr, sizeof(sin));
    if (sin.sin_addr.s_addr == addr.s_addr) index = static_cast<int>(if_nametoindex(ifa->ifa_name));
  }
  freeifaddrs(list);
  return index;
}

// Binds fd to addr (network order) at port 5004.
bool bindPort(int fd, in_addr addr) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(RTP_PORT);
  at.sin_addr = addr;
  return bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0;
}

// Whether a socket with option (SO_REUSEADDR or SO_REUSEPORT) could bind
// addr:5004 now: then the sockets holding it set that option too. (False
// says less: another socket on the port without it may stand in the way.)
bool holderAllows(in_addr addr, int option) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  const bool ok = setInt(fd, SOL_SOCKET, option, 1) && bindPort(fd, addr);
  ::close(fd);
  return ok;
}

// " (pid 123 SonvexAudio)" for the process holding socket inode, or empty
// when no process of ours to see holds it.
void appendOwner(unsigned long inode, char* out, size_t cap) {
  char want[48];
  std::snprintf(want, sizeof(want), "socket:[%lu]", inode);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  bool found = false;
  for (dirent* p = readdir(proc); p != nullptr && !found; p = readdir(proc)) {
    if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof(path), "/proc/%.32s/fd", p->d_name);
    DIR* fds = opendir(path);
    if (fds == nullptr) continue;
    for (dirent* f = readdir(fds); f != nullptr && !found; f = readdir(fds)) {
      char link[600];
      char target[64];
      std::snprintf(link, sizeof(link), "%s/%.255s", path, f->d_name);
      const ssize_t n = readlink(link, target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      found = std::strcmp(target, want) == 0;
    }
    closedir(fds);
    if (!found) continue;
    char comm[64] = "";
    std::snprintf(path, sizeof(path), "/proc/%.32s/comm", p->d_name);
    if (FILE* c = std::fopen(path, "r")) {
      if (std::fgets(comm, sizeof(comm), c) == nullptr) comm[0] = '\0';
      std::fclose(c);
    }
    comm[std::strcspn(comm, "\n")] = '\0';
    const size_t len = std::strlen(out);
    std::snprintf(out + len, cap - len, ", pid %.32s %s", p->d_name, comm);
  }
  closedir(proc);
}

// Why port 5004 could not be bound, for a bind to addr that met EADDRINUSE:
// the kind of socket that holds it, from this namespace's socket table (the
// calling thread's, as the engine's sockets are made there), e.g.
// "port 5004 is in use by a UDP socket bound to 0.0.0.0 (every address) with
// SO_REUSEADDR, user 1000, pid 4242 gst-launch-1.0".
// With wildcard (the bind was to 0.0.0.0) any socket on the port counts.
void describeHolder(in_addr addr, bool wildcard, char* out, size_t cap) {
  std::snprintf(out, cap, "port 5004 is in use");
  FILE* table = std::fopen("/proc/thread-self/net/udp", "r");
  if (table == nullptr) return;
  char line[256];
  in_addr held{};
  unsigned uid = 0;
  unsigned long inode = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), table) != nullptr) {
    unsigned local = 0, port = 0;
    // "  12: 0100140A:138C 00000000:0000 07 ... uid timeout inode ..."
    if (std::sscanf(line, " %*d: %8X:%4X %*8X:%*4X %*2X %*8X:%*8X %*2X:%*8X %*8X %u %*d %lu", &local, &port, &uid,
                    &inode) != 4 ||
        port != RTP_PORT)
      continue;
    held.s_addr = local;  // the table prints the address as it lies in memory
    found = wildcard || held.s_addr == htonl(INADDR_ANY) || held.s_addr == addr.s_addr;
  }
  std::fclose(table);
  if (!found) return;
  char heldText[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &held, heldText, sizeof(heldText));
  const bool any = held.s_addr == htonl(INADDR_ANY);
  const bool reuseAddr = holderAllows(held, SO_REUSEADDR);
  const bool reusePort = holderAllows(held, SO_REUSEPORT);
  std::snprintf(out, cap, "port 5004 is in use by a UDP socket bound to %s%s%s%s, user %u", heldText,
                any ? " (every address)" : (isMulticastIp(ntohl(held.s_addr)) ? " (a multicast group)" : ""),
                reuseAddr ? " with SO_REUSEADDR" : "", reusePort ? " with SO_REUSEPORT" : "", uid);
  appendOwner(inode, out, cap);
}

}  // namespace

struct UdpTransport::SendMsg {
  sockaddr_in dst;
  int slot;
  int tos;
};

// Control data of one outgoing message; the IP_PKTINFO part is written at open.
struct UdpTransport::MsgCtl {
  alignas(cmsghdr) uint8_t b[SEND_CTL_BYTES];
};

namespace {

// MTU of the interface, 0 when unknown.
int interfaceMtu(int ifIndex) {
  ifreq req{};
  if (if_indextoname(static_cast<unsigned>(ifIndex), req.ifr_name) == nullptr) return 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int ok = ioctl(fd, SIOCGIFMTU, &req);
  ::close(fd);
  return ok == 0 ? req.ifr_mtu : 0;
}

// Errors that say the stack cannot take UDP_SEGMENT here (no checksum
// offload on the route's device, segment over the route's MTU, no support).
bool gsoRefused(int err) {
  return err == EIO || err == EINVAL || err == EMSGSIZE || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

}  // namespace

struct UdpTransport::RxSlot {
  alignas(8) uint8_t data[LAYOUT_HEADER + RX_PAYLOAD_MAX];
  sockaddr_in src;
  iovec iov;
  alignas(cmsghdr) uint8_t ctl[RECV_CTL_BYTES];
};

UdpTransport::UdpTransport()
    : pool_(std::make_unique<uint8_t[]>(static_cast<size_t>(SEND_POOL_SLOTS) * SEND_BUF_BYTES)),
      busy_(std::make_unique<bool[]>(SEND_POOL_SLOTS)),
      queue_(std::make_unique<SendMsg[]>(SEND_POOL_SLOTS)),
      iov_(std::make_unique<iovec[]>(SEND_POOL_SLOTS)),
      mmsg_(std::make_unique<mmsghdr[]>(SEND_POOL_SLOTS)),
      ctl_(std::make_unique<MsgCtl[]>(SEND_POOL_SLOTS)),
      msgFirst_(std::make_unique<int[]>(SEND_POOL_SLOTS)),
      msgCount_(std::make_unique<int[]>(SEND_POOL_SLOTS)),
      rx_(std::make_unique<RxSlot[]>(RX_BATCH)) {}

UdpTransport::~UdpTransport() { close(); }

void UdpTransport::fail(const char* what, int err) {
  LinuxError_say(error_, sizeof(error_), what, err);
  closeSockets();
  addrHost_ = 0;
  ifIndex_ = 0;
}

void UdpTransport::closeSockets() {
  for (int* fd : {&fd_, &groupFd_, &wakeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Receive options both sockets share: destination, TOS and TTL of each
// datagram, coalescing where asked, big buffers where allowed.
bool UdpTransport::setReceiveOptions(int fd) {
  if (!setInt(fd, IPPROTO_IP, IP_PKTINFO, 1) || !setInt(fd, IPPROTO_IP, IP_RECVTOS, 1) ||
      !setInt(fd, IPPROTO_IP, IP_RECVTTL, 1))
    return false;
  // Best effort: a kernel without it hands every datagram on by itself.
  const bool gro = coalesceWanted_ && setInt(fd, IPPROTO_UDP, UDP_GRO, 1);
  if (fd == fd_) coalescing_ = gro;
  // Bigger buffers are best effort: the defaults work, only with less slack.
  setInt(fd, SOL_SOCKET, SO_RCVBUFFORCE, RECV_BUFFER_BYTES, SO_RCVBUF);
  return true;
}

// The two sockets on port 5004 (see the header). The unicast socket is bound
// first, without any reuse: that bind fails if any socket holds our address
// or the wildcard at 5004, whatever its options. For the group socket to
// bind the wildcard beside it, both carry SO_REUSEPORT (same user) for the
// moment of that bind only; once both options are off again, every later
// bind that overlaps our address fails: the unicast socket has neither reuse
// option, so nothing can share our address or the wildcard. Only a
// group-bound listener with SO_REUSEADDR still fits beside the group socket.
bool UdpTransport::bindSockets(in_addr addr) {
  if (!bindPort(fd_, addr)) {
    const int err = errno;
    if (err != EADDRINUSE) {
      fail("bind to port 5004", err);
      return false;
    }
    closeSockets();
    char why[sizeof(error_)];
    describeHolder(addr, false, why, sizeof(why));
    fail(why, 0);
    return false;
  }
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  if (!setInt(fd_, SOL_SOCKET, SO_REUSEPORT, 1) || !setInt(groupFd_, SOL_SOCKET, SO_REUSEPORT, 1)) {
    fail("socket options", errno);
    return false;
  }
  if (!bindPort(groupFd_, any)) {
    const int err = errno;
    if (err != EADDRINUSE) {
      fail("bind to port 5004 of every address", err);
      return false;
    }
    closeSockets();
    char why[sizeof(error_)];
    describeHolder(addr, true, why, sizeof(why));
    fail(why, 0);
    return false;
  }
  if (!setInt(fd_, SOL_SOCKET, SO_REUSEPORT, 0) || !setInt(groupFd_, SOL_SOCKET, SO_REUSEPORT, 0)) {
    fail("socket options", errno);
    return false;
  }
  return true;
}

bool UdpTransport::open(const char* addrText) {
  close();
  error_[0] = '\0';
  in_addr addr{};
  // Strict dotted decimal: "192.168.1.300" or "10.1" are refused rather than
  // wrapped into some other address.
  if (addrText == nullptr || inet_pton(AF_INET, addrText, &addr) != 1) {
    char why[sizeof(error_)];
    std::snprintf(why, sizeof(why), "not a dotted IPv4 address: %.64s", addrText != nullptr ? addrText : "(none)");
    fail(why, 0);
    return false;
  }
  const int ifIndex = ownedInterface(addr);
  if (ifIndex == 0) {
    char why[sizeof(error_)];
    std::snprintf(why, sizeof(why), "%.64s is not an address of this host", addrText);
    fail(why, 0);
    return false;
  }
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  groupFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0 || groupFd_ < 0) {
    fail("socket", errno);
    return false;
  }
  ip_mreqn mif{};
  mif.imr_address = addr;
  mif.imr_ifindex = ifIndex;
  // The group socket takes every group the host joined (the route daemon's
  // memberships) and lets a group-bound listener with SO_REUSEADDR beside it.
  const bool optionsOk = setReceiveOptions(fd_) && setReceiveOptions(groupFd_) &&
                         setInt(groupFd_, SOL_SOCKET, SO_REUSEADDR, 1) &&
                         setInt(groupFd_, IPPROTO_IP, IP_MULTICAST_ALL, 1) &&
                         setInt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, 1) &&
                         setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof(mif)) == 0;
  if (!optionsOk) {
    fail("socket options", errno);
    return false;
  }
  setInt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, SEND_BUFFER_BYTES, SO_SNDBUF);
  if (!bindSockets(addr)) return false;
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    fail("eventfd", errno);
    return false;
  }
  addrNet_ = addr;
  addrHost_ = ntohl(addr.s_addr);
  ifIndex_ = ifIndex;
  std::snprintf(name_, sizeof(name_), "%s", addrText);

  // Every message carries our source address and its TOS byte (and, for a
  // run, UDP_SEGMENT); the address part is the same for all, so it is
  // written once here.
  for (int q = 0; q < SEND_POOL_SLOTS; ++q) {
    uint8_t* ctl = ctl_[q].b;
    std::memset(ctl, 0, SEND_CTL_BYTES);
    auto* info = reinterpret_cast<cmsghdr*>(static_cast<void*>(ctl));
    info->cmsg_level = IPPROTO_IP;
    info->cmsg_type = IP_PKTINFO;
    info->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo source{};
    source.ipi_spec_dst = addr;
    std::memcpy(CMSG_DATA(info), &source, sizeof(source));
    auto* tos = reinterpret_cast<cmsghdr*>(static_cast<void*>(ctl + CMSG_SPACE(sizeof(in_pktinfo))));
    tos->cmsg_level = IPPROTO_IP;
    tos->cmsg_type = IP_TOS;
    tos->cmsg_len = CMSG_LEN(sizeof(int));
    auto* seg = reinterpret_cast<cmsghdr*>(static_cast<void*>(ctl + SEND_CTL_BASE));
    seg->cmsg_level = IPPROTO_UDP;
    seg->cmsg_type = UDP_SEGMENT;
    seg->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    queue_[q].dst = sockaddr_in{};
    queue_[q].dst.sin_family = AF_INET;
  }
  mtu_ = interfaceMtu(ifIndex);
  gso_ = mtu_ > 0 && runsWanted_;
  for (int s = 0; s < SEND_POOL_SLOTS; ++s) busy_[s] = false;
  queued_ = 0;
  next_ = 0;
  lockBuffers();
  rxThread_ = std::thread([this] { receiveLoop(); });
  return true;
}

// The period step and the receive thread touch every one of these (the
// slots are used in turn), so all of them are locked, once, at the first
// open: they live as long as the transport.
void UdpTransport::lockBuffers() {
  if (buffersLocked_) return;
  const auto slots = static_cast<size_t>(SEND_POOL_SLOTS);
  buffersLocked_ = LinuxMemory_lock(pool_.get(), slots * SEND_BUF_BYTES);
  LinuxMemory_lock(busy_.get(), slots * sizeof(bool));
  LinuxMemory_lock(queue_.get(), slots * sizeof(SendMsg));
  LinuxMemory_lock(iov_.get(), slots * sizeof(iovec));
  LinuxMemory_lock(mmsg_.get(), slots * sizeof(mmsghdr));
  LinuxMemory_lock(ctl_.get(), slots * sizeof(MsgCtl));
  LinuxMemory_lock(msgFirst_.get(), slots * sizeof(int));
  LinuxMemory_lock(msgCount_.get(), slots * sizeof(int));
  LinuxMemory_lock(rx_.get(), static_cast<size_t>(RX_BATCH) * sizeof(RxSlot));
}

bool UdpTransport::isOpen() const { return fd_ >= 0; }

const char* UdpTransport::boundName() const { return name_; }

void UdpTransport::receiveOn(RxHandler handler, void* ctx) {
  std::lock_guard<std::mutex> lk(handlerMu_);
  handler_ = handler;
  handlerCtx_ = ctx;
}

void UdpTransport::receiveOff() {
  // The receive thread holds handlerMu_ while the handler runs, so once the
  // lock is ours no handler runs, and none starts after the pointer is gone.
  std::lock_guard<std::mutex> lk(handlerMu_);
  handler_ = nullptr;
  handlerCtx_ = nullptr;
}

uint8_t* UdpTransport::nextFreeSendBuffer() {
  if (fd_ < 0 || busy_[next_]) return nullptr;
  return pool_.get() + static_cast<size_t>(next_) * SEND_BUF_BYTES;
}

void UdpTransport::send(uint8_t* buffer, uint32_t dstIp, uint8_t tos) {
  const auto base = reinterpret_cast<uintptr_t>(pool_.get());
  const auto at = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t poolBytes = static_cast<uintptr_t>(SEND_POOL_SLOTS) * SEND_BUF_BYTES;
  if (fd_ < 0 || at < base || at - base >= poolBytes || (at - base) % SEND_BUF_BYTES != 0) {
    bump(sendErrors_, 1);
    return;
  }
  const int slot = static_cast<int>((at - base) / SEND_BUF_BYTES);
  if (busy_[slot]) return;  // already queued this period
  const uint8_t* udp = buffer + SEND_UDP_OFFSET;
  const int udpLen = get16(udp + 4);
  if (udpLen < UDP_HEADER || udpLen > SEND_MAX_UDP) {
    bump(sendErrors_, 1);
    return;
  }
  SendMsg& m = queue_[queued_];
  m.slot = slot;
  m.dst.sin_port = htons(get16(udp + 2));
  m.dst.sin_addr.s_addr = htonl(dstIp);
  m.tos = tos;
  // The kernel writes the UDP header (source port 5004 from the bind, length,
  // checksum); we hand it the payload behind the engine's header.
  iov_[queued_] = iovec{buffer + SEND_UDP_OFFSET + UDP_HEADER, static_cast<size_t>(udpLen - UDP_HEADER)};
  busy_[slot] = true;
  ++queued_;
  next_ = (slot + 1) % SEND_POOL_SLOTS;
}

// Messages for the queue from `from` on, into mmsg_; returns their number.
// A run of datagrams to one destination with one TOS, all of one length
// (the last may be shorter), becomes one UDP_SEGMENT message: the stack
// takes it once and cuts it into the same datagrams, each with its own UDP
// and IPv4 header, on the wire in the same order. Typical run: the unicast
// streams to one peer (8 streams of 8 channels, 1160 bytes each). Entries
// before singleUntil go alone (a run that the stack refused).
int UdpTransport::buildMessages(int from, int singleUntil) {
  int m = 0;
  for (int q = from; q < queued_; ++m) {
    const SendMsg& first = queue_[q];
    const size_t len = iov_[q].iov_len;
    int count = 1;
    if (gso_ && q >= singleUntil && len > 0 && len + LAYOUT_HEADER <= static_cast<size_t>(mtu_)) {
      size_t total = len;
      while (q + count < queued_ && count < GSO_MAX_SEGMENTS) {
        const SendMsg& next = queue_[q + count];
        const size_t nextLen = iov_[q + count].iov_len;
        if (next.dst.sin_addr.s_addr != first.dst.sin_addr.s_addr || next.dst.sin_port != first.dst.sin_port ||
            next.tos != first.tos || nextLen > len || nextLen == 0 || total + nextLen > GSO_MAX_BYTES)
          break;
        total += nextLen;
        ++count;
        if (nextLen < len) break;  // a shorter datagram ends a run
      }
    }
    uint8_t* ctl = ctl_[m].b;
    std::memcpy(CMSG_DATA(reinterpret_cast<cmsghdr*>(static_cast<void*>(ctl + CMSG_SPACE(sizeof(in_pktinfo))))),
                &first.tos, sizeof(int));
    size_t ctlLen = SEND_CTL_BASE;
    if (count > 1) {
      const auto segment = static_cast<uint16_t>(len);
      std::memcpy(CMSG_DATA(reinterpret_cast<cmsghdr*>(static_cast<void*>(ctl + SEND_CTL_BASE))), &segment,
                  sizeof(segment));
      ctlLen = SEND_CTL_BYTES;
    }
    msghdr& h = mmsg_[m].msg_hdr;
    h = msghdr{};
    h.msg_name = const_cast<sockaddr_in*>(&first.dst);
    h.msg_namelen = sizeof(first.dst);
    h.msg_iov = &iov_[q];
    h.msg_iovlen = static_cast<size_t>(count);
    h.msg_control = ctl;
    h.msg_controllen = ctlLen;
    mmsg_[m].msg_len = 0;
    msgFirst_[m] = q;
    msgCount_[m] = count;
    q += count;
  }
  return m;
}

void UdpTransport::flush() {
  if (queued_ == 0) return;
  uint64_t sent = 0;
  uint64_t refused = 0;
  uint64_t runs = 0;
  int i = 0;  // first datagram not yet handed over
  int singleUntil = 0;
  while (i < queued_) {
    const int messages = buildMessages(i, singleUntil);
    int k = 0;
    while (k < messages) {
      const int n = sendmmsg(fd_, mmsg_.get() + k, static_cast<unsigned>(messages - k), MSG_DONTWAIT);
      if (n > 0) {
        for (int j = k; j < k + n; ++j) {
          sent += static_cast<uint64_t>(msgCount_[j]);
          if (msgCount_[j] > 1) ++runs;
        }
        i = msgFirst_[k + n - 1] + msgCount_[k + n - 1];
        k += n;
        continue;
      }
      const int err = n < 0 ? errno : 0;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == ENOBUFS) {
        // Socket buffer full: the rest of this period is lost, not delayed.
        refused += static_cast<uint64_t>(queued_ - i);
        i = queued_;
        break;
      }
      if (msgCount_[k] > 1) {
        // The stack refused the run: send its datagrams one by one, and stop
        // making runs if the refusal was about the segmentation itself.
        if (gsoRefused(err)) gso_ = false;
        singleUntil = msgFirst_[k] + msgCount_[k];
        break;
      }
      ++refused;  // this datagram was refused (no route, bad port); go on
      ++i;
      ++k;
    }
  }
  for (int q = 0; q < queued_; ++q) busy_[queue_[q].slot] = false;
  queued_ = 0;
  bump(sent_, sent);
  if (runs != 0) bump(sentRuns_, runs);
  if (refused != 0) bump(sendErrors_, refused);
}

void UdpTransport::close() {
  if (rxThread_.joinable()) {
    const uint64_t one = 1;
    const ssize_t w = write(wakeFd_, &one, sizeof(one));
    (void)w;
    rxThread_.join();
  }
  closeSockets();
  addrHost_ = 0;
  ifIndex_ = 0;
  name_[0] = '\0';
  queued_ = 0;
  for (int s = 0; s < SEND_POOL_SLOTS; ++s) busy_[s] = false;
  receiveOff();
}

UdpTransportStats UdpTransport::stats() const {
  constexpr auto r = std::memory_order_relaxed;
  return UdpTransportStats{sent_.load(r),
                           sendErrors_.load(r),
                           sentRuns_.load(r),
                           received_.load(r),
                           receivedMessages_.load(r),
                           delivered_.load(r),
                           droppedShort_.load(r),
                           droppedForeign_.load(r),
                           droppedTruncated_.load(r),
                           wakeups_.load(r),
                           pauses_.load(r)};
}

// Hands on the datagrams of one message, each with an IPv4 and a UDP header
// written in front of its payload. A coalesced message (UDP_GRO) holds
// datagrams of segment bytes back to back, the last one maybe shorter; the
// header of each later datagram goes over the last 28 bytes of the one before,
// which the handler has had by then. Returns the number of datagrams.
// Example: 100 payload bytes from 10.20.0.1:5004 to 239.1.2.3 -> IPv4 total
// length 128, UDP length 108, handed on as 128 bytes.
int UdpTransport::deliver(RxSlot& slot, const msghdr& hdr, size_t msgLen) {
  in_addr dst{};
  int ifIndex = 0;
  int tos = 0;
  int ttl = 64;
  int segment = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), c)) {
    if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
      std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
      continue;
    }
    if (c->cmsg_level != IPPROTO_IP) continue;
    if (c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      dst = info.ipi_addr;
      ifIndex = info.ipi_ifindex;
    } else if (c->cmsg_type == IP_TOS) {
      tos = *CMSG_DATA(c);
    } else if (c->cmsg_type == IP_TTL) {
      std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
    }
  }
  const size_t step = segment > 0 && static_cast<size_t>(segment) < msgLen ? static_cast<size_t>(segment) : msgLen;
  const int count = step == 0 ? 1 : static_cast<int>((msgLen + step - 1) / step);
  const bool ours = dst.s_addr == addrNet_.s_addr;
  const bool group = isMulticastIp(ntohl(dst.s_addr)) && ifIndex == ifIndex_;
  if (!ours && !group) {
    bump(droppedForeign_, static_cast<uint64_t>(count));
    return count;
  }
  size_t off = 0;
  do {
    const size_t payloadLen = std::min(step, msgLen - off);
    const size_t len = LAYOUT_HEADER + payloadLen;
    uint8_t* ip = slot.data + off;
    off += step;
    if (len <= RX_MIN_EXCLUSIVE) {
      bump(droppedShort_, 1);
      continue;
    }
    std::memset(ip, 0, LAYOUT_HEADER);
    ip[0] = 0x45;
    ip[1] = static_cast<uint8_t>(tos);
    put16(ip + 2, static_cast<uint32_t>(len));
    ip[8] = static_cast<uint8_t>(ttl);
    ip[9] = IPPROTO_UDP;
    std::memcpy(ip + 12, &slot.src.sin_addr, 4);
    std::memcpy(ip + 16, &dst, 4);
    put16(ip + 10, ipv4Checksum(ip));
    uint8_t* udp = ip + IPV4_HEADER;
    put16(udp, ntohs(slot.src.sin_port));
    put16(udp + 2, RTP_PORT);
    put16(udp + 4, static_cast<uint32_t>(UDP_HEADER + payloadLen));
    // Called with handlerMu_ held (see receiveOff).
    if (handler_ == nullptr) continue;
    handler_(handlerCtx_, ip, len);
    bump(delivered_, 1);
  } while (off < msgLen);
  return count;
}

// One lock for the read and its handlers: receiveOff waits at most one
// batch, and receivePending never reads rx_ while the receive thread does.
int UdpTransport::readBatch(int fd, mmsghdr* hdrs) {
  std::lock_guard<std::mutex> lk(handlerMu_);
  return readBatchHeld(fd, hdrs);
}

void UdpTransport::receivePending() {
  std::unique_lock<std::mutex> lk(handlerMu_, std::try_to_lock);
  if (!lk.owns_lock() || fd_ < 0) return;
  for (const int fd : {groupFd_, fd_}) {
    for (int b = 0; b < RX_DRAIN_BATCHES && readBatchHeld(fd, pendingHdrs_) > 0; ++b) {
    }
  }
}

int UdpTransport::readBatchHeld(int fd, mmsghdr* hdrs) {
  for (int i = 0; i < RX_BATCH; ++i) {
    RxSlot& s = rx_[i];
    s.iov.iov_base = s.data + LAYOUT_HEADER;
    s.iov.iov_len = RX_PAYLOAD_MAX;
    msghdr& h = hdrs[i].msg_hdr;
    h.msg_name = &s.src;
    h.msg_namelen = sizeof(s.src);
    h.msg_iov = &s.iov;
    h.msg_iovlen = 1;
    h.msg_control = s.ctl;
    h.msg_controllen = sizeof(s.ctl);
    h.msg_flags = 0;
    hdrs[i].msg_len = 0;
  }
  int n = 0;
  do {
    n = recvmmsg(fd, hdrs, RX_BATCH, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  bump(receivedMessages_, static_cast<uint64_t>(n));
  uint64_t datagrams = 0;
  for (int i = 0; i < n; ++i) {
    if ((hdrs[i].msg_hdr.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
      bump(droppedTruncated_, 1);
      ++datagrams;
      continue;
    }
    datagrams += static_cast<uint64_t>(deliver(rx_[i], hdrs[i].msg_hdr, hdrs[i].msg_len));
  }
  bump(received_, datagrams);
  return n;
}

// Reads each socket until a read finds its queue empty, or RX_DRAIN_BATCHES
// batches are in; true when both were found empty. groups / unicast false:
// that socket is known to be empty (poll said so) and is not read. Datagrams
// that came in while the ones before were handled are taken too. The bound
// keeps a flood from holding the thread away from poll, where close()
// reaches it. Groups are read first: of a burst that holds both, the
// multicast datagrams were most likely sent first (an engine's period step
// sends them first).
bool UdpTransport::drain(mmsghdr* hdrs, int* got, bool groups, bool unicast) {
  *got = 0;
  for (int b = 0; b < RX_DRAIN_BATCHES && (groups || unicast); ++b) {
    if (groups) {
      const int n = readBatch(groupFd_, hdrs);
      *got += n;
      groups = n > 0;
    }
    if (unicast) {
      const int n = readBatch(fd_, hdrs);
      *got += n;
      unicast = n > 0;
    }
  }
  return !groups && !unicast;
}

// One wake-up per burst, not per datagram. A period brings one datagram per
// stream from each peer, sent back to back; waking for each of them made the
// context switches cost far more than the datagrams. So: sleep in poll until
// a datagram is there and hand on all that are queued, including those that
// come meanwhile (a lone datagram waits for nothing).
// Where a burst comes in pieces (its datagrams spread over the wire, or the
// peer's stack), the thread then pauses RX_GATHER_NS while the rest queues up
// (no one sleeps on the socket then, so the senders' stack skips the wake-up
// too) and hands all of that on: 2 wake-ups a burst instead of one a datagram.
// Where bursts come whole, that pause finds nothing and costs a wake-up of
// its own, the dearer half of the thread's work on a virtual machine; after
// RX_QUIET_PAUSES pauses in a row that found nothing the thread stops
// pausing, and takes it up again as soon as it is woken less than
// RX_GATHER_NS after it went back to sleep. Either way a datagram waits at
// most RX_GATHER_NS plus the handling of what came before it, far below the
// smallest link offset (4 periods); order is the socket's. Under a flood the
// queue never empties; then the thread reads on without pausing, through
// poll, so close() still ends it. Example, 68 streams from one peer each
// millisecond, coalesced into 5 messages: poll wakes for the first, the rest
// are there by the time it has been handled; from the ninth period on, one
// wake-up a period.
void UdpTransport::receiveLoop() {
  LinuxRealtime_enterFifo(LINUX_RECEIVE_FIFO_PRIORITY, false);
  LinuxMemory_lockThreadStack();
  mmsghdr hdrs[RX_BATCH] = {};
  pollfd fds[3] = {{fd_, POLLIN, 0}, {groupFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  const timespec gather{0, RX_GATHER_NS};
  bool pausing = true;
  int quietPauses = 0;
  uint64_t slept = 0;  // when the thread last went back to poll after a burst
  for (;;) {
    if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
    if ((fds[2].revents & POLLIN) != 0) break;
    if (socketFailed(fds[0]) || socketFailed(fds[1])) break;
    bump(wakeups_, 1);
    const uint64_t woke = LinuxClock_nowNs();
    int got = 0;
    // Still more queued (a flood): no pause, straight on through poll.
    if (!drain(hdrs, &got, (fds[1].revents & POLLIN) != 0, (fds[0].revents & POLLIN) != 0) || got == 0) continue;
    if (!pausing && woke - slept < static_cast<uint64_t>(RX_GATHER_NS)) {
      pausing = true;  // woken again right away: the bursts come in pieces
      quietPauses = 0;
    }
    if (pausing) {
      bump(pauses_, 1);
      timespec left = gather;
      while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
      }
      int more = 0;
      drain(hdrs, &more, true, true);
      quietPauses = more == 0 ? quietPauses + 1 : 0;
      if (quietPauses >= RX_QUIET_PAUSES) pausing = false;
    }
    slept = LinuxClock_nowNs();
  }
}
