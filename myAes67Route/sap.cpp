#include "myAes67Route/sap.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kPayloadType[] = "application/sdp";  // 15 characters and its zero: 16 bytes
static_assert(sizeof(kPayloadType) == SAP_HEADER_BYTES - 8);
constexpr size_t kMaxText = SAP_MAX_DATAGRAM - SAP_HEADER_BYTES;

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void putBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t getBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void formatIp(char (&out)[16], uint32_t ip) {
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xffu, (ip >> 8) & 0xffu, ip & 0xffu);
}

// The SDP text of a datagram, copied so that it ends in a zero: strtol and
// friends then stop at the end of the datagram at the latest, and every
// search is bounded by len as well (a zero inside the text does not hide what
// follows it from the marker search).
struct SdpText {
  char buf[kMaxText + 1];
  size_t len;
};

// Offset just past the first occurrence of marker at or after from, or -1.
long findAfter(const SdpText& t, size_t from, const char* marker) {
  const size_t m = std::strlen(marker);
  if (m > t.len) return -1;
  for (size_t i = from; i + m <= t.len; ++i) {
    if (std::memcmp(t.buf + i, marker, m) == 0) return static_cast<long>(i + m);
  }
  return -1;
}

// a.b.c.d with four decimal parts of 0..255 after optional blanks; reading
// stops at the first character after the fourth part ("239.1.2.3/32" gives
// 239.1.2.3). Anything else is 0, which no valid stream has: a part above 255
// must not carry into the next part and so name another stream.
uint32_t parseIp(const SdpText& t, size_t pos) {
  while (pos < t.len && (t.buf[pos] == ' ' || t.buf[pos] == '\t')) ++pos;
  uint32_t ip = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= t.len || t.buf[pos] != '.') return 0;
      ++pos;
    }
    if (pos >= t.len || t.buf[pos] < '0' || t.buf[pos] > '9') return 0;
    uint32_t v = 0;
    while (pos < t.len && t.buf[pos] >= '0' && t.buf[pos] <= '9') {
      v = v * 10 + static_cast<uint32_t>(t.buf[pos] - '0');
      if (v > 255) return 0;
      ++pos;
    }
    ip = ip << 8 | v;
  }
  return ip;
}

// Integer with automatic base (0x hex, leading 0 octal, else decimal);
// *next is where reading stopped.
long parseInt(const SdpText& t, size_t pos, size_t* next) {
  char* end = nullptr;
  const long v = std::strtol(t.buf + pos, &end, 0);
  *next = static_cast<size_t>(end - t.buf);
  return v;
}

// Copies at most maxChars characters of the line starting at pos.
void copyLine(const SdpText& t, size_t pos, char* out, size_t maxChars) {
  size_t n = 0;
  while (n < maxChars && pos + n < t.len && t.buf[pos + n] != '\0' && !isLineEnd(t.buf[pos + n])) {
    out[n] = t.buf[pos + n];
    ++n;
  }
  out[n] = '\0';
}

bool fail(SapAnnounce* out, const char* reason) {
  out->reason = reason;
  return false;
}

}  // namespace

bool Sap_isValidSdp(const sdpInfo& sdp) {
  return sdp.chNum >= 1 && sdp.chNum <= STREAM_MAX_CH_NUM && sdp.sampleByteNum >= 1 && sdp.sampleByteNum <= 4 &&
         sdp.srcIp != 0 && sdp.dstIp != 0 && sdp.dstPort != 0;
}

int32_t Sdp_nameHash(const char* name) {
  uint8_t acc[4] = {0, 0, 0, 0};
  for (size_t i = 0; name && name[i] != '\0'; ++i) {
    acc[i % 4] = static_cast<uint8_t>(acc[i % 4] + static_cast<uint8_t>(name[i]));
  }
  const uint32_t u = uint32_t{acc[0]} | uint32_t{acc[1]} << 8 | uint32_t{acc[2]} << 16 | uint32_t{acc[3]} << 24;
  return static_cast<int32_t>(u);
}

size_t Sdp_nameLen(const char* name, size_t maxBytes) {
  if (!name) return 0;
  size_t n = 0;
  while (name[n] != '\0' && !isLineEnd(name[n])) {
    if (n == maxBytes) {
      // Cut inside a UTF-8 character: drop its leading bytes too. Example:
      // "...e" + "\xC3\xA9" with the cut after \xC3 backs off to before \xC3.
      // A character has at most three continuation bytes.
      for (int k = 0; k < 3 && n > 0 && (static_cast<uint8_t>(name[n]) & 0xC0) == 0x80; ++k) --n;
      return n;
    }
    ++n;
  }
  return n;
}

