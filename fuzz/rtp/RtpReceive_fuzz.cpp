// Arbitrary datagrams into the receive handler of a running engine whose
// receive records are populated. Mode byte (first input byte):
//   even: the rest is the datagram as the transport delivers it (IPv4 first);
//   odd:  the rest is UDP header + payload, framed in an IPv4 header whose
//         addresses match one of the records (picked by the mode byte), so
//         that the fuzzer reaches the stream paths quickly. Unless mode bit
//         0x10 is set, the timestamp is taken relative to the ring window:
//         UDP bytes 12-13 give a signed distance from the window base, so
//         that ring writes (and their wraps) are reached as the window moves.
// Every 8th input runs a capture fill, moving the ring window. The storage of
// each ring beyond its length (576 of 2304 frames at 48 kHz) holds a canary
// that no datagram may touch: the rings share one allocation, so ASan alone
// would not see a write that runs from one ring into the next.
#include <cstdint>
#include <cstring>
#include <memory>

#include "myAes67Comm/Engine.h"
#include "myAes67Comm/rtp/RtpAudio.h"

namespace {

constexpr uint32_t kSender = 0xC0A8010A;  // 192.168.1.10
constexpr uint32_t kSelf = 0xC0A80114;    // 192.168.1.20
constexpr uint32_t kGroup = 0xEF010203;   // 239.1.2.3

struct Harness {
  std::unique_ptr<Engine> engine{new Engine()};
  int32_t capture[8 * 48] = {};
  uint32_t periodTs = 100000;
  uint32_t inputs = 0;

  Harness() {
    RtpAudio& a = engine->tm.rtp;
    a.sampleRate = 48000;
    a.frameNumPerPeriod = 48;
    a.linkOffsetFrameNum = 192;
    a.rtpChNumRx = 8;
    a.rtpChNumTx = 8;
    a.ucastNumRx = 8;
    a.mcastNumRx = 4;
    a.ringFramesPerPeriod = 48;
    a.ringLenBytes = RTP_CH_BUF_IN_FRAME(48000, 48) * 4;
    a.ringWindow = RingWindow{periodTs, 0};
    a.mediaClockNow = periodTs;
    for (int i = 0; i < 8; ++i) a.chRx[i] = static_cast<int16_t>(i);
    // Multicast records: groups .3 .. .6, 1..4 bytes a sample, 2/8/1/5 channels.
    const uint8_t ch[4] = {2, 8, 1, 5};
    for (int k = 0; k < 4; ++k) {
      RtpRxStream& s = a.mcastRx[k];
      s.sdp = sdpInfo{kSender, kGroup + static_cast<uint32_t>(k), 5004, ch[k], static_cast<uint8_t>(k + 1), k * 1000};
      for (int j = 0; j < 8; ++j) s.rtpChIdArr[j] = static_cast<int16_t>(j % 3 == 2 ? -1 : (j + k) % 9);
    }
    for (int k = 0; k < 8; ++k) {
      RtpRxStream& s = a.ucastRx[k];
      s.sdp = sdpInfo{kSender, kSelf, 5004, static_cast<uint8_t>(k + 1), static_cast<uint8_t>(k % 4 + 1), 0};
      for (int j = 0; j < 8; ++j) s.rtpChIdArr[j] = static_cast<int16_t>(j == k ? -1 : (j + 2 * k) % 10 - 1);
    }
    engine->tm.state = TM_RUNNING;
    engine->tm.resync = 0;
    const int32_t len = a.ringLenBytes / 4;
    for (auto& ring : a.rings)
      for (int32_t i = len; i < RTP_CH_RING_FRAMES; ++i) ring[i] = kCanary;
  }

  static constexpr int32_t kCanary = 0x5A5A5A5A;
  // Writes run frame by frame, so one that misses the wrap lands right past
  // the ring's end: those words are checked after every input, the whole
  // canary area every 1024 inputs.
  void checkCanaries(bool whole) const {
    const RtpAudio& a = engine->tm.rtp;
    const int32_t len = a.ringLenBytes / 4;
    const int32_t end = whole ? RTP_CH_RING_FRAMES : len + 8;
    for (const auto& ring : a.rings)
      for (int32_t i = len; i < end; ++i)
        if (ring[i] != kCanary) __builtin_trap();
  }

  void periodStep() {
    const AudioBlock k{8, 48, capture, 8 * 4};
    RtpAudio_captureFill(engine.get(), k, periodTs);
    periodTs += 48;
    engine->tm.rtp.mediaClockNow = periodTs;
  }
};

Harness& harness() {
  static Harness h;
  return h;
}

void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const uint8_t* rest = data + 1;
  const size_t restLen = size - 1;
  if ((mode & 1) == 0) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[restLen + 1]);
    if (restLen > 0) std::memcpy(exact.get(), rest, restLen);
    RtpAudio_receive(h.engine.get(), exact.get(), restLen);
  } else {
    const size_t len = 20 + restLen;
    std::unique_ptr<uint8_t[]> d(new uint8_t[len]);
    std::memset(d.get(), 0, 20);
    d[0] = 0x45;
    d[9] = 17;
    const bool unicast = (mode & 2) != 0;
    putBe32(d.get() + 12, kSender);
    putBe32(d.get() + 16, unicast ? kSelf : kGroup + ((mode >> 2) & 3));
    if (restLen > 0) std::memcpy(d.get() + 20, rest, restLen);
    if ((mode & 0x10) == 0 && restLen >= 16) {
      const RtpAudio& a = h.engine->tm.rtp;
      const auto distance = static_cast<int16_t>(rest[12] << 8 | rest[13]);
      const int32_t recordOffset = unicast ? 0 : ((mode >> 2) & 3) * 1000;
      const uint32_t ts = a.ringWindow.baseTs - static_cast<uint32_t>(a.linkOffsetFrameNum) +
                          static_cast<uint32_t>(recordOffset) + static_cast<uint32_t>(static_cast<int32_t>(distance));
      putBe32(d.get() + 20 + 12, ts);
    }
    RtpAudio_receive(h.engine.get(), d.get(), len);
  }
  if ((++h.inputs & 7) == 0) h.periodStep();
  h.checkCanaries((h.inputs & 1023) == 0);
  return 0;
}
