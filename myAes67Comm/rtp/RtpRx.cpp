// RTP receive path: datagram parse and match, statistics, ring writes at the
// datagram's media time, and once per period the capture fill with its
// stale-data sweep.
#include <cstdlib>
#include <cstring>

#include "myAes67Comm/Engine.h"
#include "myAes67Comm/Relaxed.h"
#include "myAes67Comm/rtp/RtpAudio.h"
#include "myAes67Comm/rtp/RtpRxKernels.h"
#include "myAes67Comm/rtp/RtpWire.h"

using namespace rtpwire;
using rtpkernels::prefetchLine;
using rtpkernels::storeRun;
using sonvex::ld;
using sonvex::st;

// The receive handler and the period step exchange the window as one word:
// it must be a plain 8-byte load and store, never a lock.
static_assert(std::atomic_ref<RingWindow>::is_always_lock_free);

namespace {

// The fields of one received datagram that the paths use. udp points into the
// caller's buffer; udpLen never exceeds what arrived.
struct Datagram {
  uint32_t srcIp;
  uint32_t dstIp;
  uint32_t dstPort;
  uint32_t udpLen;
  const uint8_t* udp;
};

// IPv4 + UDP framing. False for anything that is not a whole UDP datagram
// inside len bytes: short, wrong version or IHL, options that do not fit,
// protocol not 17, UDP length beyond the datagram or below its own header.
bool parseIpv4Udp(const uint8_t* d, size_t len, Datagram* out) {
  if (d == nullptr || len < IPV4_MIN_HEADER_BYTES) return false;
  if ((d[0] >> 4) != 4) return false;
  const size_t ihlBytes = static_cast<size_t>(d[0] & 0x0F) * 4;
  if (ihlBytes < IPV4_MIN_HEADER_BYTES || ihlBytes + UDP_HEADER_BYTES > len) return false;
  if (d[9] != 17) return false;
  const uint8_t* udp = d + ihlBytes;  // options, if any, skipped
  const uint32_t udpLen = getBe16(udp + 4);
  if (udpLen < UDP_HEADER_BYTES || udpLen > len - ihlBytes) return false;
  *out = Datagram{getBe32(d + 12), getBe32(d + 16), getBe16(udp + 2), udpLen, udp};
  return true;
}

bool matches(const sdpInfo& sdp, const Datagram& dg) {
  return sdpInfo_isActive(sdp) && sdp.srcIp == dg.srcIp && sdp.dstIp == dg.dstIp && sdp.dstPort == dg.dstPort;
}

// Writes frames samples from src (strideBytes apart) to the ring from pos
// on, wrapping at ringFrames, in runs that need no wrap test per sample.
template <int SBN>
void copyIntoRing(int32_t* ring, int32_t pos, int32_t ringFrames, const uint8_t* src, int32_t strideBytes,
                  int32_t frames) {
  while (frames > 0) {
    const int32_t run = ringFrames - pos < frames ? ringFrames - pos : frames;
    storeRun<SBN>(src, strideBytes, run, ring + pos);
    src += static_cast<ptrdiff_t>(run) * strideBytes;
    frames -= run;
    pos += run;
    if (pos == ringFrames) pos = 0;
  }
}

// Where one datagram's frames go in its rings: the same for every ring, as
// all share one window that the handler read once for the whole datagram,
// so all channels of one datagram are kept or dropped together. The reader
// has passed ring time up to readUpTo (base + one period: the capture fill
// has read base already and wiped it before it published the window), and
// the ring holds ring-length frames from there, so of a block of k frames at
// w the frames before readUpTo are late, those at or beyond
// base + ring frames + fpp too early, and the rest is written. Example (ring
// 576 frames, fpp 48, base 5000, readPos 960 bytes = frame 240, read up to
// 5048): w 5400, k 48 -> offset 400, frame 240 + 400 = 640, wrapped 64, so
// ring frames 64..111; w 5576 -> offset 576, frames 240..287: the period
// read last, free again; w 5030 -> 18 frames late, 5048..5077 written at
// frames 288..317; w 5600, k 48 -> 24 frames too early, 5600..5623 written.
struct Placement {
  uint32_t w = 0;      // ring time of the datagram's first frame
  int32_t frames = 0;  // in the datagram
  int32_t skip = 0;    // of them, passed by the reader already (late)
  int32_t early = 0;   // of them, beyond the ring's end
  int32_t pos = 0;     // ring frame of the first one written
  int32_t ringFrames = 0;
  int32_t fpp = 0;
  bool ok = false;  // something to write
  int32_t written() const { return frames - skip - early; }
};

// Offset from the base of the first frame the reader has not passed: a
// period on after a capture fill; the base itself where no fill has stored
// it for this window (readUpTo 0 at load, or a window set by hand).
int32_t readOffset(const RtpAudio& rtp, const RingWindow& win, int32_t ringFrames) {
  const int32_t r = static_cast<int32_t>(ld(rtp.readUpToTs) - win.baseTs);
  return r < 0 || r > ringFrames ? 0 : r;
}

Placement place(const RtpAudio& rtp, const RingWindow& win, uint32_t w, int32_t frames) {
  Placement p;
  p.w = w;
  p.frames = frames;
  const int32_t ringLenBytes = ld(rtp.ringLenBytes);
  if (ringLenBytes <= 0 || ringLenBytes > RTP_CH_RING_BYTES) return p;
  p.ringFrames = ringLenBytes / 4;
  p.fpp = ld(rtp.frameNumPerPeriod);
  if (p.fpp < 0 || p.fpp > p.ringFrames) p.fpp = 0;
  // 64-bit: w may lie anywhere in the 32-bit time (a stray timestamp).
  const int64_t first = static_cast<int32_t>(w - win.baseTs);
  const int64_t end = first + frames;
  const int64_t lo = readOffset(rtp, win, p.ringFrames);
  const int64_t hi = static_cast<int64_t>(p.ringFrames) + p.fpp;
  // Frames the reader has passed are late: written, they would sit in the
  // period just read and play one ring later wherever the block for that
  // time does not come. The frames after them are still in time and kept.
  const int64_t late = lo - first;
  p.skip = late <= 0 ? 0 : (late >= frames ? frames : static_cast<int32_t>(late));
  const int64_t early = end - (first > hi ? first : hi);
  p.early = early <= 0 ? 0 : (early >= frames - p.skip ? frames - p.skip : static_cast<int32_t>(early));
  // A block longer than the ring (1000 mono 8-bit frames) keeps its first ring.
  if (p.written() > p.ringFrames) p.early += p.written() - p.ringFrames;
  if (p.written() <= 0) return p;
  // Below three rings (the offset is below a ring and a period): two
  // subtractions at most instead of a division per datagram.
  const auto ring = static_cast<uint32_t>(p.ringFrames);
  uint32_t at = win.readPos / 4;
  if (at >= ring) at %= ring;  // a window set by hand
  uint32_t pos = at + static_cast<uint32_t>(first + p.skip);
  while (pos >= ring) pos -= ring;
  p.pos = static_cast<int32_t>(pos);
  p.ok = true;
  return p;
}

// Asks for the lines of n ring frames from first on, which are about to be
// stored to: every line the stretch touches, its last one included.
void prefetchForStore(const int32_t* first, int32_t n) {
  constexpr int32_t kLineFrames = 16;
  if (n <= 0) return;
  for (int32_t f = 0; f < n; f += kLineFrames) prefetchLine(first + f);
  prefetchLine(first + n - 1);
}

// The ring lines a datagram is written to were last in the capture fill's
// core (it read and wiped them). Asked for all at once, for every channel of
// the datagram before the first store, they come in parallel rather than one
// after another as the stores reach them.
void prefetchBlock(const RtpAudio& rtp, int ringId, const Placement& p) {
  const int32_t* ring = rtp.rings[ringId];
  const int32_t n = p.written();
  const int32_t toEnd = p.ringFrames - p.pos < n ? p.ringFrames - p.pos : n;
  prefetchForStore(ring + p.pos, toEnd);
  prefetchForStore(ring, n - toEnd < p.ringFrames ? n - toEnd : p.ringFrames);
}

// Writes the frames of one channel (src: its first sample, strideBytes
// apart) where p says.
void ringWrite(RtpAudio& rtp, int ringId, const Placement& p, const uint8_t* src, int32_t strideBytes, int sbn) {
  int32_t* ring = rtp.rings[ringId];
  const uint8_t* first = src + static_cast<ptrdiff_t>(p.skip) * strideBytes;
  const int32_t n = p.written();
  switch (sbn) {
    case 1:
      copyIntoRing<1>(ring, p.pos, p.ringFrames, first, strideBytes, n);
      break;
    case 2:
      copyIntoRing<2>(ring, p.pos, p.ringFrames, first, strideBytes, n);
      break;
    case 3:
      copyIntoRing<3>(ring, p.pos, p.ringFrames, first, strideBytes, n);
      break;
    default:
      copyIntoRing<4>(ring, p.pos, p.ringFrames, first, strideBytes, n);
      break;
  }
}

// After the writes of one ring: the newest block in media time is the one
// that tells whether the ring is fresh: datagrams that come out of order (a
// burst after a stall) must not make it look stale. Example: blocks at 1048,
// 1096, 1144 land, then the one at 1000 comes late; with base 1100 the ring
// still holds 1100..1191. A last write outside the window (ring idle, or
// before a resync) is replaced in any case.
void noteWrite(RtpAudio& rtp, const RingWindow& win, int ringId, const Placement& p) {
  const uint32_t last = ld(rtp.lastWriteTs[ringId]);
  const int32_t lastOff = static_cast<int32_t>(last - win.baseTs);
  const bool lastInWindow = lastOff > -p.ringFrames && lastOff <= p.ringFrames + p.fpp;
  if (!lastInWindow || static_cast<int32_t>(p.w - last) >= 0) {
    st(rtp.lastWriteTs[ringId], p.w);
    st(rtp.lastWriteFrames[ringId], p.frames);
  }
}

// The channels of one datagram into their rings: ring[j] (outside 0..rings-1:
// none) takes the samples from src[j], strideBytes apart. All their lines
// are asked for before the first store.
void writeChannels(RtpAudio& rtp, const RingWindow& win, const Placement& p, const int16_t* ring,
                   const uint8_t* const* src, int32_t n, int32_t rings, int32_t strideBytes, int sbn) {
  for (int32_t j = 0; j < n; ++j)
    if (ring[j] >= 0 && ring[j] < rings) prefetchBlock(rtp, ring[j], p);
  for (int32_t j = 0; j < n; ++j) {
    if (ring[j] < 0 || ring[j] >= rings) continue;
    ringWrite(rtp, ring[j], p, src[j], strideBytes, sbn);
    noteWrite(rtp, win, ring[j], p);
  }
}

template <typename T>
void bump(T& counter) {
  st(counter, ld(counter) + 1);
}

// Statistics of one accepted datagram; ts is the timestamp as used for the
// ring (offset removed), p where its frames go (a datagram without a whole
// frame has none). Example at 48000 Hz: now 10000, ts 9904, 48 frames ->
// delay 48 frames = 20833 * 48 / 1000 = 999 us, counted in in1ms. A
// datagram with frames the reader had passed counts in exceedDelay, one
// with frames beyond the ring's end in tooEarly, and both kinds of frames in
// lostFrames; before the first capture fill (base 0) neither is judged.
void updateStats(RtpAudio& rtp, RxStreamStats& s, uint32_t ts, const RingWindow& win, const Placement& p) {
  const int32_t frames = p.frames;
  bump(s.total);
  const uint64_t now = ld(rtp.mediaClockNow);
  st(s.lastArrival, now);
  const int32_t delayFrames = static_cast<int32_t>(static_cast<uint32_t>(now) - ts - static_cast<uint32_t>(frames));
  const int32_t rate = ld(rtp.sampleRate);
  const int64_t nsPerFrame = rate > 0 ? 1000000000 / rate : 0;
  const int64_t us = nsPerFrame * delayFrames / 1000;
  const uint64_t a = static_cast<uint64_t>(us < 0 ? -us : us);
  if (a < 125)
    bump(s.in125);
  else if (a < 250)
    bump(s.in250);
  else if (a < 500)
    bump(s.in500);
  else if (a < 1000)
    bump(s.in1ms);
  else if (a < 2000)
    bump(s.in2ms);
  else if (a < 4000)
    bump(s.in4ms);
  else
    bump(s.out4ms);
  st(s.delaySumUs, ld(s.delaySumUs) + a);
  if (std::llabs(delayFrames) > std::llabs(ld(s.maxRtpTsOffset))) {
    // A delay of more than 2^31 us (about 36 minutes) is reported saturated.
    st(s.maxUs, us > INT32_MAX ? INT32_MAX : (us < INT32_MIN ? INT32_MIN : us));
    st(s.maxRtpTsOffset, delayFrames);
  }
  const uint32_t last = ld(s.lastTs);
  if (last != 0 && ts - last != static_cast<uint32_t>(frames)) bump(s.notContinue);
  st(s.lastTs, ts);
  if (win.baseTs == 0) return;
  if (p.skip > 0) bump(s.exceedDelay);
  if (p.early > 0) bump(s.tooEarly);
  if (p.skip + p.early > 0) st(s.lostFrames, ld(s.lostFrames) + static_cast<uint64_t>(p.skip + p.early));
}

int32_t ringCount(const RtpAudio& rtp) {
  const int32_t n = ld(rtp.rtpChNumRx);
  return n < 0 ? 0 : (n > RTP_MAX_CH_NUM ? RTP_MAX_CH_NUM : n);
}

// Multicast RTP: 12-byte RTP header, then interleaved samples.
bool receiveMulticast(RtpAudio& rtp, const Datagram& dg) {
  if (dg.udpLen < UDP_HEADER_BYTES + RTP_HEADER_BYTES) return false;
  int32_t mcastNum = ld(rtp.mcastNumRx);
  if (mcastNum > RTP_MAX_MCAST_NUM) mcastNum = RTP_MAX_MCAST_NUM;
  RtpRxStream* rec = nullptr;
  sdpInfo sdp{};
  for (int k = 0; k < mcastNum && rec == nullptr; ++k) {
    sdp = sdpInfo_load(rtp.mcastRx[k].sdp);
    if (matches(sdp, dg)) rec = &rtp.mcastRx[k];
  }
  if (rec == nullptr) return false;
  const int32_t chNum = sdp.chNum;
  const int32_t sbn = sdp.sampleByteNum;
  // 308 - 20 = 288 bytes / 2 channels / 3 bytes = 48 frames.
  const int32_t frames = static_cast<int32_t>((dg.udpLen - UDP_HEADER_BYTES - RTP_HEADER_BYTES) / chNum) / sbn;
  const uint32_t ts = getBe32(dg.udp + 12) - static_cast<uint32_t>(sdp.rtpTsOffset);
  const RingWindow win = ld(rtp.ringWindow);
  const Placement p = place(rtp, win, ts + static_cast<uint32_t>(ld(rtp.linkOffsetFrameNum)), frames);
  updateStats(rtp, rec->stats, ts, win, p);
  if (!p.ok) return true;
  const uint8_t* payload = dg.udp + UDP_HEADER_BYTES + RTP_HEADER_BYTES;
  const int32_t rings = ringCount(rtp);
  int16_t ring[STREAM_MAX_CH_NUM];
  const uint8_t* src[STREAM_MAX_CH_NUM];
  for (int j = 0; j < chNum; ++j) {
    ring[j] = ld(rec->rtpChIdArr[j]);
    src[j] = payload + j * sbn;
  }
  writeChannels(rtp, win, p, ring, src, chNum, rings, chNum * sbn, sbn);
  return true;
}

// Unicast compact format: 0, mask, slot (BE16), timestamp (BE32), then one
// block of frames samples per set mask bit, in bit order.
bool receiveUnicast(RtpAudio& rtp, const Datagram& dg) {
  if (dg.udpLen < UDP_HEADER_BYTES + UCAST_HEADER_BYTES) return false;
  const uint8_t* h = dg.udp + UDP_HEADER_BYTES;
  const uint32_t slot = getBe16(h + 2);
  int32_t ucastNum = ld(rtp.ucastNumRx);
  if (ucastNum > RTP_MAX_CH_NUM) ucastNum = RTP_MAX_CH_NUM;
  if (h[0] != 0 || h[1] == 0 || static_cast<int32_t>(slot) >= ucastNum) return false;
  RtpRxStream& rec = rtp.ucastRx[slot];
  const sdpInfo sdp = sdpInfo_load(rec.sdp);
  if (!matches(sdp, dg)) return false;
  const uint32_t mask = h[1] & ((1u << sdp.chNum) - 1);
  const int32_t n = __builtin_popcount(mask);
  if (n == 0) return false;
  const int32_t sbn = sdp.sampleByteNum;
  const int32_t frames = static_cast<int32_t>((dg.udpLen - UDP_HEADER_BYTES - UCAST_HEADER_BYTES) / n) / sbn;
  const uint32_t ts = getBe32(h + 4);
  const RingWindow win = ld(rtp.ringWindow);
  const Placement p = place(rtp, win, ts + static_cast<uint32_t>(ld(rtp.linkOffsetFrameNum)), frames);
  updateStats(rtp, rec.stats, ts, win, p);
  if (!p.ok) return true;
  const uint8_t* block = h + UCAST_HEADER_BYTES;
  const int32_t rings = ringCount(rtp);
  int16_t ring[STREAM_MAX_CH_NUM];
  const uint8_t* src[STREAM_MAX_CH_NUM];
  int32_t k = 0;  // blocks, one per set mask bit
  for (int j = 0; j < sdp.chNum; ++j) {
    if ((mask & 1u << j) == 0) continue;
    ring[k] = ld(rec.rtpChIdArr[j]);
    src[k++] = block;
    block += frames * sbn;  // an unmapped channel's block is skipped, not dropped
  }
  writeChannels(rtp, win, p, ring, src, k, rings, sbn, sbn);
  return true;
}

}  // namespace

