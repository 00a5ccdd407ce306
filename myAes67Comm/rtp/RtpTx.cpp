// RTP transmit path: one datagram per active transmit stream per period, and
// the local route from render channels into the channel rings.
#include "myAes67Comm/Engine.h"
#include "myAes67Comm/Relaxed.h"
#include "myAes67Comm/rtp/RtpAudio.h"
#include "myAes67Comm/rtp/RtpWire.h"

using namespace rtpwire;
using sonvex::ld;
using sonvex::st;

namespace {

// Where the render samples of one stream come from: for each stream channel
// a pointer into the render block (first frame) or nullptr for silence.
struct StreamSources {
  const int32_t* ch[STREAM_MAX_CH_NUM];
  int32_t strideWords;  // words between frames of the render block
  int32_t frames;
};

// Multicast payload, interleaved: sample of stream channel j in frame f at
// byte (f * chNum + j) * SBN. 2 channels L24: frame 0 is bytes 0-5, frame 1
// starts at byte 6.
template <int SBN>
void packInterleaved(uint8_t* out, const StreamSources& src, int chNum) {
  for (int f = 0; f < src.frames; ++f) {
    const int32_t off = f * src.strideWords;
    for (int j = 0; j < chNum; ++j) {
      putSample<SBN>(out, src.ch[j] != nullptr ? src.ch[j][off] : 0);
      out += SBN;
    }
  }
}

// Unicast payload, planar: all frames of the first carried channel, then the
// next. Returns the end of what was written.
template <int SBN>
uint8_t* packPlanar(uint8_t* out, const int32_t* ch, const StreamSources& src) {
  for (int f = 0; f < src.frames; ++f) {
    putSample<SBN>(out, ch[f * src.strideWords]);
    out += SBN;
  }
  return out;
}

void packInterleavedAny(uint8_t* out, const StreamSources& src, int chNum, int sbn) {
  switch (sbn) {
    case 1: packInterleaved<1>(out, src, chNum); break;
    case 2: packInterleaved<2>(out, src, chNum); break;
    case 3: packInterleaved<3>(out, src, chNum); break;
    default: packInterleaved<4>(out, src, chNum); break;
  }
}

uint8_t* packPlanarAny(uint8_t* out, const int32_t* ch, const StreamSources& src, int sbn) {
  switch (sbn) {
    case 1: return packPlanar<1>(out, ch, src);
    case 2: return packPlanar<2>(out, ch, src);
    case 3: return packPlanar<3>(out, ch, src);
    default: return packPlanar<4>(out, ch, src);
  }
}

// Builds one datagram of a stream into a send buffer and hands it to the
// transport. sdp is the record's description as read for this period.
void sendStream(RtpAudio& rtp, RtpTxStream& rec, const sdpInfo& sdp, const StreamSources& src, uint8_t* buf,
                uint32_t periodTs, EngineTransport& transport) {
  uint8_t* udp = buf + SEND_UDP_OFFSET;
  for (int i = 0; i < TX_HEADER_BYTES; ++i) udp[i] = ld(rec.header[i]);
  const uint16_t seq = ld(rec.seq);
  st(rec.seq, static_cast<uint16_t>(seq + 1));  // 65535 -> 0

  const int chNum = sdp.chNum;
  const int sbn = sdp.sampleByteNum;
  // The period's first frame: the block of period T holds frames T - fpp .. T - 1.
  const uint32_t ts = periodTs - static_cast<uint32_t>(src.frames);
  uint32_t udpLen = 0;
  if (isMulticastIp(sdp.dstIp)) {
    udpLen = static_cast<uint32_t>(UDP_HEADER_BYTES + RTP_HEADER_BYTES + sbn * chNum * src.frames);
    putBe16(udp + 10, seq);
    putBe32(udp + 12, ts + static_cast<uint32_t>(sdp.rtpTsOffset));
    packInterleavedAny(udp + UDP_HEADER_BYTES + RTP_HEADER_BYTES, src, chNum, sbn);
  } else {
    uint8_t mask = 0;
    uint8_t* out = udp + UDP_HEADER_BYTES + UCAST_HEADER_BYTES;
    for (int j = 0; j < chNum; ++j) {
      if (src.ch[j] == nullptr) continue;
      mask = static_cast<uint8_t>(mask | 1u << j);
      out = packPlanarAny(out, src.ch[j], src, sbn);
    }
    udpLen = static_cast<uint32_t>(out - udp);
    udp[8] = 0;
    udp[9] = mask;
    putBe16(udp + 10, static_cast<uint32_t>(sdp.rtpTsOffset) & 0xFFFF);  // the receiver's slot
    putBe32(udp + 12, ts);
  }
  // Every datagram goes from and to port 5004, whatever dstPort says.
  putBe16(udp + 0, RTP_PORT);
  putBe16(udp + 2, RTP_PORT);
  putBe16(udp + 4, udpLen);
  putBe16(udp + 6, 0);  // no UDP checksum
  // DSCP is six bits; 34 (AF41) -> TOS 136.
  transport.send(buf, sdp.dstIp, static_cast<uint8_t>((ld(rtp.dscp) & 0x3F) << 2));
}

// The render channels a stream carries, or nullptr where a stream channel
// names no render channel (outside 0 .. rtpChNumTx - 1).
StreamSources streamSources(const RtpAudio& rtp, const RtpTxStream& rec, int chNum, int renderChNum,
                            const AudioBlock& render, int frames) {
  StreamSources src{};
  src.strideWords = render.strideBytes / 4;
  src.frames = frames;
  for (int j = 0; j < chNum; ++j) {
    const int id = ld(rec.srcChIdArr[j]);
    src.ch[j] = (id >= 0 && id < renderChNum) ? rtp.renderViews[id].first : nullptr;
  }
  return src;
}

void sendStreams(Engine* engine, const AudioBlock& render, int renderChNum, uint32_t periodTs) {
  RtpAudio& rtp = engine->tm.rtp;
  EngineTransport* transport = engine->plat.transport;
  if (transport == nullptr) return;
  const int frames = ld(rtp.frameNumPerPeriod);
  const int ucastNum = ld(rtp.ucastNumTx) < RTP_MAX_CH_NUM ? ld(rtp.ucastNumTx) : RTP_MAX_CH_NUM;
  const int mcastNum = ld(rtp.mcastNumTx) < RTP_MAX_MCAST_NUM ? ld(rtp.mcastNumTx) : RTP_MAX_MCAST_NUM;
  for (int s = 0; s < ucastNum + mcastNum; ++s) {
    RtpTxStream& rec = s < ucastNum ? rtp.ucastTx[s] : rtp.mcastTx[s - ucastNum];
    const sdpInfo sdp = sdpInfo_load(rec.sdp);
    if (!sdpInfo_isActive(sdp)) continue;
    // A record seen half-rewritten may ask for more than a datagram holds:
    // never let it write past the send buffer.
    if (sdp.chNum * sdp.sampleByteNum * frames > UDP_PAYLOAD_BUDGET) continue;
    uint8_t* buf = transport->nextFreeSendBuffer();
    if (buf == nullptr) continue;  // slot still busy: this stream's datagram is lost this period
    sendStream(rtp, rec, sdp, streamSources(rtp, rec, sdp.chNum, renderChNum, render, frames), buf, periodTs,
               *transport);
  }
}

// Local route: render channel i -> ring chTx[i] at write time
// W = T - fpp + linkOffset. Example (48 frames, link offset 192, ring 576
// frames = 2304 bytes): T = 1000 after a fill that left base 1000 and
// readPos 1920 -> W = 1144, d = 144, p = 1920 + 576 = 2496 - 2304 = 192, a
// whole period (192 bytes), so ring frames 48..95 get the block. After a
// resync T jumps, d is no whole number of periods and nothing is written.
void writeRings(RtpAudio& rtp, int renderChNum, uint32_t periodTs) {
  const int32_t fpp = ld(rtp.frameNumPerPeriod);
  const int32_t ringLenBytes = ld(rtp.ringLenBytes);
  if (fpp <= 0 || ringLenBytes <= 0 || ringLenBytes > RTP_CH_RING_BYTES) return;
  const int32_t ringFrames = ringLenBytes / 4;
  const RingWindow win = ld(rtp.ringWindow);
  const uint32_t w = periodTs - static_cast<uint32_t>(fpp) + static_cast<uint32_t>(ld(rtp.linkOffsetFrameNum));
  const int32_t d = static_cast<int32_t>(w - win.baseTs);
  if (d < 0 || static_cast<int64_t>(d) + fpp > ringFrames) return;
  int64_t p = static_cast<int64_t>(win.readPos) + 4 * static_cast<int64_t>(d);
  if (p >= ringLenBytes) p -= ringLenBytes;
  // Right after a resync T jumps and the block would straddle two periods.
  if (p % (4 * fpp) != 0 || p + 4 * fpp > ringLenBytes) return;
  const int32_t ringNum = ld(rtp.rtpChNumRx) < RTP_MAX_CH_NUM ? ld(rtp.rtpChNumRx) : RTP_MAX_CH_NUM;
  const int32_t at = static_cast<int32_t>(p / 4);
  for (int i = 0; i < renderChNum; ++i) {
    const int r = ld(rtp.chTx[i]);
    if (r < 0 || r >= ringNum) continue;
    const ChannelView& v = rtp.renderViews[i];
    const int32_t strideWords = v.strideBytes / 4;
    int32_t* ring = rtp.rings[r] + at;
    for (int f = 0; f < fpp; ++f) st(ring[f], v.first[f * strideWords]);
    st(rtp.lastWriteTs[r], w);
    st(rtp.lastWriteFrames[r], fpp);
  }
}

}  // namespace

