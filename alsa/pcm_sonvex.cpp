// ALSA I/O plugin "sonvex": one SonvexLink endpoint as a PCM. The endpoint is
// a shared-memory cyclic buffer that the engine's period step copies one
// period at a time (layout: ipc/ShmEndpointsLayout.h). The plugin
// reports the engine's frame count as the hardware pointer, copies in its
// transfer callback straight into (or out of) that buffer, and wakes the
// application with a timerfd armed from the real position.
//
// Conf: pcm.x { type sonvex endpoint "out_stereo-00" [rundir "/run/sonvex"] }
// (alsa/PluginConf.h).
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "alsa/PluginConf.h"
#include "ipc/ShmEndpointsLayout.h"

namespace {

constexpr int kFrameBytes = 8;
constexpr unsigned kMinPeriodFrames = 16;
constexpr int kRequestTimeoutMs = 2000;
constexpr int64_t kMaxSleepNs = 20'000'000;  // wake at least this often to see a dead engine
constexpr int64_t kStepMarginNs = 200'000;   // past a predicted step: its copies are done
constexpr int64_t kOverdueNs = 200'000;      // a step later than predicted: look again after this
constexpr size_t kFileBytes = size_t{ENDPOINT_SHM_HEADER_BYTES} + ENDPOINT_SHM_CAPACITY_BYTES;
// The engine moves whole periods, two at one step now and then (its timer
// runs slow and catches up), more when it runs late. The shared ring is
// larger than ALSA's buffer by a slack that takes such bursts: capture
// frames beyond ALSA's buffer wait there (no latency while the application
// keeps up); playback is written that much ahead of the engine. Both take a
// two-period step whole: a timer-driven client (PipeWire) keeps only a few
// frames ahead of the pointer ALSA shows, so on playback the slack alone
// must hold the burst.
constexpr snd_pcm_uframes_t kCaptureSlackPeriods = 2;
constexpr snd_pcm_uframes_t kPlaybackSlackPeriods = 2;
constexpr snd_pcm_uframes_t kDefaultPeriodFrames = 48;  // before the engine has said
constexpr snd_pcm_uframes_t kMaxSlackFrames = 4096;

struct SonvexPcm {
  snd_pcm_ioplug_t io;
  int fd = -1;
  int timerFd = -1;
  EndpointShmHeader* hdr = nullptr;
  uint8_t* ring = nullptr;
  bool capture = false;
  uint32_t runNumber = 0;
  snd_pcm_uframes_t boundary = 0;
  snd_pcm_uframes_t availMin = 1;
  snd_pcm_uframes_t stopThreshold = 0;
  snd_pcm_uframes_t slack = 0;       // ring frames beyond ALSA's buffer
  snd_pcm_uframes_t ringFrames = 0;  // ALSA's buffer and the slack: what the engine cycles through
  bool started = false;              // the engine runs the stream
  char name[64] = {};
};

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The engine is there when its period step ran recently and the endpoint
// was not withdrawn by the switcher.
bool engineAlive(const SonvexPcm* p) {
  if (shmLoad(p->hdr->disabled) != 0) return false;
  const uint64_t beat = shmLoad(p->hdr->heartbeatNs);
  const uint64_t now = monotonicNs();
  return now < beat || now - beat < ENDPOINT_HEARTBEAT_TIMEOUT_NS;
}

// Asks the engine for a state and waits for its acknowledgement.
int request(SonvexPcm* p, uint32_t what, int timeoutMs) {
  EndpointShmHeader* h = p->hdr;
  shmStore(h->requestBufferBytes, static_cast<int32_t>(p->ringFrames * kFrameBytes));
  shmStore(h->requestCapture, p->capture ? 1u : 0u);
  shmStore(h->runRequest, what);
  const uint32_t number = ++p->runNumber;
  shmStore(h->runNumber, number, std::memory_order_release);
  const uint64_t deadline = monotonicNs() + static_cast<uint64_t>(timeoutMs) * 1'000'000ull;
  for (;;) {
    if (shmLoad(h->runAck, std::memory_order_acquire) == number) return shmLoad(h->runResult);
    if (!engineAlive(p) || monotonicNs() > deadline) return -ENODEV;
    timespec ts{0, 200'000};
    nanosleep(&ts, nullptr);
  }
}

uint64_t engineFrames(const SonvexPcm* p) { return shmLoad(p->hdr->frameCount, std::memory_order_acquire); }

// The hardware pointer ALSA sees. Capture: the frames the engine wrote, at
// most a buffer ahead of the application (the rest waits in the slack).
// Playback: the frames the engine took and the slack ahead of them, at most
// what the application wrote. It never goes back (ALSA would read that as a
// wrap); the drain callback waits for the slack.
uint64_t reportedHw(const SonvexPcm* p) {
  const uint64_t moved = engineFrames(p);
  const uint64_t appl = p->io.appl_ptr;
  if (p->capture) return std::min<uint64_t>(moved, appl + p->io.buffer_size);
  return std::min(moved + p->slack, appl);
}

// Frames the application may transfer now, by the pointer ALSA sees.
snd_pcm_sframes_t availNow(const SonvexPcm* p) {
  const auto hw = static_cast<snd_pcm_sframes_t>(reportedHw(p));
  const auto appl = static_cast<snd_pcm_sframes_t>(p->io.appl_ptr);
  if (p->capture) return hw - appl;
  return hw + static_cast<snd_pcm_sframes_t>(p->io.buffer_size) - appl;
}

// Frames lost, when above 0: playback frames the engine took before they
// were written, capture frames it wrote over before they were read.
int64_t lostFrames(const SonvexPcm* p) {
  const auto moved = static_cast<int64_t>(engineFrames(p));
  const auto appl = static_cast<int64_t>(p->io.appl_ptr);
  return p->capture ? moved - appl - static_cast<int64_t>(p->ringFrames) : moved - appl;
}

// Whether the stream has an xrun. With a stop threshold below the buffer
// the kernel's rule (avail reaches it); at the buffer or above, when frames
// were lost: a full buffer is no loss, the engine moves whole periods at
// its steps and the slack takes its bursts. Never for an application that
// handles xruns itself (threshold at the boundary).
bool xrunNow(const SonvexPcm* p) {
  if (p->stopThreshold >= p->boundary) return false;
  if (p->stopThreshold < p->io.buffer_size) return availNow(p) >= static_cast<snd_pcm_sframes_t>(p->stopThreshold);
  return lostFrames(p) > 0;
}

void armIn(SonvexPcm* p, int64_t ns) {
  itimerspec its{};
  ns = std::clamp<int64_t>(ns, 1, kMaxSleepNs);
  its.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  its.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  timerfd_settime(p->timerFd, 0, &its, nullptr);
}

// Time until the period steps have moved `missing` more frames. The engine
// moves whole periods, so wake just after the step that completes them,
// counted from the last step: counted from now, every late wake-up would add
// to the next one. A step that is later than that is looked for again soon.
int64_t untilFrames(const SonvexPcm* p, uint64_t stepNs, snd_pcm_sframes_t missing) {
  const int rate = std::max(1, shmLoad(p->hdr->sampleRate));
  const auto period = static_cast<snd_pcm_sframes_t>(std::max(1u, shmLoad(p->hdr->periodFrames)));
  const snd_pcm_sframes_t need = ((missing + period - 1) / period) * period;
  const int64_t ns = need * 1'000'000'000LL / rate + kStepMarginNs;
  if (stepNs == 0) return ns;  // an engine that gives no step time
  const int64_t left = static_cast<int64_t>(stepNs - monotonicNs()) + ns;
  return left > 0 ? left : kOverdueNs;
}

// Whether the application can go on now; else when it will, in ns. running:
// the stream moves (start and resume ask before ALSA's state says so).
bool ready(SonvexPcm* p, bool running, int64_t* waitNs) {
  *waitNs = kMaxSleepNs;
  const snd_pcm_state_t state = p->io.state;
  if (state == SND_PCM_STATE_XRUN || !engineAlive(p)) return true;
  // The step time before the count: a step between the two reads makes the
  // wake-up early (harmless), never a period late.
  const uint64_t stepNs = shmLoad(p->hdr->stepNs, std::memory_order_acquire);
  if (state == SND_PCM_STATE_DRAINING && !p->capture) {
    // Drained when the engine took the last frame.
    const int64_t left = -lostFrames(p);
    if (left <= 0) return true;
    *waitNs = untilFrames(p, stepNs, left);
    return false;
  }
  const auto want = static_cast<snd_pcm_sframes_t>(p->availMin);
  const snd_pcm_sframes_t avail = availNow(p);
  // Not moving: playback can fill the buffer, capture waits for its start.
  if (!running) return !p->capture && avail > 0;
  if (avail >= want) return true;
  *waitNs = untilFrames(p, stepNs, want - avail);
  return false;
}

bool moving(const SonvexPcm* p) {
  return p->io.state == SND_PCM_STATE_RUNNING || p->io.state == SND_PCM_STATE_DRAINING;
}

void rearm(SonvexPcm* p, bool running) {
  int64_t waitNs = 0;
  armIn(p, ready(p, running, &waitNs) ? 1 : waitNs);
}

int cbStart(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<SonvexPcm*>(io->private_data);
  const int err = request(p, ENDPOINT_REQ_RUN, kRequestTimeoutMs);
  p->started = err == 0;
  rearm(p, true);  // ALSA makes the state RUNNING only after this returns
  return err;
}

int cbStop(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<SonvexPcm*>(io->private_data);
  const int err = request(p, ENDPOINT_REQ_STOP, kRequestTimeoutMs);
  p->started = false;
  if (!p->capture) std::memset(p->ring, 0, p->ringFrames * kFrameBytes);
  return err;
}

snd_pcm_sframes_t cbPointer(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<SonvexPcm*>(io->private_data);
  if (!engineAlive(p)) return -ENODEV;
  if (io->state == SND_PCM_STATE_RUNNING && xrunNow(p)) {
    if (!p->capture) std::memset(p->ring, 0, p->ringFrames * kFrameBytes);
    return -EPIPE;
  }
  const uint64_t hw = reportedHw(p);
  return static_cast<snd_pcm_sframes_t>(p->boundary != 0 ? hw % p->boundary : hw);
}

snd_pcm_sframes_t cbTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                             snd_pcm_uframes_t size) {
  auto* p = static_cast<SonvexPcm*>(io->private_data);
  if (!engineAlive(p)) return -ENODEV;
  snd_pcm_channel_area_t ringAreas[2];
  for (unsigned c = 0; c < 2; ++c) {
    ringAreas[c].addr = p->ring;
    ringAreas[c].first = c * 32;
    ringAreas[c].step = kFrameBytes * 8;
  }
  // The ring position of frame appl_ptr is appl_ptr % ringFrames; one call may wrap.
  const snd_pcm_uframes_t ringOffset = io->appl_ptr % p->ringFrames;
  if (p->capture) {
    snd_pcm_areas_copy_wrap(areas, offset, offset + size, ringAreas, ringOffset, p->ringFrames, 2, size,
                            SND_PCM_FORMAT_S32_LE);
  } else {
    snd_pcm_areas_copy_wrap(ringAreas, ringOffset, p->ringFrames, areas, offset, offset + size, 2, size,
                            SND_PCM_FORMAT_S32_LE);
  }
  // Release: the frames are in the ring before the engine sees the count.
  shmStore(p->hdr->clientFrames, static_cast<uint64_t>(io->appl_ptr + size), std::memory_order_release);
  return static_cast<snd_pcm_sframes_t>(size);
}

int cbClose(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<SonvexPcm*>(io->private_data);
  if (p->hdr != nullptr) {
    if (engineAlive(p)) request(p, ENDPOINT_REQ_CLOSE, 200);
    munmap(p->hdr, kFileBytes);
  }
  if (p->fd >= 0) close(p->fd);  // drops the lock: the endpoint is free
  if (p->timerFd >= 0) close(p->timerFd);
  delete p;
  return 0;
}

int cbHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  auto* p = static_cast<SonvexPcm*>(io->private_data);
  const uint32_t period = shmLoad(p->hdr->periodFrames);
  const snd_pcm_uframes_t enginePeriod = period != 0 ? period : kDefaultPeriodFrames;
  p->slack = std::min(kMaxSlackFrames, (p->capture ? kCaptureSlackPeriods : kPlaybackSlackPeriods) * enginePeriod);
  p->ringFrames = io->buffer_size + p->slack;
  if (p->ringFrames * kFrameBytes > shmLoad(p->hdr->capacityBytes)) return -EINVAL;
  // sw_params defaults until the application sets its own.
  p->availMin = io->period_size;
  p->stopThreshold = io->buffer_size;
  p->boundary = io->buffer_size;
  while (p->boundary * 2 <= static_cast<snd_pcm_uframes_t>(LONG_MAX) - io->buffer_size) p->boundary *= 2;
  return 0;
}

int cbSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  auto* p = static_cast<SonvexPcm*>(io->private_data);
  snd_pcm_uframes_t v = 0;
  if (snd_pcm_sw_params_get_boundary(params, &v) == 0 && v != 0) p->boundary = v;
  if (snd_pcm_sw_params_get_avail_min(params, &v) == 0) p->availMin = std::max<snd_pcm_uframes_t>(v, 1);
  if (snd_pcm_sw_params_get_stop_threshold(params, &v) == 0) p->stopThreshold = v;
  return 0;
}

int cbPrepare(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<SonvexPcm*>(io->private_data);
  if (!engineAlive(p)) return -ENODEV;
  const int err = request(p, ENDPOINT_REQ_STOP, kRequestTimeoutMs);
  if (err < 0) return err;
  p->started = false;
  if (!p->capture) std::memset(p->ring, 0, p->ringFrames * kFrameBytes);
  shmStore(p->hdr->clientFrames, 0, std::memory_order_release);
  rearm(p, false);
  return 0;
}

int cbPause(snd_pcm_ioplug_t* io, int enable) {
  auto* p = static_cast<SonvexPcm*>(io->private_data);
  const int err = request(p, enable != 0 ? ENDPOINT_REQ_PAUSE : ENDPOINT_REQ_RUN, kRequestTimeoutMs);
  rearm(p, enable == 0);
  return err;
}

