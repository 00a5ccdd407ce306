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
// The shortest period (and packet) the card runs: 0.125 ms, 6 frames at
// 48000 Hz, 12 at 96000. Each period is a wake-up of the SCHED_FIFO timer
// thread: at 1 frame a period it took 84 % of a CPU with no stream, at 6
// frames 19 %.
inline constexpr int PERIODS_MAX_PER_SECOND = 8000;

// Periods a channel ring holds at least: the smallest link offset, the
// period being read and one to write ahead (setLinkOffset asks for
// linkOffset + period < ring length).
inline constexpr int RTP_CH_MIN_PERIODS = LINK_OFFSET_MIN_MULTIPLE_BY_PERIOD + 2;

// Ring length in frames: 12 ms of the rate, or six periods where 12 ms hold
// fewer (48000 Hz / 192 frames: 576 would not even hold the link offset of
// 768), within the storage, rounded down to whole periods. 0 where the
// storage cannot hold six periods (more than 384 frames a period).
// 48000 Hz / 48 frames -> 576; 44100 / 48 -> 528; 192000 / 48 -> 2304;
// 48000 / 192 -> 1152; 48000 / 1000 -> 0.
constexpr int32_t RTP_CH_BUF_IN_FRAME(int32_t sampleRate, int32_t frameNumPerPeriod) {
  int64_t frames = static_cast<int64_t>(sampleRate) * RTP_CH_MAX_BUF_IN_MS / 1000;
  if (frames > RTP_CH_RING_FRAMES) frames = RTP_CH_RING_FRAMES;
  if (frames < 0) frames = 0;
  if (frameNumPerPeriod <= 0) return static_cast<int32_t>(frames);
  const int64_t least = static_cast<int64_t>(RTP_CH_MIN_PERIODS) * frameNumPerPeriod;
  if (least > RTP_CH_RING_FRAMES) return 0;
  if (frames < least) frames = least;
  return static_cast<int32_t>(frames - frames % frameNumPerPeriod);
}

constexpr bool isMulticastIp(uint32_t ip) { return (ip >> 28) == 0xE; }
