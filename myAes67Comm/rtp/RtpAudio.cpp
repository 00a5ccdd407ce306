#include "myAes67Comm/rtp/RtpAudio.h"

#include <cstring>

#include "myAes67Comm/Relaxed.h"
#include "myAes67Comm/rtp/RtpWire.h"

namespace {

void setIds(int16_t* ids, int n) {
  for (int i = 0; i < n; ++i) sonvex::st(ids[i], -1);
}

int32_t clampSlots(int32_t n, int32_t most) {
  if (n < 0) return 0;
  return n > most ? most : n;
}

// The link offset a run uses: at least 4 periods, and one the ring holds
// (offset + period below the ring length, as setLinkOffset asks), since an
// offset kept from another rate or period would place every block beyond
// the ring. Example: 2000 frames set at 192000 Hz, then 48000 Hz / 48 frames
// (ring 576) -> 480; 240 set at 48 frames, then 192 frames -> 768.
int32_t runLinkOffset(int32_t linkOffset, int32_t fpp, int32_t ringFrames) {
  const int64_t least = static_cast<int64_t>(LINK_OFFSET_MIN_MULTIPLE_BY_PERIOD) * fpp;
  int64_t v = linkOffset;
  if (fpp > 0 && ringFrames >= RTP_CH_MIN_PERIODS * static_cast<int64_t>(fpp) && v + fpp >= ringFrames) {
    v = ringFrames - 2 * static_cast<int64_t>(fpp);
  }
  return static_cast<int32_t>(v < least ? least : v);
}

// A transmit record that a datagram of fpp frames cannot carry (8 channels
// of L24 set at 48 frames, then a start at 96) would be skipped every
// period: the start clears it (chNum 0), as it resets every record's
// channels. The route daemon sets each record again after a start, and the
// setter refuses, with its reason, what does not fit.
void clearBeyondBudget(RtpTxStream& rec, int32_t fpp) {
  const sdpInfo sdp = sdpInfo_load(rec.sdp);
  if (sdpInfo_isActive(sdp) && sdp.chNum > rtpwire::udpChannelLimit(sdp.sampleByteNum, fpp)) {
    sonvex::st(rec.sdp.chNum, static_cast<uint8_t>(0));
  }
}

}  // namespace


void RtpAudio_init(RtpAudio* rtp) {
  std::memset(rtp, 0, sizeof(*rtp));
  rtp->dscp = 34;
}

// Example: 6 capture and 2 render channels, no slot counts set, 48 frames:
// ucastNumRx 6, ucastNumTx 4, mcastNumRx 4, mcastNumTx 2; a link offset of 0
// (or 100) becomes 192 frames; the ring is 576 frames = 2304 bytes. At 192
// frames the ring is 1152 frames and the link offset 768.
void RtpAudio_start(RtpAudio* rtp, int32_t renderChNum, const AudioBlock& capture, int32_t sampleRate) {
  const int32_t frames = capture.frameNum;
  sonvex::st(rtp->sampleRate, sampleRate);
  sonvex::st(rtp->frameNumPerPeriod, frames);
  const int32_t ringFrames = RTP_CH_BUF_IN_FRAME(sampleRate, frames);
  sonvex::st(rtp->linkOffsetFrameNum, runLinkOffset(sonvex::ld(rtp->linkOffsetFrameNum), frames, ringFrames));

  if (capture.chNum > 0 && sonvex::ld(rtp->ucastNumRx) == 0) sonvex::st(rtp->ucastNumRx, capture.chNum);
  if (renderChNum > 0 && sonvex::ld(rtp->ucastNumTx) == 0) {
    sonvex::st(rtp->ucastNumTx, renderChNum > 4 ? renderChNum : 4);
  }

  const int32_t chRx = clampSlots(capture.chNum, RTP_MAX_CH_NUM);
  const int32_t chTx = clampSlots(renderChNum, RTP_MAX_CH_NUM);
  sonvex::st(rtp->rtpChNumRx, chRx);
  sonvex::st(rtp->rtpChNumTx, chTx);
  sonvex::st(rtp->ucastNumRx, clampSlots(sonvex::ld(rtp->ucastNumRx), RTP_MAX_CH_NUM));
  sonvex::st(rtp->ucastNumTx, clampSlots(sonvex::ld(rtp->ucastNumTx), RTP_MAX_CH_NUM));
  sonvex::st(rtp->mcastNumRx, chRx < RTP_MAX_MCAST_NUM ? chRx : RTP_MAX_MCAST_NUM);
  sonvex::st(rtp->mcastNumTx, chTx < RTP_MAX_MCAST_NUM ? chTx : RTP_MAX_MCAST_NUM);

  sonvex::st(rtp->ringFramesPerPeriod, frames);
  sonvex::st(rtp->ringLenBytes, ringFrames * 4);

  setIds(rtp->chRx, RTP_MAX_CH_NUM);
  setIds(rtp->chTx, RTP_MAX_CH_NUM);
  for (auto& s : rtp->ucastRx) setIds(s.rtpChIdArr, STREAM_MAX_CH_NUM);
  for (auto& s : rtp->mcastRx) setIds(s.rtpChIdArr, STREAM_MAX_CH_NUM);
  for (auto& s : rtp->ucastTx) setIds(s.srcChIdArr, STREAM_MAX_CH_NUM);
  for (auto& s : rtp->mcastTx) setIds(s.srcChIdArr, STREAM_MAX_CH_NUM);
  for (auto& s : rtp->ucastTx) clearBeyondBudget(s, frames);
  for (auto& s : rtp->mcastTx) clearBeyondBudget(s, frames);

  for (int32_t i = 0; i < RTP_MAX_CH_NUM; ++i) {
    int32_t* first = i < capture.chNum && capture.first != nullptr ? capture.first + i : nullptr;
    sonvex::st(rtp->captureViews[i].first, first);
    sonvex::st(rtp->captureViews[i].strideBytes, capture.strideBytes);
  }
}
