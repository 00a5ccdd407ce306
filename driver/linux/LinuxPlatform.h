// The engine's platform on Linux: the monotonic clock, the timer thread and
// the UDP transport in one record, with the endpoint set supplied by the
// caller (it lives in the endpoints' own layer).
#pragma once

#include <atomic>

#include "driver/linux/LinuxClock.h"
#include "driver/linux/LinuxMemory.h"
#include "driver/linux/LinuxTimer.h"
#include "driver/linux/UdpTransport.h"
#include "myAes67Comm/EnginePlatform.h"

// The timer as the engine sees it: the inner timer, whose thread locks the
// top of its stack (LinuxMemory_lockThreadStack) on its first callback after
// each allocate, before the engine's callback runs. That first tick is late
// by the lock (tens of microseconds, once); no later one faults on its stack.
class StackLockingTimer final : public EngineTimer {
 public:
  explicit StackLockingTimer(EngineTimer* inner) : inner_(inner) {}
  ~StackLockingTimer() override { inner_->destroy(); }
  StackLockingTimer(const StackLockingTimer&) = delete;
  StackLockingTimer& operator=(const StackLockingTimer&) = delete;

  bool allocate(Callback cb, void* ctx) override {
    inner_->destroy();  // no callback of an earlier allocate runs past here
    cb_ = cb;
    ctx_ = ctx;
    stackLocked_.store(false, std::memory_order_relaxed);
    return cb != nullptr && inner_->allocate(&StackLockingTimer::tick, this);
  }
  bool isAllocated() const override { return inner_->isAllocated(); }
  void arm(uint64_t firstNs, uint64_t periodNs) override { inner_->arm(firstNs, periodNs); }
  void cancel() override { inner_->cancel(); }
  void destroy() override { inner_->destroy(); }

 private:
  static void tick(void* self) {
    auto* t = static_cast<StackLockingTimer*>(self);
    if (!t->stackLocked_.load(std::memory_order_relaxed)) {
      t->stackLocked_.store(true, std::memory_order_relaxed);
      LinuxMemory_lockThreadStack();
    }
    t->cb_(t->ctx_);
  }

  EngineTimer* inner_;
  Callback cb_ = nullptr;
  void* ctx_ = nullptr;
  std::atomic<bool> stackLocked_{false};  // timer thread, once allocated
};

struct LinuxPlatform {
  LinuxClock clock;
  LinuxTimer timer;
  UdpTransport transport;
  EngineEndpoints* endpoints = nullptr;
  StackLockingTimer engineTimer{&timer};  // last: destroyed first, it ends the timer thread

  EnginePlatform platform() { return EnginePlatform{&clock, &engineTimer, &transport, endpoints}; }
};