bool RtpAudio_receive(Engine* engine, const uint8_t* datagram, size_t len) {
  if (ld(engine->tm.state) != TM_RUNNING || ld(engine->tm.resync) != 0) return false;
  Datagram dg{};
  if (!parseIpv4Udp(datagram, len, &dg)) return false;
  RtpAudio& rtp = engine->tm.rtp;
  return isMulticastIp(dg.dstIp) ? receiveMulticast(rtp, dg) : receiveUnicast(rtp, dg);
}

namespace {

// Ring window for the period with timestamp T: base = T + fpp, readPos one
// period on when T continues the previous period, else 0 (first period, or
// after a resync). Example (48 frames, ring 2304 bytes): base 1000 and T 1000
// -> base 1048, readPos += 192; readPos 2112 + 192 wraps to 0. The caller
// publishes it only after the read and the wipe.
RingWindow nextWindow(const RingWindow& old, uint32_t periodTs, int32_t fpp, int32_t ringLenBytes, bool* continues) {
  RingWindow win{periodTs + static_cast<uint32_t>(fpp), 0};
  *continues = old.baseTs == periodTs;
  if (*continues) {
    const uint32_t next = old.readPos + 4 * static_cast<uint32_t>(fpp);
    win.readPos = next >= static_cast<uint32_t>(ringLenBytes) ? 0 : next;
  }
  return win;
}

// Copies fpp frames of the given ring periods (nullptr: silence) into the
// capture block. Eight channels at a time, frame by frame: the block is
// written in address order and the rings read stay few enough for the cache
// (the rings lie a whole ring apart, so many share cache sets).
void fillChannels(const AudioBlock& k, const int32_t* const* src, int32_t chNum, int32_t fpp) {
  constexpr int32_t kGroup = 8;
  const ptrdiff_t strideWords = k.strideBytes / 4;
  bool anyFresh = false;
  for (int32_t c = 0; c < chNum; ++c) anyFresh = anyFresh || src[c] != nullptr;
  if (!anyFresh) {
    // All silent (no stream, or paused): whole rows.
    if (chNum * 4 == k.strideBytes) {
      std::memset(k.first, 0, static_cast<size_t>(fpp) * static_cast<size_t>(k.strideBytes));
    } else {
      for (int32_t f = 0; f < fpp; ++f) std::memset(k.first + f * strideWords, 0, static_cast<size_t>(chNum) * 4u);
    }
    return;
  }
  for (int32_t c0 = 0; c0 < chNum; c0 += kGroup) {
    const int32_t n = chNum - c0 < kGroup ? chNum - c0 : kGroup;
    bool any = false;
    for (int32_t c = 0; c < n; ++c) any = any || src[c0 + c] != nullptr;
    int32_t* out = k.first + c0;
    if (!any) {
      for (int32_t f = 0; f < fpp; ++f, out += strideWords)
        for (int32_t c = 0; c < n; ++c) out[c] = 0;
      continue;
    }
    for (int32_t f = 0; f < fpp; ++f, out += strideWords)
      for (int32_t c = 0; c < n; ++c) out[c] = src[c0 + c] != nullptr ? ld(src[c0 + c][f]) : 0;
  }
}

// Wipes one ring period. A period that reads all zero is left as it is: each
// word read 0 is what a store of 0 at that moment would leave, and the lines
// stay clean (idle rings are the common case).
void wipePeriod(int32_t* p, int32_t fpp) {
  // Atomic loads do not vectorize: eight per pass on four independent
  // chains keep the loop's own cost down.
  int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  int32_t f = 0;
  for (; f + 8 <= fpp; f += 8) {
    a0 |= ld(p[f]) | ld(p[f + 4]);
    a1 |= ld(p[f + 1]) | ld(p[f + 5]);
    a2 |= ld(p[f + 2]) | ld(p[f + 6]);
    a3 |= ld(p[f + 3]) | ld(p[f + 7]);
  }
  for (; f < fpp; ++f) a0 |= ld(p[f]);
  const int32_t any = a0 | a1 | a2 | a3;
  if (any == 0) return;
  for (f = 0; f < fpp; ++f) st(p[f], 0);
}

void zeroBlock(const AudioBlock& k, int32_t chNum) {
  const int32_t strideWords = k.strideBytes / 4;
  for (int32_t f = 0; f < k.frameNum; ++f)
    for (int32_t c = 0; c < chNum; ++c) k.first[f * strideWords + c] = 0;
}

}  // namespace

