// The "sdp" object of the driver commands, the UDP protocol, the peer
// negotiation and the route file: srcIp, dstIp (dotted), dstPort, chNum,
// sampleByteNum ("%d") and rtpTsOffset, in this order, every value a string.
// One writer and one reader for all of them; what differs between the texts
// they serve is said by the caller in SdpJsonRead, one named choice each.
// No state of its own. Context: any (control request, daemon loop, tests).
#pragma once

#include <cstddef>
#include <cstdint>

#include "myAes67Comm/Json.h"
#include "myAes67Comm/SdpInfo.h"

// rtpTsOffset as written: the engine answers "%d" (an offset of 2^31 or more
// reads back negative), the daemon sends and stores "%u".
enum class SdpOffsetText { kSigned, kUnsigned };

// Appends "key":{...the six members...}, to o.
void SdpJson_write(JsonOut& o, const char* key, const sdpInfo& sdp, SdpOffsetText offset);

// What the "sdp" member itself must be before its members are read.
enum class SdpObject {
  kAny,    // any value (driver requests and answers, the route file)
  kBrace,  // a value starting with "{" (peer requests)
  kWhole,  // a whole object (controller requests)
};

// Which member values are read.
enum class SdpValues {
  kAnyAsText,         // any value, as the text it leaves in the scratch (a bare number's raw bytes are no digits)
  kStrings,           // string values only; anything else counts as missing
  kStringsOrNumbers,  // strings; numbers may also be bare JSON numbers, taken as the int32 they hold (route file)
};

// dstPort, chNum, sampleByteNum outside their field (0..65535, 0..255) or no
// number at all.
enum class SdpField {
  kRefuse,   // the member fails (the engine's "error parsing key: <member>")
  kZero,     // 0, so the description is refused as invalid ("264" must not become chNum 8)
  kLowBits,  // saturated to 32 bits, then the field's low bits (what the text says is kept as far as it fits)
};

// rtpTsOffset that is no 32-bit value (-2^31 .. 2^32 - 1) or no number.
enum class SdpOffsetRead {
  kRefuse,      // the member fails
  kInvalidate,  // offset 0 and chNum 0: the description is refused ("invalid sdpInfo")
  kSaturate,    // Json_toUint: 0 .. UINT32_MAX, never wrapped
};

struct SdpJsonRead {
  SdpObject object;
  SdpValues values;
  SdpField field;
  SdpOffsetRead offset;
  uint32_t (*ipFromText)(const char* text);  // the engine's and the daemon's dotted parsers differ
  char* scratch;                             // each member's text; a longer value counts as missing
  size_t scratchCap;
};

// Reads member "sdp" of text into *sdp (zeroed first, filled member by
// member in order). False at the first member that is missing or refused,
// with *failedKey (when given) naming it ("sdp" for the object itself).
bool SdpJson_read(const char* text, const SdpJsonRead& how, sdpInfo* sdp, const char** failedKey);
