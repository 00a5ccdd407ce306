// Layout of one endpoint's shared-memory file, shared by the engine
// (ShmEndpoints) and its clients (the ALSA plugin, SonvexAudioCh).
//
// File <runDir>/<name> ("out_stereo-00" .. "in_stereo-1f"): a 4096-byte
// header, then the cyclic buffer of capacityBytes (interleaved S32_LE stereo,
// 8 bytes per frame). The engine creates the file when it registers the
// endpoint and writes magic last, so a client that sees the magic sees a
// complete header.
//
// One client at a time: the client holds an open-file-description write lock
// (F_OFD_SETLK) on byte 0; a second client gets EAGAIN (busy). The lock goes
// with the client's descriptor, so a client that dies frees the endpoint; the
// engine finds that with F_OFD_GETLK.
//
// Requests: the client writes runRequest (and, for stop, requestBufferBytes)
// and then increments runNumber; the engine applies it and publishes
// runResult and runAck = runNumber. Stop resets the position and the frame
// count to 0 (the client's ring restarts at frame 0).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t ENDPOINT_SHM_MAGIC = 0x50455853u;  // "SXEP"
inline constexpr uint32_t ENDPOINT_SHM_VERSION = 1;
inline constexpr uint32_t ENDPOINT_SHM_HEADER_BYTES = 4096;
inline constexpr uint32_t ENDPOINT_SHM_CAPACITY_BYTES = 1u << 20;  // 2.7 s at 48 kHz
// A client treats the engine as gone when the heartbeat is older than this.
inline constexpr uint64_t ENDPOINT_HEARTBEAT_TIMEOUT_NS = 500'000'000;

// Requests (runRequest). Stop, pause and run are the stream states.
inline constexpr uint32_t ENDPOINT_REQ_STOP = 0;
inline constexpr uint32_t ENDPOINT_REQ_PAUSE = 2;
inline constexpr uint32_t ENDPOINT_REQ_RUN = 3;
inline constexpr uint32_t ENDPOINT_REQ_CLOSE = 4;

struct EndpointShmHeader {
  // Published by the engine.
  uint32_t magic;
  uint32_t version;
  uint32_t subdevice;      // 0..63
  uint32_t capture;        // 1 for odd subdevices
  uint32_t capacityBytes;  // size of the cyclic buffer area
  int32_t sampleRate;      // written before each start
  uint32_t periodFrames;   // frames per period step
  uint32_t state;          // stream state (ENDPOINT_STOP .. ENDPOINT_RUN)
  uint64_t heartbeatNs;    // CLOCK_MONOTONIC of the last period step
  uint64_t frameCount;     // frames moved since the last stop (release store)
  int32_t positionBytes;   // next copy offset; 0 unless running
  int32_t bufferBytes;     // cyclic buffer in use
  uint32_t runAck;         // last runNumber applied
  int32_t runResult;       // 0, or -errno of a refused request
  uint32_t enginePid;
  uint32_t reserved0;
  // CLOCK_MONOTONIC of the period step that last moved this stream (stored
  // after frameCount, release): clients predict the next step from it.
  uint64_t stepNs;
  uint32_t reserved0b[10];
  // Asked by the client (own cache line).
  alignas(64) uint32_t runNumber;
  uint32_t runRequest;
  int32_t requestBufferBytes;
  uint32_t requestCapture;  // the direction the client opens
  uint64_t clientFrames;    // frames the client wrote (render) or read (capture) since its stop
  uint32_t clientPid;
  uint32_t reserved1[9];
  // Set by the endpoint switcher: 1 = withdrawn from programs.
  alignas(64) uint32_t disabled;
};

static_assert(sizeof(EndpointShmHeader) <= ENDPOINT_SHM_HEADER_BYTES);
static_assert(offsetof(EndpointShmHeader, stepNs) == 72);
static_assert(offsetof(EndpointShmHeader, runNumber) == 128);
static_assert(offsetof(EndpointShmHeader, disabled) == 192);

// Cross-process words: relaxed unless the comment says otherwise.
template <typename T>
inline T shmLoad(const T& word, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<T>(const_cast<T&>(word)).load(order);
}
template <typename T, typename V>
inline void shmStore(T& word, V value, std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(word).store(static_cast<T>(value), order);
}

// Test hook: with SONVEX_ENDPOINT_TAP=<pair> in its environment the engine
// keeps a copy of that pair's two channels of every render block, as the
// render pull left them, in <runDir>/tap-render: this header, then a ring of
// capacityFrames frames (8 bytes each); frame n lives at n % capacityFrames.
inline constexpr uint32_t ENDPOINT_TAP_MAGIC = 0x50415458u;  // "XTAP"
inline constexpr uint32_t ENDPOINT_TAP_HEADER_BYTES = 64;
inline constexpr uint32_t ENDPOINT_TAP_FRAMES = 1u << 21;  // 43 s at 48 kHz
inline constexpr const char* ENDPOINT_TAP_ENV = "SONVEX_ENDPOINT_TAP";
inline constexpr const char* ENDPOINT_TAP_NAME = "tap-render";

struct EndpointTapHeader {
  uint32_t magic;
  uint32_t pair;
  uint32_t capacityFrames;
  uint32_t reserved;
  uint64_t framesWritten;  // release store after the frames
};
