/*
 * Copies audio one period at a time between the stereo pairs of a block and the cyclic buffers of
 * client streams, and manages the life of those streams. A subdevice is registered first; a client
 * then opens its stream, gives it a buffer and sets it running, after which the period step copies
 * through it until it stops. Client calls and the period step share a stream's state, buffer, size
 * and position through ld and st, with no lock taken here. The order of the stores and the wait
 * after a stop therefore matter.
 */
#include "driver/Endpoints.h"

#include <cstdio>
#include <cstring>

#include "myAes67Comm/Relaxed.h"

using sonvex::ld;
using sonvex::st;

namespace {

bool validSub(int sub) { return sub >= 0 && sub < ENDPOINT_SUBDEVICE_NUM; }
bool isCapture(int sub) { return (sub & 1) != 0; }
bool validCount(int32_t n) { return n >= 2 && n <= PHY_MAX_CH_NUM && n % 2 == 0; }

EndpointFormat formatAt(int32_t rate) {
  return EndpointFormat{2, 32, 32, static_cast<uint16_t>(ENDPOINT_BLOCK_ALIGN), 0x3, rate,
                        rate * ENDPOINT_BLOCK_ALIGN};
}

// The flag is set only after the port exists, so a failed subdevice is tried again on the next
// call, while a registered one returns early without a second port.
bool registerOne(EndpointSet* set, int sub) {
  EndpointSubdevice& s = set->sub[sub];
  if (ld(s.registered) != 0) return true;
  if (s.portCreated == 0) return false;
  if (set->hooks.createPort != nullptr && !set->hooks.createPort(set->hooks.ctx, sub)) return false;
  st(s.registered, 1);
  return true;
}

// One period of one running stream. Worked example: a 9600-byte buffer at 48
// frames per period moves 384 bytes per period, so the position runs 0, 384,
// ... 9216 and is back at 0 after 25 periods.
template <bool kRender>
void copyPeriod(EndpointStream& s, const AudioBlock& block, int pair) {
  uint8_t* buffer = ld(s.buffer);
  const int32_t size = ld(s.bufferBytes);
  if (buffer == nullptr || size < ENDPOINT_BLOCK_ALIGN) return;
  int32_t pos = ld(s.positionBytes);
  if (pos < 0 || pos + ENDPOINT_BLOCK_ALIGN > size) pos = 0;
  uint8_t* frame = reinterpret_cast<uint8_t*>(block.first) + 8 * pair;
  for (int32_t f = 0; f < block.frameNum; ++f, frame += block.strideBytes) {
    if (kRender) {
      std::memcpy(frame, buffer + pos, ENDPOINT_BLOCK_ALIGN);
    } else {
      std::memcpy(buffer + pos, frame, ENDPOINT_BLOCK_ALIGN);
    }
    pos += ENDPOINT_BLOCK_ALIGN;
    if (pos >= size) pos = 0;
  }
  st(s.positionBytes, pos);
}

template <bool kRender>
uint64_t copyAll(EndpointSet* set, const AudioBlock& block) {
  if (block.first == nullptr || block.frameNum <= 0) return 0;
  uint64_t copied = 0;
  for (int sub = kRender ? 0 : 1; sub < ENDPOINT_SUBDEVICE_NUM; sub += 2) {
    const int pair = sub / 2;
    // Pairs only rise, so the first one that does not fit ends the loop: with 6 channels pair 2
    // uses channels 4 and 5, and pair 3 would need channel 7.
    if (2 * pair + 1 >= block.chNum) break;
    EndpointStream& s = set->stream[sub];
    if (ld(s.refCount) < 1 || ld(s.state) != ENDPOINT_RUN) continue;
    copyPeriod<kRender>(s, block, pair);
    copied |= uint64_t{1} << sub;
  }
  return copied;
}

}  // namespace

void Endpoints_name(int sub, char* out, int cap) {
  if (out == nullptr || cap <= 0) return;
  std::snprintf(out, static_cast<size_t>(cap), "%sstereo-%02x", isCapture(sub) ? "in_" : "out_",
                static_cast<unsigned>(sub / 2) & 0xffu);
}

// Clears the whole set without freeing anything, so it must run before any stream holds a buffer.
void Endpoints_init(EndpointSet* set, const EndpointHooks& hooks) {
  std::memset(set, 0, sizeof(*set));
  set->hooks = hooks;
  for (int i = 0; i < ENDPOINT_SUBDEVICE_NUM; ++i) {
    Endpoints_name(i, set->sub[i].name, ENDPOINT_NAME_CHARS);
    set->sub[i].portCreated = 1;
  }
  set->range = EndpointRange{2, 2, 32, 32, ENDPOINT_DEFAULT_RATE, ENDPOINT_DEFAULT_RATE};
  set->format = formatAt(ENDPOINT_DEFAULT_RATE);
}

void Endpoints_setSampleRate(EndpointSet* set, int32_t rate) {
  st(set->range.minRate, rate);
  st(set->range.maxRate, rate);
  st(set->format.sampleRate, rate);
  st(set->format.byteRate, rate * ENDPOINT_BLOCK_ALIGN);
}