// Playback ends when the engine took the last frame written; ALSA's own
// drain would end a slack early. A stream drained before it ran starts here.
int cbDrain(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<SonvexPcm*>(io->private_data);
  if (p->capture) return 0;
  if (!p->started) {
    const int err = request(p, ENDPOINT_REQ_RUN, kRequestTimeoutMs);
    if (err < 0) return err;
    p->started = true;
  }
  for (;;) {
    int64_t waitNs = 0;
    if (ready(p, true, &waitNs)) return engineAlive(p) ? 0 : -ENODEV;
    if (io->nonblock != 0) return -EAGAIN;
    armIn(p, waitNs);
    pollfd pfd{p->timerFd, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(kMaxSleepNs / 1'000'000));
    uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = read(p->timerFd, &expirations, sizeof expirations);
  }
}

// What lies between the application and the engine's step, the slack included.
int cbDelay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delayp) {
  auto* p = static_cast<SonvexPcm*>(io->private_data);
  if (!engineAlive(p)) return -ENODEV;
  if (io->state == SND_PCM_STATE_RUNNING && xrunNow(p)) return -EPIPE;
  const auto moved = static_cast<snd_pcm_sframes_t>(engineFrames(p));
  const auto appl = static_cast<snd_pcm_sframes_t>(io->appl_ptr);
  *delayp = p->capture ? moved - appl : std::max<snd_pcm_sframes_t>(0, appl - moved);
  return 0;
}

int cbPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  auto* p = static_cast<SonvexPcm*>(io->private_data);
  *revents = 0;
  if (nfds < 1) return -EINVAL;
  uint64_t expirations = 0;
  if ((pfd[0].revents & POLLIN) != 0) {
    [[maybe_unused]] const ssize_t n = read(p->timerFd, &expirations, sizeof expirations);
  }
  int64_t waitNs = 0;
  if (ready(p, moving(p), &waitNs)) {
    armIn(p, 1);  // stays readable until the application has moved on
    if (!engineAlive(p) || io->state == SND_PCM_STATE_XRUN) {
      *revents = POLLERR;
    } else {
      *revents = static_cast<unsigned short>(p->capture ? POLLIN : POLLOUT);
    }
  } else {
    armIn(p, waitNs);
  }
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t cb{};
  cb.start = cbStart;
  cb.stop = cbStop;
  cb.pointer = cbPointer;
  cb.transfer = cbTransfer;
  cb.close = cbClose;
  cb.hw_params = cbHwParams;
  cb.sw_params = cbSwParams;
  cb.prepare = cbPrepare;
  cb.pause = cbPause;
  cb.poll_revents = cbPollRevents;
  cb.delay = cbDelay;
  cb.drain = cbDrain;
  return cb;
}();

