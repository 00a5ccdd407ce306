// Lateness of the engine's timer thread: how long after each expiry the
// callback starts, at the engine's timer period (1010 us for 48000 Hz with 48
// frames per period), with an idle callback. Goal: p99.9 under 100 us when
// the machine is idle.
//
//   bench_timer_lateness [SECONDS [WAKE_EARLY_US]]   (default 60 s, 0 us)
//
// WAKE_EARLY_US > 0 wakes that long before each expiry and spins the rest
// (LinuxTimer::setWakeEarlyNs), to show what that buys on this machine.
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
  long args[3] = {60, 0, 1};  // seconds, wake early us, backup thread
  for (int i = 1; i < argc && i <= 3; ++i) {
    char* end = nullptr;
    const long v = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || v < (i == 1 ? 1 : 0) || (i == 3 && v > 1) || argc > 4) {
      std::fprintf(stderr, "usage: bench_timer_lateness [SECONDS [WAKE_EARLY_US [BACKUP 0|1]]]\n");
      return 2;
    }
    args[i - 1] = v;
  }
  const long seconds = args[0];
  const long earlyUs = args[1];
  const bool locked = LinuxRealtime_lockMemory();
  const uint64_t periodNs = static_cast<uint64_t>(TimerManager_timerPeriod100ns(48000, 48)) * 100u;
  LinuxTimer timer;
  if (!timer.allocate(idle, nullptr)) return 1;
  timer.setWakeEarlyNs(static_cast<uint64_t>(earlyUs) * 1000u);
  timer.setBackup(args[2] != 0);
  timer.arm(periodNs, periodNs);
  sleep(static_cast<unsigned>(seconds));
  const LatenessSummary s = timer.lateness();
  timer.destroy();

  std::printf("timer thread lateness: %ld s at a %.0f us period, wake early %ld us, %s, memory %s, load average %.2f, "
              "%d CPUs\n",
              seconds, static_cast<double>(periodNs) / 1000.0, earlyUs, timer.rtPolicy() == EngineRtPolicy::fifo ? "SCHED_FIFO" : timer.rtPolicy() == EngineRtPolicy::rtkit ? "SCHED_FIFO through RealtimeKit" : "normal priority",
              locked ? "locked" : "not locked", loadAverage(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  std::printf("  ticks %llu, missed expiries %llu, run by the backup thread %llu%s, backup wake-ups %llu\n",
              static_cast<unsigned long long>(s.count), static_cast<unsigned long long>(s.missed),
              static_cast<unsigned long long>(s.takeovers), args[2] != 0 ? "" : " (backup off)",
              static_cast<unsigned long long>(s.backupWakes));
  std::printf("  p50 %llu us, p99 %llu us, p99.9 %llu us, max %.1f us\n", static_cast<unsigned long long>(s.p50Us),
              static_cast<unsigned long long>(s.p99Us), static_cast<unsigned long long>(s.p999Us),
              static_cast<double>(s.maxNs) / 1000.0);
  std::printf("  goal: p99.9 under %llu us when idle: %s\n", static_cast<unsigned long long>(GOAL_P999_US),
              s.p999Us < GOAL_P999_US ? "met" : "NOT met");
  return 0;
}
