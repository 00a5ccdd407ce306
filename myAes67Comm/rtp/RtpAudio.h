// The network side of the engine: channel rings indexed by media time,
// channel maps, the unicast and multicast stream tables, link offset, pause,
// DSCP and the network-side level meters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "myAes67Comm/Limits.h"
#include "myAes67Comm/PhyCard.h"
#include "myAes67Comm/Relaxed.h"
#include "myAes67Comm/SdpInfo.h"

struct Engine;

// A copy of a shared record read field by field with relaxed loads. Inline:
// the period step reads all 136 records every period. Any context.
inline sdpInfo sdpInfo_load(const sdpInfo& shared) {
  sdpInfo v{};
  v.srcIp = sonvex::ld(shared.srcIp);
  v.dstIp = sonvex::ld(shared.dstIp);
  v.dstPort = sonvex::ld(shared.dstPort);
  v.chNum = sonvex::ld(shared.chNum);
  v.sampleByteNum = sonvex::ld(shared.sampleByteNum);
  v.rtpTsOffset = sonvex::ld(shared.rtpTsOffset);
  return v;
}

// Active: chNum 1..8, sampleByteNum 1..4, srcIp, dstIp and dstPort nonzero.
// Reads the fields as shared words. Inline, as the load: the period step
// asks it of every stream record. Any context.
inline bool sdpInfo_isActive(const sdpInfo& sdp) {
  const sdpInfo v = sdpInfo_load(sdp);
  return v.chNum >= 1 && v.chNum <= STREAM_MAX_CH_NUM && v.sampleByteNum >= 1 && v.sampleByteNum <= 4 && v.srcIp != 0 &&
         v.dstIp != 0 && v.dstPort != 0;
}

// Writes the fields of a shared record one by one. Context: control request.
inline void sdpInfo_store(sdpInfo& shared, const sdpInfo& value) {
  sonvex::st(shared.srcIp, value.srcIp);
  sonvex::st(shared.dstIp, value.dstIp);
  sonvex::st(shared.dstPort, value.dstPort);
  sonvex::st(shared.chNum, value.chNum);
  sonvex::st(shared.sampleByteNum, value.sampleByteNum);
  sonvex::st(shared.rtpTsOffset, value.rtpTsOffset);
}

struct RxStreamStats {
  uint32_t total;
  uint32_t in125, in250, in500, in1ms, in2ms, in4ms, out4ms;
  uint64_t delaySumUs;
  int32_t maxUs;
  int32_t maxRtpTsOffset;
  uint32_t lastTs;  // 0: none yet
  uint32_t notContinue;
  uint32_t exceedDelay;  // packets with frames the reader had passed already
  uint64_t lastArrival;  // media clock now at the last accepted packet
  uint32_t tooEarly;     // packets with frames beyond the ring's end
  uint64_t lostFrames;   // frames of accepted packets that no ring could take
};

// Zeroes every field but the last arrival. Context: control request.
void RxStreamStats_clear(RxStreamStats* stats);

// Bytes of the prepared header ahead of the payload: UDP (8) + RTP (12).
inline constexpr int TX_HEADER_BYTES = 20;

struct RtpTxStream {
  sdpInfo sdp;
  int16_t srcChIdArr[STREAM_MAX_CH_NUM];
  uint8_t dstMac[MAC_ADDR_LEN];
  uint8_t header[TX_HEADER_BYTES];  // prepared by the stream setter
  uint16_t seq;                     // restarts at 0 whenever the record is set
};

struct RtpRxStream {
  sdpInfo sdp;
  int16_t rtpChIdArr[STREAM_MAX_CH_NUM];
  RxStreamStats stats;
};

struct ChannelView {
  int32_t* first;
  int32_t strideBytes;
};

struct alignas(8) RingWindow {
  uint32_t baseTs;   // media frames (link offset included) at readPos
  uint32_t readPos;  // bytes
};

struct RtpAudio {
  int32_t sampleRate;
  int32_t frameNumPerPeriod;
  uint64_t mediaClockNow;  // frames
  int32_t rtpChNumRx;
  int32_t rtpChNumTx;
  ChannelView captureViews[RTP_MAX_CH_NUM];
  ChannelView renderViews[RTP_MAX_CH_NUM];
  int32_t ucastNumRx;
  int32_t ucastNumTx;
  RtpRxStream ucastRx[RTP_MAX_CH_NUM];
  RtpTxStream ucastTx[RTP_MAX_CH_NUM];
  // Ring window: base timestamp and read position change together, so they
  // live in one 8-byte word (sonvex::ld / sonvex::st of the whole struct).
  RingWindow ringWindow;
  int32_t ringFramesPerPeriod;
  int32_t ringLenBytes;
  alignas(64) int32_t rings[RTP_MAX_CH_NUM][RTP_CH_RING_FRAMES];
  uint32_t lastWriteTs[RTP_MAX_CH_NUM];
  // Frames of that last block: a block that began before the window base
  // may still hold the frames the reader is at.
  int32_t lastWriteFrames[RTP_MAX_CH_NUM];
  // Ring time up to which the capture fill has read (base + one period),
  // stored after the read: frames before it are late and not written.
  uint32_t readUpToTs;
  int16_t chRx[RTP_MAX_CH_NUM];  // capture channel -> ring
  int16_t chTx[RTP_MAX_CH_NUM];  // render channel -> ring
  int32_t mcastNumRx;
  int32_t mcastNumTx;
  RtpRxStream mcastRx[RTP_MAX_MCAST_NUM];
  RtpTxStream mcastTx[RTP_MAX_MCAST_NUM];
  LevelMeter meterRx;  // capture side: what the rings deliver
  LevelMeter meterTx;  // render side: what goes to the network
  int32_t linkOffsetFrameNum;
  uint8_t rtpPause;
  uint8_t dscp;
  uint32_t sweepPeriodCount;  // stale-data sweep, never reset
};

