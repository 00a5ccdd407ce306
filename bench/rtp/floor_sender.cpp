// The kernel's floor for the send figure: the leanest sender of the same
// datagrams, with no audio path at all. Every period (absolute deadlines on
// CLOCK_MONOTONIC) it sends one sendmmsg: the unicast streams to one peer as
// one UDP_SEGMENT run, each multicast stream as a message of its own, RTP
// headers counted up, payload zero.
//
//   floor_sender SRC_IP UCAST_DST_IP UCAST_STREAMS GROUP_BASE MCAST_STREAMS PAYLOAD_BYTES PERIOD_US SECONDS
//
// GROUP_BASE is the first group; the others follow it by one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef UDP_SEGMENT
// Older C library headers do not define this name; 103 is the Linux option number, so the program
// still builds against them.
#define UDP_SEGMENT 103
#endif

namespace {

constexpr size_t kRtpHeader = 12;

bool parseIp(const char* text, in_addr* out) { return inet_pton(AF_INET, text, out) == 1; }

// Writes the fixed 12 bytes in network byte order: 0x80 is RTP version 2 with no padding,
// extension or contributing sources, and 96 is a dynamic payload type with the marker clear.
// Example: seq 258 gives bytes 1 and 2.
void putRtpHeader(uint8_t* p, uint16_t seq, uint32_t ts, uint32_t ssrc) {
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
}

// Keeps tv_nsec below one second, since clock_nanosleep rejects a larger value. Example: 999950000
// + 100000 becomes one second more and 50000 ns.
void addNs(timespec* t, long ns) {
  t->tv_nsec += ns;
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    ++t->tv_sec;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "usage: floor_sender SRC_IP UCAST_DST_IP UCAST_STREAMS GROUP_BASE MCAST_STREAMS PAYLOAD_BYTES PERIOD_US "
        "SECONDS\n");
    return 0;
  }
  if (argc != 9) {
    std::fprintf(stderr, "floor_sender: 8 arguments expected (--help)\n");
    return 2;
  }
  in_addr src{}, ucast{}, group{};
  if (!parseIp(argv[1], &src) || !parseIp(argv[2], &ucast) || !parseIp(argv[4], &group)) {
    std::fprintf(stderr, "floor_sender: bad address\n");
    return 2;
  }
  const int ucastN = std::atoi(argv[3]);
  const int mcastN = std::atoi(argv[5]);
  // A negative argument becomes a huge size_t here, which the upper limit below rejects.
  const size_t payload = static_cast<size_t>(std::atol(argv[6]));
  const long periodNs = std::atol(argv[7]) * 1000L;
  const double seconds = std::atof(argv[8]);
  // payload counts the whole datagram, RTP header included, so it cannot be below 12; 1460 plus 28
  // bytes of IP and UDP headers stays within a 1500-byte Ethernet MTU.
  if (ucastN < 0 || ucastN > 64 || mcastN < 0 || mcastN > 64 || payload < kRtpHeader || payload > 1460 ||
      periodNs < 100000 || seconds <= 0) {
    std::fprintf(stderr, "floor_sender: argument out of range\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr = src;
  self.sin_port = htons(5004);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    std::perror("floor_sender: bind");
    return 1;
  }
  const int tos = 34 << 2;
  setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &src, sizeof src);

  // Message 0 is the unicast run, then one message per group.
  const int msgs = (ucastN > 0 ? 1 : 0) + mcastN;
  // The buffers start as zeros and are not resized, so the pointers taken below hold for the whole
  // run and only the headers are rewritten from period to period.
  std::vector<uint8_t> ucastBuf(payload * static_cast<size_t>(ucastN));
  std::vector<uint8_t> mcastBuf(payload * static_cast<size_t>(mcastN));
  std::vector<sockaddr_in> dst(static_cast<size_t>(msgs));
  std::vector<iovec> iov(static_cast<size_t>(msgs));
  std::vector<mmsghdr> mm(static_cast<size_t>(msgs));
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  int m = 0;
  if (ucastN > 0) {
    dst[0] = sockaddr_in{AF_INET, htons(5004), ucast, {}};
    iov[0] = {ucastBuf.data(), ucastBuf.size()};
    mm[0].msg_hdr.msg_name = &dst[0];
    mm[0].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    mm[0].msg_hdr.msg_iov = &iov[0];
    mm[0].msg_hdr.msg_iovlen = 1;
    // The kernel cuts the run every payload bytes, which is where the next stream's header starts:
    // 4 streams of 300 bytes leave as four datagrams from one 1200-byte message. A single stream
    // needs no cut and gets no control data.
    if (ucastN > 1) {
      mm[0].msg_hdr.msg_control = control;
      mm[0].msg_hdr.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&mm[0].msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t seg = static_cast<uint16_t>(payload);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
    m = 1;
  }
  for (int g = 0; g < mcastN; ++g, ++m) {
    // The sum is done in host order so that a last octet of 255 carries into the next one.
    in_addr a{htonl(ntohl(group.s_addr) + static_cast<uint32_t>(g))};
    dst[static_cast<size_t>(m)] = sockaddr_in{AF_INET, htons(5004), a, {}};
    iov[static_cast<size_t>(m)] = {mcastBuf.data() + payload * static_cast<size_t>(g), payload};
    mm[static_cast<size_t>(m)].msg_hdr.msg_name = &dst[static_cast<size_t>(m)];
    mm[static_cast<size_t>(m)].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    mm[static_cast<size_t>(m)].msg_hdr.msg_iov = &iov[static_cast<size_t>(m)];
    mm[static_cast<size_t>(m)].msg_hdr.msg_iovlen = 1;
  }

  // 20833 ns is one frame rounded down, so whole-frame periods do not fall one short: 1000000 /
  // 20833 gives 48, 125000 / 20833 gives 6.
  const uint32_t framesPerPeriod = static_cast<uint32_t>(periodNs / 20833);  // 48 kHz
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long periods = static_cast<long>(seconds * 1e9 / static_cast<double>(periodNs));
  long failed = 0;
  for (long p = 0; p < periods; ++p) {
    // The deadline moves on from the last deadline, not from the present, so delays do not add up;
    // after an overrun the sleep returns at once and the owed periods go out back to back.
    addNs(&next, periodNs);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    const uint16_t seq = static_cast<uint16_t>(p);
    const uint32_t ts = static_cast<uint32_t>(p) * framesPerPeriod;
    for (int s = 0; s < ucastN; ++s) putRtpHeader(&ucastBuf[payload * static_cast<size_t>(s)], seq, ts, static_cast<uint32_t>(s));
    for (int g = 0; g < mcastN; ++g)
      putRtpHeader(&mcastBuf[payload * static_cast<size_t>(g)], seq, ts, static_cast<uint32_t>(ucastN + g));
    // sendmmsg may accept fewer messages than offered; the loop goes on from the first one not
    // sent.
    for (int done = 0; done < msgs;) {
      const int n = sendmmsg(fd, mm.data() + done, static_cast<unsigned>(msgs - done), 0);
      if (n <= 0) {
        // The rest of this period is dropped, and the period counts once however many messages it
        // lost.
        ++failed;
        break;
      }
      done += n;
    }
  }
  if (failed) std::fprintf(stderr, "floor_sender: %ld periods with a failed send\n", failed);
  close(fd);
  return 0;
}