int setConstraints(SonvexPcm* p) {
  static const unsigned int accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S32_LE};
  const auto rate = static_cast<unsigned>(shmLoad(p->hdr->sampleRate));
  const unsigned capacity = shmLoad(p->hdr->capacityBytes);
  int err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 2, accesses);
  if (err >= 0) err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, rate, rate);
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, kMinPeriodFrames * kFrameBytes,
                                          capacity / 2);
  // The slack comes on top of the buffer in the ring.
  const auto maxBuffer = static_cast<unsigned>(capacity - kMaxSlackFrames * kFrameBytes);
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 2 * kMinPeriodFrames * kFrameBytes,
                                          maxBuffer);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
  return err;
}

// Opens and locks the endpoint file. Errors: -ENODEV (no engine, or it is
// gone, or the endpoint is withdrawn), -EBUSY (another client has it),
// -EINVAL (a playback name opened for capture or the other way round).
int attach(SonvexPcm* p, const char* dir, const char* endpoint) {
  const bool captureName = std::strncmp(endpoint, "in_", 3) == 0;
  if (!captureName && std::strncmp(endpoint, "out_", 4) != 0) return -EINVAL;
  if (captureName != p->capture) {
    SNDERR("sonvex: %s is a %s endpoint", endpoint, captureName ? "capture" : "playback");
    return -EINVAL;
  }
  if (std::strchr(endpoint, '/') != nullptr || std::strlen(endpoint) >= sizeof p->name) return -EINVAL;
  std::snprintf(p->name, sizeof p->name, "%s", endpoint);
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s", dir, endpoint);
  p->fd = open(path, O_RDWR | O_CLOEXEC);
  if (p->fd < 0) return errno == ENOENT ? -ENODEV : -errno;
  struct stat sb {};
  if (fstat(p->fd, &sb) != 0 || static_cast<size_t>(sb.st_size) < kFileBytes) return -ENODEV;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(p->fd, F_OFD_SETLK, &fl) != 0) return (errno == EAGAIN || errno == EACCES) ? -EBUSY : -errno;
  void* map = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, p->fd, 0);
  if (map == MAP_FAILED) return -errno;
  p->hdr = static_cast<EndpointShmHeader*>(map);
  p->ring = static_cast<uint8_t*>(map) + ENDPOINT_SHM_HEADER_BYTES;
  if (shmLoad(p->hdr->magic, std::memory_order_acquire) != ENDPOINT_SHM_MAGIC ||
      p->hdr->version != ENDPOINT_SHM_VERSION || p->hdr->capacityBytes > ENDPOINT_SHM_CAPACITY_BYTES ||
      (p->hdr->capture != 0) != p->capture) {
    return -ENODEV;
  }
  if (!engineAlive(p)) return -ENODEV;
  p->runNumber = shmLoad(p->hdr->runAck);
  shmStore(p->hdr->clientPid, static_cast<uint32_t>(getpid()));
  p->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  return p->timerFd < 0 ? -errno : 0;
}

void release(SonvexPcm* p) {
  if (p->hdr != nullptr) munmap(p->hdr, kFileBytes);
  if (p->fd >= 0) close(p->fd);
  if (p->timerFd >= 0) close(p->timerFd);
  delete p;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) SND_PCM_PLUGIN_DEFINE_FUNC(sonvex) {
  (void)root;
  PluginConf cf{};
  const int bad = PluginConf_read(conf, true, &cf);
  if (bad < 0) return bad;

  auto* p = new SonvexPcm();
  p->capture = stream == SND_PCM_STREAM_CAPTURE;
  int err = attach(p, cf.runDir, cf.endpoint);
  if (err < 0) {
    release(p);
    return err;
  }
  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "SonvexLink endpoint";
  p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  p->io.mmap_rw = 0;
  p->io.poll_fd = p->timerFd;
  p->io.poll_events = POLLIN;
  p->io.callback = &kCallbacks;
  p->io.private_data = p;
  err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    release(p);
    return err;
  }
  err = setConstraints(p);
  if (err < 0) {
    snd_pcm_ioplug_delete(&p->io);  // calls cbClose
    return err;
  }
  *pcmp = p->io.pcm;
  return 0;
}

__attribute__((visibility("default"))) SND_PCM_PLUGIN_SYMBOL(sonvex)

}  // extern "C"