size_t Sdp_buildText(char* out, size_t cap, const sdpInfo& sdp, const char* name, int32_t sampleRate,
                     int32_t pFrameNum, const char* gmClkId) {
  if (!out || cap == 0) return 0;
  out[0] = '\0';
  if (sampleRate <= 0 || pFrameNum <= 0) return 0;

  char nameText[SAP_NAME_MAX_CHARS + 1];
  const size_t nameLen = Sdp_nameLen(name, SAP_NAME_MAX_CHARS);
  if (nameLen > 0) std::memcpy(nameText, name, nameLen);
  nameText[nameLen] = '\0';

  char clkText[SAP_CLK_ID_MAX_CHARS + 1];
  size_t clkLen = 0;
  while (gmClkId && clkLen < SAP_CLK_ID_MAX_CHARS && gmClkId[clkLen] != '\0' && !isLineEnd(gmClkId[clkLen])) {
    clkText[clkLen] = gmClkId[clkLen];
    ++clkLen;
  }
  clkText[clkLen] = '\0';

  char srcText[16];
  char dstText[16];
  formatIp(srcText, sdp.srcIp);
  formatIp(dstText, sdp.dstIp);
  const int32_t hash = Sdp_nameHash(nameText);
  // Both operands as 32-bit floats: 48 frames at 44100 Hz -> 1.08844.
  const float ptimeMs = static_cast<float>(pFrameNum) * 1000.0f / static_cast<float>(sampleRate);

  const int n = std::snprintf(out, cap,
                              "v=0\n"
                              "o=- %d %d IN IP4 %s\n"
                              "s=%s\n"
                              "c=IN IP4 %s/32\n"
                              "t=0 0\n"
                              "m=audio %d RTP/AVP %d\n"
                              "a=rtpmap:%d L%d/%d/%d\n"
                              "a=recvonly\n"
                              "a=ptime:%g\n"
                              "a=mediaclk:direct=0\n"
                              "a=ts-refclk:ptp=IEEE1588-2008:%s:0\n",
                              hash, hash, srcText, nameText, dstText, int{sdp.dstPort}, int{SDP_PAYLOAD_TYPE},
                              int{SDP_PAYLOAD_TYPE}, sdp.sampleByteNum * 8, sampleRate, int{sdp.chNum},
                              static_cast<double>(ptimeMs), clkText);
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n);
}

size_t Sap_buildPacket(uint8_t* out, size_t cap, bool isDeletion, const sdpInfo& sdp, const char* name,
                       int32_t sampleRate, int32_t pFrameNum, const char* gmClkId) {
  char text[SDP_TEXT_MAX_BYTES];
  const size_t n = Sdp_buildText(text, sizeof text, sdp, name, sampleRate, pFrameNum, gmClkId);
  if (n == 0 || !out || cap < SAP_HEADER_BYTES + n) return 0;
  out[0] = isDeletion ? SAP_FLAGS_DELETE : SAP_FLAGS_ANNOUNCE;
  out[1] = 0;  // no authentication data
  putBe16(out + 2, static_cast<uint16_t>(sdp.srcIp & 0xffffu));
  putBe32(out + 4, sdp.srcIp);
  std::memcpy(out + 8, kPayloadType, sizeof kPayloadType);
  std::memcpy(out + SAP_HEADER_BYTES, text, n);
  return SAP_HEADER_BYTES + n;
}