// Capture goes first: 4 render and 2 capture channels register subdevices 1, 0 and 2 in that
// order. A failure part way leaves the earlier ones registered, and the next call passes over
// them.
bool Endpoints_register(EndpointSet* set, int32_t renderChNum, int32_t captureChNum) {
  if (!validCount(renderChNum) || !validCount(captureChNum)) return false;
  for (int k = 0; k < captureChNum / 2; ++k) {
    if (!registerOne(set, 2 * k + 1)) return false;
  }
  for (int k = 0; k < renderChNum / 2; ++k) {
    if (!registerOne(set, 2 * k)) return false;
  }
  return true;
}

bool Endpoints_formatSupported(const EndpointSet* set, const EndpointFormat& fmt) {
  const EndpointFormat offered = formatAt(ld(set->format.sampleRate));
  return fmt.channels == offered.channels && fmt.bitsPerSample == offered.bitsPerSample &&
         fmt.validBits == offered.validBits && fmt.blockAlign == offered.blockAlign &&
         fmt.channelMask == offered.channelMask && fmt.sampleRate == offered.sampleRate &&
         fmt.byteRate == offered.byteRate;
}

bool Endpoints_newStream(EndpointSet* set, int sub, bool capture) {
  if (!validSub(sub) || ld(set->sub[sub].registered) == 0) return false;
  if (capture != isCapture(sub)) return false;
  EndpointStream& s = set->stream[sub];
  if (ld(s.refCount) != 0) return false;
  st(s.state, ENDPOINT_STOP);
  s.runStartNs = 0;
  s.format = formatAt(ld(set->format.sampleRate));
  st(s.buffer, static_cast<uint8_t*>(nullptr));
  st(s.bufferBytes, 0);
  st(s.positionBytes, 0);
  // Stored last, once the fields are reset, because copyAll skips a stream whose count is below 1.
  st(s.refCount, 1);
  return true;
}

bool Endpoints_allocateBuffer(EndpointSet* set, int sub, int32_t requestBytes, int32_t* sizeBytes) {
  if (!validSub(sub) || requestBytes < ENDPOINT_BLOCK_ALIGN) return false;
  EndpointStream& s = set->stream[sub];
  if (ld(s.refCount) < 1) return false;
  // The old buffer goes before the new one is requested, so a failed request leaves the stream
  // with none.
  Endpoints_freeBuffer(set, sub);
  const int32_t size = requestBytes - requestBytes % ENDPOINT_BLOCK_ALIGN;
  uint8_t* buffer = set->hooks.allocateBuffer != nullptr ? set->hooks.allocateBuffer(set->hooks.ctx, sub, size)
                                                         : nullptr;
  if (buffer == nullptr) return false;
  st(s.positionBytes, 0);
  st(s.bufferBytes, size);
  st(s.buffer, buffer);
  if (sizeBytes != nullptr) *sizeBytes = size;
  return true;
}

void Endpoints_freeBuffer(EndpointSet* set, int sub) {
  if (!validSub(sub)) return;
  EndpointStream& s = set->stream[sub];
  uint8_t* buffer = ld(s.buffer);
  if (buffer == nullptr) return;
  // Cleared before the hook gets the memory back, so a period step that starts later finds null; a
  // copy already under way is why a running stream must be stopped first.
  st(s.buffer, static_cast<uint8_t*>(nullptr));
  st(s.bufferBytes, 0);
  if (set->hooks.freeBuffer != nullptr) set->hooks.freeBuffer(set->hooks.ctx, sub, buffer);
}

void Endpoints_setState(EndpointSet* set, int sub, uint32_t state) {
  if (!validSub(sub) || state > ENDPOINT_RUN) return;
  EndpointStream& s = set->stream[sub];
  if (state == ENDPOINT_RUN) {
    s.runStartNs = set->hooks.nowNs != nullptr ? set->hooks.nowNs(set->hooks.ctx) : 0;
  }
  st(s.state, state);
  // The wait has to follow the store: a period step that starts later sees the new state and skips
  // the stream, which leaves only a copy already under way to wait for.
  if ((state == ENDPOINT_STOP || state == ENDPOINT_PAUSE) && set->hooks.waitMs != nullptr) {
    set->hooks.waitMs(set->hooks.ctx, ENDPOINT_STATE_WAIT_MS);
  }
}

int32_t Endpoints_getPosition(const EndpointSet* set, int sub) {
  if (!validSub(sub)) return 0;
  const EndpointStream& s = set->stream[sub];
  // The stored position survives a pause, so running again resumes the copy where it left off
  // although 0 is reported meanwhile.
  return ld(s.state) == ENDPOINT_RUN ? ld(s.positionBytes) : 0;
}

void Endpoints_release(EndpointSet* set, int sub) {
  if (!validSub(sub)) return;
  EndpointStream& s = set->stream[sub];
  const int32_t refs = ld(s.refCount);
  if (refs < 1) return;
  if (refs > 1) {
    st(s.refCount, refs - 1);
    return;
  }
  if (ld(s.state) != ENDPOINT_STOP) Endpoints_setState(set, sub, ENDPOINT_STOP);
  Endpoints_freeBuffer(set, sub);
  // Stored last, so newStream refuses the subdevice until the old buffer is gone.
  st(s.refCount, 0);
}

uint64_t Endpoints_renderPull(EndpointSet* set, const AudioBlock& render) { return copyAll<true>(set, render); }

uint64_t Endpoints_capturePush(EndpointSet* set, const AudioBlock& capture) { return copyAll<false>(set, capture); }
