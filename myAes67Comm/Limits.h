// Build-time limits of the engine. All storage is sized from these.
#pragma once

#include <cstdint>

inline constexpr int PHY_MAX_CH_NUM = 64;
inline constexpr int RTP_MAX_CH_NUM = 64;
inline constexpr int RTP_MAX_MCAST_NUM = 4;
inline constexpr int RTP_CH_MAX_BUF_IN_MS = 12;
inline constexpr int LINK_OFFSET_MIN_MULTIPLE_BY_PERIOD = 4;
inline constexpr int MAC_ADDR_LEN = 6;
inline constexpr int STREAM_MAX_CH_NUM = 8;          // channels per stream
inline constexpr int UDP_PAYLOAD_BUDGET = 1460;      // bytes of samples per datagram
inline constexpr int PHY_RING_AREA_BYTES = 98304;    // per direction
inline constexpr int PHY_MAX_PERIODS = 1024;
inline constexpr int MAX_SAMPLE_RATE = 192000;
inline constexpr int RTP_CH_RING_FRAMES = 2304;      // 12 ms at 192 kHz
inline constexpr int RTP_CH_RING_BYTES = RTP_CH_RING_FRAMES * 4;
inline constexpr int REASON_TEXT_BYTES = 1024;
inline constexpr uint16_t RTP_PORT = 5004;

// Ring length in frames: 12 ms of the rate, rounded down to whole periods.
// 48000 Hz / 48 frames -> 576; 44100 / 48 -> 528; 192000 / 48 -> 2304.
constexpr int32_t RTP_CH_BUF_IN_FRAME(int32_t sampleRate, int32_t frameNumPerPeriod) {
  const int32_t frames = sampleRate * RTP_CH_MAX_BUF_IN_MS / 1000;
  return frameNumPerPeriod > 0 ? frames - frames % frameNumPerPeriod : frames;
}

constexpr bool isMulticastIp(uint32_t ip) { return (ip >> 28) == 0xE; }
