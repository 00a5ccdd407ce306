// Setters of the stream records, channel maps, slot counts and link offset.
// Context: control request (one at a time under the control mutex).
#include "myAes67Comm/Engine.h"
#include "myAes67Comm/Relaxed.h"
#include "myAes67Comm/rtp/RtpAudio.h"
#include "myAes67Comm/rtp/RtpWire.h"

using sonvex::ld;
using sonvex::st;

namespace {

constexpr const char* FILE_TEXT = "myAes67Comm/rtp/RtpAudio";

bool fail(Engine* engine, const char* func, int line, const char* msg) {
  Engine_reasonAt(engine, FILE_TEXT, func, line, msg);
  return false;
}

void storeSdp(sdpInfo& to, const sdpInfo& from) {
  st(to.srcIp, from.srcIp);
  st(to.dstIp, from.dstIp);
  st(to.dstPort, from.dstPort);
  st(to.chNum, from.chNum);
  st(to.sampleByteNum, from.sampleByteNum);
  st(to.rtpTsOffset, from.rtpTsOffset);
}

// A count as stored is always an index bound of its table.
int32_t slotCount(const int32_t& field, int32_t tableSize) {
  const int32_t n = ld(field);
  return n < 0 ? 0 : (n > tableSize ? tableSize : n);
}

bool setTx(Engine* engine, bool multicast, int32_t slot, const sdpInfo& sdp, const int32_t* srcChIdArr,
           const uint8_t* dstMac) {
  RtpAudio& rtp = engine->tm.rtp;
  const char* func = multicast ? "RtpAudio_setMcastTx" : "RtpAudio_setUcastTx";
  const int32_t slots = multicast ? slotCount(rtp.mcastNumTx, RTP_MAX_MCAST_NUM) : slotCount(rtp.ucastNumTx, RTP_MAX_CH_NUM);
  if (slot < 0 || slot >= slots)
    return fail(engine, func, __LINE__, multicast ? "fail my_VALID_MCAST_ID_TX()" : "fail my_VALID_UCAST_ID_TX()");
  if (sdp.chNum >= STREAM_MAX_CH_NUM + 1) return fail(engine, func, __LINE__, "fail my_VALID_SDP_CH_NUM()");
  // Judged at the period the record is sent with: the card's packet size,
  // which is the running period while the card runs and the next run's
  // while it is stopped (the running copy would pass a record set after a
  // packet size change that the next run could not send). Before the first
  // start the running copy is 0 and the budget one channel, as ever, but
  // never more than the packet size allows (1 x 4 bytes x 384 frames do
  // not fit).
  int64_t limit = rtpwire::udpChannelLimit(sdp.sampleByteNum, ld(engine->phy.frameNumPerPeriod));
  if (ld(rtp.frameNumPerPeriod) == 0 && limit > 1) limit = 1;
  if (sdp.chNum > limit) return fail(engine, func, __LINE__, "fail exceed-udp-limit");
  if (sdp.chNum != 0 && isMulticastIp(sdp.dstIp) != multicast) return fail(engine, func, __LINE__, "dstIp error");

  RtpTxStream& rec = multicast ? rtp.mcastTx[slot] : rtp.ucastTx[slot];
  for (int j = 0; j < sdp.chNum; ++j) st(rec.srcChIdArr[j], static_cast<int16_t>(srcChIdArr[j]));
  storeSdp(rec.sdp, sdp);
  for (int i = 0; i < MAC_ADDR_LEN; ++i) st(rec.dstMac[i], dstMac[i]);
  RtpAudio_prepareTxHeader(&rec);
  return true;
}

bool setRx(Engine* engine, bool multicast, int32_t slot, const sdpInfo& sdp, const int32_t* rtpChIdArr) {
  RtpAudio& rtp = engine->tm.rtp;
  const char* func = multicast ? "RtpAudio_setMcastRx" : "RtpAudio_setUcastRx";
  const int32_t slots = multicast ? slotCount(rtp.mcastNumRx, RTP_MAX_MCAST_NUM) : slotCount(rtp.ucastNumRx, RTP_MAX_CH_NUM);
  // The receive setters report the transmit texts, as the daemon expects.
  if (slot < 0 || slot >= slots)
    return fail(engine, func, __LINE__, multicast ? "fail my_VALID_MCAST_ID_TX()" : "fail my_VALID_UCAST_ID_TX()");
  if (sdp.chNum > STREAM_MAX_CH_NUM) return fail(engine, func, __LINE__, "fail my_VALID_SDP_CH_NUM()");
  if (sdp.chNum != 0 && isMulticastIp(sdp.dstIp) != multicast) return fail(engine, func, __LINE__, "dstIp error");

  RtpRxStream& rec = multicast ? rtp.mcastRx[slot] : rtp.ucastRx[slot];
  for (int j = 0; j < sdp.chNum; ++j) {
    const auto ring = static_cast<int16_t>(rtpChIdArr[j]);
    if (ld(rec.rtpChIdArr[j]) != ring) st(rec.rtpChIdArr[j], ring);
  }
  storeSdp(rec.sdp, sdp);
  if (!rtpwire::isActive(sdp)) RxStreamStats_clear(&rec.stats);
  return true;
}

bool setCh(Engine* engine, bool tx, int32_t ch, int32_t ring) {
  RtpAudio& rtp = engine->tm.rtp;
  const int32_t chNum = slotCount(tx ? rtp.rtpChNumTx : rtp.rtpChNumRx, RTP_MAX_CH_NUM);
  if (ch < 0 || ch >= chNum)
    return fail(engine, tx ? "RtpAudio_setChTx" : "RtpAudio_setChRx", __LINE__, "fail my_VALID_CH_ID_RX()");
  int16_t& entry = tx ? rtp.chTx[ch] : rtp.chRx[ch];
  const auto v = static_cast<int16_t>(ring);
  if (ld(entry) != v) st(entry, v);
  return true;
}

void setCount(int32_t& field, int32_t num, int32_t tableSize) {
  st(field, num < 0 ? 0 : (num > tableSize ? tableSize : num));
}

}  // namespace

