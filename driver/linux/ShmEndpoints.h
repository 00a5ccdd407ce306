// The Linux endpoint layer: every registered stereo subdevice is a
// shared-memory file (layout in ShmEndpointsLayout.h) that one client at a
// time maps; the endpoint model (driver/Endpoints) keeps the stream rules.
//
// Contexts: registerEndpoints and setSampleRate run in the start step
// (control request); renderPull and capturePush in the period step (no
// locks, no system calls except one vDSO clock read); client requests are
// served by this layer's own service thread (the audio stack's thread).
//
// The service thread serves every millisecond only while a client is there:
// some program has an endpoint file open (the opens and closes in the run
// directory, as inotify reports them, less the engine's own) or a stream is
// open. Otherwise it sleeps until the next open. Where the directory cannot
// be watched it serves every millisecond all the time. It publishes whether a
// client is there (clientsThere) and runs the engine's hook when one comes,
// so that a parked card resumes.
//
// Memory: each endpoint's header page is faulted in and locked at
// registration, the ring's pages in use when a client asks for its buffer;
// the pages beyond the buffer are unlocked and freed from the file, so that
// the file holds what its buffer needs (LinuxMemory.h; locking only when the
// process turned it on).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "driver/Endpoints.h"
#include "ipc/ShmEndpointsLayout.h"

class ShmEndpoints : public EngineEndpoints {
 public:
  // dir: where the endpoint files live (the control run directory).
  explicit ShmEndpoints(const char* dir);
  // Stops the service thread and removes the files of registered endpoints.
  ~ShmEndpoints() override;
  ShmEndpoints(const ShmEndpoints&) = delete;
  ShmEndpoints& operator=(const ShmEndpoints&) = delete;

  void setSampleRate(int32_t sampleRate) override;
  bool registerEndpoints(int32_t renderChNum, int32_t captureChNum) override;
  void renderPull(const AudioBlock& render) override;
  void capturePush(const AudioBlock& capture) override;
  bool clientsThere() const override { return clientsSeen_.load(std::memory_order_acquire); }
  void onClientCome(void (*hook)(void* ctx), void* ctx) override;
  void keepAlive() override;

  const EndpointSet& model() const { return set_; }
  // Service passes so far, and whether the thread sleeps until a client
  // comes. Context: any.
  uint32_t passes() const { return passes_.load(std::memory_order_relaxed); }
  bool parked() const { return parked_.load(std::memory_order_acquire); }
  // Path of subdevice sub's file, and the engine's mapping of it (null
  // until registered).
  void pathOf(int sub, char* out, int cap) const;
  const void* mappingOf(int sub) const { return hdr_[sub].load(std::memory_order_acquire); }

 private:
  static bool createPortHook(void* ctx, int sub);
  static uint8_t* allocateHook(void* ctx, int sub, int32_t bytes);
  static void waitHook(void* ctx, int ms);
  static uint64_t nowHook(void* ctx);
  // One pass over the clients' requests and liveness, every millisecond
  // while a client is there. Context: service thread.
  void serviceLoop();
  void serviceOnce();
  void watchDir();
  void readEvents();
  void countEvent(uint32_t mask, const char* name);
  bool scanClients();
  void publishClients(bool there);
  void park();
  void fitRing(int sub, int32_t bytes);
  bool createPort(int sub);
  void serve(int sub, EndpointShmHeader* hdr);
  void closeStream(int sub, EndpointShmHeader* hdr);
  bool clientPresent(int sub) const;
  void publishIdle(int sub, EndpointShmHeader* hdr);

  void openTap();
  void tapRender(const AudioBlock& render);

  char dir_[256];
  EndpointTapHeader* tap_ = nullptr;
  EndpointSet set_{};
  int fd_[ENDPOINT_SUBDEVICE_NUM];
  std::atomic<EndpointShmHeader*> hdr_[ENDPOINT_SUBDEVICE_NUM];
  uint64_t frames_[ENDPOINT_SUBDEVICE_NUM] = {};  // per stream since its stop; period step
  uint64_t lastBeatNs_ = 0;  // period step only
  uint64_t stepNs_ = 0;      // period step only: when renderPull of this step ran
  std::atomic<uint32_t> passes_{0};
  std::atomic<bool> parked_{false};
  // What the service thread last found (true until its first look), and
  // the engine's hook for a client that comes.
  std::atomic<bool> clientsSeen_{true};
  std::atomic<void (*)(void*)> comeHook_{nullptr};
  std::atomic<void*> comeCtx_{nullptr};
  // Client presence from the directory's events (service thread, but for
  // the descriptors and the watch, which registration may set up).
  int notifyFd_ = -1;
  int wakeFd_ = -1;  // ends a parked service thread
  std::atomic<int> watch_{-1};
  std::atomic<bool> rescan_{false};  // counts unknown: ask the locks
  int32_t opens_[ENDPOINT_SUBDEVICE_NUM] = {};     // others' open descriptions
  int32_t ownOpens_[ENDPOINT_SUBDEVICE_NUM] = {};  // the engine's create, not yet seen opened
  // Pages of each ring locked from its start (service thread).
  size_t ringLocked_[ENDPOINT_SUBDEVICE_NUM] = {};
  bool headerLocked_[ENDPOINT_SUBDEVICE_NUM] = {};  // start step
  bool selfLocked_ = false;
  std::atomic<bool> quit_{false};
  std::thread service_;
};

// The endpoint set that SonvexAudio hands its engine: files in dir.
EngineEndpoints* ShmEndpoints_create(const char* dir);
