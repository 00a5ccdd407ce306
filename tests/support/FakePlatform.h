// Fakes for the engine's platform: a clock the test sets, a timer the test
// fires, a transport that records datagrams, and a permissive endpoint set.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "myAes67Comm/EnginePlatform.h"

// Time stands still until a test writes ns. It starts at 1000 s rather than zero, which leaves
// room for times before the start.
struct FakeClock : EngineClock {
  uint64_t ns = 1'000'000'000'000ull;
  uint64_t nowNs() override { return ns; }
};

// Records what the engine asks of its timer and runs nothing by itself. fire() calls the callback
// on the caller's thread and looks at cb alone, so a test that cares about armed or allocated must
// check them itself.
struct FakeTimer : EngineTimer {
  Callback cb = nullptr;
  void* ctx = nullptr;
  bool allocated = false;
  bool armed = false;
  uint64_t firstNs = 0;
  uint64_t periodNs = 0;
  uint64_t nextExpiryNs = 0;  // last absolute deadline the callback asked for
  int nextExpiryCalls = 0;
  EngineRtPolicy policy = EngineRtPolicy::other;
  EngineRtPolicy rtPolicy() const override { return policy; }
  bool allocate(Callback c, void* x) override {
    cb = c;
    ctx = x;
    allocated = true;
    return true;
  }
  bool isAllocated() const override { return allocated; }
  void arm(uint64_t first, uint64_t period) override {
    armed = true;
    firstNs = first;
    periodNs = period;
  }
  void cancel() override { armed = false; }
  void nextExpiryAt(uint64_t clockNs) override {
    nextExpiryNs = clockNs;
    ++nextExpiryCalls;
  }
  void destroy() override {
    armed = false;
    allocated = false;
  }
  void fire() const {
    if (cb != nullptr) cb(ctx);
  }
};

struct SentDatagram {
  uint32_t dstIp;
  uint16_t dstPort;
  uint8_t tos;
  std::vector<uint8_t> udp;  // UDP header + payload as it would leave
};

// Sends complete at once unless holdSends is set; held buffers stay busy until
// completeAll().
struct FakeTransport : EngineTransport {
  // open() accepts the addresses in this set; a test adds others before it binds to them.
  std::set<std::string> ownedAddresses{"127.0.0.1"};
  std::string bound;
  bool opened = false;
  RxHandler handler = nullptr;
  void* handlerCtx = nullptr;
  bool holdSends = false;
  std::vector<SentDatagram> sent;
  int flushes = 0;
  std::vector<std::vector<uint8_t>> pool = std::vector<std::vector<uint8_t>>(SEND_POOL_SLOTS,
                                                                              std::vector<uint8_t>(SEND_BUF_BYTES));
  std::vector<bool> busy = std::vector<bool>(SEND_POOL_SLOTS, false);
  int next = 0;

  std::string error;
  // Closes first, so a refused address leaves the transport closed with the reason in error, even
  // if it was open before. bound changes on success only.
  bool open(const char* addr) override {
    opened = false;
    error.clear();
    if (ownedAddresses.count(addr) == 0) {
      error = std::string(addr) + " is not an address of this host";
      return false;
    }
    bound = addr;
    opened = true;
    return true;
  }
  const char* lastError() const override { return error.c_str(); }
  bool isOpen() const override { return opened; }
  const char* boundName() const override { return bound.c_str(); }
  void receiveOn(RxHandler h, void* c) override {
    handler = h;
    handlerCtx = c;
  }
  void receiveOff() override {
    handler = nullptr;
    handlerCtx = nullptr;
  }
  // Slots are used in ring order: a busy slot at next gives null even when others are free.
  uint8_t* nextFreeSendBuffer() override { return busy[next] ? nullptr : pool[next].data(); }
  // Reads the big-endian UDP header in buf; the length in bytes 4 and 5 counts the 8 header bytes,
  // so 0x00 0xB4 copies 180 bytes. The copy lets the slot be reused. The slot marked is the one at
  // next, so buf must be the buffer nextFreeSendBuffer() last returned.
  void send(uint8_t* buf, uint32_t dstIp, uint8_t tos) override {
    const uint8_t* udp = buf + SEND_UDP_OFFSET;
    const size_t len = static_cast<size_t>(udp[4] << 8 | udp[5]);
    SentDatagram d{dstIp, static_cast<uint16_t>(udp[2] << 8 | udp[3]), tos, std::vector<uint8_t>(udp, udp + len)};
    sent.push_back(std::move(d));
    busy[next] = holdSends;
    next = (next + 1) % SEND_POOL_SLOTS;
  }
  void flush() override { ++flushes; }
  void close() override {
    opened = false;
    bound.clear();
  }
  // Frees the slots but leaves next where it is, so the ring carries on from there.
  void completeAll() { busy.assign(SEND_POOL_SLOTS, false); }
  // Delivers an IPv4 datagram to the engine as the receive path would.
  bool deliver(const std::vector<uint8_t>& ipDatagram) const {
    // False when no handler is registered, as after receiveOff(), or when the handler itself
    // returns false.
    return handler != nullptr && handler(handlerCtx, ipDatagram.data(), ipDatagram.size());
  }
};

// Builds the IPv4 + UDP framing around a UDP payload (the transport hands the
// engine datagrams in this shape).
std::vector<uint8_t> makeIpv4Udp(uint32_t srcIp, uint32_t dstIp, uint16_t dstPort, const std::vector<uint8_t>& payload);

// Counts calls and ignores the audio. Registration is counted even when refused; it takes even
// channel counts from 2 to 64 on both sides, so 2 and 64 pass while 3, 0 and 66 fail.
struct FakeEndpoints : EngineEndpoints {
  int32_t rate = 48000;
  int registerCalls = 0;
  int renderPulls = 0;
  int capturePushes = 0;
  void setSampleRate(int32_t r) override { rate = r; }
  bool registerEndpoints(int32_t render, int32_t capture) override {
    ++registerCalls;
    auto ok = [](int32_t n) { return n >= 2 && n <= 64 && n % 2 == 0; };
    return ok(render) && ok(capture);
  }
  void renderPull(const AudioBlock&) override { ++renderPulls; }
  void capturePush(const AudioBlock&) override { ++capturePushes; }
};

// platform() hands out pointers to the members, so this object must stay in place and outlive the
// engine that uses them.
struct FakePlatform {
  FakeClock clock;
  FakeTimer timer;
  FakeTransport transport;
  FakeEndpoints endpoints;
  EnginePlatform platform() { return EnginePlatform{&clock, &timer, &transport, &endpoints}; }
};
