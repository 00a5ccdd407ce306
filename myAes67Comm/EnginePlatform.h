// What the engine core needs from its platform. driver/linux implements these;
// tests replace them with fakes (tests/support/FakePlatform.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "myAes67Comm/PhyCard.h"

// System nanoseconds (a monotonic clock shared with the panel's PTP follower).
class EngineClock {
 public:
  virtual ~EngineClock() = default;
  virtual uint64_t nowNs() = 0;
};

// fifo: SCHED_FIFO taken directly; rtkit: granted by the desktop's real-time
// broker; other: none (normal scheduling, ticks wait in the run queue).
enum class EngineRtPolicy : uint8_t { other, fifo, rtkit };

// A periodic high-resolution timer. The callback may fire late; cancel stops
// further callbacks; destroying the timer waits for a running callback.
class EngineTimer {
 public:
  using Callback = void (*)(void* ctx);
  virtual ~EngineTimer() = default;
  virtual bool allocate(Callback cb, void* ctx) = 0;
  virtual bool isAllocated() const = 0;
  // First expiry firstNs from now, then every periodNs.
  virtual void arm(uint64_t firstNs, uint64_t periodNs) = 0;
  virtual void cancel() = 0;
  virtual void destroy() = 0;
  // The next callback at this absolute time of the engine's clock instead of
  // the next period, so that ticks follow the media clock's period grid. A
  // timer that cannot wake on absolute deadlines keeps its period (the tick
  // copes with either). Context: the callback.
  virtual void nextExpiryAt(uint64_t clockNs) { (void)clockNs; }
  // No callback until clockNs (however far) or wake(), whichever comes
  // first, instead of the next period; the callback that ends the park is no
  // period (the timer counts no lateness or missed expiries for it). A timer
  // that cannot park keeps its period. Context: the callback.
  virtual void park(uint64_t clockNs) { (void)clockNs; }
  // A parked timer calls back at once; a wake while a callback runs refuses
  // the park that callback asks for, so that none is lost. Context: any
  // thread but the callback's.
  virtual void wake() {}
  // How the callback thread got its real-time priority.
  virtual EngineRtPolicy rtPolicy() const { return EngineRtPolicy::other; }
};

// Send buffer layout (bytes): the UDP header starts at SEND_UDP_OFFSET; the
// UDP length field in it says how much is sent.
inline constexpr int SEND_BUF_BYTES = 1556;
inline constexpr int SEND_UDP_OFFSET = 76;
inline constexpr int SEND_POOL_SLOTS = 1024;

// The engine's UDP endpoint on port 5004 of one IPv4 address.
class EngineTransport {
 public:
  // datagram starts at a 20-byte IPv4 header, then the UDP header and payload.
  using RxHandler = bool (*)(void* ctx, const uint8_t* datagram, size_t len);
  virtual ~EngineTransport() = default;
  // Closes any earlier socket first. A failed open leaves no socket.
  virtual bool open(const char* addrText) = 0;
  // Why the last open failed, in words ("port 5004 is in use by ..."), or
  // empty.
  virtual const char* lastError() const { return ""; }
  virtual bool isOpen() const = 0;
  virtual const char* boundName() const = 0;
  virtual void receiveOn(RxHandler handler, void* ctx) = 0;
  virtual void receiveOff() = 0;
  // Next free send buffer of the pool (slots in turn), or nullptr when busy.
  // Context: period step.
  virtual uint8_t* nextFreeSendBuffer() = 0;
  // Queues the buffer for dstIp:port from its UDP header; the buffer is busy
  // until the send completes. tos marks the IPv4 header. Context: period step.
  virtual void send(uint8_t* buffer, uint32_t dstIp, uint8_t tos) = 0;
  // End of a period's sends; a batching transport sends here.
  virtual void flush() = 0;
  // Hands on to the receive handler what has arrived and is still waiting
  // for a receive thread that has not run yet; never waits (when another
  // thread is handing on datagrams, does nothing). Context: period step,
  // before the capture fill.
  virtual void receivePending() {}
  virtual void close() = 0;
};

// The audio endpoints (stereo pairs of render and capture subdevices).
class EngineEndpoints {
 public:
  virtual ~EngineEndpoints() = default;
  virtual void setSampleRate(int32_t sampleRate) = 0;
  // Both counts even and 2..64, else false. Context: start step.
  virtual bool registerEndpoints(int32_t renderChNum, int32_t captureChNum) = 0;
  // Every running render stream copies its next period into R. Context: period step.
  virtual void renderPull(const AudioBlock& render) = 0;
  // Every running capture stream takes K. Context: period step.
  virtual void capturePush(const AudioBlock& capture) = 0;
  // Whether some program has an endpoint open (or a stream runs): the card
  // has audio to move for it. A layer that cannot tell says true. Context:
  // any (a tick, a control request).
  virtual bool clientsThere() const { return true; }
  // hook(ctx) runs on the layer's own thread when a client comes while
  // clientsThere() was false. Set once, before the card starts. Context: init.
  virtual void onClientCome(void (*hook)(void* ctx), void* ctx) {
    (void)hook;
    (void)ctx;
  }
  // While the card moves no period (parked, a tick now and then), tells the
  // clients that the engine is alive, as each period step does. Context:
  // timer thread.
  virtual void keepAlive() {}
};

struct EnginePlatform {
  EngineClock* clock;
  EngineTimer* timer;
  EngineTransport* transport;
  EngineEndpoints* endpoints;
};