void RtpAudio_prefetchCapture(const RtpAudio& rtp, uint32_t periodTs) {
  const int32_t fpp = ld(rtp.frameNumPerPeriod);
  const int32_t ringLenBytes = ld(rtp.ringLenBytes);
  if (fpp <= 0 || ringLenBytes <= 0 || ringLenBytes > RTP_CH_RING_BYTES) return;
  bool continues = false;
  const RingWindow win = nextWindow(ld(rtp.ringWindow), periodTs, fpp, ringLenBytes, &continues);
  const uint32_t at = win.readPos / 4;
  if (at + static_cast<uint32_t>(fpp) > static_cast<uint32_t>(RTP_CH_RING_FRAMES)) return;
  const int32_t rings = ringCount(rtp);
  for (int r = 0; r < rings; ++r) prefetchForStore(rtp.rings[r] + at, fpp);  // read, then wiped
}

bool RtpAudio_captureAwaits(const RtpAudio& rtp, uint32_t periodTs, int32_t staleFrames) {
  const int32_t fpp = ld(rtp.frameNumPerPeriod);
  if (fpp <= 0) return false;
  const uint32_t end = periodTs + 2u * static_cast<uint32_t>(fpp);
  const int32_t rings = ringCount(rtp);
  for (int i = 0; i < rings; ++i) {
    const int r = ld(rtp.chRx[i]);
    if (r < 0 || r >= rings) continue;
    const uint32_t written = ld(rtp.lastWriteTs[r]) + static_cast<uint32_t>(ld(rtp.lastWriteFrames[r]));
    const auto behind = static_cast<int32_t>(end - written);
    if (behind > 0 && behind <= staleFrames) return true;
  }
  return false;
}

