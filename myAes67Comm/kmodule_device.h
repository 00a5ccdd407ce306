// The driver's command dispatcher: shared helpers of the command handlers,
// which live by group in kmodule_device_stream.cpp (streams and channels),
// kmodule_device_config.cpp (device, configuration, timing) and
// kmodule_device_level.cpp (levels, gains, mutes, remap, diagnostics).
// Context: control request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "myAes67Comm/Engine.h"
#include "myAes67Comm/Json.h"

// One request being served.
struct KmRequest {
  Engine* engine;
  const char* text;  // the request object
  JsonOut payload;   // answer members (emptied before the request); checked once, at km_end
};

using KmHandler = bool (*)(KmRequest& r);

struct KmCommand {
  const char* name;
  KmHandler run;
};

inline constexpr size_t KM_VALUE_BYTES = 128;  // every scalar parameter is read into this much text

extern const KmCommand km_streamCommands[];
extern const int km_streamCommandCount;
extern const KmCommand km_configCommands[];
extern const int km_configCommandCount;
extern const KmCommand km_levelCommands[];
extern const int km_levelCommandCount;

// "error at: file=myAes67Comm/kmodule_device func=Msg_device_handleJson
// line=<line> msg=<msg>"; returns false.
bool km_fail(KmRequest& r, int line, const char* msg);
// "error parsing key: <key>"; returns false.
bool km_keyFail(KmRequest& r, const char* key);
// Fails with "can not modify when working" unless the timer manager is stopped.
bool km_stopped(KmRequest& r, int line);

// Parameter readers; a member that cannot be read fails with km_keyFail. A
// value must be a JSON string: a bare number is not read as its value.
bool km_readText(KmRequest& r, const char* key, char* out, size_t cap);
// Numbers: a value that does not fit its field (or no number at all) is a
// member that cannot be read, never its low bits: "chId" "4294967296" fails
// with "error parsing key: chId" instead of reaching channel 0.
bool km_readInt(KmRequest& r, const char* key, int32_t* value);  // i32
// An integer for a field of the range lo..hi (u8 0..255, u16 0..65535, ...).
bool km_readField(KmRequest& r, const char* key, int32_t lo, int32_t hi, int32_t* value);
// A 32-bit unsigned field: -2^31 .. 2^32 - 1, a negative one as its pattern.
bool km_readUint(KmRequest& r, const char* key, uint32_t* value);
bool km_readIntArray(KmRequest& r, const char* key, int32_t* values, int32_t capacity, int32_t* count);
// The same, each element in lo..hi.
bool km_readFieldArray(KmRequest& r, const char* key, int32_t lo, int32_t hi, int32_t* values, int32_t capacity,
                       int32_t* count);

// Dotted address: every non-dot character accumulates group * 10 + (c - '0')
// modulo 256, each dot and the end shift the group in. "1.2.3" gives
// 1 * 2^16 + 2 * 2^8 + 3; "10.0.0.1" gives 0x0A000001.
uint32_t km_parseDotted(const char* text);
// PTP offset text: optional '-', then decimal digits up to the first other
// character ("12abc" -> 12, "" -> 0, "+5" -> 0).
int64_t km_parseUs(const char* text);

// Payload builders: begin, members, end. Scalars are strings holding "%d",
// "%lld" or "%u.%u.%u.%u" text.
void km_begin(KmRequest& r);
void km_text(KmRequest& r, const char* key, const char* value);
void km_int(KmRequest& r, const char* key, int32_t value);
void km_int64(KmRequest& r, const char* key, int64_t value);
void km_ip(KmRequest& r, const char* key, uint32_t ip);
void km_beginObject(KmRequest& r, const char* key);
void km_endObject(KmRequest& r);
void km_intArray(KmRequest& r, const char* key, const int32_t* values, int32_t n);
void km_int16Array(KmRequest& r, const char* key, const int16_t* values, int32_t n);
void km_uint8Array(KmRequest& r, const char* key, const uint8_t* values, int32_t n);
void km_uint32Array(KmRequest& r, const char* key, const uint32_t* values, int32_t n);
// Ends the payload; an answer that did not fit fails (payload emptied).
bool km_end(KmRequest& r, int line);

// A count from the records as an index bound: 0 .. tableSize.
int32_t km_bound(int32_t count, int32_t tableSize);
