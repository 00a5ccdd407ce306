// SonvexAudioCh: makes the audio endpoints available to programs or
// withdraws them.
//   SonvexAudioCh -sonvEnable<kHz>   (the panel appends the rate: -sonvEnable48;
//                                     "-sonvEnable 48" works too)
//   SonvexAudioCh -sonvDisable
// Each endpoint file in the run directory carries a withdrawn flag: set, new
// opens fail and a program that has the endpoint open gets "No such device";
// the engine stops the stream. Exit status 0 on success, 1 when there are no
// endpoints to switch, 2 on a bad command line.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "driver/Endpoints.h"
#include "ipc/ControlChannel.h"
#include "ipc/ShmEndpointsLayout.h"

namespace {

const char kUsage[] =
    "usage: SonvexAudioCh -sonvEnable<rate in kHz> | -sonvDisable\n"
    "Makes SonvexAudio's audio endpoints available to programs (-sonvEnable48,\n"
    "or \"-sonvEnable 48\") or withdraws them (-sonvDisable), in the run directory\n"
    "(default /run/sonvex, $SONVEX_RUN_DIR).\n"
    "Exit status: 0 success, 1 no endpoints to switch, 2 bad command line.\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

struct Switched {
  int endpoints = 0;
  int32_t rate = 0;
  bool stale = false;
};

// Sets every endpoint's flag; only the header page is mapped.
Switched switchAll(const char* dir, bool withdraw) {
  Switched out;
  for (int sub = 0; sub < ENDPOINT_SUBDEVICE_NUM; ++sub) {
    char name[ENDPOINT_NAME_CHARS], path[512];
    Endpoints_name(sub, name, sizeof name);
    std::snprintf(path, sizeof path, "%s/%s", dir, name);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    void* map = mmap(nullptr, ENDPOINT_SHM_HEADER_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
      std::fprintf(stderr, "SonvexAudioCh: %s: %s\n", path, std::strerror(errno));
      continue;
    }
    auto* hdr = static_cast<EndpointShmHeader*>(map);
    if (shmLoad(hdr->magic, std::memory_order_acquire) == ENDPOINT_SHM_MAGIC && hdr->version == ENDPOINT_SHM_VERSION) {
      shmStore(hdr->disabled, withdraw ? 1u : 0u, std::memory_order_release);
      ++out.endpoints;
      out.rate = shmLoad(hdr->sampleRate);
      out.stale = out.stale || monotonicNs() - shmLoad(hdr->heartbeatNs) > ENDPOINT_HEARTBEAT_TIMEOUT_NS;
    }
    munmap(map, ENDPOINT_SHM_HEADER_BYTES);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const char* dir = ControlChannel_runDir();
  const char* arg = argv[1];
  if (std::strcmp(arg, "-sonvDisable") == 0 && argc == 2) {
    const Switched s = switchAll(dir, true);
    std::printf("SonvexAudioCh: %d endpoints withdrawn\n", s.endpoints);
    return 0;  // nothing to withdraw is no failure
  }
  constexpr const char* kEnable = "-sonvEnable";
  if (std::strncmp(arg, kEnable, std::strlen(kEnable)) != 0) return usage();
  const char* khzText = arg + std::strlen(kEnable);
  if (*khzText == '\0' && argc == 3) khzText = argv[2];
  else if (argc != 2) return usage();
  char* end = nullptr;
  const long khz = std::strtol(khzText, &end, 10);
  if (end == khzText || *end != '\0' || khz <= 0 || khz > 192) return usage();

  const Switched s = switchAll(dir, false);
  if (s.endpoints == 0) {
    std::fprintf(stderr, "SonvexAudioCh: no endpoints in %s (SonvexAudio not started?)\n", dir);
    return 1;
  }
  // The endpoints run at the engine's rate; programs at another rate use the
  // plug names. 44100 Hz is asked for as 44.
  if (s.rate / 1000 != khz) {
    std::fprintf(stderr, "SonvexAudioCh: warning: the endpoints run at %d Hz, not %ld kHz\n", s.rate, khz);
  }
  if (s.stale) std::fprintf(stderr, "SonvexAudioCh: warning: the engine is not running\n");
  std::printf("SonvexAudioCh: %d endpoints enabled at %d Hz\n", s.endpoints, s.rate);
  return 0;
}