// Load defaults: zeroed, dscp 34. Context: driver load.
void RtpAudio_init(RtpAudio* rtp);

// Prepares a run: rate and period from the capture block, ring length,
// link offset at least 4 periods and held by the ring, default slot counts,
// every map and stream channel id -1, transmit records that a datagram of
// the period cannot carry cleared (chNum 0), capture views on the block. The caller has made sure that a channel ring
// holds at least one period (RTP_CH_BUF_IN_FRAME >= frameNumPerPeriod).
// Context: control request (start step).
void RtpAudio_start(RtpAudio* rtp, int32_t renderChNum, const AudioBlock& capture, int32_t sampleRate);

// Builds the prepared UDP + RTP header of a transmit record and restarts its
// sequence number at 0. The stream setters call it each time a record is set.
// Context: control request.
void RtpAudio_prepareTxHeader(RtpTxStream* stream);

// ---- Setters of the stream records, channel maps and link offset. A failing
// setter writes the engine's reason text ("error at: file=myAes67Comm/rtp/RtpAudio
// func=<setter> ...") and leaves the record unchanged: every check comes before
// the first store. Fields are stored one by one with relaxed atomics; the
// period step may see a half-updated record for one period.
// Context: control request.

// slot < ucastNumTx (mcastNumTx); chNum <= 8 and within the UDP budget at
// the card's packet size (frameNumPerPeriod of PhyCard);
// unicast to a non-multicast, multicast to a multicast dstIp (not checked for
// chNum 0, which clears the slot). Stores the first chNum entries of
// srcChIdArr, the description, the MAC and a fresh prepared header.
bool RtpAudio_setUcastTx(Engine* engine, int32_t slot, const sdpInfo& sdp, const int32_t* srcChIdArr,
                         const uint8_t* dstMac);
bool RtpAudio_setMcastTx(Engine* engine, int32_t slot, const sdpInfo& sdp, const int32_t* srcChIdArr,
                         const uint8_t* dstMac);
// The same checks without the UDP budget; an inactive description zeroes the
// record's statistics (all but the last arrival).
bool RtpAudio_setUcastRx(Engine* engine, int32_t slot, const sdpInfo& sdp, const int32_t* rtpChIdArr);
bool RtpAudio_setMcastRx(Engine* engine, int32_t slot, const sdpInfo& sdp, const int32_t* rtpChIdArr);
// Render (capture) channel ch, 0 <= ch < rtpChNumTx (rtpChNumRx), feeds (plays)
// ring; -1 for none.
bool RtpAudio_setChTx(Engine* engine, int32_t ch, int32_t ring);
bool RtpAudio_setChRx(Engine* engine, int32_t ch, int32_t ring);
// Link offset in frames: below the ring length by at least one period, at
// least 4 periods, a whole number of periods. 48000 Hz / 48 frames accepts
// 192, 240, ..., 480.
bool RtpAudio_setLinkOffset(Engine* engine, int32_t frameNum, int32_t sampleRate, int32_t frameNumPerPeriod);
// A packet size (frames per period) the card can run with: a channel ring
// holds six of its periods (at most 384 frames), and a period is at least
// 0.125 ms at the current rate (6 frames at 48000 Hz). Stores nothing.
bool RtpAudio_checkPacketSize(Engine* engine, int32_t frameNum);
// Slot counts: a count is kept within its table (0 .. 64 unicast, 0 .. 4
// multicast); larger values are capped, negative ones become 0.
void RtpAudio_setUcastNumTx(Engine* engine, int32_t num);
void RtpAudio_setUcastNumRx(Engine* engine, int32_t num);
void RtpAudio_setMcastNumTx(Engine* engine, int32_t num);
void RtpAudio_setMcastNumRx(Engine* engine, int32_t num);

// Transmit step: sends one datagram per active tx stream and writes the local
// route into the rings. Context: period step.
void RtpAudio_transmitStep(Engine* engine, const AudioBlock& render, uint32_t periodTs);

// Capture fill: moves the ring window on by one period and copies the rings
// into the capture block. Context: period step.
void RtpAudio_captureFill(Engine* engine, const AudioBlock& capture, uint32_t periodTs);

// Asks the cache for the ring period that the capture fill of periodTs will
// read and wipe, so that the fetch overlaps the render side's work. Changes
// nothing. Context: period step, before the capture fill.
void RtpAudio_prefetchCapture(const RtpAudio& rtp, uint32_t periodTs);

// Whether the capture fill of the period after the last one, with timestamp
// periodTs, would read a ring whose stream is still to bring its frames: a
// ring that a capture channel plays whose last block ends before the end of
// that read by at most staleFrames (further behind, the stream stopped).
// Changes nothing. Context: tick. Example: 48 frames, periodTs 1000 reads
// ring time 1048..1095; a last block at 1000 (48 frames) is 48 behind.
bool RtpAudio_captureAwaits(const RtpAudio& rtp, uint32_t periodTs, int32_t staleFrames);

// Receive handler. datagram starts at the IPv4 header; len is what arrived.
// Context: network receive.
bool RtpAudio_receive(Engine* engine, const uint8_t* datagram, size_t len);
