// The engine's periodic high-resolution timer on Linux: a thread that sleeps
// with absolute clock_nanosleep on CLOCK_MONOTONIC to each expiry and calls the
// callback there, and a backup thread on another CPU that calls back instead
// when the first has not started TIMER_TAKEOVER_NS after the expiry. The
// backup arms its own timerfd from its own CPU for each expiry plus the
// takeover time (a timer the primary armed would fire on the primary's CPU
// and stall with it). The callback may name the next expiry itself
// (nextExpiryAt: the engine's media period grid); else the next is one
// period on; or it may park the timer (no callback until a time or a wake).
// SCHED_FIFO when the process may use it, else through the desktop's
// real-time broker (LinuxRealtime), else normal priority with a warning in
// the log.
//
// Contract (EngineTimer): a callback every period that may fire late; missed
// expiries are not queued up (the callback's owner catches up, as the tick
// does); cancel stops further callbacks; destroy waits for a running callback.
#pragma once

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "myAes67Comm/EnginePlatform.h"

// Lateness of the callbacks since the last arm: wake time minus expiry time,
// in 1 us bins up to LATENESS_BINS us, the rest in one overflow bin.
inline constexpr int LATENESS_BINS = 4000;
// How long after a deadline the backup thread takes over a callback that the
// primary has not started: above the primary's ordinary lateness under load
// (p99.9 up to ~360 us with a CPU hog per CPU), well below a period.
inline constexpr uint64_t TIMER_TAKEOVER_NS = 400'000;
// The backup looks at one expiry in each stretch this long (every expiry at
// periods of 0.75 ms and more): a stall is taken over within this plus the
// takeover time, at one wake-up of the backup per look.
inline constexpr uint64_t TIMER_WATCH_NS = 750'000;

struct LatenessSummary {
  uint64_t count;
  uint64_t missed;       // expiries skipped because a callback ran past them
  uint64_t takeovers;    // callbacks the backup thread ran
  uint64_t backupWakes;  // times the backup thread woke to look at an expiry
  uint64_t p50Us;        // upper edges of the bins; max exact
  uint64_t p99Us;
  uint64_t p999Us;
  uint64_t maxNs;
};

struct LatenessHistogram {
  uint32_t bins[LATENESS_BINS + 1];
  uint64_t count;
  uint64_t missed;
  uint64_t takeovers;
  uint64_t backupWakes;
  uint64_t maxNs;
};

// Adds one lateness. Context: the thread that calls back (one at a time).
void LatenessHistogram_add(LatenessHistogram* h, uint64_t latenessNs);
void LatenessHistogram_clear(LatenessHistogram* h);
// Percentiles of what was added. Context: any (reads whole words).
LatenessSummary LatenessHistogram_summary(const LatenessHistogram& h);

class LinuxTimer final : public EngineTimer {
 public:
  LinuxTimer() = default;
  ~LinuxTimer() override { destroy(); }
  LinuxTimer(const LinuxTimer&) = delete;
  LinuxTimer& operator=(const LinuxTimer&) = delete;

  // Starts the timer thread, disarmed. A second allocate replaces the first
  // timer. Context: init.
  bool allocate(Callback cb, void* ctx) override;
  bool isAllocated() const override;
  // First expiry firstNs from now, then every periodNs; re-arming restarts the
  // schedule and the lateness figures. Context: control request.
  void arm(uint64_t firstNs, uint64_t periodNs) override;
  // Returns once no callback runs and none will start until the next arm
  // (from inside the callback it returns at once). Context: control request.
  void cancel() override;
  // Cancels, ends the thread and waits for it. Context: unload.
  void destroy() override;
  // The next expiry at clockNs (LinuxClock time) instead of one period on; a
  // deadline more than four periods ahead is taken as a clock step and the
  // timer keeps its period. Context: the callback.
  void nextExpiryAt(uint64_t clockNs) override { askedDeadlineNs_.store(clockNs, std::memory_order_relaxed); }
  // No callback until clockNs (however far) or a wake, instead of the next
  // expiry; the callback that ends the park is no period: no lateness, no
  // missed expiries, and the next expiry counts from its start. Context: the
  // callback.
  void park(uint64_t clockNs) override { askedParkNs_.store(clockNs | 1u, std::memory_order_relaxed); }
  // Ends a park with a callback at once (the backup takes it over as any
  // other when the primary has not started it TIMER_TAKEOVER_NS later); a
  // wake during a callback refuses the park that callback asks for. Context:
  // any but the callback.
  void wake() override;
  EngineRtPolicy rtPolicy() const override { return rtPolicy_.load(); }

