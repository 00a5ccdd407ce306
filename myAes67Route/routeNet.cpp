#include "myAes67Route/routeNet.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include "myAes67Route/routeLog.h"

namespace {

bool posixMembership(int sock, uint32_t group, uint32_t ifaceIp, bool join) {
  ip_mreq req{};
  req.imr_multiaddr.s_addr = htonl(group);
  req.imr_interface.s_addr = htonl(ifaceIp);
  return setsockopt(sock, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &req,
                    sizeof req) == 0;
}

long posixSendTo(int sock, const void* data, size_t len, uint32_t ip, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip);
  to.sin_port = htons(port);
  return sendto(sock, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

long posixSendFrom(int sock, const void* data, size_t len, uint32_t srcIp, uint32_t ip, uint16_t port) {
  if (srcIp == 0) return posixSendTo(sock, data, len, ip, port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(ip);
  to.sin_port = htons(port);
  iovec iov{const_cast<void*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(srcIp);  // the source; the route picks the interface
  memcpy(CMSG_DATA(c), &info, sizeof info);
  const long n = sendmsg(sock, &msg, 0);
  // A source this host does not own (a bindIp typed wrong) is refused by
  // the kernel (EINVAL, or ENETUNREACH when no route has it): the datagram
  // still goes, from the address the kernel picks.
  if (n < 0) return posixSendTo(sock, data, len, ip, port);
  return n;
}

long posixRecvFrom(int sock, char* buf, size_t cap, uint32_t* ip, uint16_t* port) {
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  // MSG_TRUNC reports the real length, so a datagram that did not fit is
  // recognised and dropped rather than handed on cut.
  const long n = recvfrom(sock, buf, cap, MSG_TRUNC | MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0 || n > static_cast<long>(cap) - 1) return -1;
  *ip = ntohl(from.sin_addr.s_addr);
  *port = ntohs(from.sin_port);
  return n;
}

void posixSleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

const RouteNet s_posixNet = {posixMembership, posixSendTo, posixSendFrom, posixRecvFrom, posixSleepMs};
const RouteNet* s_net = &s_posixNet;
uint32_t s_iface = 0;

// Decimal number with optional leading white space and sign; wraps like the
// 32-bit arithmetic it feeds.
uint32_t readDecimal(const char* p) {
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10u + static_cast<uint32_t>(*p++ - '0');
  return negative ? 0u - v : v;
}

}  // namespace

const RouteNet& routeNet() { return *s_net; }
void routeNet_set(const RouteNet* net) { s_net = net != nullptr ? net : &s_posixNet; }
void routeNet_setIface(uint32_t ip) { s_iface = ip; }
uint32_t routeNet_iface() { return s_iface; }

bool libCallUser_mcastJoin(int sock, uint32_t group, int isJoin) {
  const bool ok = routeNet().mcastMembership(sock, group, s_iface, isJoin != 0);
  if (!ok) ROUTE_DIAG("myAes67Route/main_c");
  char text[16];
  route_ipToText(group, text, sizeof text);
  route_printf("%s(%s, isJoin=%d) result=%d\n", "libCallUser_mcastJoin", text, isJoin, ok ? 1 : 0);
  return ok;
}

uint32_t route_ipFromText(const char* text) {
  if (text == nullptr) return 0;
  uint32_t v = readDecimal(text);
  const char* p = text;
  for (int part = 0; part < 3; ++part) {
    while (*p != 0 && *p != '.') ++p;
    if (*p == 0) break;
    ++p;
    v = (v << 8) + readDecimal(p);
  }
  return v;
}

void route_ipToText(uint32_t ip, char* out, size_t cap) {
  snprintf(out, cap, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xffu, (ip >> 8) & 0xffu, ip & 0xffu);
}
