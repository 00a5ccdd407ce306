// Lateness of the engine's timer thread: how long after each expiry the
// callback starts, at the engine's timer period (1010 us for 48000 Hz with 48
// frames per period), with an idle callback. Goal: p99.9 under 100 us when
// the machine is idle.
//
//   bench_timer_lateness [SECONDS]   (default 60)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "driver/TimerManager.h"
#include "driver/linux/LinuxRealtime.h"
#include "driver/linux/LinuxTimer.h"

namespace {

constexpr uint64_t GOAL_P999_US = 100;

void idle(void*) {}

double loadAverage() {
  double one = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = 60;
  if (argc > 1) {
    char* end = nullptr;
    seconds = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || seconds < 1) {
      std::fprintf(stderr, "usage: bench_timer_lateness [SECONDS]\n");
      return 2;
    }
  }
  const bool locked = LinuxRealtime_lockMemory();
  const uint64_t periodNs = static_cast<uint64_t>(TimerManager_timerPeriod100ns(48000, 48)) * 100u;
  LinuxTimer timer;
  if (!timer.allocate(idle, nullptr)) return 1;
  timer.arm(periodNs, periodNs);
  sleep(static_cast<unsigned>(seconds));
  const LatenessSummary s = timer.lateness();
  timer.destroy();

  std::printf("timer thread lateness: %ld s at a %.0f us period, %s, memory %s, load average %.2f, %d CPUs\n", seconds,
              static_cast<double>(periodNs) / 1000.0, timer.realtime() ? "SCHED_FIFO" : "normal priority",
              locked ? "locked" : "not locked", loadAverage(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  std::printf("  ticks %llu, missed expiries %llu\n", static_cast<unsigned long long>(s.count),
              static_cast<unsigned long long>(s.missed));
  std::printf("  p50 %llu us, p99 %llu us, p99.9 %llu us, max %.1f us\n", static_cast<unsigned long long>(s.p50Us),
              static_cast<unsigned long long>(s.p99Us), static_cast<unsigned long long>(s.p999Us),
              static_cast<double>(s.maxNs) / 1000.0);
  std::printf("  goal: p99.9 under %llu us when idle: %s\n", static_cast<unsigned long long>(GOAL_P999_US),
              s.p999Us < GOAL_P999_US ? "met" : "NOT met");
  return 0;
}
