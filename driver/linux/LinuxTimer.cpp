#include "driver/linux/LinuxTimer.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

timespec timespecOf(uint64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
  ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
  return ts;
}

void sleepAbs(uint64_t ns) {
  const timespec ts = timespecOf(ns);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Deadlines are even (rounded up, never earlier); an odd word is parked.
constexpr uint64_t evenUp(uint64_t ns) { return (ns + 1) & ~uint64_t{1}; }
constexpr bool isParked(uint64_t word) { return (word & 1u) != 0; }
constexpr uint64_t timeOf(uint64_t word) { return word & ~uint64_t{1}; }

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
  st(h->backupWakes, 0);
  st(h->maxNs, 0);
}

LatenessSummary LatenessHistogram_summary(const LatenessHistogram& h) {
  LatenessSummary s{};
  s.count = ld(h.count);
  s.missed = ld(h.missed);
  s.takeovers = ld(h.takeovers);
  s.backupWakes = ld(h.backupWakes);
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
  CPU_ZERO(&allowed_);
  sched_getaffinity(0, sizeof(allowed_), &allowed_);
  avoiding_ = -1;
  backupFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  thread_ = std::thread([this] { run(false); });
  // Without a timerfd (none left) the primary runs alone.
  if (backupFd_ >= 0) backup_ = std::thread([this] { run(true); });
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
    askedParkNs_.store(0, std::memory_order_relaxed);
    wakePending_.store(false);
    deadlineNs_.store(evenUp(LinuxClock_nowNs() + firstNs));
    claimedNs_.store(0);
    gen_.fetch_add(1);
    armBackup(1);  // out of its sleep on the old schedule, to the new one
  }
  cv_.notify_all();
}

void LinuxTimer::cancel() {
  if (!allocated_.load()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    armed_ = false;
    gen_.fetch_add(1);
    armBackup(1);
  }
  cv_.notify_all();
  waitForCallback();
}

void LinuxTimer::wake() {
  if (!allocated_.load()) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!armed_) return;
    wakePending_.store(true);
    if (isParked(deadlineNs_.load())) {
      const uint64_t now = LinuxClock_nowNs();
      wakeAtNs_.store(now);
      armBackup(now + TIMER_TAKEOVER_NS);
    }
  }
  cv_.notify_all();
}

