// SonvexAudio, the audio engine service.
//
// This first version is a smoke run: it loads the engine with its defaults,
// takes the address and shape from its arguments, steps the state machine to
// running, runs for a while on the timer thread and prints the timing figures.
//
//   SonvexAudio --address 10.20.0.1 [--render 2] [--capture 2] [--rate 48000]
//               [--frames 48] [--seconds 10]
//
// --seconds 0 (the default) runs until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/TimerManager.h"
#include "driver/linux/ControlChannel.h"
#include "driver/linux/LinuxPlatform.h"
#include "driver/linux/LinuxRealtime.h"
#include "driver/linux/ShmEndpoints.h"
#include "myAes67Comm/Relaxed.h"

using sonvex::ld;
using sonvex::st;

namespace {

struct Options {
  const char* address = nullptr;
  long render = 2;
  long capture = 2;
  long rate = 48000;
  long frames = 48;
  long seconds = 0;
};

volatile sig_atomic_t s_stop = 0;

void onStop(int) { s_stop = 1; }

void usage() {
  std::fprintf(stderr,
               "usage: SonvexAudio --address A.B.C.D [--render N] [--capture N] [--rate HZ] [--frames N] "
               "[--seconds S]\n");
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
    if (is("--address")) {
      opt->address = value;
    } else if (is("--render")) {
      ok = parseLong(value, 0, 1024, &opt->render);
    } else if (is("--capture")) {
      ok = parseLong(value, 0, 1024, &opt->capture);
    } else if (is("--rate")) {
      ok = parseLong(value, 1, 1000000, &opt->rate);
    } else if (is("--frames")) {
      ok = parseLong(value, 1, 100000, &opt->frames);
    } else if (is("--seconds")) {
      ok = parseLong(value, 0, 86400 * 365, &opt->seconds);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "SonvexAudio: bad argument %s\n", arg);
      return false;
    }
  }
  return opt->address != nullptr;
}

// What setEthName, setChNum, setSampleRate and setPacketSize do while stopped.
bool configure(Engine* engine, EngineTransport* transport, const Options& opt) {
  if (!transport->open(opt.address)) return false;
  std::snprintf(engine->drv.ethName, sizeof(engine->drv.ethName), "%s", opt.address);
  st(engine->phy.phyRx, opt.render);
  st(engine->phy.phyTx, opt.capture);
  st(engine->phy.sampleRate, opt.rate);
  st(engine->phy.frameNumPerPeriod, opt.frames);
  return true;
}

// stepDeviceStatus twice: stopped -> prepared -> running.
bool startEngine(Engine* engine) {
  for (int step = 0; step < 2; ++step) {
    if (!TimerManager_stepStatus(engine)) return false;
  }
  return ld(engine->tm.state) == TM_RUNNING;
}

void printCounters(const Engine& engine, const char* lead) {
  const TimerManager& tm = engine.tm;
  std::printf("%stick lateness (i2s_poll) %d frames, max %d; step costs nsCost_dspToRtp %d ns, max %d; "
              "nsCost_rtpToDsp %d ns, max %d\n",
              lead, ld(tm.i2s_poll.cur), ld(tm.i2s_poll.max), ld(tm.nsCost_dspToRtp.cur), ld(tm.nsCost_dspToRtp.max),
              ld(tm.nsCost_rtpToDsp.cur), ld(tm.nsCost_rtpToDsp.max));
  std::fflush(stdout);
}

void printSummary(const Engine& engine, const LinuxPlatform& platform, long ranMs) {
  const TimerManager& tm = engine.tm;
  const int32_t rate = ld(engine.phy.sampleRate);
  const int32_t lateMax = ld(tm.i2s_poll.max);
  const LatenessSummary late = platform.timer.lateness();
  const UdpTransportStats net = platform.transport.stats();
  std::printf("SonvexAudio: ran %ld.%03ld s in state %u\n", ranMs / 1000, ranMs % 1000, ld(tm.state));
  std::printf("  tick lateness (i2s_poll): max %d frames (%.1f us)\n", lateMax,
              rate > 0 ? 1e6 * lateMax / rate : 0.0);
  std::printf("  step cost nsCost_dspToRtp: max %d ns\n", ld(tm.nsCost_dspToRtp.max));
  std::printf("  step cost nsCost_rtpToDsp: max %d ns\n", ld(tm.nsCost_rtpToDsp.max));
  std::printf("  timer lateness over %llu ticks: p50 %llu us, p99 %llu us, p99.9 %llu us, max %.1f us, missed %llu\n",
              static_cast<unsigned long long>(late.count), static_cast<unsigned long long>(late.p50Us),
              static_cast<unsigned long long>(late.p99Us), static_cast<unsigned long long>(late.p999Us),
              static_cast<double>(late.maxNs) / 1000.0, static_cast<unsigned long long>(late.missed));
  std::printf("  datagrams sent %llu (refused %llu), received %llu (handed on %llu)\n",
              static_cast<unsigned long long>(net.sent), static_cast<unsigned long long>(net.sendErrors),
              static_cast<unsigned long long>(net.received), static_cast<unsigned long long>(net.delivered));
  std::fflush(stdout);
}

Engine s_engine;
LinuxPlatform s_platform;

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parseArgs(argc, argv, &opt)) {
    usage();
    return 2;
  }
  signal(SIGINT, onStop);
  signal(SIGTERM, onStop);
  LinuxRealtime_lockMemory();

  Engine* engine = &s_engine;
  // The audio endpoints: shared-memory files in the run directory. Destroyed
  // after TimerManager_stop, when no period step runs any more.
  const std::unique_ptr<EngineEndpoints> endpoints(ShmEndpoints_create(ControlChannel_runDir()));
  s_platform.endpoints = endpoints.get();
  TimerManager_init(engine, s_platform.platform());
  if (!configure(engine, &s_platform.transport, opt)) {
    std::fprintf(stderr, "SonvexAudio: cannot open %s:5004 (%s)\n", opt.address, s_platform.transport.lastError());
    TimerManager_stop(engine);
    return 1;
  }
  if (!startEngine(engine)) {
    std::fprintf(stderr, "SonvexAudio: start failed: %s\n", engine->reason);
    TimerManager_stop(engine);
    return 1;
  }
  const int64_t timerUs = TimerManager_timerPeriod100ns(ld(engine->phy.sampleRate), ld(engine->phy.frameNumPerPeriod)) / 10;
  std::printf("SonvexAudio: running on %s:5004, %ld render + %ld capture channels, %ld Hz, %ld frames per period "
              "(timer %lld us, %s)\n",
              s_platform.transport.boundName(), opt.render, opt.capture, opt.rate, opt.frames,
              static_cast<long long>(timerUs), s_platform.timer.realtime() ? "SCHED_FIFO" : "normal priority");
  std::fflush(stdout);

  const uint64_t startNs = LinuxClock_nowNs();
  long ranMs = 0;
  long printedS = 0;
  while (s_stop == 0 && (opt.seconds == 0 || ranMs < opt.seconds * 1000)) {
    usleep(50000);
    ranMs = static_cast<long>((LinuxClock_nowNs() - startNs) / 1000000);
    if (ranMs / 1000 > printedS) {
      printedS = ranMs / 1000;
      char lead[32];
      std::snprintf(lead, sizeof(lead), "  %3ld s: ", printedS);
      printCounters(*engine, lead);
    }
  }
  printSummary(*engine, s_platform, ranMs);
  TimerManager_stop(engine);
  return 0;
}
