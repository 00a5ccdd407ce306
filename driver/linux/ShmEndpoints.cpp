#include "driver/linux/ShmEndpoints.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "driver/linux/LinuxClock.h"
#include "driver/linux/RunDirAccess.h"
#include "myAes67Comm/Relaxed.h"

using sonvex::ld;
using sonvex::st;

namespace {

void sleepNs(long ns) {
  timespec ts{0, ns};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint8_t* ringOf(EndpointShmHeader* hdr) { return reinterpret_cast<uint8_t*>(hdr) + ENDPOINT_SHM_HEADER_BYTES; }

constexpr size_t kFileBytes = size_t{ENDPOINT_SHM_HEADER_BYTES} + ENDPOINT_SHM_CAPACITY_BYTES;
constexpr size_t kTapBytes = size_t{ENDPOINT_TAP_HEADER_BYTES} + size_t{ENDPOINT_TAP_FRAMES} * 8;

}  // namespace

ShmEndpoints::ShmEndpoints(const char* dir) {
  std::snprintf(dir_, sizeof dir_, "%s", dir != nullptr ? dir : ".");
  for (int i = 0; i < ENDPOINT_SUBDEVICE_NUM; ++i) {
    fd_[i] = -1;
    hdr_[i].store(nullptr, std::memory_order_relaxed);
  }
  EndpointHooks hooks{};
  hooks.ctx = this;
  hooks.nowNs = &ShmEndpoints::nowHook;
  hooks.waitMs = &ShmEndpoints::waitHook;
  hooks.createPort = &ShmEndpoints::createPortHook;
  hooks.allocateBuffer = &ShmEndpoints::allocateHook;
  hooks.freeBuffer = nullptr;  // the buffer is the file's ring; it lives until unload
  Endpoints_init(&set_, hooks);
  openTap();
  service_ = std::thread([this] {
    while (!quit_.load(std::memory_order_relaxed)) {
      serviceOnce();
      sleepNs(1'000'000);
    }
  });
}

ShmEndpoints::~ShmEndpoints() {
  quit_.store(true, std::memory_order_relaxed);
  if (service_.joinable()) service_.join();
  for (int i = 0; i < ENDPOINT_SUBDEVICE_NUM; ++i) {
    EndpointShmHeader* hdr = hdr_[i].exchange(nullptr);
    if (hdr == nullptr) continue;
    char path[512];
    pathOf(i, path, sizeof path);
    unlink(path);
    munmap(hdr, kFileBytes);
    close(fd_[i]);
  }
  if (tap_ != nullptr) {
    char path[512];
    std::snprintf(path, sizeof path, "%s/%s", dir_, ENDPOINT_TAP_NAME);
    unlink(path);
    munmap(tap_, kTapBytes);
  }
}

void ShmEndpoints::openTap() {
  const char* pairText = std::getenv(ENDPOINT_TAP_ENV);
  if (pairText == nullptr || pairText[0] == '\0') return;
  char* end = nullptr;
  const long pair = std::strtol(pairText, &end, 10);
  if (*end != '\0' || pair < 0 || pair >= ENDPOINT_SUBDEVICE_NUM / 2) {
    std::fprintf(stderr, "endpoints: %s=%s is no pair number, no tap\n", ENDPOINT_TAP_ENV, pairText);
    return;
  }
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s", dir_, ENDPOINT_TAP_NAME);
  mkdir(dir_, 0755);
  unlink(path);
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* map = ftruncate(fd, static_cast<off_t>(kTapBytes)) == 0
                  ? mmap(nullptr, kTapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return;
  tap_ = static_cast<EndpointTapHeader*>(map);
  tap_->pair = static_cast<uint32_t>(pair);
  tap_->capacityFrames = ENDPOINT_TAP_FRAMES;
  shmStore(tap_->magic, ENDPOINT_TAP_MAGIC, std::memory_order_release);
  std::fprintf(stderr, "endpoints: render pair %ld tapped into %s\n", pair, path);
}

void ShmEndpoints::tapRender(const AudioBlock& render) {
  const int pair = static_cast<int>(tap_->pair);
  if (2 * pair + 1 >= render.chNum) return;
  uint8_t* ring = reinterpret_cast<uint8_t*>(tap_) + ENDPOINT_TAP_HEADER_BYTES;
  uint64_t n = tap_->framesWritten;
  const auto* frame = reinterpret_cast<const uint8_t*>(render.first) + 8 * pair;
  for (int32_t f = 0; f < render.frameNum; ++f, ++n, frame += render.strideBytes) {
    std::memcpy(ring + (n % ENDPOINT_TAP_FRAMES) * 8, frame, 8);
  }
  shmStore(tap_->framesWritten, n, std::memory_order_release);
}

void ShmEndpoints::pathOf(int sub, char* out, int cap) const {
  char name[ENDPOINT_NAME_CHARS];
  Endpoints_name(sub, name, sizeof name);
  std::snprintf(out, static_cast<size_t>(cap), "%s/%s", dir_, name);
}

uint64_t ShmEndpoints::nowHook(void*) { return LinuxClock_nowNs(); }
void ShmEndpoints::waitHook(void*, int ms) { sleepNs(static_cast<long>(ms) * 1'000'000L); }
bool ShmEndpoints::createPortHook(void* ctx, int sub) { return static_cast<ShmEndpoints*>(ctx)->createPort(sub); }

uint8_t* ShmEndpoints::allocateHook(void* ctx, int sub, int32_t bytes) {
  auto* self = static_cast<ShmEndpoints*>(ctx);
  EndpointShmHeader* hdr = self->hdr_[sub].load(std::memory_order_acquire);
  if (hdr == nullptr || bytes <= 0 || static_cast<uint32_t>(bytes) > ENDPOINT_SHM_CAPACITY_BYTES) return nullptr;
  return ringOf(hdr);
}

bool ShmEndpoints::createPort(int sub) {
  char path[512];
  pathOf(sub, path, sizeof path);
  mkdir(dir_, 0755);  // usually there already (the control channel's run directory)
  // A file left by an engine that died goes; its clients see the heartbeat stop.
  unlink(path);
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::fprintf(stderr, "endpoint %s: cannot create: %s\n", path, std::strerror(errno));
    return false;
  }
  // The run directory's group and 0660 whatever the umask: its members are the card's users.
  RunDirAccess_shareFd(fd, dir_);
  void* map = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(kFileBytes)) == 0) {
    map = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "endpoint %s: cannot map: %s\n", path, std::strerror(errno));
    close(fd);
    unlink(path);
    return false;
  }
  auto* hdr = static_cast<EndpointShmHeader*>(map);
  hdr->version = ENDPOINT_SHM_VERSION;
  hdr->subdevice = static_cast<uint32_t>(sub);
  hdr->capture = static_cast<uint32_t>(sub & 1);
  hdr->capacityBytes = ENDPOINT_SHM_CAPACITY_BYTES;
  hdr->sampleRate = ld(set_.format.sampleRate);
  hdr->enginePid = static_cast<uint32_t>(getpid());
  hdr->heartbeatNs = LinuxClock_nowNs();
  shmStore(hdr->magic, ENDPOINT_SHM_MAGIC, std::memory_order_release);
  fd_[sub] = fd;
  hdr_[sub].store(hdr, std::memory_order_release);
  return true;
}