void RtpAudio_captureFill(Engine* engine, const AudioBlock& capture, uint32_t periodTs) {
  RtpAudio& rtp = engine->tm.rtp;
  int32_t chNum = ringCount(rtp);
  if (chNum > capture.chNum) chNum = capture.chNum;
  for (int i = 0; i < chNum; ++i) rtp.captureViews[i] = ChannelView{capture.first + i, capture.strideBytes};
  const int32_t fpp = ld(rtp.frameNumPerPeriod);
  const int32_t ringLenBytes = ld(rtp.ringLenBytes);
  const int32_t ringFrames = ringLenBytes / 4;
  // A ring shorter than a period, or not whole periods, cannot be read by
  // period (the start step refuses such a shape; this only keeps a record
  // set by hand safe): deliver silence.
  const bool ringsUsable = fpp > 0 && capture.frameNum >= fpp && ringLenBytes > 0 &&
                           ringLenBytes <= RTP_CH_RING_BYTES && ringFrames >= fpp && ringFrames % fpp == 0;
  AudioBlock meterBlock = capture;
  meterBlock.chNum = chNum;
  if (!ringsUsable) {
    zeroBlock(capture, chNum);
    PhyCard_meter(&rtp.meterRx, meterBlock, ld(rtp.sampleRate) / 10);
    return;
  }
  const RingWindow old = ld(rtp.ringWindow);
  bool continues = false;
  const RingWindow win = nextWindow(old, periodTs, fpp, ringLenBytes, &continues);
  const int32_t at = static_cast<int32_t>(win.readPos / 4);
  const bool pause = ld(rtp.rtpPause) != 0;
  const int32_t rings = ringCount(rtp);
  // Re-anchored (readPos 0 for a base that does not continue): whatever the
  // rings hold sits where the old window put it, so a read by the new window
  // would play it at the wrong time. Example: base 1048 at readPos 192, a
  // block for ring time 1200 at frame 48 + 152 = 200; a resync to base 1100
  // at readPos 0 would read frame 200 as ring time 1300. Silence instead,
  // until writes by the new window come.
  if (!continues) {
    for (int r = 0; r < rings; ++r)
      for (int32_t f = 0; f < ringFrames; ++f) st(rtp.rings[r][f], 0);
  }
  const int32_t* src[RTP_MAX_CH_NUM];
  for (int i = 0; i < chNum; ++i) {
    const int r = ld(rtp.chRx[i]);
    // Fresh: the last block starts within a ring of the base, or began
    // before it and still reaches it. Two cards' periods do not line up: with
    // base 1000 a block at 990 (48 frames) holds ring time 1000..1037, and
    // the block at 1038 may still be on its way.
    bool fresh = false;
    if (r >= 0 && r < rings) {
      const int32_t d = static_cast<int32_t>(ld(rtp.lastWriteTs[r]) - win.baseTs);
      fresh = (d >= 0 && d < ringFrames) || (d < 0 && d > -ringFrames && d + ld(rtp.lastWriteFrames[r]) > 0);
    }
    src[i] = pause || !fresh ? nullptr : rtp.rings[r] + at;
  }
  fillChannels(capture, src, chNum, fpp);
  PhyCard_meter(&rtp.meterRx, meterBlock, ld(rtp.sampleRate) / 10);
  // Stale-data sweep: wipe the period just read, in every ring, so that a
  // block that never comes (lost, too early for the ring, a stream that
  // stopped) plays silence one ring length later instead of the audio of
  // 12 ms before. Wiping one ring per pass (576-frame rings of 48 frames:
  // periods 0..11 ring 0, 12..23 ring 1) left the others replaying: with two
  // rings a lost datagram gave one channel silent and the other 12 ms old.
  rtp.sweepPeriodCount += 1;
  for (int r = 0; r < rings; ++r) wipePeriod(rtp.rings[r] + at, fpp);
  // Published last: a writer that sees this window may fill the period just
  // read (ring time base + ring frames), and it is wiped already.
  st(rtp.readUpToTs, win.baseTs + static_cast<uint32_t>(fpp));
  st(rtp.ringWindow, win);
}