void LinuxTimer::destroy() {
  if (!thread_.joinable()) return;
  cancel();
  quit_.store(true);
  {
    std::lock_guard<std::mutex> lk(mu_);
    gen_.fetch_add(1);
    armBackup(1);
  }
  cv_.notify_all();
  // Destroyed from a callback: that thread ends when the callback returns
  // (and may still arm the backup's descriptor, which then stays open).
  bool detached = false;
  for (std::thread* t : {&thread_, &backup_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
      detached = true;
    } else {
      t->join();
    }
  }
  if (backupFd_ >= 0 && !detached) {
    ::close(backupFd_);
    backupFd_ = -1;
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

// A parked deadline: until its time, a wake, another deadline or another
// schedule (false), each of which notifies under mu_.
bool LinuxTimer::waitParked(uint64_t word, uint32_t gen) {
  const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(timeOf(word))};
  std::unique_lock<std::mutex> lk(mu_);
  while (gen_.load() == gen && deadlineNs_.load() == word && !wakePending_.load() &&
         LinuxClock_nowNs() < timeOf(word)) {
    cv_.wait_until(lk, until);
  }
  return gen_.load() == gen;
}

// The backup's takeover time for a deadline word: a parked one is due at a
// pending wake.
uint64_t LinuxTimer::takeoverAt(uint64_t word) const {
  uint64_t due = timeOf(word);
  if (isParked(word) && wakePending_.load()) {
    const uint64_t at = wakeAtNs_.load();
    if (at < due) due = at;
  }
  return due + TIMER_TAKEOVER_NS;
}

// Absolute CLOCK_MONOTONIC time of the backup's next look; a time in the
// past wakes it at once.
void LinuxTimer::armBackup(uint64_t atNs) const {
  if (backupFd_ < 0) return;
  itimerspec its{};
  its.it_value = timespecOf(atNs == 0 ? 1 : atNs);
  timerfd_settime(backupFd_, TFD_TIMER_ABSTIME, &its, nullptr);
}

// The deadline the callback asked for, else the next one on the period grid.
// Only the period grid skips expiries that a callback ran past (instead of
// queuing a burst: the owner catches up from its own clock). Example: period
// 1010 us, callback ends 2500 us after the deadline -> skip 2 expiries, next
// at deadline + 3030 us. An asked deadline already past calls back at once:
// the owner asked for it knowing what it owes. After a park (not counted)
// the grid starts at the callback.
uint64_t LinuxTimer::nextDeadline(uint64_t deadline, uint64_t period, bool counted) {
  const uint64_t asked = askedDeadlineNs_.exchange(0, std::memory_order_relaxed);
  const uint64_t done = LinuxClock_nowNs();
  if (asked != 0 && asked <= done + 4 * period) return evenUp(asked);
  deadline += period;
  if (done >= deadline) {
    const uint64_t skip = (done - deadline) / period + 1;
    deadline += skip * period;
    if (counted) st(late_.missed, ld(late_.missed) + skip);
  }
  return evenUp(deadline);
}

// The primary keeps the backup off the CPU it runs on, so that a CPU that
// stalls (on a virtual machine the host may not run it for milliseconds)
// holds up at most one of the two. A system call only when it moved.
void LinuxTimer::avoidCpu(int cpu) {
  const int tid = backupTid_.load(std::memory_order_relaxed);
  if (cpu == avoiding_ || cpu < 0 || tid == 0 || CPU_COUNT(&allowed_) < 2 || !CPU_ISSET(cpu, &allowed_)) return;
  cpu_set_t set = allowed_;
  CPU_CLR(cpu, &set);
  if (sched_setaffinity(tid, sizeof(set), &set) != 0) return;
  avoiding_ = cpu;
  // Its next look may be armed on this CPU: a look at once moves it.
  armBackup(1);
}

// Waits until the deadline that another thread claimed has moved on (its
// callback returned) or the schedule changed.
void LinuxTimer::waitMoved(uint64_t word, uint32_t gen) const {
  while (deadlineNs_.load() == word && gen_.load() == gen) {
    timespec pause{0, 20000};
    nanosleep(&pause, nullptr);
  }
}

// Whichever thread claims a deadline word first calls back for it.
bool LinuxTimer::claim(uint64_t word) {
  uint64_t last = claimedNs_.load();
  if (deadlineNs_.load() != word || last == word || !claimedNs_.compare_exchange_strong(last, word)) return false;
  if (isParked(word)) {
    // A wake from here on refuses the park that this callback may ask for.
    std::lock_guard<std::mutex> lk(mu_);
    wakePending_.store(false);
  }
  return true;
}

// The callback for a claimed word, then the next deadline. A parked word's
// callback counts no lateness.
void LinuxTimer::callBack(uint64_t word, uint32_t gen, uint64_t period, bool backup) {
  const uint64_t woke = LinuxClock_nowNs();
  inCallback_.store(true);
  if (gen_.load() != gen) {
    inCallback_.store(false);
    return;
  }
  if (!isParked(word)) LatenessHistogram_add(&late_, woke - timeOf(word));
  if (backup) st(late_.takeovers, ld(late_.takeovers) + 1);
  cb_(ctx_);
  inCallback_.store(false);
  publish(word, woke, period);
}

// Stores the next deadline word, unless an arm replaced the one claimed
// (the backup arms its own look from it). A park asked for
// becomes a parked word (due at once when a wake came during the callback).
// The thread that may wait on a parked word learns of the change under mu_.
void LinuxTimer::publish(uint64_t claimed, uint64_t wokeNs, uint64_t period) {
  const uint64_t park = askedParkNs_.exchange(0, std::memory_order_relaxed);
  if (park != 0) {
    askedDeadlineNs_.store(0, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lk(mu_);
      uint64_t next = evenUp(park) | 1u;
      if (wakePending_.load()) {
        wakePending_.store(false);
        next = evenUp(LinuxClock_nowNs()) | 1u;
      }
      deadlineNs_.compare_exchange_strong(claimed, next);
    }
    cv_.notify_all();
    return;
  }
  const bool parked = isParked(claimed);
  const uint64_t next = nextDeadline(parked ? wokeNs : timeOf(claimed), period, !parked);
  if (parked) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      deadlineNs_.compare_exchange_strong(claimed, next);
    }
    cv_.notify_all();
  } else {
    deadlineNs_.compare_exchange_strong(claimed, next);
  }
}

