#include "driver/linux/LinuxTimer.h"

#include <time.h>

#include <cerrno>
#include <cmath>

#include "driver/linux/LinuxClock.h"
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
  st(h->maxNs, 0);
}

LatenessSummary LatenessHistogram_summary(const LatenessHistogram& h) {
  LatenessSummary s{};
  s.count = ld(h.count);
  s.missed = ld(h.missed);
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
  thread_ = std::thread([this] { run(); });
  allocated_.store(true);
  return true;
}

bool LinuxTimer::isAllocated() const { return allocated_.load(); }

void LinuxTimer::arm(uint64_t firstNs, uint64_t periodNs) {
  if (!allocated_.load() || periodNs == 0) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    armed_ = true;
    firstDeadlineNs_ = LinuxClock_nowNs() + firstNs;
    periodNs_ = periodNs;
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
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // destroyed from its own callback: it ends when that returns
  } else {
    thread_.join();
  }
  allocated_.store(false);
}

// The callback thread stores inCallback_ then reads gen_; cancel changes gen_
// then reads inCallback_ (all sequentially consistent). So either the thread
// sees the new generation and does not call back, or cancel sees the flag and
// waits for the callback to end.
void LinuxTimer::waitForCallback() const {
  if (thread_.get_id() == std::this_thread::get_id()) return;
  while (inCallback_.load()) {
    timespec pause{0, 20000};
    nanosleep(&pause, nullptr);
  }
}

bool LinuxTimer::sleepUntil(uint64_t deadlineNs, uint32_t gen) const {
  for (;;) {
    if (gen_.load() != gen) return false;
    const uint64_t now = LinuxClock_nowNs();
    if (now >= deadlineNs) return true;
    const uint64_t early = wakeEarlyNs_.load(std::memory_order_relaxed);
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

void LinuxTimer::run() {
  rtPolicy_.store(LinuxRealtime_enterFifo(LINUX_TIMER_FIFO_PRIORITY, true));
  std::unique_lock<std::mutex> lk(mu_);
  while (!quit_.load()) {
    if (!armed_) {
      cv_.wait(lk);
      continue;
    }
    const uint32_t gen = gen_.load();
    uint64_t deadline = firstDeadlineNs_;
    const uint64_t period = periodNs_;
    lk.unlock();
    LatenessHistogram_clear(&late_);
    askedDeadlineNs_.store(0, std::memory_order_relaxed);
    while (sleepUntil(deadline, gen)) {
      const uint64_t woke = LinuxClock_nowNs();
      inCallback_.store(true);
      if (gen_.load() != gen) {
        inCallback_.store(false);
        break;
      }
      LatenessHistogram_add(&late_, woke - deadline);
      cb_(ctx_);
      inCallback_.store(false);
      deadline = nextDeadline(deadline, period);
    }
    lk.lock();
  }
}
