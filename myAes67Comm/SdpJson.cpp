/*
 * Writes and reads one sdpInfo as a JSON object, with the strictness of the reader set by the
 * caller. SdpJson_read finds the object, checks its shape and takes the members in a fixed order.
 * readValue leaves a member in the caller's scratch, and readIp, readField or readOffset converts
 * it before the next member overwrites it. The first failure ends the read, so members stored
 * before it stay in the output.
 */
#include "myAes67Comm/SdpJson.h"

#include <cstring>

// The offset's bits are the same in both forms: 0xFFFFFFFF is written as -1 when signed and as
// 4294967295 when unsigned.
void SdpJson_write(JsonOut& o, const char* key, const sdpInfo& sdp, SdpOffsetText offset) {
  JsonOut_beginObject(o, key);
  JsonOut_ip(o, "srcIp", sdp.srcIp);
  JsonOut_ip(o, "dstIp", sdp.dstIp);
  JsonOut_int(o, "dstPort", sdp.dstPort);
  JsonOut_int(o, "chNum", sdp.chNum);
  JsonOut_int(o, "sampleByteNum", sdp.sampleByteNum);
  if (offset == SdpOffsetText::kSigned)
    JsonOut_int(o, "rtpTsOffset", sdp.rtpTsOffset);
  else
    JsonOut_uint(o, "rtpTsOffset", static_cast<uint32_t>(sdp.rtpTsOffset));
  JsonOut_endObject(o);
}

namespace {

// One member being read.
struct Member {
  const SdpJsonRead& how;
  const char* obj;
  const char* key;
  int32_t kind;  // of the value read
};

bool fail(const char* key, const char** failedKey) {
  if (failedKey != nullptr) *failedKey = key;
  return false;
}

// kBrace looks at the first character alone, while kWhole also needs the scan of the value to
// succeed and to find an object.
bool objectFits(const char* obj, SdpObject want) {
  if (want == SdpObject::kAny) return true;
  if (want == SdpObject::kBrace) return *obj == '{';
  int32_t status = 0, kind = 0;
  const char* start = Json_skipSpace(obj, nullptr, &status);
  return status >= 0 && start != nullptr && Json_scanValue(start, nullptr, &status, &kind) != nullptr &&
         kind == JSON_OBJECT;
}

// The member's value into the scratch; false when it counts as missing.
bool readValue(Member& m, bool numeric) {
  const SdpJsonRead& how = m.how;
  how.scratch[0] = '\0';  // null, object, array: the empty text
  int32_t status = 0;
  Json_readValue(m.obj, &status, m.key, how.scratch, how.scratchCap);
  // A number or bool leaves an int32 here, not text; the terminator at byte 4 stops a parser that
  // takes the scratch as text.
  if ((status == JSON_NUMBER || status == JSON_BOOL) && how.scratchCap > sizeof(int32_t))
    how.scratch[sizeof(int32_t)] = '\0';  // four raw bytes
  m.kind = status;
  if (how.values == SdpValues::kAnyAsText) return status >= 0;
  if (status == JSON_STRING) return true;
  // Addresses pass numeric as false, so a bare number there counts as missing even with
  // kStringsOrNumbers.
  return numeric && how.values == SdpValues::kStringsOrNumbers && status == JSON_NUMBER;
}

// A bare JSON number taken as its value (the route file's choice).
bool isBare(const Member& m) { return m.how.values == SdpValues::kStringsOrNumbers && m.kind == JSON_NUMBER; }

// The int32 a bare number left in the scratch.
int32_t bareNumber(const Member& m) {
  // Copied bytewise because a char buffer need not be aligned for int32_t.
  int32_t v = 0;
  std::memcpy(&v, m.how.scratch, sizeof v);
  return v;
}

bool readIp(Member m, uint32_t* ip) {
  if (!readValue(m, false)) return false;
  *ip = m.how.ipFromText(m.how.scratch);
  return true;
}

bool readField(Member m, int32_t max, uint32_t* out) {
  if (!readValue(m, true)) return false;
  // max is not applied here: the caller's cast cuts the value, so chNum 264 ends as 264 - 256 = 8.
  if (m.how.field == SdpField::kLowBits) {
    *out = static_cast<uint32_t>(isBare(m) ? bareNumber(m) : Json_toInt(m.how.scratch));
    return true;
  }
  int32_t v = 0;
  const bool fits = isBare(m) ? (v = bareNumber(m), true) : Json_parseInt(m.how.scratch, &v);
  if (fits && v >= 0 && v <= max) {
    *out = static_cast<uint32_t>(v);
    return true;
  }
  *out = 0;
  // With kZero this is a success, so the read goes on to the next member.
  return m.how.field == SdpField::kZero;
}

// False when the member fails; *invalid when it spoils the description.
bool readOffset(Member m, uint32_t* out, bool* invalid) {
  *invalid = false;
  if (!readValue(m, true)) return false;
  if (isBare(m)) {
    *out = static_cast<uint32_t>(bareNumber(m));
    return true;
  }
  if (m.how.offset == SdpOffsetRead::kSaturate) {
    *out = Json_toUint(m.how.scratch);
    return true;
  }
  if (Json_parseUint(m.how.scratch, out)) return true;
  *out = 0;
  *invalid = true;
  return m.how.offset == SdpOffsetRead::kInvalidate;
}

}  // namespace

bool SdpJson_read(const char* text, const SdpJsonRead& how, sdpInfo* sdp, const char** failedKey) {
  std::memset(sdp, 0, sizeof *sdp);
  const char* obj = nullptr;
  if (!Json_getRaw(text, "sdp", &obj) || obj == nullptr || !objectFits(obj, how.object)) return fail("sdp", failedKey);
  auto at = [&](const char* key) { return Member{how, obj, key, 0}; };
  if (!readIp(at("srcIp"), &sdp->srcIp)) return fail("srcIp", failedKey);
  if (!readIp(at("dstIp"), &sdp->dstIp)) return fail("dstIp", failedKey);
  uint32_t v = 0;
  if (!readField(at("dstPort"), UINT16_MAX, &v)) return fail("dstPort", failedKey);
  sdp->dstPort = static_cast<uint16_t>(v);
  if (!readField(at("chNum"), UINT8_MAX, &v)) return fail("chNum", failedKey);
  sdp->chNum = static_cast<uint8_t>(v);
  if (!readField(at("sampleByteNum"), UINT8_MAX, &v)) return fail("sampleByteNum", failedKey);
  sdp->sampleByteNum = static_cast<uint8_t>(v);
  bool invalid = false;
  if (!readOffset(at("rtpTsOffset"), &v, &invalid)) return fail("rtpTsOffset", failedKey);
  sdp->rtpTsOffset = static_cast<int32_t>(v);
  // chNum was filled before the offset was read, so it can be cleared only now.
  if (invalid) sdp->chNum = 0;
  return true;
}
