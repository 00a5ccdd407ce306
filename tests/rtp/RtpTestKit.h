// Small helpers for the RTP path tests: an engine on the heap with a fake
// platform, records set as the start step and the stream setters would set
// them, period blocks, and builders of datagrams as they arrive on the wire.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/TimerManager.h"
#include "myAes67Comm/Engine.h"
#include "myAes67Comm/rtp/RtpAudio.h"
#include "support/FakePlatform.h"

namespace rtptest {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// One interleaved period block owned by the test.
struct Block {
  std::vector<int32_t> data;
  AudioBlock blk{};
  Block(int32_t chNum, int32_t frames) : data(static_cast<size_t>(chNum * frames)) {
    blk = AudioBlock{chNum, frames, data.data(), chNum * 4};
  }
  int32_t& at(int32_t frame, int32_t ch) { return data[static_cast<size_t>(frame * blk.chNum + ch)]; }
};

struct TestEngine {
  FakePlatform fake;
  std::unique_ptr<Engine> engine{new Engine()};
  Engine* e() { return engine.get(); }
  RtpAudio& rtp() { return engine->tm.rtp; }
  TimerManager& tm() { return engine->tm; }
  TestEngine() { engine->plat = fake.platform(); }
};

// Channels per direction set directly, every gain at unity.
inline void unityChannels(Engine* e, int32_t channels) {
  e->phy.phyRx = channels;
  e->phy.phyTx = channels;
  for (int c = 0; c < PHY_MAX_CH_NUM; ++c) {
    e->phy.phyGainRx[c] = PHY_GAIN_UNITY;
    e->phy.phyGainTx[c] = PHY_GAIN_UNITY;
  }
}

// An engine on a network of the test's own: a clock and a timer of its own,
// the test's transport and endpoints, 8 + 8 channels at unity gain, the
// transport open on its address (opened says whether it did). join(transport,
// endpoints, engine) joins them to the network before the engine is loaded.
template <class Transport, class Endpoints>
struct LinkNode {
  FakeClock clock;
  FakeTimer timer;
  Transport transport;
  Endpoints endpoints;
  std::unique_ptr<Engine> engine{new Engine()};
  bool opened = false;
  Engine* e() { return engine.get(); }

  template <class Join>
  LinkNode(uint32_t addr, const char* addrText, Join join) {
    transport.self = addr;
    transport.ownedAddresses.insert(addrText);
    join(transport, endpoints, e());
    TimerManager_init(e(), EnginePlatform{&clock, &timer, &transport, &endpoints});
    opened = transport.open(addrText);
    unityChannels(e(), 8);
  }
  ~LinkNode() { TimerManager_stop(e()); }
  LinkNode(const LinkNode&) = delete;
  LinkNode& operator=(const LinkNode&) = delete;
};

// Load defaults, RtpAudio_start for render R, capture C, rate S and fpp
// frames (capture views are rebuilt by each capture fill), then the running
// state with resync clear, as after the first period step.
inline void startRecords(TestEngine& t, int32_t render, int32_t capture, int32_t rate = 48000, int32_t fpp = 48) {
  RtpAudio_init(&t.rtp());
  RtpAudio_start(&t.rtp(), render, AudioBlock{capture, fpp, nullptr, capture * 4}, rate);
  t.tm().state = TM_RUNNING;
  t.tm().resync = 0;
}

inline sdpInfo sdp(uint32_t src, uint32_t dst, uint16_t port, uint8_t chNum, uint8_t sbn, int32_t tsOffset = 0) {
  return sdpInfo{src, dst, port, chNum, sbn, tsOffset};
}

// As a stream setter does: description, channel ids, prepared header.
inline void setTx(RtpTxStream& s, const sdpInfo& d, std::vector<int16_t> ids) {
  s.sdp = d;
  for (size_t j = 0; j < ids.size(); ++j) s.srcChIdArr[j] = ids[j];
  RtpAudio_prepareTxHeader(&s);
}

inline void setRx(RtpRxStream& s, const sdpInfo& d, std::vector<int16_t> rings) {
  s.sdp = d;
  for (size_t j = 0; j < rings.size(); ++j) s.rtpChIdArr[j] = rings[j];
  s.stats = RxStreamStats{};
}

// Appends bytes by growing first and writing in place (GCC 12 warns falsely
// about push_back on byte vectors).
inline uint8_t* grow(std::vector<uint8_t>& v, size_t n) {
  v.resize(v.size() + n);
  return v.data() + v.size() - n;
}
inline void be16(std::vector<uint8_t>& v, uint32_t x) {
  uint8_t* p = grow(v, 2);
  p[0] = static_cast<uint8_t>(x >> 8);
  p[1] = static_cast<uint8_t>(x);
}
inline void be32(std::vector<uint8_t>& v, uint32_t x) {
  be16(v, x >> 16);
  be16(v, x & 0xFFFF);
}
inline uint32_t rd16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
inline uint32_t rd32(const uint8_t* p) { return rd16(p) << 16 | rd16(p + 2); }

// Top sbn bytes of a sample, most significant first.
inline void putSample(std::vector<uint8_t>& v, int32_t s, int sbn) {
  const uint32_t u = static_cast<uint32_t>(s);
  uint8_t* p = grow(v, static_cast<size_t>(sbn));
  for (int b = 0; b < sbn; ++b) p[b] = static_cast<uint8_t>(u >> (24 - 8 * b));
}

// Multicast RTP payload (12-byte header, interleaved samples from sample(f, j)).
template <typename F>
std::vector<uint8_t> rtpPayload(uint32_t ts, int chNum, int sbn, int frames, F sample, uint16_t seq = 0) {
  std::vector<uint8_t> p(2);
  p[0] = 0x80;
  p[1] = 0x60;
  be16(p, seq);
  be32(p, ts);
  be32(p, 0);
  for (int f = 0; f < frames; ++f)
    for (int j = 0; j < chNum; ++j) putSample(p, sample(f, j), sbn);
  return p;
}

// Unicast payload: 0, mask, slot, ts, then one planar block per entry of blocks.
template <typename F>
std::vector<uint8_t> ucastPayload(uint8_t mask, uint16_t slot, uint32_t ts, int sbn, int frames,
                                  const std::vector<int>& blocks, F sample) {
  std::vector<uint8_t> p(2);
  p[1] = mask;
  be16(p, slot);
  be32(p, ts);
  for (int j : blocks)
    for (int f = 0; f < frames; ++f) putSample(p, sample(f, j), sbn);
  return p;
}

inline bool receive(TestEngine& t, const std::vector<uint8_t>& ipDatagram) {
  // Exactly sized copy, so that ASan sees any read past the datagram.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[ipDatagram.size() + (ipDatagram.empty() ? 1 : 0)]);
  if (!ipDatagram.empty()) std::memcpy(exact.get(), ipDatagram.data(), ipDatagram.size());
  return RtpAudio_receive(t.e(), exact.get(), ipDatagram.size());
}

// Ring frame of ring time w under the current window.
inline int32_t ringAt(TestEngine& t, int ring, uint32_t w) {
  const RtpAudio& a = t.rtp();
  const int32_t frames = a.ringLenBytes / 4;
  const uint32_t pos = (a.ringWindow.readPos / 4 + (w - a.ringWindow.baseTs)) % static_cast<uint32_t>(frames);
  return a.rings[ring][pos];
}

}  // namespace rtptest
