// The timer thread and clock: periodic callbacks never before their expiry,
// cancel that stops them, cancel and destroy that wait for a running callback,
// and the lateness percentiles.
#include "driver/linux/LinuxTimer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TimerKit.h"
#include "driver/linux/LinuxClock.h"
#include "driver/linux/LinuxRealtime.h"

namespace {

using namespace std::chrono_literals;

struct Recorder {
  static constexpr int MAX = 4096;
  uint64_t at[MAX] = {};
  std::atomic<int> count{0};
  std::atomic<int> stallAt{-1};  // callback number that stalls
  std::atomic<int> stallMs{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> done{false};
  static void cb(void* ctx) {
    auto* r = static_cast<Recorder*>(ctx);
    const int n = r->count.load();
    if (n < MAX) r->at[n] = LinuxClock_nowNs();
    if (n == r->stallAt.load()) {
      r->inside.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(r->stallMs.load()));
      r->done.store(true);
    }
    r->count.store(n + 1);
  }
};

TEST(LinuxClock, IsClockMonotonicInNanoseconds) {
  timespec a{}, b{};
  clock_gettime(CLOCK_MONOTONIC, &a);
  const uint64_t ns = LinuxClock_nowNs();
  clock_gettime(CLOCK_MONOTONIC, &b);
  const uint64_t lo = static_cast<uint64_t>(a.tv_sec) * 1000000000ull + static_cast<uint64_t>(a.tv_nsec);
  const uint64_t hi = static_cast<uint64_t>(b.tv_sec) * 1000000000ull + static_cast<uint64_t>(b.tv_nsec);
  EXPECT_GE(ns, lo);
  EXPECT_LE(ns, hi);
  LinuxClock clock;
  EXPECT_GE(clock.nowNs(), ns);
}

TEST(LinuxTimer, FiresEveryPeriodNeverBeforeItsExpiry) {
  struct Case {
    const char* name;
    uint64_t wakeEarlyNs;
  };
  const Case cases[] = {{"sleeps all the way", 0}, {"wakes 300 us early and spins", 300'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    LinuxTimer timer;
    ASSERT_TRUE(timer.allocate(&Recorder::cb, &rec));
    EXPECT_TRUE(timer.isAllocated());
    timer.setWakeEarlyNs(c.wakeEarlyNs);
    const uint64_t firstNs = 2'000'000;
    const uint64_t armedAt = LinuxClock_nowNs();
    timer.arm(firstNs, PERIOD_NS);
    ASSERT_TRUE(eventually([&] { return rec.count.load() >= 100; }));
    timer.cancel();
    const int n = rec.count.load();
    // Callback k belongs to expiry first + k * period (or a later one when
    // expiries were missed); it may be late, never early.
    for (int k = 0; k < n; ++k) {
      SCOPED_TRACE(k);
      EXPECT_GE(rec.at[k], armedAt + firstNs + static_cast<uint64_t>(k) * PERIOD_NS);
      if (k > 0) {
        EXPECT_GT(rec.at[k], rec.at[k - 1]);
      }
    }
    const LatenessSummary late = timer.lateness();
    EXPECT_EQ(late.count, static_cast<uint64_t>(n));
    EXPECT_LE(late.p50Us, late.p99Us);
    EXPECT_LE(late.p99Us, late.p999Us);
    EXPECT_LE(late.p999Us * 1000, late.maxNs + 1000);
  }
}

TEST(LinuxTimer, CancelStopsCallbacksAndArmRestartsThem) {
  Recorder rec;
  LinuxTimer timer;
  ASSERT_TRUE(timer.allocate(&Recorder::cb, &rec));
  timer.arm(0, PERIOD_NS);
  ASSERT_TRUE(eventually([&] { return rec.count.load() >= 5; }));
  timer.cancel();
  const int stopped = rec.count.load();
  std::this_thread::sleep_for(20 * std::chrono::nanoseconds(PERIOD_NS));
  EXPECT_EQ(rec.count.load(), stopped) << "a callback ran after cancel returned";
  timer.arm(PERIOD_NS, PERIOD_NS);
  EXPECT_TRUE(eventually([&] { return rec.count.load() >= stopped + 5; }));
  timer.destroy();
  EXPECT_FALSE(timer.isAllocated());
  const int destroyed = rec.count.load();
  std::this_thread::sleep_for(20 * std::chrono::nanoseconds(PERIOD_NS));
  EXPECT_EQ(rec.count.load(), destroyed);
}

// Both cancel and destroy return only after a running callback has ended.
TEST(LinuxTimer, CancelAndDestroyWaitForARunningCallback) {
  struct Case {
    const char* name;
    bool destroy;
  };
  const Case cases[] = {{"cancel", false}, {"destroy", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.stallAt.store(3);
    rec.stallMs.store(60);
    LinuxTimer timer;
    ASSERT_TRUE(timer.allocate(&Recorder::cb, &rec));
    timer.arm(0, PERIOD_NS);
    ASSERT_TRUE(eventually([&] { return rec.inside.load(); }));
    if (c.destroy) {
      timer.destroy();
    } else {
      timer.cancel();
    }
    EXPECT_TRUE(rec.done.load()) << "returned while the callback was still running";
    EXPECT_EQ(rec.count.load(), 4) << "no callback may start after the stalled one";
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rec.count.load(), 4);
  }
}

TEST(LinuxTimer, LateCallbackSkipsMissedExpiriesInsteadOfBursting) {
  Recorder rec;
  rec.stallAt.store(2);
  rec.stallMs.store(5);  // about 5 periods
  LinuxTimer timer;
  ASSERT_TRUE(timer.allocate(&Recorder::cb, &rec));
  const uint64_t armedAt = LinuxClock_nowNs();
  timer.arm(PERIOD_NS, PERIOD_NS);
  ASSERT_TRUE(eventually([&] { return rec.count.load() >= 6; }));
  timer.cancel();
  const LatenessSummary late = timer.lateness();
  EXPECT_GE(late.missed, 4u);
  // The callback after the stall waits for the next expiry on the grid.
  const uint64_t stallEnd = rec.at[2] + 5'000'000;
  EXPECT_GE(rec.at[3], stallEnd);
  const uint64_t sinceFirst = rec.at[3] - (armedAt + PERIOD_NS);
  EXPECT_GE(sinceFirst / PERIOD_NS, 7u);  // expiry index >= 2 + 5
}

TEST(LinuxTimer, FarFirstExpiryDoesNotHoldUpDestroy) {
  Recorder rec;
  LinuxTimer timer;
  ASSERT_TRUE(timer.allocate(&Recorder::cb, &rec));
  timer.arm(3'600'000'000'000ull, PERIOD_NS);  // an hour away
  std::this_thread::sleep_for(5ms);
  timer.destroy();
  EXPECT_EQ(rec.count.load(), 0);
  EXPECT_FALSE(timer.isAllocated());
}

TEST(LinuxTimer, NothingHappensBeforeArmOrWithoutAllocate) {
  Recorder rec;
  LinuxTimer idle;
  EXPECT_FALSE(idle.isAllocated());
  idle.arm(0, PERIOD_NS);  // no thread: nothing to arm
  idle.cancel();
  idle.destroy();
  LinuxTimer timer;
  EXPECT_FALSE(timer.allocate(nullptr, nullptr));
  ASSERT_TRUE(timer.allocate(&Recorder::cb, &rec));
  timer.arm(0, 0);  // a zero period is refused
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec.count.load(), 0);
}

// In a child that has dropped root (no CAP_SYS_NICE, RLIMIT_RTPRIO 0): two
// timers both fall back to normal priority, still fire, and the log says so
// once.
TEST(LinuxTimer, WithoutPermissionRunsAtNormalPriorityAndSaysSoOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
  int pipeFd[2];
  ASSERT_EQ(pipe(pipeFd), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipeFd[1], 2);
    // No real-time broker either: the system bus is out of reach.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    Recorder rec;
    LinuxTimer first, second;
    if (!first.allocate(&Recorder::cb, &rec) || !second.allocate(&Recorder::cb, &rec)) _exit(4);
    first.arm(0, PERIOD_NS);
    const bool fired = eventually([&] { return rec.count.load() >= 5; });
    first.destroy();
    second.destroy();
    _exit(first.realtime() || second.realtime() ? 5 : fired ? 0 : 6);
  }
  close(pipeFd[1]);
  std::string log;
  char buf[512];
  ssize_t n = 0;
  while ((n = read(pipeFd[0], buf, sizeof(buf))) > 0) log.append(buf, static_cast<size_t>(n));
  close(pipeFd[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop root, 4: allocate, 5: SCHED_FIFO took, 6: no callbacks";
  size_t said = 0;
  const std::string warning = "warning: no real-time priority";
  for (size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u) << log;
}

LatenessHistogram histogramOf(const std::vector<std::pair<uint64_t, int>>& samples) {
  LatenessHistogram h{};
  for (const auto& [ns, times] : samples) {
    for (int i = 0; i < times; ++i) LatenessHistogram_add(&h, ns);
  }
  return h;
}

TEST(LatenessHistogram, PercentilesAreBinUpperEdgesAndMaxIsExact) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, int>> samples;  // lateness ns, how many
    uint64_t count, p50, p99, p999, maxNs;
  };
  const Case cases[] = {
      {"empty", {}, 0, 0, 0, 0, 0},
      {"all in one bin", {{5'400, 1000}}, 1000, 6, 6, 6, 5'400},
      {"tail at 99.9 %", {{1'500, 990}, {50'500, 9}, {3'000'000, 1}}, 1000, 2, 2, 51, 3'000'000},
      {"p99 just inside the tail", {{1'500, 989}, {20'500, 11}}, 1000, 2, 21, 21, 20'500},
      {"whole microseconds", {{20'000, 4}}, 4, 20, 20, 20, 20'000},
      {"beyond the bins", {{10'000'000, 3}}, 3, 10'000, 10'000, 10'000, 10'000'000},
      {"zero lateness", {{0, 10}}, 10, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LatenessSummary s = LatenessHistogram_summary(histogramOf(c.samples));
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.p50Us, c.p50);
    EXPECT_EQ(s.p99Us, c.p99);
    EXPECT_EQ(s.p999Us, c.p999);
    EXPECT_EQ(s.maxNs, c.maxNs);
  }
}

}  // namespace

namespace {

// Asks, from each callback, for the next one at a deadline of its own: a
// jagged grid 0.6 to 2.4 periods on, or (every fifth) 100 periods on, which
// the timer takes for a clock step and replaces by its period.
struct Asker {
  static constexpr int MAX = 400;
  LinuxTimer* timer = nullptr;
  uint64_t at[MAX] = {};
  uint64_t asked[MAX] = {};  // 0: the timer's own period
  std::atomic<int> count{0};
  static void cb(void* ctx) {
    auto* a = static_cast<Asker*>(ctx);
    const int n = a->count.load();
    if (n >= MAX) return;
    a->at[n] = LinuxClock_nowNs();
    const uint64_t on = n % 5 == 4 ? 100 * PERIOD_NS : PERIOD_NS * (6 + static_cast<uint64_t>(n % 4) * 6) / 10;
    a->asked[n] = n % 5 == 4 ? 0 : a->at[n] + on;
    a->timer->nextExpiryAt(a->at[n] + on);
    a->count.store(n + 1);
  }
};

}  // namespace

TEST(LinuxTimer, WakesAtTheDeadlineTheCallbackAsksForNeverBefore) {
  Asker a;
  LinuxTimer timer;
  ASSERT_TRUE(TimerKit_start(timer, a));
  ASSERT_TRUE(eventually([&] { return a.count.load() >= 200; }));
  timer.cancel();
  for (int n = 1; n < 200; ++n) {
    SCOPED_TRACE(n);
    if (a.asked[n - 1] != 0) {
      EXPECT_GE(a.at[n], a.asked[n - 1]);
    } else {
      // A deadline 100 periods on is not waited for: the next one comes a
      // period after the expiry before (never before it, never 100 periods on).
      EXPECT_LT(a.at[n] - a.at[n - 1], 50 * PERIOD_NS);
    }
  }
}

TEST(LinuxRealtime, BrokerPriorityKeepsTheTimerAboveTheReceiveThread) {
  const struct {
    int ours, max, want;
  } cases[] = {{80, 20, 20}, {70, 20, 10}, {10, 20, 1}, {80, 99, 99}, {70, 99, 89}, {80, 5, 5}, {70, 5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ours << " with max " << c.max);
    EXPECT_EQ(LinuxRealtime_brokerPriority(c.ours, c.max), c.want);
  }
}
