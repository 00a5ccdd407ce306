// The daemon's socket calls behind a small table, so that tests replace the
// network (and the idle sleep) without sockets or waiting.
// Context: the daemon's only thread.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int ROUTE_RX_BUF_BYTES = 1500;  // receive buffer; 1499 bytes accepted

struct RouteNet {
  // Adds (join) or drops membership of group on the interface ifaceIp.
  bool (*mcastMembership)(int sock, uint32_t group, uint32_t ifaceIp, bool join);
  // One datagram to ip:port (host order). Bytes sent, or -1.
  long (*sendTo)(int sock, const void* data, size_t len, uint32_t ip, uint16_t port);
  // The same with srcIp as its source address (IP_PKTINFO) on a socket bound
  // to 0.0.0.0, where the kernel would put the interface's primary address;
  // srcIp 0 (or one the host does not own): as sendTo.
  long (*sendFrom)(int sock, const void* data, size_t len, uint32_t srcIp, uint32_t ip, uint16_t port);
  // One non-blocking receive into buf (cap bytes). The datagram's length, or
  // -1 when nothing waits or the datagram was longer than cap - 1 bytes
  // (then it is dropped).
  long (*recvFrom)(int sock, char* buf, size_t cap, uint32_t* ip, uint16_t* port);
  // The idle pause of the main loop.
  void (*sleepMs)(uint32_t ms);
};

// The table in use: the POSIX calls unless a test set another.
const RouteNet& routeNet();
void routeNet_set(const RouteNet* net);  // null: back to the POSIX calls

// Interface for multicast joins (bindIp), set at start-up.
void routeNet_setIface(uint32_t ip);
uint32_t routeNet_iface();

// Adds (isJoin 1) or drops (0) membership of group on bindIp. Prints
// "libCallUser_mcastJoin(<group>, isJoin=%d) result=%d\n" in every case and
// the diagnostic line on failure. True when the socket call succeeded.
bool libCallUser_mcastJoin(int sock, uint32_t group, int isJoin);

// Dotted text -> host-order value: a decimal number (leading white space and
// a sign allowed, stops at the first other character), then for each of up to
// three further '.' the next number, shifting left 8 bits before adding.
// "10.1.2.3" -> 0x0A010203; "" and null -> 0; "1.2" -> 0x0102.
uint32_t route_ipFromText(const char* text);
// "%u.%u.%u.%u", most significant byte first; out holds at least 16 bytes.
void route_ipToText(uint32_t ip, char* out, size_t cap);
