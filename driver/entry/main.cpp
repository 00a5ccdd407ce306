// SonvexAudio, the audio engine service.
//
// It loads the engine with its load defaults and stays stopped; it is
// configured and started only through JSON requests on its control socket
// SonvexAudio.ioCtl in the run directory (setEthName, setChNum, ...,
// stepDeviceStatus twice), as the route daemon and the command library do.
// While running it prints the timing figures once a second, and a summary
// when it ends; and when the card parks (nothing to move: its timer sleeps)
// and resumes.
//
//   SonvexAudio [--run-dir DIR] [--seconds S] [--wake-early-us US]
//   SonvexAudio --help    (usage on stdout, exit 0, nothing started)
//
// The run directory defaults to $SONVEX_RUN_DIR, else /run/sonvex. A second
// SonvexAudio on the same run directory refuses to start. --seconds 0 (the
// default) runs until SIGINT or SIGTERM. --wake-early-us (default
// $SONVEX_WAKE_EARLY_US, else 0) makes the timer thread wake that much before
// each period and spin the rest: steadier ticks where the kernel or the
// hypervisor wakes sleepers late, for that share of one core.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "driver/TimerManager.h"
#include "ipc/ControlChannel.h"
#include "driver/linux/ControlServer.h"
#include "driver/linux/LinuxPlatform.h"
#include "driver/linux/LinuxRealtime.h"
#include "driver/linux/ShmEndpoints.h"
#include "myAes67Comm/Relaxed.h"

using sonvex::ld;
using sonvex::st;

namespace {

// Half a period at 48 kHz and 48 frames: more would spin most of the time.
constexpr long kWakeEarlyMostUs = 500;

struct Options {
  const char* runDir = nullptr;  // null: ControlChannel_runDir()
  long seconds = 0;
  long wakeEarlyUs = 0;
};

volatile sig_atomic_t s_stop = 0;

void onStop(int) { s_stop = 1; }

void usage(FILE* to = stderr) {
  std::fprintf(to, "usage: SonvexAudio [--run-dir DIR] [--seconds S] [--wake-early-us 0..500]\n");
}

// --help / -h: what the engine is and its options; nothing is started.
void help() {
  usage(stdout);
  std::printf(
      "\nThe SonvexLink audio engine. It starts stopped with its load defaults and is\n"
      "configured and started through JSON requests on the control socket\n"
      "SonvexAudio.ioCtl in the run directory (setEthName, setChNum, setSampleRate,\n"
      "setPacketSize, stepDeviceStatus twice); audio goes to and from UDP port 5004\n"
      "of the address setEthName names.\n\n"
      "  --run-dir DIR        run directory (default $SONVEX_RUN_DIR, else /run/sonvex)\n"
      "  --seconds S          end after S seconds (default 0: until SIGINT or SIGTERM)\n"
      "  --wake-early-us US   wake US before each period and spin the rest (0..500,\n"
      "                       default $SONVEX_WAKE_EARLY_US, else 0)\n"
      "  -h, --help           this text\n");
}

bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  return false;
}

bool parseLong(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Accepts "--name value" and "--name=value".
bool parseArgs(int argc, char** argv, Options* opt) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* eq = std::strchr(arg, '=');
    const size_t nameLen = eq != nullptr ? static_cast<size_t>(eq - arg) : std::strlen(arg);
    const char* value = eq != nullptr ? eq + 1 : (i + 1 < argc ? argv[++i] : nullptr);
    auto is = [&](const char* name) { return std::strlen(name) == nameLen && std::strncmp(arg, name, nameLen) == 0; };
    if (value == nullptr) return false;
    bool ok = true;
    if (is("--run-dir")) {
      opt->runDir = value;
      ok = value[0] != '\0';
    } else if (is("--seconds")) {
      ok = parseLong(value, 0, 86400 * 365, &opt->seconds);
    } else if (is("--wake-early-us")) {
      ok = parseLong(value, 0, kWakeEarlyMostUs, &opt->wakeEarlyUs);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "SonvexAudio: bad argument %s\n", arg);
      return false;
    }
  }
  return true;
}

