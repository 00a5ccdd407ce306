// Byte-level helpers shared by the transmit and receive paths: big-endian
// fields and the conversion between 32-bit engine samples and the 1 to 4
// big-endian bytes of a network sample.
#pragma once

#include <cstdint>

#include "myAes67Comm/Relaxed.h"
#include "myAes67Comm/rtp/RtpAudio.h"

namespace rtpwire {

inline constexpr int UDP_HEADER_BYTES = 8;
inline constexpr int RTP_HEADER_BYTES = 12;
inline constexpr int UCAST_HEADER_BYTES = 8;
inline constexpr int IPV4_MIN_HEADER_BYTES = 20;

inline void putBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t getBe16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

inline uint32_t getBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Engine sample -> its top SBN bytes, most significant first.
// 0x12345678 -> 12 34 56 (SBN 3), 12 34 (SBN 2).
template <int SBN>
inline void putSample(uint8_t* out, int32_t sample) {
  const uint32_t u = static_cast<uint32_t>(sample);
  out[0] = static_cast<uint8_t>(u >> 24);
  if constexpr (SBN > 1) out[1] = static_cast<uint8_t>(u >> 16);
  if constexpr (SBN > 2) out[2] = static_cast<uint8_t>(u >> 8);
  if constexpr (SBN > 3) out[3] = static_cast<uint8_t>(u);
}

// SBN network bytes -> engine sample with those bytes on top, the rest zero.
// 12 34 56 -> 0x12345600.
template <int SBN>
inline int32_t getSample(const uint8_t* in) {
  uint32_t u = static_cast<uint32_t>(in[0]) << 24;
  if constexpr (SBN > 1) u |= static_cast<uint32_t>(in[1]) << 16;
  if constexpr (SBN > 2) u |= static_cast<uint32_t>(in[2]) << 8;
  if constexpr (SBN > 3) u |= in[3];
  return static_cast<int32_t>(u);
}

// Channels a datagram of fpp frames carries within the 1460 payload bytes:
// 3 bytes x 48 frames -> 10 channels, 4 x 48 -> 7, 3 x 96 -> 5; 1 where a
// factor is 0.
inline int64_t udpChannelLimit(int64_t sampleByteNum, int64_t fpp) {
  return (sampleByteNum != 0 && fpp != 0) ? UDP_PAYLOAD_BUDGET / (sampleByteNum * fpp) : 1;
}

// The stream description read field by field (a command may rewrite it while
// a period step or the receive handler reads it; each field is read whole).
inline sdpInfo loadSdp(const sdpInfo& s) { return sdpInfo_load(s); }

// Active: 1..8 channels, 1..4 bytes a sample, addresses and port nonzero.
inline bool isActive(const sdpInfo& s) { return sdpInfo_isActive(s); }

}  // namespace rtpwire