void ShmEndpoints::setSampleRate(int32_t sampleRate) {
  Endpoints_setSampleRate(&set_, sampleRate);
  for (auto& h : hdr_) {
    EndpointShmHeader* hdr = h.load(std::memory_order_acquire);
    if (hdr != nullptr) shmStore(hdr->sampleRate, sampleRate);
  }
}

bool ShmEndpoints::registerEndpoints(int32_t renderChNum, int32_t captureChNum) {
  return Endpoints_register(&set_, renderChNum, captureChNum);
}

void ShmEndpoints::renderPull(const AudioBlock& render) {
  // What each client has written, read before its frames are: a render frame
  // beyond it was never written (an underrun) and goes out as silence rather
  // than as whatever the ring held one buffer ago.
  uint64_t written[ENDPOINT_SUBDEVICE_NUM / 2];
  for (int k = 0; k < ENDPOINT_SUBDEVICE_NUM / 2; ++k) {
    EndpointShmHeader* hdr = hdr_[2 * k].load(std::memory_order_acquire);
    written[k] = hdr != nullptr ? shmLoad(hdr->clientFrames, std::memory_order_acquire) : 0;
  }
  const uint64_t copied = Endpoints_renderPull(&set_, render);
  // The heartbeat every 5 ms is plenty against a 500 ms timeout, and spares
  // 64 header lines a store each period.
  const uint64_t now = LinuxClock_nowNs();
  st(stepNs_, now);
  const bool beat = now - lastBeatNs_ >= 5'000'000;
  if (beat) lastBeatNs_ = now;
  for (int sub = 0; sub < ENDPOINT_SUBDEVICE_NUM; ++sub) {
    EndpointShmHeader* hdr = hdr_[sub].load(std::memory_order_acquire);
    if (hdr == nullptr) continue;
    if (beat) {
      shmStore(hdr->heartbeatNs, now);
      if (shmLoad(hdr->periodFrames) != static_cast<uint32_t>(render.frameNum)) shmStore(hdr->periodFrames, render.frameNum);
    }
    if ((sub & 1) != 0 || (copied >> sub & 1) == 0) continue;
    const uint64_t done = ld(frames_[sub]);
    const uint64_t valid = written[sub / 2] > done ? std::min<uint64_t>(written[sub / 2] - done, render.frameNum) : 0;
    auto* frame = reinterpret_cast<uint8_t*>(render.first) + 8 * (sub / 2);
    for (int64_t f = static_cast<int64_t>(valid); f < render.frameNum; ++f) {
      std::memset(frame + f * render.strideBytes, 0, ENDPOINT_BLOCK_ALIGN);
    }
    st(frames_[sub], done + static_cast<uint64_t>(render.frameNum));
    shmStore(hdr->positionBytes, Endpoints_getPosition(&set_, sub));
    shmStore(hdr->frameCount, done + static_cast<uint64_t>(render.frameNum), std::memory_order_release);
    shmStore(hdr->stepNs, now, std::memory_order_release);
  }
  if (tap_ != nullptr) tapRender(render);
}

