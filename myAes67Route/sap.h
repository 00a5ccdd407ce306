// SAP announcements (RFC 2974) with their SDP text (RFC 4566) for the
// multicast streams this device sends, and the receiver that follows the
// source address and RTP timestamp offset of streams it already receives.
//
// Everything here is pure: no socket, no clock, no global state. The caller
// owns every buffer; nothing is allocated. All functions may run in any
// context; in the daemon they run in its one thread (the announcement on
// creation and deletion in a control request, the repeat in the periodic
// work, the receiver in the announcement socket's handler).
#pragma once

#include <cstddef>
#include <cstdint>

#include "myAes67Comm/rtp/RtpAudio.h"

inline constexpr uint32_t SAP_GROUP_IP = 0xEFFFFFFFu;  // 239.255.255.255
inline constexpr uint16_t SAP_PORT = 9875;
inline constexpr int SAP_HEADER_BYTES = 24;       // flags .. "application/sdp\0"
inline constexpr int SAP_MAX_DATAGRAM = 1500;     // the daemon's receive buffer
inline constexpr int SAP_NAME_MAX_CHARS = 63;     // name fields are 64-byte texts
inline constexpr int SAP_CLK_ID_CHARS = 23;       // "00-00-00-00-00-00-00-00"
inline constexpr int SAP_CLK_ID_MAX_CHARS = 31;   // gmClkId is a 32-byte text
inline constexpr int SDP_TEXT_MAX_BYTES = 512;    // longest SDP text we write, with its zero
inline constexpr uint8_t SAP_FLAGS_ANNOUNCE = 0x20;
inline constexpr uint8_t SAP_FLAGS_DELETE = 0x24;
inline constexpr uint8_t SDP_PAYLOAD_TYPE = 96;
inline constexpr int SAP_ANNOUNCE_PERIOD_MS = 10000;

// The daemon's test of a stream description: chNum 1..8, sampleByteNum 1..4,
// srcIp, dstIp and dstPort non-zero.
bool Sap_isValidSdp(const sdpInfo& sdp);

// Origin id and version of the o= line: four byte-wide accumulators, byte i of
// the name added (mod 256, as a signed byte) to accumulator i % 4; accumulator
// 0 is the least significant byte. "abc" -> 0x00636261 = 6513249.
int32_t Sdp_nameHash(const char* name);

// Length of the part of name that we announce or keep: at most 63 bytes,
// ending before the first CR or LF (a line end inside a name would start a new
// SDP line), and never in the middle of a UTF-8 character.
size_t Sdp_nameLen(const char* name, size_t maxBytes);

// Writes the announced SDP text (LF line ends) and a terminating zero into
// out. Returns the text length without the zero, or 0 when cap cannot hold
// text and zero, or when sampleRate or pFrameNum is not positive (the ptime
// line would be meaningless). name is cut as Sdp_nameLen says; gmClkId is
// cut at 31 characters and at a line end.
size_t Sdp_buildText(char* out, size_t cap, const sdpInfo& sdp, const char* name, int32_t sampleRate,
                     int32_t pFrameNum, const char* gmClkId);

// Writes a SAP packet: 24-byte header (flags 0x20, or 0x24 for a deletion;
// authentication length 0; hash = low 16 bits of srcIp; origin srcIp;
// "application/sdp\0") and the SDP text without a terminating zero. Returns
// the packet length (24 + text length), or 0 when it does not fit cap exactly
// or Sdp_buildText refuses.
size_t Sap_buildPacket(uint8_t* out, size_t cap, bool isDeletion, const sdpInfo& sdp, const char* name,
                       int32_t sampleRate, int32_t pFrameNum, const char* gmClkId);

// What the receiver reads from one announcement. Only sdp is used to update
// a receive entry; the rest is for tests and tools.
struct SapAnnounce {
  sdpInfo sdp;
  char name[SAP_NAME_MAX_CHARS + 1];
  char gmClkId[SAP_CLK_ID_CHARS + 1];
  int32_t sampleRate;   // 0 when the text did not fit 1..INT32_MAX
  float ptimeMs;
  int32_t pFrameNum;    // 0 when the computed count is not a frame count
  uint8_t flags;        // read, not used: deletions count as announcements
  uint32_t originIp;    // SAP header origin, read, not used
  const char* reason;   // "" when taken, else why the datagram is ignored
};

// The receiver's rules for one datagram of len bytes. Ignored (false) when
// shorter than 24 bytes, longer than SAP_MAX_DATAGRAM, without
// "application/sdp\0" exactly at offset 8 (so authentication data or an IPv6
// origin are not taken), when a marker is missing, or when the description is
// not valid. Each marker is searched from the start of the SDP text and its
// first occurrence is used; nothing past len is ever read.
// out is always filled as far as parsing got; out->reason says what failed.
bool Sap_parse(const uint8_t* datagram, size_t len, SapAnnounce* out);

// A table of receive entries seen through a stride, so that any entry record
// can be searched: the sdpInfo of entry i lies at
// base + i * strideBytes + sdpOffset. inUse(entry) tells whether entry i is
// an active entry; nullptr means "its sdpInfo is valid". For example
//   SapRxTable t{dev.mcastArrRx, sizeof(SdpRx), offsetof(SdpRx, sdp),
//                dev.mcastNumRx, sdpRx_isActive};
//   if (Sap_receive(buf, len, t) >= 0) ...  // the driver sync passes it on
struct SapRxTable {
  void* base;
  size_t strideBytes;
  size_t sdpOffset;
  int count;
  bool (*inUse)(const void* entry);
};

// First in-use entry with the same dstIp, dstPort, chNum and sampleByteNum
// (srcIp and rtpTsOffset are not compared), or -1.
int Sap_findMatch(const sdpInfo& announced, const SapRxTable& table);

// The whole receiver: parse, and when an in-use entry matches, replace its
// sdpInfo by the announced one (this takes over srcIp and rtpTsOffset).
// Returns the index of the updated entry, or -1 when the datagram was ignored
// or matched nothing. Announcements never create entries.
int Sap_receive(const uint8_t* datagram, size_t len, const SapRxTable& table);