void RxStreamStats_clear(RxStreamStats* stats) {
  RxStreamStats& s = *stats;
  st(s.total, 0);
  st(s.in125, 0);
  st(s.in250, 0);
  st(s.in500, 0);
  st(s.in1ms, 0);
  st(s.in2ms, 0);
  st(s.in4ms, 0);
  st(s.out4ms, 0);
  st(s.delaySumUs, 0);
  st(s.maxUs, 0);
  st(s.maxRtpTsOffset, 0);
  st(s.lastTs, 0);
  st(s.notContinue, 0);
  st(s.exceedDelay, 0);
  st(s.tooEarly, 0);
  st(s.lostFrames, 0);
}

bool RtpAudio_setUcastTx(Engine* engine, int32_t slot, const sdpInfo& sdp, const int32_t* srcChIdArr,
                         const uint8_t* dstMac) {
  return setTx(engine, false, slot, sdp, srcChIdArr, dstMac);
}

bool RtpAudio_setMcastTx(Engine* engine, int32_t slot, const sdpInfo& sdp, const int32_t* srcChIdArr,
                         const uint8_t* dstMac) {
  return setTx(engine, true, slot, sdp, srcChIdArr, dstMac);
}

bool RtpAudio_setUcastRx(Engine* engine, int32_t slot, const sdpInfo& sdp, const int32_t* rtpChIdArr) {
  return setRx(engine, false, slot, sdp, rtpChIdArr);
}

bool RtpAudio_setMcastRx(Engine* engine, int32_t slot, const sdpInfo& sdp, const int32_t* rtpChIdArr) {
  return setRx(engine, true, slot, sdp, rtpChIdArr);
}

bool RtpAudio_setChTx(Engine* engine, int32_t ch, int32_t ring) { return setCh(engine, true, ch, ring); }

bool RtpAudio_setChRx(Engine* engine, int32_t ch, int32_t ring) { return setCh(engine, false, ch, ring); }

bool RtpAudio_setLinkOffset(Engine* engine, int32_t frameNum, int32_t sampleRate, int32_t frameNumPerPeriod) {
  constexpr const char* func = "RtpAudio_setLinkOffset";
  // 64-bit: the rate and the offset come from requests unchecked above.
  // Example: 48000 Hz, 48 frames: 576 ring frames, so 480 + 48 < 576 passes
  // and 528 + 48 does not; 192 frames: 1152 ring frames, 768 only.
  const int64_t p = frameNumPerPeriod;
  const int64_t ringFrames = RTP_CH_BUF_IN_FRAME(sampleRate, frameNumPerPeriod);
  if (frameNum + p >= ringFrames)
    return fail(engine, func, __LINE__,
                "fail (linkOffsetFrameNum + frameNumPerPeriod >= RTP_CH_BUF_IN_FRAME(sampleRate, frameNumPerPeriod))");
  if (frameNum < LINK_OFFSET_MIN_MULTIPLE_BY_PERIOD * p)
    return fail(engine, func, __LINE__,
                "fail (linkOffsetFrameNum < LINK_OFFSET_MIN_MULTIPLE_BY_PERIOD * frameNumPerPeriod)");
  if (p <= 0 || frameNum % p != 0)
    return fail(engine, func, __LINE__, "fail (linkOffsetFrameNum % frameNumPerPeriod != 0)");
  st(engine->tm.rtp.linkOffsetFrameNum, frameNum);
  return true;
}

bool RtpAudio_checkPacketSize(Engine* engine, int32_t frameNum) {
  // 64-bit: the value comes from a request unchecked above.
  if (static_cast<int64_t>(frameNum) * RTP_CH_MIN_PERIODS > RTP_CH_RING_FRAMES)
    return fail(engine, "RtpAudio_checkPacketSize", __LINE__,
                "fail (frameNumPerPeriod * (LINK_OFFSET_MIN_MULTIPLE_BY_PERIOD + 2) > RTP_CH_RING_FRAMES)");
  // Against the rate set now; a rate set later is checked at the start.
  if (static_cast<int64_t>(frameNum) * PERIODS_MAX_PER_SECOND < ld(engine->phy.sampleRate))
    return fail(engine, "RtpAudio_checkPacketSize", __LINE__,
                "fail (frameNumPerPeriod * PERIODS_MAX_PER_SECOND < sampleRate)");
  return true;
}

void RtpAudio_setUcastNumTx(Engine* engine, int32_t num) { setCount(engine->tm.rtp.ucastNumTx, num, RTP_MAX_CH_NUM); }
void RtpAudio_setUcastNumRx(Engine* engine, int32_t num) { setCount(engine->tm.rtp.ucastNumRx, num, RTP_MAX_CH_NUM); }
void RtpAudio_setMcastNumTx(Engine* engine, int32_t num) {
  setCount(engine->tm.rtp.mcastNumTx, num, RTP_MAX_MCAST_NUM);
}
void RtpAudio_setMcastNumRx(Engine* engine, int32_t num) {
  setCount(engine->tm.rtp.mcastNumRx, num, RTP_MAX_MCAST_NUM);
}
