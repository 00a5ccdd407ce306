#include "driver/linux/LinuxRealtime.h"

#include "driver/linux/LinuxMemory.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<bool> s_fifoRefusalLogged{false};
std::atomic<bool> s_memoryDecided{false};
std::atomic<bool> s_memoryLocked{false};

bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace

bool LinuxRealtime_enterFifo(int priority, bool logFailure) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  sched_param param{};
  param.sched_priority = priority;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc == 0) return true;
  if (logFailure && !s_fifoRefusalLogged.exchange(true)) {
    std::fprintf(stderr, "SonvexAudio: SCHED_FIFO not permitted (%s); engine threads run at normal priority\n",
                 std::strerror(rc));
  }
  return false;
}

bool LinuxRealtime_lockMemory() {
  if (s_memoryDecided.exchange(true)) return s_memoryLocked.load();
  const char* why = nullptr;
  rlimit lim{};
  getrlimit(RLIMIT_MEMLOCK, &lim);
  if (underSanitizer()) {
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
