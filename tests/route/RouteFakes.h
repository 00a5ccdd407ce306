// Fakes for the route daemon's seams: the network table, the task table, a
// driver behind the request channel, and the console.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "myAes67Route/reqKo.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeNet.h"
#include "myAes67Route/routeTasks.h"

// Console lines said while the object lives.
struct LogCapture {
  std::string text;
  LogCapture();
  ~LogCapture();
  bool has(const std::string& s) const { return text.find(s) != std::string::npos; }
  int count(const std::string& s) const;
  void clear() { text.clear(); }
};

struct Membership {
  int sock;
  uint32_t group;
  uint32_t iface;
  bool join;
};

struct Sent {
  int sock;
  std::string data;
  uint32_t ip;
  uint16_t port;
  uint32_t srcIp = 0;  // the source address asked for; 0: the kernel's choice
};

struct QueuedDatagram {
  std::string data;
  uint32_t ip;
  uint16_t port;
};

// Replaces the network while it lives; records joins and sends, serves
// queued datagrams per socket, counts sleeps.
struct FakeNet {
  std::vector<Membership> memberships;
  std::vector<Sent> sent;
  std::map<int, std::vector<QueuedDatagram>> inbox;
  std::vector<int> recvOrder;  // sockets asked, in order
  uint32_t sleptMs = 0;
  bool failJoin = false;
  FakeNet();
  ~FakeNet();
};

struct TaskCall {
  std::string what;
  int arg;
  std::string text;
};

// Replaces the task table while it lives; records every call.
struct FakeTasks {
  std::vector<TaskCall> calls;
  std::map<std::string, bool> handles;  // handler name -> returns true
  FakeTasks();
  ~FakeTasks();
  int count(const std::string& what) const;
};

// A driver behind the request channel: answers by "ops" from a table,
// records every request. Absent ops answer "fail".
struct FakeDriver {
  std::map<std::string, std::string> answers;  // ops -> answer text
  std::vector<std::string> requests;
  std::vector<std::string> sockets = {"/run/sonvex/SonvexAudio.ioCtl"};
  bool listFails = false;
  int exchangeErrno = 0;  // non-zero: every exchange fails with it
  int lookups = 0;        // list calls
  uint64_t nowMs = 0;     // the clock of reqKo's failure reports (still unless a test moves it)
  FakeDriver();
  ~FakeDriver();
  // Default answers of a driver with the given counts.
  void setCounts(int phyRx, int phyTx, int fromNet, int toNet, int sampleRate, int frameNum,
                 int ucastNum, int mcastNum);
  int count(const std::string& ops) const;
  std::vector<std::string> withOps(const std::string& ops) const;
};

// A table as Dev_init leaves it for a driver of these counts (no file).
void makeDev(Dev& dev, int chNum, int ucastNum, int mcastNum, int sampleRate = 48000,
             int pFrameNum = 48);

sdpInfo makeSdp(uint32_t srcIp, uint32_t dstIp, uint16_t dstPort, uint8_t chNum,
                uint8_t sampleByteNum, uint32_t rtpTsOffset);

inline constexpr uint32_t ip4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}