// The timer's own wake-up figures beside the engine's: a wake-up more than
// three periods late makes the engine re-anchor (a click), and i2s_poll's
// maximum also holds the jump of the first PTP offset.
void printCounters(Engine& engine, const LinuxPlatform& platform, const char* lead) {
  const TimerManager& tm = engine.tm;
  const LatenessSummary late = platform.timer.lateness();
  std::printf(
      "%stick lateness (i2s_poll) %d frames, max %d; step costs nsCost_dspToRtp %d ns, max %d; "
      "nsCost_rtpToDsp %d ns, max %d; timer wake-up max %.1f us, missed %llu, backup took over %llu\n",
      lead, ld(tm.i2s_poll.cur), ld(tm.i2s_poll.max), ld(tm.nsCost_dspToRtp.cur), ld(tm.nsCost_dspToRtp.max),
      ld(tm.nsCost_rtpToDsp.cur), ld(tm.nsCost_rtpToDsp.max), static_cast<double>(late.maxNs) / 1000.0,
      static_cast<unsigned long long>(late.missed), static_cast<unsigned long long>(late.takeovers));
  const TimingSummary t = TimerManager_getTimingStats(&engine);
  std::printf("%sticks: lateness p99.9 %llu us, max %llu us; missed %llu, resyncs %llu (last minute: max %llu us, "
              "missed %llu, resyncs %llu)\n",
              lead, static_cast<unsigned long long>(t.lateP999Us), static_cast<unsigned long long>(t.lateMaxUs),
              static_cast<unsigned long long>(t.missedTicks), static_cast<unsigned long long>(t.resyncs),
              static_cast<unsigned long long>(t.minLateMaxUs), static_cast<unsigned long long>(t.minMissedTicks),
              static_cast<unsigned long long>(t.minResyncs));
  std::fflush(stdout);
}

void printSummary(const Engine& engine, const LinuxPlatform& platform, long ranMs) {
  const TimerManager& tm = engine.tm;
  const int32_t rate = ld(engine.phy.sampleRate);
  const int32_t lateMax = ld(tm.i2s_poll.max);
  const LatenessSummary late = platform.timer.lateness();
  const UdpTransportStats net = platform.transport.stats();
  std::printf("SonvexAudio: ran %ld.%03ld s in state %u\n", ranMs / 1000, ranMs % 1000, ld(tm.state));
  std::printf("  tick lateness (i2s_poll): max %d frames (%.1f us)\n", lateMax, rate > 0 ? 1e6 * lateMax / rate : 0.0);
  std::printf("  step cost nsCost_dspToRtp: max %d ns\n", ld(tm.nsCost_dspToRtp.max));
  std::printf("  step cost nsCost_rtpToDsp: max %d ns\n", ld(tm.nsCost_rtpToDsp.max));
  std::printf(
      "  timer lateness over %llu ticks: p50 %llu us, p99 %llu us, p99.9 %llu us, max %.1f us, missed %llu, "
      "backup took over %llu\n",
      static_cast<unsigned long long>(late.count), static_cast<unsigned long long>(late.p50Us),
      static_cast<unsigned long long>(late.p99Us), static_cast<unsigned long long>(late.p999Us),
      static_cast<double>(late.maxNs) / 1000.0, static_cast<unsigned long long>(late.missed),
      static_cast<unsigned long long>(late.takeovers));
  std::printf("  datagrams sent %llu (refused %llu), received %llu (handed on %llu)\n",
              static_cast<unsigned long long>(net.sent), static_cast<unsigned long long>(net.sendErrors),
              static_cast<unsigned long long>(net.received), static_cast<unsigned long long>(net.delivered));
  std::fflush(stdout);
}

const char* rtPolicyText(EngineRtPolicy p) {
  if (p == EngineRtPolicy::fifo) return "SCHED_FIFO";
  if (p == EngineRtPolicy::rtkit) return "SCHED_FIFO through RealtimeKit";
  return "normal priority: warning, other programs can delay the audio";
}

Engine s_engine;
LinuxPlatform s_platform;
ControlServer s_server;