void RtpAudio_prepareTxHeader(RtpTxStream* stream) {
  uint8_t h[TX_HEADER_BYTES] = {};
  putBe16(h + 0, RTP_PORT);
  putBe16(h + 2, RTP_PORT);
  h[8] = 0x80;  // version 2, no padding, no extension, no CSRC
  h[9] = 0x60;  // marker 0, payload type 96
  for (int i = 0; i < TX_HEADER_BYTES; ++i) st(stream->header[i], h[i]);
  st(stream->seq, 0);
}

void RtpAudio_transmitStep(Engine* engine, const AudioBlock& render, uint32_t periodTs) {
  RtpAudio& rtp = engine->tm.rtp;
  int renderChNum = ld(rtp.rtpChNumTx);
  if (renderChNum > render.chNum) renderChNum = render.chNum;
  if (renderChNum > RTP_MAX_CH_NUM) renderChNum = RTP_MAX_CH_NUM;
  if (renderChNum < 0) renderChNum = 0;
  for (int i = 0; i < renderChNum; ++i) rtp.renderViews[i] = ChannelView{render.first + i, render.strideBytes};
  const int32_t fpp = ld(rtp.frameNumPerPeriod);
  const bool shapeOk = fpp > 0 && render.frameNum >= fpp;
  if (shapeOk && ld(rtp.rtpPause) == 0) {
    sendStreams(engine, render, renderChNum, periodTs);
    writeRings(rtp, renderChNum, periodTs);
  }
  if (engine->plat.transport != nullptr) engine->plat.transport->flush();
  PhyCard_meter(&rtp.meterTx, render, ld(rtp.sampleRate) / 10);
}
