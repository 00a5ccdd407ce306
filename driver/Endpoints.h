// Audio endpoints: 64 stereo subdevices, each a cyclic buffer with a run
// state and a position that the period step copies one period at a time.
// Subdevice i is stereo pair k = i / 2; even i are render (they feed render
// channels 2k and 2k + 1), odd i are capture (they take capture channels 2k
// and 2k + 1). Platform-free: the Linux layer (driver/linux/ShmEndpoints)
// supplies the buffers, the clock and the wait through EndpointHooks.
#pragma once

#include <cstdint>

#include "myAes67Comm/EnginePlatform.h"

inline constexpr int ENDPOINT_SUBDEVICE_NUM = 64;
inline constexpr int ENDPOINT_NAME_CHARS = 128;
inline constexpr int32_t ENDPOINT_BLOCK_ALIGN = 8;  // 2 channels x 4 bytes
inline constexpr int ENDPOINT_STATE_WAIT_MS = 10;
inline constexpr int32_t ENDPOINT_DEFAULT_RATE = 48000;

// Stream states, as the audio stack sets them.
inline constexpr uint32_t ENDPOINT_STOP = 0;
inline constexpr uint32_t ENDPOINT_ACQUIRE = 1;
inline constexpr uint32_t ENDPOINT_PAUSE = 2;
inline constexpr uint32_t ENDPOINT_RUN = 3;

// The one format every endpoint offers: PCM, 2 x 32 bit, front left|right.
struct EndpointFormat {
  uint16_t channels;
  uint16_t bitsPerSample;
  uint16_t validBits;
  uint16_t blockAlign;
  uint32_t channelMask;
  int32_t sampleRate;
  int32_t byteRate;  // sampleRate * 8
};

// What the streaming pin accepts: exactly the format above.
struct EndpointRange {
  uint16_t minChannels, maxChannels;
  uint16_t minBits, maxBits;
  int32_t minRate, maxRate;
};

struct EndpointStream {
  int32_t refCount;
  uint32_t state;  // ENDPOINT_STOP .. ENDPOINT_RUN; one word, read by the period step
  uint64_t runStartNs;
  EndpointFormat format;
  uint8_t* buffer;
  int32_t bufferBytes;    // a multiple of 8
  int32_t positionBytes;  // where the next copy happens
};

struct EndpointSubdevice {
  uint8_t portCreated;
  uint8_t registered;
  char name[ENDPOINT_NAME_CHARS];  // "out_stereo-00" .. "in_stereo-1f"
};

// Platform services. Any hook may be null: no clock reads 0, no wait returns
// at once, no createPort always succeeds, no allocator fails every buffer.
struct EndpointHooks {
  void* ctx;
  uint64_t (*nowNs)(void* ctx);
  void (*waitMs)(void* ctx, int ms);
  // Makes subdevice sub reachable for clients; called once, at registration.
  bool (*createPort)(void* ctx, int sub);
  // bytes is already a multiple of 8; null when it cannot be given.
  uint8_t* (*allocateBuffer)(void* ctx, int sub, int32_t bytes);
  void (*freeBuffer)(void* ctx, int sub, uint8_t* buffer);
};

struct EndpointSet {
  EndpointSubdevice sub[ENDPOINT_SUBDEVICE_NUM];
  EndpointStream stream[ENDPOINT_SUBDEVICE_NUM];
  EndpointFormat format;
  EndpointRange range;
  EndpointHooks hooks;
};

// "out_stereo-%02x" for even sub, "in_stereo-%02x" for odd, pair = sub / 2.
void Endpoints_name(int sub, char* out, int cap);

// Device start: 64 named subdevices with their ports, none registered,
// format at 48000 Hz. Context: init.
void Endpoints_init(EndpointSet* set, const EndpointHooks& hooks);

// Writes rate into the range and the format (rate and rate * 8). Context:
// start step (before each start).
void Endpoints_setSampleRate(EndpointSet* set, int32_t rate);

// Both counts even and in 2..64, else false with nothing registered. Then
// capture pairs k < captureChNum / 2 (subdevice 2k + 1) and render pairs
// k < renderChNum / 2 (subdevice 2k) are registered unless they are already;
// a port that cannot be created fails the call. Registered endpoints stay
// until unload. Context: start step.
bool Endpoints_register(EndpointSet* set, int32_t renderChNum, int32_t captureChNum);

// True when fmt is the one offered format. Context: any.
bool Endpoints_formatSupported(const EndpointSet* set, const EndpointFormat& fmt);

// Opens the stream of sub: fails on a subdevice out of range or not
// registered, a capture flag that does not match (odd = capture), or a
// stream already open. Context: client request.
bool Endpoints_newStream(EndpointSet* set, int sub, bool capture);

// Fails for a request of 0 or below 8 bytes, on a closed stream, or when the
// hooks give no memory; else the size is the request rounded down to a
// multiple of 8 and the position starts at 0. An earlier buffer is freed
// first. Context: client request.
bool Endpoints_allocateBuffer(EndpointSet* set, int sub, int32_t requestBytes, int32_t* sizeBytes);
void Endpoints_freeBuffer(EndpointSet* set, int sub);

// Stores the state. Run notes the run start time; stop and pause wait 10 ms
// before returning, so that a period step copying this buffer finishes
// first. Context: client request.
void Endpoints_setState(EndpointSet* set, int sub, uint32_t state);

// The position in bytes while running, 0 otherwise. Context: any.
int32_t Endpoints_getPosition(const EndpointSet* set, int sub);

// Drops the stream's reference; at 0 the stream is closed (state stop,
// buffer freed). Context: client request.
void Endpoints_release(EndpointSet* set, int sub);

// Render pull (render block R): every open, running, even subdevice whose
// pair lies in R (2k + 1 < R.chNum) copies frameNum frames, 8 bytes each from
// its buffer at the position into R at byte 8k of each frame; the position
// wraps to 0 at the buffer size. Returns the subdevices copied (bit i).
// Context: period step.
uint64_t Endpoints_renderPull(EndpointSet* set, const AudioBlock& render);

// Capture push: the same for odd subdevices from the capture block into their
// buffers. Context: period step.
uint64_t Endpoints_capturePush(EndpointSet* set, const AudioBlock& capture);

// The model as the engine's endpoint set, for an engine without clients of
// its own (tests, benches).
class Endpoints : public EngineEndpoints {
 public:
  explicit Endpoints(const EndpointHooks& hooks) { Endpoints_init(&set_, hooks); }
  void setSampleRate(int32_t sampleRate) override { Endpoints_setSampleRate(&set_, sampleRate); }
  bool registerEndpoints(int32_t renderChNum, int32_t captureChNum) override {
    return Endpoints_register(&set_, renderChNum, captureChNum);
  }
  void renderPull(const AudioBlock& render) override { Endpoints_renderPull(&set_, render); }
  void capturePush(const AudioBlock& capture) override { Endpoints_capturePush(&set_, capture); }
  EndpointSet* set() { return &set_; }

 private:
  EndpointSet set_{};
};
