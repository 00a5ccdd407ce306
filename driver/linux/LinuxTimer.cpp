#include "driver/linux/LinuxTimer.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cmath>

#include "driver/linux/LinuxClock.h"
#include "driver/linux/LinuxMemory.h"
#include "driver/linux/LinuxRealtime.h"
#include "myAes67Comm/Relaxed.h"

using sonvex::ld;
using sonvex::st;

namespace {

// Long waits (a far first expiry) are cut into slices so that cancel and
// destroy never wait for them.
constexpr uint64_t SLEEP_SLICE_NS = 20'000'000;

void sleepAbs(uint64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
  ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

void LatenessHistogram_add(LatenessHistogram* h, uint64_t latenessNs) {
  const uint64_t us = latenessNs / 1000;
  const int bin = us < LATENESS_BINS ? static_cast<int>(us) : LATENESS_BINS;
  st(h->bins[bin], ld(h->bins[bin]) + 1);
  st(h->count, ld(h->count) + 1);
  if (latenessNs > ld(h->maxNs)) st(h->maxNs, latenessNs);
}

void LatenessHistogram_clear(LatenessHistogram* h) {
  for (uint32_t& bin : h->bins) st(bin, 0);
  st(h->count, 0);
  st(h->missed, 0);
  st(h->takeovers, 0);
  st(h->maxNs, 0);
}

LatenessSummary LatenessHistogram_summary(const LatenessHistogram& h) {
  LatenessSummary s{};
  s.count = ld(h.count);
  s.missed = ld(h.missed);
  s.takeovers = ld(h.takeovers);
  s.maxNs = ld(h.maxNs);
  if (s.count == 0) return s;
  // Rank r (1-based) of quantile q: the smallest r with r >= q * count.
  // Example: count 10000, q 0.999 -> r 9990; the bin where the running sum
  // first reaches 9990 is p99.9, reported as that bin's upper edge.
  const double qs[3] = {0.5, 0.99, 0.999};
  uint64_t* outs[3] = {&s.p50Us, &s.p99Us, &s.p999Us};
  const uint64_t maxUs = (s.maxNs + 999) / 1000;
  for (int i = 0; i < 3; ++i) {
    // ceil, with a margin for 0.99 * 1000 being 990.0000000000001 in binary
    auto rank = static_cast<uint64_t>(std::ceil(qs[i] * static_cast<double>(s.count) - 1e-6));
    if (rank == 0) rank = 1;
    uint64_t sum = 0;
    *outs[i] = maxUs;
    for (int b = 0; b < LATENESS_BINS; ++b) {
      sum += ld(h.bins[b]);
      if (sum >= rank) {
        *outs[i] = static_cast<uint64_t>(b) + 1 < maxUs ? static_cast<uint64_t>(b) + 1 : maxUs;
        break;
      }
    }
  }
  return s;
}

bool LinuxTimer::allocate(Callback cb, void* ctx) {
  destroy();
  if (cb == nullptr) return false;
  cb_ = cb;
  ctx_ = ctx;
  quit_.store(false);
  {
    std::lock_guard<std::mutex> lk(mu_);
    armed_ = false;
  }
  thread_ = std::thread([this] { run(false); });
  backup_ = std::thread([this] { run(true); });
  allocated_.store(true);
  return true;
}

bool LinuxTimer::isAllocated() const { return allocated_.load(); }

void LinuxTimer::arm(uint64_t firstNs, uint64_t periodNs) {
  if (!allocated_.load() || periodNs == 0) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    armed_ = true;
    periodNs_ = periodNs;
    // Cleared here, before either thread can see the new schedule: a backup
    // that takes the first expiry must not have its figure cleared after it.
    LatenessHistogram_clear(&late_);
    askedDeadlineNs_.store(0, std::memory_order_relaxed);
    deadlineNs_.store(LinuxClock_nowNs() + firstNs);
    claimedNs_.store(0);
    gen_.fetch_add(1);
  }
  cv_.notify_all();
}

void LinuxTimer::cancel() {
  if (!allocated_.load()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    armed_ = false;
    gen_.fetch_add(1);
  }
  cv_.notify_all();
  waitForCallback();
}

void LinuxTimer::destroy() {
  if (!thread_.joinable()) return;
  cancel();
  quit_.store(true);
  {
    std::lock_guard<std::mutex> lk(mu_);
    gen_.fetch_add(1);
  }
  cv_.notify_all();
  // Destroyed from a callback: that thread ends when the callback returns.
  for (std::thread* t : {&thread_, &backup_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
  allocated_.store(false);
}

// The callback thread stores inCallback_ then reads gen_; cancel changes gen_
// then reads inCallback_ (all sequentially consistent). So either the thread
// sees the new generation and does not call back, or cancel sees the flag and
// waits for the callback to end.
void LinuxTimer::waitForCallback() const {
  const std::thread::id self = std::this_thread::get_id();
  if (thread_.get_id() == self || backup_.get_id() == self) return;
  while (inCallback_.load()) {
    timespec pause{0, 20000};
    nanosleep(&pause, nullptr);
  }
}

bool LinuxTimer::sleepUntil(uint64_t deadlineNs, uint32_t gen, bool spin) const {
  for (;;) {
    if (gen_.load() != gen) return false;
    const uint64_t now = LinuxClock_nowNs();
    if (now >= deadlineNs) return true;
    const uint64_t early = spin ? wakeEarlyNs_.load(std::memory_order_relaxed) : 0;
    if (deadlineNs - now <= early) continue;  // spin out the last stretch
    const uint64_t wake = deadlineNs - early;
    sleepAbs(wake - now > SLEEP_SLICE_NS ? now + SLEEP_SLICE_NS : wake);
  }
}

// The deadline the callback asked for, else the next one on the period grid.
// Only the period grid skips expiries that a callback ran past (instead of
// queuing a burst: the owner catches up from its own clock). Example: period
// 1010 us, callback ends 2500 us after the deadline -> skip 2 expiries, next
// at deadline + 3030 us. An asked deadline already past calls back at once:
// the owner asked for it knowing what it owes.
uint64_t LinuxTimer::nextDeadline(uint64_t deadline, uint64_t period) {
  const uint64_t asked = askedDeadlineNs_.exchange(0, std::memory_order_relaxed);
  const uint64_t done = LinuxClock_nowNs();
  if (asked != 0 && asked <= done + 4 * period) return asked;
  deadline += period;
  if (done >= deadline) {
    const uint64_t skip = (done - deadline) / period + 1;
    deadline += skip * period;
    st(late_.missed, ld(late_.missed) + skip);
  }
  return deadline;
}

// The backup keeps off the CPU the primary last ran on, so that a CPU that
// stalls (on a virtual machine the host may not run it for milliseconds)
// holds up at most one of the two.
void LinuxTimer::avoidPrimaryCpu(const cpu_set_t& allowed, int* avoiding) const {
  const int cpu = primaryCpu_.load(std::memory_order_relaxed);
  if (cpu == *avoiding || cpu < 0 || CPU_COUNT(&allowed) < 2 || !CPU_ISSET(cpu, &allowed)) return;
  cpu_set_t set = allowed;
  CPU_CLR(cpu, &set);
  if (sched_setaffinity(0, sizeof(set), &set) == 0) *avoiding = cpu;
}

// Waits until the deadline that another thread claimed has moved on (its
// callback returned) or the schedule changed.
void LinuxTimer::waitMoved(uint64_t deadline, uint32_t gen) const {
  while (deadlineNs_.load() == deadline && gen_.load() == gen) {
    timespec pause{0, 20000};
    nanosleep(&pause, nullptr);
  }
}

// Two threads run the schedule: the primary wakes at each deadline, the
// backup TIMER_TAKEOVER_NS after it. Whichever claims a deadline first calls
// back and sets the next one; the other finds it claimed and waits for the
// next. So a primary that its CPU holds up is replaced within the takeover
// time, and callbacks never overlap.
void LinuxTimer::run(bool backup) {
  const EngineRtPolicy policy = LinuxRealtime_enterFifo(LINUX_TIMER_FIFO_PRIORITY, !backup);
  if (!backup) rtPolicy_.store(policy);
  // Its stack's top, locked once: no callback takes a page fault there.
  LinuxMemory_lockThreadStack();
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  int avoiding = -1;
  const uint64_t offset = backup ? TIMER_TAKEOVER_NS : 0;
  std::unique_lock<std::mutex> lk(mu_);
  while (!quit_.load()) {
    if (!armed_) {
      cv_.wait(lk);
      continue;
    }
    const uint32_t gen = gen_.load();
    const uint64_t period = periodNs_;
    lk.unlock();
    for (;;) {
      if (backup) avoidPrimaryCpu(allowed, &avoiding);
      const uint64_t deadline = deadlineNs_.load();
      // A backup that is off sleeps a period at a time, still following the schedule.
      const uint64_t wake = backup && !backupOn_.load(std::memory_order_relaxed) ? deadline + period : deadline + offset;
      if (!sleepUntil(wake, gen, !backup)) break;
      if (backup && !backupOn_.load(std::memory_order_relaxed)) continue;
      if (!backup) primaryCpu_.store(sched_getcpu(), std::memory_order_relaxed);
      uint64_t last = claimedNs_.load();
      if (deadlineNs_.load() != deadline || last == deadline ||
          !claimedNs_.compare_exchange_strong(last, deadline)) {
        waitMoved(deadline, gen);
        continue;
      }
      const uint64_t woke = LinuxClock_nowNs();
      inCallback_.store(true);
      if (gen_.load() != gen) {
        inCallback_.store(false);
        break;
      }
      LatenessHistogram_add(&late_, woke - deadline);
      if (backup) st(late_.takeovers, ld(late_.takeovers) + 1);
      cb_(ctx_);
      inCallback_.store(false);
      deadlineNs_.store(nextDeadline(deadline, period));
    }
    lk.lock();
  }
}
