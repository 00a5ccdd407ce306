#include "driver/linux/ShmEndpoints.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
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
#include "driver/linux/LinuxMemory.h"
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

// Subdevice of an endpoint file name ("out_stereo-05" -> 10, "in_stereo-05"
// -> 11), -1 for any other name.
int subOfName(const char* name) {
  int capture = 0;
  if (std::strncmp(name, "out_stereo-", 11) == 0) {
    name += 11;
  } else if (std::strncmp(name, "in_stereo-", 10) == 0) {
    name += 10;
    capture = 1;
  } else {
    return -1;
  }
  auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1); };
  const int hi = hex(name[0]);
  const int lo = hi < 0 ? -1 : hex(name[1]);
  if (lo < 0 || name[2] != '\0') return -1;
  const int pair = hi * 16 + lo;
  return pair < ENDPOINT_SUBDEVICE_NUM / 2 ? 2 * pair + capture : -1;
}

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
  notifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  watchDir();
  service_ = std::thread([this] { serviceLoop(); });
}

ShmEndpoints::~ShmEndpoints() {
  quit_.store(true, std::memory_order_relaxed);
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  if (service_.joinable()) service_.join();
  if (notifyFd_ >= 0) ::close(notifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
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
  // The period step writes a page of it every 512 frames: a fault each time
  // if it were not faulted in and locked now.
  LinuxMemory_lock(tap_, kTapBytes);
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
  self->fitRing(sub, bytes);
  return ringOf(hdr);
}

// The ring's first bytes (whole pages) locked, the rest unlocked and given
// back by the file (a hole reads as zeros; the file keeps its size, which
// clients check). Context: service thread, stream stopped or closed.
void ShmEndpoints::fitRing(int sub, int32_t bytes) {
  EndpointShmHeader* hdr = hdr_[sub].load(std::memory_order_acquire);
  if (hdr == nullptr) return;
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = (static_cast<size_t>(bytes) + page - 1) / page;
  const size_t want = std::min<size_t>(pages * page, ENDPOINT_SHM_CAPACITY_BYTES);
  uint8_t* ring = ringOf(hdr);
  if (ringLocked_[sub] > want) LinuxMemory_unlock(ring + want, ringLocked_[sub] - want);
  if (want < ENDPOINT_SHM_CAPACITY_BYTES) {
    const auto from = static_cast<off_t>(ENDPOINT_SHM_HEADER_BYTES + want);
    fallocate(fd_[sub], FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from,
              static_cast<off_t>(ENDPOINT_SHM_CAPACITY_BYTES - want));
  }
  ringLocked_[sub] = want > 0 && LinuxMemory_lock(ring, want) ? want : 0;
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
  watchDir();  // before the files exist, so that every open of them is seen
  const bool ok = Endpoints_register(&set_, renderChNum, captureChNum);
  watchDir();  // the directory may have been made just now
  // What the period step touches: this record and each header page.
  if (!selfLocked_) selfLocked_ = LinuxMemory_lock(this, sizeof *this);
  for (int sub = 0; sub < ENDPOINT_SUBDEVICE_NUM; ++sub) {
    EndpointShmHeader* hdr = hdr_[sub].load(std::memory_order_acquire);
    if (hdr != nullptr && !headerLocked_[sub]) headerLocked_[sub] = LinuxMemory_lock(hdr, ENDPOINT_SHM_HEADER_BYTES);
  }
  return ok;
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
  fitRing(sub, 0);
  st(frames_[sub], 0);
  shmStore(hdr->frameCount, 0);
  publishIdle(sub, hdr);
}

void ShmEndpoints::serve(int sub, EndpointShmHeader* hdr) {
  EndpointStream& s = set_.stream[sub];
  const bool disabled = shmLoad(hdr->disabled) != 0;
  if (ld(s.refCount) > 0 && (disabled || (passes() % 10 == 0 && !clientPresent(sub)))) closeStream(sub, hdr);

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
  passes_.fetch_add(1, std::memory_order_relaxed);
  for (int sub = 0; sub < ENDPOINT_SUBDEVICE_NUM; ++sub) {
    EndpointShmHeader* hdr = hdr_[sub].load(std::memory_order_acquire);
    if (hdr != nullptr) serve(sub, hdr);
  }
}

void ShmEndpoints::serviceLoop() {
  while (!quit_.load(std::memory_order_relaxed)) {
    readEvents();
    serviceOnce();
    const bool there = scanClients();
    publishClients(there);
    if (there) {
      sleepNs(1'000'000);
    } else {
      park();
    }
  }
}

void ShmEndpoints::onClientCome(void (*hook)(void* ctx), void* ctx) {
  comeCtx_.store(ctx, std::memory_order_relaxed);
  comeHook_.store(hook, std::memory_order_release);
}

// Stored before the hook runs: the engine's hook reads it.
void ShmEndpoints::publishClients(bool there) {
  const bool was = clientsSeen_.exchange(there, std::memory_order_acq_rel);
  if (!there || was) return;
  void (*hook)(void*) = comeHook_.load(std::memory_order_acquire);
  if (hook != nullptr) hook(comeCtx_.load(std::memory_order_relaxed));
}

// The heartbeat of every endpoint, as the period step writes it.
void ShmEndpoints::keepAlive() {
  const uint64_t now = LinuxClock_nowNs();
  for (auto& h : hdr_) {
    EndpointShmHeader* hdr = h.load(std::memory_order_acquire);
    if (hdr != nullptr) shmStore(hdr->heartbeatNs, now);
  }
}

// IN_EXCL_UNLINK: a client still holding the file of an engine before us
// (unlinked at registration) does not count against ours when it closes.
// Watched late (files there already), the counts know nothing of the
// clients that came before: the locks tell until none is held.
void ShmEndpoints::watchDir() {
  if (notifyFd_ < 0 || watch_.load() >= 0) return;
  const int wd = inotify_add_watch(notifyFd_, dir_, IN_CREATE | IN_OPEN | IN_CLOSE | IN_ONLYDIR | IN_EXCL_UNLINK);
  if (wd < 0) return;
  for (const auto& h : hdr_) {
    if (h.load(std::memory_order_acquire) != nullptr) rescan_.store(true);
  }
  watch_.store(wd);
}

void ShmEndpoints::readEvents() {
  if (notifyFd_ < 0) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = read(notifyFd_, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        std::fill(std::begin(opens_), std::end(opens_), 0);
        rescan_.store(true);
      } else if ((ev->mask & IN_IGNORED) != 0) {
        watch_.store(-1);  // the directory went: serve every millisecond from now on
      } else if (ev->len > 0) {
        countEvent(ev->mask, ev->name);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

// The engine creates each file and opens it in one call (IN_CREATE, then
// its IN_OPEN); clients only open. So an open after a create is the
// engine's own, whichever of the two opens comes first.
void ShmEndpoints::countEvent(uint32_t mask, const char* name) {
  const int sub = subOfName(name);
  if (sub < 0) return;
  if ((mask & IN_CREATE) != 0) ++ownOpens_[sub];
  if ((mask & IN_OPEN) != 0) {
    if (ownOpens_[sub] > 0) {
      --ownOpens_[sub];
    } else {
      ++opens_[sub];
    }
  }
  if ((mask & IN_CLOSE) != 0 && opens_[sub] > 0) --opens_[sub];
}

bool ShmEndpoints::scanClients() {
  if (watch_.load() < 0) return true;  // cannot tell
  for (int sub = 0; sub < ENDPOINT_SUBDEVICE_NUM; ++sub) {
    if (opens_[sub] > 0 || ld(set_.stream[sub].refCount) > 0) return true;
  }
  if (!rescan_.load()) return false;
  for (int sub = 0; sub < ENDPOINT_SUBDEVICE_NUM; ++sub) {
    if (hdr_[sub].load(std::memory_order_acquire) != nullptr && clientPresent(sub)) return true;
  }
  rescan_.store(false);
  return false;
}

// Until an endpoint file is opened (or the engine ends).
void ShmEndpoints::park() {
  parked_.store(true, std::memory_order_release);
  pollfd fds[2] = {{notifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!quit_.load(std::memory_order_relaxed) && poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  parked_.store(false, std::memory_order_release);
}

EngineEndpoints* ShmEndpoints_create(const char* dir) { return new ShmEndpoints(dir); }
