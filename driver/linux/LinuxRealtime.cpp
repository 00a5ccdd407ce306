/*
 * Raises the calling thread to SCHED_FIFO and decides once per process whether memory is locked. A
 * thread asks the kernel first; on refusal it asks RealtimeKit over a system bus connection opened
 * for that one request, and with both refused it carries on at normal priority. The reason for a
 * broker failure travels back through a caller-supplied text buffer into a single warning.
 * Process-wide atomics keep that warning and the memory decision from being repeated.
 */
#include "driver/linux/LinuxRealtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/linux/LinuxError.h"
#include "driver/linux/LinuxMemory.h"
#include "driver/linux/SanitizerBuild.h"

#if SONVEX_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace {

std::atomic<bool> s_fifoRefusalLogged{false};
std::atomic<bool> s_memoryDecided{false};
std::atomic<bool> s_memoryLocked{false};

#if SONVEX_HAVE_SDBUS
constexpr const char* kBrokerName = "org.freedesktop.RealtimeKit1";
constexpr const char* kBrokerPath = "/org/freedesktop/RealtimeKit1";

// RealtimeKit's properties: MaxRealtimePriority is an int32 ("i"),
// RTTimeUSecMax an int64 ("x").
bool brokerNumber(sd_bus* bus, const char* property, char type, int64_t* out, sd_bus_error* err) {
  sd_bus_message* reply = nullptr;
  const char sig[2] = {type, '\0'};
  int rc = sd_bus_get_property(bus, kBrokerName, kBrokerPath, kBrokerName, property, err, &reply, sig);
  if (rc >= 0) {
    int64_t v64 = 0;
    int32_t v32 = 0;
    // sd-bus writes 4 bytes for 'i' and 8 for 'x', so each type needs a variable of its own width;
    // the result is widened only afterwards.
    rc = sd_bus_message_read_basic(reply, type, type == 'i' ? static_cast<void*>(&v32) : static_cast<void*>(&v64));
    if (rc >= 0) *out = type == 'i' ? v32 : v64;
  }
  sd_bus_message_unref(reply);
  return rc >= 0;
}

// RealtimeKit grants SCHED_FIFO only to threads whose RLIMIT_RTTIME is at
// most its RTTimeUSecMax (a runaway real-time thread then gets SIGXCPU
// instead of hanging the machine); the engine's threads block every period,
// so the limit never bites. Context: the thread to raise.
bool askBrokerOnBus(sd_bus* bus, int priority, sd_bus_error* err, char* why, size_t whyCap) {
  int64_t maxPriority = 0;
  int64_t rtTimeMax = 0;
  // The second property is read only if the first succeeded, so err describes the call that
  // failed.
  if (!brokerNumber(bus, "MaxRealtimePriority", 'i', &maxPriority, err) ||
      !brokerNumber(bus, "RTTimeUSecMax", 'x', &rtTimeMax, err)) {
    return false;
  }
  rlimit lim{};
  getrlimit(RLIMIT_RTTIME, &lim);
  const auto most = static_cast<rlim_t>(rtTimeMax);
  // The hard limit comes first because the soft one is then cut to it; a soft limit above the hard
  // one is refused. Example: most 200000 with both unlimited gives 200000 for both, while a hard
  // limit of 100000 stays. The limit applies to the whole process.
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > most) lim.rlim_max = most;
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > lim.rlim_max) lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_RTTIME, &lim) != 0) {
    return LinuxError_say(why, whyCap, "cannot set RLIMIT_RTTIME", errno);
  }
  // The broker needs the kernel's thread id, not the pthread handle. The casts match the variadic
  // "tu" signature: 64 bits, then 32.
  const auto tid = static_cast<uint64_t>(syscall(SYS_gettid));
  const auto p = static_cast<uint32_t>(LinuxRealtime_brokerPriority(priority, static_cast<int>(maxPriority)));
  sd_bus_message* reply = nullptr;
  const int rc =
      sd_bus_call_method(bus, kBrokerName, kBrokerPath, kBrokerName, "MakeThreadRealtime", err, &reply, "tu", tid, p);
  sd_bus_message_unref(reply);
  return rc >= 0;
}

bool askBroker(int priority, char* why, size_t whyCap) {
  sd_bus* bus = nullptr;
  sd_bus_error err{};  // SD_BUS_ERROR_NULL: a compound literal, not C++
  const int rc = sd_bus_open_system(&bus);
  bool ok = false;
  if (rc < 0) {
    LinuxError_say(why, whyCap, "no system bus", -rc);  // sd-bus returns -errno
  } else {
    ok = askBrokerOnBus(bus, priority, &err, why, whyCap);
    // Needs why to be empty on entry: text already there is the more exact reason and is kept. The
    // bus message is copied before err is freed below.
    if (!ok && why[0] == '\0') {
      std::snprintf(why, whyCap, "%s", err.message != nullptr ? err.message : "refused");
    }
  }
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  return ok;
}
#else
bool askBroker(int, char* why, size_t whyCap) {
  std::snprintf(why, whyCap, "not built in");
  return false;
}
#endif

}  // namespace

int LinuxRealtime_brokerPriority(int priority, int maxPriority) {
  // Example above the timer's priority: 90 with maxPriority 20 gives 30, cut to 20.
  const int p = maxPriority - (LINUX_TIMER_FIFO_PRIORITY - priority);
  return p < 1 ? 1 : p > maxPriority ? maxPriority : p;
}

EngineRtPolicy LinuxRealtime_enterFifo(int priority, bool logFailure) {
  // Done before either road can return. The value is 1 because 0 would restore the thread's
  // default slack.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  sched_param param{};
  param.sched_priority = priority;
  // The error comes back as the return value, not in errno, and is kept for the warning below.
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc == 0) return EngineRtPolicy::fifo;
  char brokerWhy[160] = "";
  if (askBroker(priority, brokerWhy, sizeof(brokerWhy))) return EngineRtPolicy::rtkit;
  // logFailure is tested first, so a silent call does not use up the one warning.
  if (logFailure && !s_fifoRefusalLogged.exchange(true)) {
    std::fprintf(stderr,
                 "SonvexAudio: warning: no real-time priority (SCHED_FIFO: %s; RealtimeKit: %s): engine threads run "
                 "at normal priority and other programs can delay the audio; install rtkit or add the user to the "
                 "audio group (limits file in /etc/security/limits.d)\n",
                 std::strerror(rc), brokerWhy);
  }
  return EngineRtPolicy::other;
}

bool LinuxRealtime_lockMemory() {
  // The first call decides; later ones return the stored result and log nothing.
  if (s_memoryDecided.exchange(true)) return s_memoryLocked.load();
  const char* why = nullptr;
  rlimit lim{};
  getrlimit(RLIMIT_MEMLOCK, &lim);
  if (SanitizerBuild()) {
    why = "sanitizer build";
  } else if (geteuid() != 0 && lim.rlim_cur != RLIM_INFINITY) {
    why = "no CAP_IPC_LOCK and a limited RLIMIT_MEMLOCK";
  }
  if (why == nullptr) {
    // Only what the audio path touches: the image here, the buffers, rings
    // and real-time stacks where they are set up (LinuxMemory.h).
    LinuxMemory_setLocking(true);
    if (!LinuxMemory_lockImage()) {
      why = "the program's image cannot be locked";
      // Switched off again so that later set-ups agree with the false returned here.
      LinuxMemory_setLocking(false);
    }
  }
  if (why != nullptr) {
    std::fprintf(stderr, "SonvexAudio: memory not locked (%s)\n", why);
    return false;
  }
  s_memoryLocked.store(true);
  return true;
}
