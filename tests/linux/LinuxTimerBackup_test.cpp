// The backup timer thread and parking: the backup looks at each period and
// takes over a primary that is held up (here by a
// signal handler that sleeps in it, as a stalled CPU would hold it); a parked
// timer calls back at its time or at a wake, counts no lateness for that
// callback, and a wake during the callback that parks refuses the park.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "TimerKit.h"
#include "driver/linux/LinuxClock.h"
#include "driver/linux/LinuxTimer.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t HOUR_NS = 3'600'000'000'000ull;

int threadId() { return static_cast<int>(syscall(SYS_gettid)); }

// Holds up the thread it is delivered to for kStallMs.
constexpr int kStallMs = 20;
std::atomic<bool> g_stalled{false};
void stallHandler(int) {
  g_stalled.store(true);
  timespec ts{0, kStallMs * 1'000'000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
  g_stalled.store(false);
}

struct StallSignal {
  struct sigaction old {};
  StallSignal() {
    struct sigaction sa {};
    sa.sa_handler = stallHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
  }
  ~StallSignal() { sigaction(SIGUSR1, &old, nullptr); }
  // Holds up thread tid and returns once its handler has ended.
  static void stall(int tid) {
    syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
    eventually([] { return g_stalled.load(); }, 1000ms);
    eventually([] { return !g_stalled.load(); }, 5000ms);
  }
};

// Every callback's time, thread, and whether a stall was on; plans[n] says
// what callback n asks for.
struct Log {
  static constexpr int MAX = 8192;
  enum Plan : uint8_t { none, parkFar, parkNear, parkFarAndHold };
  LinuxTimer* timer = nullptr;
  uint64_t at[MAX] = {};
  int tid[MAX] = {};
  bool duringStall[MAX] = {};
  uint64_t parkedUntil[MAX] = {};
  Plan plans[MAX] = {};
  std::atomic<int> count{0};
  std::atomic<bool> holding{false};  // parkFarAndHold: inside, until released
  std::atomic<bool> release{false};
  static void cb(void* ctx) {
    auto* l = static_cast<Log*>(ctx);
    const int n = l->count.load();
    if (n >= MAX) return;
    l->at[n] = LinuxClock_nowNs();
    l->tid[n] = threadId();
    l->duringStall[n] = g_stalled.load();
    if (l->plans[n] == parkFar || l->plans[n] == parkFarAndHold) l->parkedUntil[n] = l->at[n] + HOUR_NS;
    if (l->plans[n] == parkNear) l->parkedUntil[n] = l->at[n] + 30'000'000;
    if (l->parkedUntil[n] != 0) l->timer->park(l->parkedUntil[n]);
    if (l->plans[n] == parkFarAndHold) {
      l->holding.store(true);
      eventually([l] { return l->release.load(); });
    }
    l->count.store(n + 1);
  }
};

// Callbacks whose start was at least 300 us past its period's expiry (the
// expiries lie on a grid from armedAt + firstNs; lateness below a period).
int lateCallbacks(const Log& log, int n, uint64_t gridStart, uint64_t period = PERIOD_NS) {
  int late = 0;
  for (int k = 0; k < n; ++k) {
    if ((log.at[k] - gridStart) % period >= std::min<uint64_t>(300'000, period / 2)) ++late;
  }
  return late;
}

}  // namespace

// The backup looks once a period from its own CPU (a timer the primary
// armed would stall with the primary's CPU), once every few periods when
// they are shorter than TIMER_WATCH_NS, and a look at a callback the primary
// started in time leaves it to the primary: no more looks than that (and a
// second look for each late callback), no takeover of one in time.
class LinuxTimerBackupLooks : public ::testing::TestWithParam<uint64_t> {};

TEST_P(LinuxTimerBackupLooks, AtEachPeriodOrEveryFewAndLeavesInTimeCallbacksToThePrimary) {
  const uint64_t period = GetParam();
  Log log;
  LinuxTimer timer;
  log.timer = &timer;
  ASSERT_TRUE(timer.allocate(&Log::cb, &log));
  const uint64_t firstNs = 2'000'000;
  const uint64_t armedAt = LinuxClock_nowNs();
  timer.arm(firstNs, period);
  ASSERT_TRUE(eventually([&] { return log.count.load() >= 1000; }));
  const LatenessSummary s = timer.lateness();
  const int n = log.count.load();
  timer.cancel();
  const int late = lateCallbacks(log, n, armedAt + firstNs, period);
  const uint64_t every = (TIMER_WATCH_NS + period - 1) / period;  // periods between looks
  const uint64_t looks = static_cast<uint64_t>(n) / every;
  EXPECT_LE(s.backupWakes, looks + 2 * static_cast<uint64_t>(late) + 2)
      << n << " callbacks, " << late << " of them late, " << s.takeovers << " taken over";
  EXPECT_GE(s.backupWakes, looks / 2) << "the backup does not look every " << every << " periods";
  EXPECT_LE(s.takeovers, static_cast<uint64_t>(late)) << "the backup took over callbacks that were in time";
}

INSTANTIATE_TEST_SUITE_P(Periods, LinuxTimerBackupLooks, ::testing::Values(PERIOD_NS, uint64_t{130'000}),
                         [](const ::testing::TestParamInfo<uint64_t>& i) {
                           return "period" + std::to_string(i.param / 1000) + "us";
                         });

// A primary held up outside its callback (the signal lands in its sleep):
// the backup calls back on its own thread while the primary is held, every
// callback after its expiry and none overlapping another.
TEST(LinuxTimerBackup, TakesOverAPrimaryThatIsHeldUp) {
  StallSignal signal;
  Log log;
  LinuxTimer timer;
  ASSERT_TRUE(TimerKit_start(timer, log));
  ASSERT_TRUE(eventually([&] { return log.count.load() >= 20; }));
  const int primary = log.tid[10];
  bool tookOver = false;
  // A signal that lands inside a callback holds up the callback instead:
  // no takeover then, so try again.
  for (int attempt = 0; attempt < 5 && !tookOver; ++attempt) {
    const int before = log.count.load();
    StallSignal::stall(primary);
    const int after = log.count.load();
    for (int k = before; k < after && k < Log::MAX; ++k)
      tookOver = tookOver || (log.duringStall[k] && log.tid[k] != primary);
  }
  const LatenessSummary s = timer.lateness();
  timer.cancel();
  EXPECT_TRUE(tookOver) << "no callback ran on another thread while the primary was held up";
  EXPECT_GE(s.takeovers, 1u);
}

// Park far, wake: the callback after the wake is no period (the lateness
// count leaves it out, nothing is missed) and the timer runs its period
// from there; park near: the callback comes at the park's time, not before.
// While parked the backup does not wake.
TEST(LinuxTimerBackup, ParkedTimerCallsBackAtItsTimeOrAtAWake) {
  Log log;
  LinuxTimer timer;
  log.plans[3] = Log::parkFar;
  log.plans[4] = Log::parkFar;  // the wake's callback parks again
  log.plans[10] = Log::parkNear;
  ASSERT_TRUE(TimerKit_start(timer, log));
  ASSERT_TRUE(eventually([&] { return log.count.load() >= 4; }));
  // (A backup that looked at a late callback before the park is done by now.)
  std::this_thread::sleep_for(5ms);
  const uint64_t wakesBefore = timer.lateness().backupWakes;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(log.count.load(), 4) << "a callback while parked";
  const LatenessSummary parked = timer.lateness();
  EXPECT_EQ(parked.count, 4u);
  EXPECT_EQ(parked.backupWakes, wakesBefore) << "the backup woke while parked";

  timer.wake();
  ASSERT_TRUE(eventually([&] { return log.count.load() >= 5; }));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(log.count.load(), 5) << "callback 4 parked again";
  timer.wake();
  ASSERT_TRUE(eventually([&] { return log.count.load() >= 12; }));
  timer.cancel();
  const LatenessSummary s = timer.lateness();
  // Callbacks 0..3 and 6.. are periods; 4 and 5 end parks, 11 too.
  EXPECT_EQ(s.count, static_cast<uint64_t>(log.count.load() - 3));
  // The parks lasted over 40 periods; a loaded machine may make a callback
  // miss an expiry or two of its own, a park counted would be dozens.
  EXPECT_LT(s.missed, 10u) << "a park counted as missed expiries";
  EXPECT_LT(log.at[6] - log.at[5], 50 * PERIOD_NS) << "no period after the wake";
  EXPECT_GE(log.at[11], log.parkedUntil[10]) << "called back before the park's time";
}

// A wake that comes while the callback that parks still runs: that park is
// refused (the next callback comes at once), so the wake is not lost.
TEST(LinuxTimerBackup, WakeDuringTheParkingCallbackRefusesThePark) {
  Log log;
  LinuxTimer timer;
  log.plans[3] = Log::parkFarAndHold;
  ASSERT_TRUE(TimerKit_start(timer, log));
  ASSERT_TRUE(eventually([&] { return log.holding.load(); }));
  timer.wake();
  log.release.store(true);
  EXPECT_TRUE(eventually([&] { return log.count.load() >= 6; })) << "the park took the wake";
  timer.cancel();
}

// Parked, the primary held up, a wake: the backup takes the wake's callback
// over TIMER_TAKEOVER_NS after it.
TEST(LinuxTimerBackup, TakesOverAWakeThePrimaryCannotServe) {
  StallSignal signal;
  Log log;
  LinuxTimer timer;
  log.plans[3] = Log::parkFar;
  ASSERT_TRUE(TimerKit_start(timer, log));
  ASSERT_TRUE(eventually([&] { return log.count.load() >= 4; }));
  const int primary = log.tid[2];
  std::thread waker([&] {
    eventually([] { return g_stalled.load(); }, 1000ms);
    timer.wake();
  });
  StallSignal::stall(primary);
  waker.join();
  ASSERT_TRUE(eventually([&] { return log.count.load() >= 5; }));
  timer.cancel();
  EXPECT_NE(log.tid[4], primary);
  EXPECT_TRUE(log.duringStall[4]);
}
