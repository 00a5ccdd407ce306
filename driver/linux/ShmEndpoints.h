// The Linux endpoint layer: every registered stereo subdevice is a
// shared-memory file (layout in ShmEndpointsLayout.h) that one client at a
// time maps; the endpoint model (driver/Endpoints) keeps the stream rules.
//
// Contexts: registerEndpoints and setSampleRate run in the start step
// (control request); renderPull and capturePush in the period step (no
// locks, no system calls except one vDSO clock read); client requests are
// served by this layer's own service thread (the audio stack's thread).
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

  const EndpointSet& model() const { return set_; }
  // Path of subdevice sub's file.
  void pathOf(int sub, char* out, int cap) const;

 private:
  static bool createPortHook(void* ctx, int sub);
  static uint8_t* allocateHook(void* ctx, int sub, int32_t bytes);
  static void waitHook(void* ctx, int ms);
  static uint64_t nowHook(void* ctx);
  // One pass over the clients' requests and liveness, every millisecond.
  // Context: service thread.
  void serviceOnce();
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
  uint32_t passes_ = 0;
  std::atomic<bool> quit_{false};
  std::thread service_;
};

// The endpoint set that SonvexAudio hands its engine: files in dir.
EngineEndpoints* ShmEndpoints_create(const char* dir);