// The primary wakes at each deadline (a parked one: at its time or a wake);
// whichever thread claims a deadline first calls back and sets the next one;
// the other finds it claimed and waits for the next.
void LinuxTimer::runPrimary(uint32_t gen, uint64_t period) {
  for (;;) {
    const uint64_t word = deadlineNs_.load();
    if (isParked(word) ? !waitParked(word, gen) : !sleepUntil(word, gen, true)) return;
    if (deadlineNs_.load() != word) continue;  // moved while it waited
    const int cpu = sched_getcpu();
    avoidCpu(cpu);
    if (!claim(word)) {
      waitMoved(word, gen);
      continue;
    }
    callBack(word, gen, period, false);
    if (gen_.load() != gen) return;
  }
}

// The backup arms its timerfd itself, from its own CPU: a kernel timer
// fires on the CPU that armed it, so one the primary armed would stall with
// the primary's CPU (a vCPU the host does not run), which is the stall the
// backup is for. It looks at each deadline + TIMER_TAKEOVER_NS (at most once
// every TIMER_WATCH_NS): a deadline still unclaimed then is its to call back
// for; one the primary runs (late, or long) it looks at again a period later.
// Kicks from other threads (a schedule change, a wake) arm it once from
// theirs, and its next look is armed from its own CPU again.
// Every deadline at periods of TIMER_WATCH_NS and more; shorter ones every
// few, on the deadlines' phase, spaced from the look armed before (not from
// the wake, which may be late, or early for a kick: that look stays).
uint64_t LinuxTimer::nextLook(uint64_t word, uint64_t armedNs, uint64_t nowNs, uint64_t period) const {
  uint64_t due = takeoverAt(word);
  if (isParked(word) || period >= TIMER_WATCH_NS) return due;
  if (nowNs < armedNs) return due < armedNs ? due : armedNs;
  const uint64_t watch = armedNs + TIMER_WATCH_NS;
  if (due < watch) due += (watch - due + period - 1) / period * period;
  return due;
}

void LinuxTimer::runBackup(uint32_t gen, uint64_t period) {
  uint64_t armed = takeoverAt(deadlineNs_.load());
  armBackup(armed);
  for (;;) {
    uint64_t expirations = 0;
    if (read(backupFd_, &expirations, sizeof expirations) < 0 && errno != EINTR && errno != EAGAIN) return;
    if (gen_.load() != gen) return;
    st(late_.backupWakes, ld(late_.backupWakes) + 1);
    const uint64_t word = deadlineNs_.load();
    const uint64_t now = LinuxClock_nowNs();
    if (!backupOn_.load(std::memory_order_relaxed) || now < takeoverAt(word)) {
      armed = nextLook(word, armed, now, period);
    } else if (!claim(word)) {
      armed = now + period;
    } else {
      callBack(word, gen, period, true);
      armed = nextLook(deadlineNs_.load(), armed, LinuxClock_nowNs(), period);
    }
    armBackup(armed);
  }
}

void LinuxTimer::run(bool backup) {
  pthread_setname_np(pthread_self(), backup ? "sx-timer-backup" : "sx-timer");
  if (backup) backupTid_.store(static_cast<int>(syscall(SYS_gettid)));
  const EngineRtPolicy policy = LinuxRealtime_enterFifo(LINUX_TIMER_FIFO_PRIORITY, !backup);
  if (!backup) rtPolicy_.store(policy);
  // Its stack's top, locked once: no callback takes a page fault there.
  LinuxMemory_lockThreadStack();
  std::unique_lock<std::mutex> lk(mu_);
  while (!quit_.load()) {
    if (!armed_) {
      cv_.wait(lk);
      continue;
    }
    const uint32_t gen = gen_.load();
    const uint64_t period = periodNs_;
    lk.unlock();
    if (backup) {
      runBackup(gen, period);
    } else {
      runPrimary(gen, period);
    }
    lk.lock();
    // A schedule that ended with no new one yet: wait for arm.
    if (gen_.load() == gen) cv_.wait(lk);
  }
}