bool Sap_parse(const uint8_t* datagram, size_t len, SapAnnounce* out) {
  *out = SapAnnounce{};
  out->reason = "";
  if (!datagram || len < SAP_HEADER_BYTES) return fail(out, "shorter than the SAP header");
  if (len > SAP_MAX_DATAGRAM) return fail(out, "longer than a datagram");
  out->flags = datagram[0];
  out->originIp = getBe32(datagram + 4);
  // Authentication data or an IPv6 origin move the payload type away from 8.
  if (std::memcmp(datagram + 8, kPayloadType, sizeof kPayloadType) != 0) {
    return fail(out, "no application/sdp at offset 8");
  }

  SdpText t;
  t.len = len - SAP_HEADER_BYTES;
  std::memcpy(t.buf, datagram + SAP_HEADER_BYTES, t.len);
  t.buf[t.len] = '\0';

  long at = findAfter(t, 0, "s=");
  if (at < 0) return fail(out, "missing s=");
  {
    // One byte more than fits, so that the cut can see whether it splits a
    // UTF-8 character.
    char line[SAP_NAME_MAX_CHARS + 2];
    copyLine(t, static_cast<size_t>(at), line, SAP_NAME_MAX_CHARS + 1);
    const size_t n = Sdp_nameLen(line, SAP_NAME_MAX_CHARS);
    std::memcpy(out->name, line, n);
    out->name[n] = '\0';
  }

  at = findAfter(t, 0, " IN IP4 ");
  if (at < 0) return fail(out, "missing IN IP4");
  out->sdp.srcIp = parseIp(t, static_cast<size_t>(at));

  at = findAfter(t, 0, "c=IN IP4 ");
  if (at < 0) return fail(out, "missing c=IN IP4");
  out->sdp.dstIp = parseIp(t, static_cast<size_t>(at));

  size_t next = 0;
  at = findAfter(t, 0, "m=audio ");
  if (at < 0) return fail(out, "missing m=audio");
  const long port = parseInt(t, static_cast<size_t>(at), &next);
  out->sdp.dstPort = port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;

  // " L24/48000/2": bits, then the rate after the next '/', then chNum after
  // the following one. A value outside its field becomes 0 (invalid) rather
  // than wrapping into a valid-looking one (chNum 258 is not 2).
  at = findAfter(t, 0, " L");
  if (at < 0) return fail(out, "missing L");
  const long bits = parseInt(t, static_cast<size_t>(at), &next);
  out->sdp.sampleByteNum = bits >= 8 && bits / 8 <= 4 ? static_cast<uint8_t>(bits / 8) : 0;
  at = findAfter(t, next, "/");
  if (at < 0) return fail(out, "missing rate");
  const long rate = parseInt(t, static_cast<size_t>(at), &next);
  out->sampleRate = rate >= 1 && rate <= INT32_MAX ? static_cast<int32_t>(rate) : 0;
  at = findAfter(t, next, "/");
  if (at < 0) return fail(out, "missing chNum");
  const long chNum = parseInt(t, static_cast<size_t>(at), &next);
  out->sdp.chNum = chNum >= 1 && chNum <= STREAM_MAX_CH_NUM ? static_cast<uint8_t>(chNum) : 0;

  at = findAfter(t, 0, "a=ptime:");
  if (at < 0) return fail(out, "missing a=ptime:");
  out->ptimeMs = std::strtof(t.buf + at, nullptr);
  // 32-bit float arithmetic: 44100 Hz, ptime 1 -> 44 * 1.0f + 0.01f -> 44.
  const float frames = static_cast<float>(out->sampleRate / 1000) * out->ptimeMs + 0.01f;
  out->pFrameNum = frames >= 0.0f && frames < 2147483648.0f ? static_cast<int32_t>(frames) : 0;

  at = findAfter(t, 0, "a=ts-refclk:ptp=IEEE1588-2008:");
  if (at < 0) return fail(out, "missing a=ts-refclk:ptp=IEEE1588-2008:");
  copyLine(t, static_cast<size_t>(at), out->gmClkId, SAP_CLK_ID_CHARS);

  at = findAfter(t, 0, "a=mediaclk:direct=");
  if (at < 0) return fail(out, "missing a=mediaclk:direct=");
  const unsigned long long offset = std::strtoull(t.buf + at, nullptr, 0);
  // strtoull negates a leading '-'; a negative or wider offset is no RTP
  // timestamp offset and must not overwrite the one we hold.
  if (offset > UINT32_MAX) return fail(out, "invalid rtpTsOffset");
  out->sdp.rtpTsOffset = static_cast<int32_t>(static_cast<uint32_t>(offset));

  if (!Sap_isValidSdp(out->sdp)) return fail(out, "invalid sdpInfo");
  return true;
}

int Sap_findMatch(const sdpInfo& announced, const SapRxTable& table) {
  if (!table.base) return -1;
  for (int i = 0; i < table.count; ++i) {
    const uint8_t* entry = static_cast<const uint8_t*>(table.base) + static_cast<size_t>(i) * table.strideBytes;
    sdpInfo held;
    std::memcpy(&held, entry + table.sdpOffset, sizeof held);
    const bool inUse = table.inUse ? table.inUse(entry) : Sap_isValidSdp(held);
    if (!inUse) continue;
    if (held.dstIp == announced.dstIp && held.dstPort == announced.dstPort && held.chNum == announced.chNum &&
        held.sampleByteNum == announced.sampleByteNum) {
      return i;
    }
  }
  return -1;
}

int Sap_receive(const uint8_t* datagram, size_t len, const SapRxTable& table) {
  SapAnnounce ann;
  if (!Sap_parse(datagram, len, &ann)) return -1;
  const int i = Sap_findMatch(ann.sdp, table);
  if (i < 0) return -1;
  uint8_t* entry = static_cast<uint8_t*>(table.base) + static_cast<size_t>(i) * table.strideBytes;
  std::memcpy(entry + table.sdpOffset, &ann.sdp, sizeof ann.sdp);
  return i;
}