void ShmEndpoints::capturePush(const AudioBlock& capture) {
  const uint64_t copied = Endpoints_capturePush(&set_, capture);
  for (int sub = 1; sub < ENDPOINT_SUBDEVICE_NUM; sub += 2) {
    if ((copied >> sub & 1) == 0) continue;
    EndpointShmHeader* hdr = hdr_[sub].load(std::memory_order_acquire);
    if (hdr == nullptr) continue;
    const uint64_t done = ld(frames_[sub]) + static_cast<uint64_t>(capture.frameNum);
    st(frames_[sub], done);
    shmStore(hdr->positionBytes, Endpoints_getPosition(&set_, sub));
    // Release: the samples above are in the ring before the client sees the count.
    shmStore(hdr->frameCount, done, std::memory_order_release);
    shmStore(hdr->stepNs, ld(stepNs_), std::memory_order_release);
  }
}

bool ShmEndpoints::clientPresent(int sub) const {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd_[sub], F_OFD_GETLK, &fl) != 0) return true;  // cannot tell: keep the stream
  return fl.l_type != F_UNLCK;
}

void ShmEndpoints::publishIdle(int sub, EndpointShmHeader* hdr) {
  const EndpointStream& s = set_.stream[sub];
  shmStore(hdr->state, ld(s.state));
  shmStore(hdr->bufferBytes, ld(s.bufferBytes));
  shmStore(hdr->positionBytes, Endpoints_getPosition(&set_, sub));
}

void ShmEndpoints::closeStream(int sub, EndpointShmHeader* hdr) {
  Endpoints_release(&set_, sub);  // stops (with its wait) and frees
  st(frames_[sub], 0);
  shmStore(hdr->frameCount, 0);
  publishIdle(sub, hdr);
}

void ShmEndpoints::serve(int sub, EndpointShmHeader* hdr) {
  EndpointStream& s = set_.stream[sub];
  const bool disabled = shmLoad(hdr->disabled) != 0;
  if (ld(s.refCount) > 0 && (disabled || (passes_ % 10 == 0 && !clientPresent(sub)))) closeStream(sub, hdr);

  const uint32_t number = shmLoad(hdr->runNumber, std::memory_order_acquire);
  if (number == shmLoad(hdr->runAck)) return;
  const uint32_t request = shmLoad(hdr->runRequest);
  int32_t result = 0;
  if (disabled) {
    result = -ENODEV;
  } else if (request == ENDPOINT_REQ_CLOSE) {
    if (ld(s.refCount) > 0) closeStream(sub, hdr);
  } else if (ld(s.refCount) == 0 && !Endpoints_newStream(&set_, sub, shmLoad(hdr->requestCapture) != 0)) {
    result = -EINVAL;  // wrong direction
  } else if (request == ENDPOINT_REQ_STOP) {
    if (ld(s.state) != ENDPOINT_STOP) Endpoints_setState(&set_, sub, ENDPOINT_STOP);
    st(frames_[sub], 0);
    shmStore(hdr->frameCount, 0);
    if (!Endpoints_allocateBuffer(&set_, sub, shmLoad(hdr->requestBufferBytes), nullptr)) result = -EINVAL;
  } else if (request == ENDPOINT_REQ_PAUSE) {
    if (ld(s.state) == ENDPOINT_RUN) Endpoints_setState(&set_, sub, ENDPOINT_PAUSE);
  } else if (request == ENDPOINT_REQ_RUN) {
    if (ld(s.bufferBytes) < ENDPOINT_BLOCK_ALIGN) {
      result = -EINVAL;
    } else if (ld(s.state) != ENDPOINT_RUN) {
      if (ld(s.state) == ENDPOINT_STOP) Endpoints_setState(&set_, sub, ENDPOINT_ACQUIRE);
      Endpoints_setState(&set_, sub, ENDPOINT_RUN);
    }
  } else {
    result = -EINVAL;
  }
  publishIdle(sub, hdr);
  shmStore(hdr->runResult, result);
  shmStore(hdr->runAck, number, std::memory_order_release);
}

void ShmEndpoints::serviceOnce() {
  ++passes_;
  for (int sub = 0; sub < ENDPOINT_SUBDEVICE_NUM; ++sub) {
    EndpointShmHeader* hdr = hdr_[sub].load(std::memory_order_acquire);
    if (hdr != nullptr) serve(sub, hdr);
  }
}

EngineEndpoints* ShmEndpoints_create(const char* dir) { return new ShmEndpoints(dir); }