  // Wakes this long before each expiry and spins on the clock for the rest:
  // trades CPU time (at most earlyNs per period) for a smaller wake-up
  // lateness where the kernel or hypervisor wakes sleepers late. 0 (the
  // default) sleeps all the way. Context: any; takes effect at the next expiry.
  void setWakeEarlyNs(uint64_t earlyNs) { wakeEarlyNs_.store(earlyNs); }

  // Whether the backup thread takes over late callbacks (default on; off
  // only to measure what it buys: it still looks at each period, and leaves
  // every callback to the primary). Context: any; takes effect at once.
  void setBackup(bool on) { backupOn_.store(on); }

  LatenessSummary lateness() const { return LatenessHistogram_summary(late_); }
  // Whether the timer thread runs under SCHED_FIFO, by either road (valid
  // once allocated).
  bool realtime() const { return rtPolicy_.load() != EngineRtPolicy::other; }

 private:
  void run(bool backup);
  void runPrimary(uint32_t gen, uint64_t period);
  void runBackup(uint32_t gen, uint64_t period);
  bool sleepUntil(uint64_t deadlineNs, uint32_t gen, bool spin) const;
  bool waitParked(uint64_t word, uint32_t gen);
  void waitMoved(uint64_t word, uint32_t gen) const;
  bool claim(uint64_t word);
  void callBack(uint64_t word, uint32_t gen, uint64_t period, bool backup);
  void publish(uint64_t claimed, uint64_t wokeNs, uint64_t period);
  uint64_t nextDeadline(uint64_t deadline, uint64_t period, bool counted);
  uint64_t takeoverAt(uint64_t word) const;
  uint64_t nextLook(uint64_t word, uint64_t armedNs, uint64_t nowNs, uint64_t period) const;
  void armBackup(uint64_t atNs) const;
  void avoidCpu(int cpu);
  void waitForCallback() const;

  Callback cb_ = nullptr;
  void* ctx_ = nullptr;
  std::thread thread_;  // the primary
  std::thread backup_;
  int backupFd_ = -1;  // the backup's timerfd, armed from its own thread but for kicks
  std::atomic<int> backupTid_{0};
  cpu_set_t allowed_{};  // the CPUs the process may use (at allocate)
  int avoiding_ = -1;    // the CPU the backup is kept off (primary only)
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_: the schedule that arm sets.
  bool armed_ = false;
  uint64_t periodNs_ = 0;
  // The next deadline word (set by arm, then by whichever thread called
  // back) and the last one a thread claimed. A deadline is even; an odd word
  // is a parked deadline, due at its time or once a wake is pending.
  std::atomic<uint64_t> deadlineNs_{0};
  std::atomic<uint64_t> claimedNs_{0};
  // Set under mu_ by wake; cleared under mu_ by the claim of a parked
  // deadline and by a park it refuses.
  std::atomic<bool> wakePending_{false};
  std::atomic<uint64_t> wakeAtNs_{0};
  std::atomic<bool> backupOn_{true};
  // Changes on every arm and cancel; a callback starts only if the schedule
  // it was computed from is still current.
  std::atomic<uint32_t> gen_{0};
  std::atomic<bool> inCallback_{false};
  std::atomic<bool> quit_{false};
  std::atomic<bool> allocated_{false};
  std::atomic<EngineRtPolicy> rtPolicy_{EngineRtPolicy::other};
  std::atomic<uint64_t> askedDeadlineNs_{0};  // 0: none; written and read by the thread in the callback
  std::atomic<uint64_t> askedParkNs_{0};      // 0: none; odd otherwise; as askedDeadlineNs_
  std::atomic<uint64_t> wakeEarlyNs_{0};
  LatenessHistogram late_{};
};