void printRunning(Engine* engine, ControlServer& server) {
  char name[sizeof(engine->drv.ethName)];
  {
    // The address text is written by setEthName under the control mutex.
    std::lock_guard<std::mutex> hold(server.mutex());
    std::memcpy(name, engine->drv.ethName, sizeof(name));
  }
  const int32_t rate = ld(engine->phy.sampleRate);
  const int32_t frames = ld(engine->phy.frameNumPerPeriod);
  const int64_t timerUs = TimerManager_timerPeriod100ns(rate, frames) / 10;
  std::printf(
      "SonvexAudio: running on %s:5004, %d render + %d capture channels, %d Hz, %d frames per period "
      "(timer %lld us, %s)\n",
      name, ld(engine->phy.phyRx), ld(engine->phy.phyTx), rate, frames, static_cast<long long>(timerUs),
      rtPolicyText(s_platform.timer.rtPolicy()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (wantsHelp(argc, argv)) {
    help();
    return 0;
  }
  Options opt;
  const char* early = std::getenv("SONVEX_WAKE_EARLY_US");
  if (early != nullptr && early[0] != '\0' && !parseLong(early, 0, kWakeEarlyMostUs, &opt.wakeEarlyUs)) {
    std::fprintf(stderr, "SonvexAudio: bad SONVEX_WAKE_EARLY_US %s\n", early);
    usage();
    return 2;
  }
  if (!parseArgs(argc, argv, &opt)) {
    usage();
    return 2;
  }
  signal(SIGINT, onStop);
  signal(SIGTERM, onStop);
  signal(SIGPIPE, SIG_IGN);
  LinuxRealtime_lockMemory();

  Engine* engine = &s_engine;
  // The audio endpoints: shared-memory files in the run directory. Destroyed
  // after TimerManager_stop, when no period step runs any more.
  const std::unique_ptr<EngineEndpoints> endpoints(
      ShmEndpoints_create(opt.runDir != nullptr ? opt.runDir : ControlChannel_runDir()));
  s_platform.endpoints = endpoints.get();
  s_platform.timer.setWakeEarlyNs(static_cast<uint64_t>(opt.wakeEarlyUs) * 1000);
  TimerManager_init(engine, s_platform.platform());
  char error[512] = "";
  if (!s_server.open(engine, opt.runDir, error, sizeof(error)) || !s_server.start()) {
    std::fprintf(stderr, "SonvexAudio: %s\n", error[0] != '\0' ? error : "cannot serve the control socket");
    s_server.close();
    TimerManager_stop(engine);
    return 1;
  }
  std::printf("SonvexAudio: stopped with its load defaults; control socket %s\n", s_server.socketPath());
  std::fflush(stdout);

  const uint64_t startNs = LinuxClock_nowNs();
  long ranMs = 0;
  uint32_t shownState = TM_STOPPED;
  uint8_t shownParked = 0;
  uint64_t runningSinceNs = 0;
  long printedS = 0;
  while (s_stop == 0 && (opt.seconds == 0 || ranMs < opt.seconds * 1000)) {
    usleep(50000);
    const uint64_t now = LinuxClock_nowNs();
    ranMs = static_cast<long>((now - startNs) / 1000000);
    const uint32_t state = ld(engine->tm.state);
    if (state != shownState) {
      if (state == TM_RUNNING) {
        printRunning(engine, s_server);
        runningSinceNs = now;
        printedS = 0;
      } else if (state == TM_STOPPED) {
        std::printf("SonvexAudio: stopped\n");
        std::fflush(stdout);
      }
      shownState = state;
    }
    const uint8_t parked = state == TM_RUNNING ? ld(engine->tm.parked) : 0;
    if (parked != shownParked) {
      std::printf(parked != 0 ? "SonvexAudio: parked: no stream, no client (the timer sleeps)\n"
                              : "SonvexAudio: resumed\n");
      std::fflush(stdout);
      shownParked = parked;
    }
    if (state == TM_RUNNING) {
      const long runS = static_cast<long>((now - runningSinceNs) / 1000000000);
      if (runS > printedS) {
        printedS = runS;
        char lead[32];
        std::snprintf(lead, sizeof(lead), "  %3ld s: ", printedS);
        printCounters(*engine, s_platform, lead);
      }
    }
  }
  // No request is served past this point, so the summary and the stop see
  // the records as the last request left them.
  s_server.close();
  printSummary(*engine, s_platform, ranMs);
  TimerManager_stop(engine);
  return 0;
}
