// One stream's description as the engine, the daemon and their texts hold
// it. Its own header: the "sdp" codec (myAes67Comm/SdpJson) reads and writes
// it below the engine, whose stream tables keep it (myAes67Comm/rtp/RtpAudio).
#pragma once

#include <cstdint>

// Natural alignment gives exactly the 16-byte layout, and lets every field be
// read and written whole through sonvex::ld / sonvex::st.
struct sdpInfo {
  uint32_t srcIp;  // host order
  uint32_t dstIp;  // host order
  uint16_t dstPort;
  uint8_t chNum;          // 1..8 when active
  uint8_t sampleByteNum;  // 1..4 when active
  int32_t rtpTsOffset;    // unicast tx: low 16 bits are the receiver's slot
};
static_assert(sizeof(sdpInfo) == 16 && alignof(sdpInfo) == 4);
