/*
 * Serves one JSON control request: the text under "ops" picks a handler from three command tables,
 * and the handler's result becomes the dispatcher's. A KmRequest carries the engine, the request
 * text and the growing answer through the call, so handlers need no state of their own here.
 * Handlers read parameters with the km_read helpers, which record the reason on the engine and
 * return false at the first bad member. Answers are built between km_begin and km_end, and only
 * km_end tells whether everything fitted.
 */
#include "myAes67Comm/kmodule_device.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "myAes67Comm/Json.h"
#include "myAes67Comm/Msg.h"
#include "myAes67Comm/Relaxed.h"

using sonvex::ld;

namespace {

// Fixed for every km_fail, whichever group file the handler lives in; the line number in the
// reason is that of the calling handler's own file.
constexpr const char* FILE_TEXT = "myAes67Comm/kmodule_device";
constexpr const char* FUNC_TEXT = "Msg_device_handleJson";

// Exact, case-sensitive search. found is set before the handler runs, so a known command that
// fails is not looked up in the next table or reported as unknown.
bool runFrom(const KmCommand* table, int n, const char* ops, KmRequest& r, bool* found) {
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(table[i].name, ops) == 0) {
      *found = true;
      return table[i].run(r);
    }
  }
  return false;
}

// Loads each element on its own through ld, so the engine may change the table while it is
// printed; the array is then a mix of moments, not a snapshot.
template <typename T>
void arrayOf(KmRequest& r, const char* key, const T* values, int32_t n) {
  JsonOut_beginArray(r.payload, key);
  for (int32_t i = 0; i < n; ++i) JsonOut_int(r.payload, nullptr, static_cast<int32_t>(ld(values[i])));
  JsonOut_endArray(r.payload);
}

}  // namespace

bool Msg_device_handleJson(Engine* engine, const char* request, char* payload, size_t payloadCap) {
  KmRequest r{engine, request != nullptr ? request : "", JsonOut_resume(payload, payloadCap)};
  char ops[MSG_OPS_BYTES] = {};
  if (!Json_getValue(r.text, "ops", ops, sizeof(ops))) return km_keyFail(r, "ops");
  ops[sizeof(ops) - 1] = '\0';  // a bare number leaves four raw bytes, still terminated
  bool found = false;
  bool ok = runFrom(km_streamCommands, km_streamCommandCount, ops, r, &found);
  if (!found) ok = runFrom(km_configCommands, km_configCommandCount, ops, r, &found);
  if (!found) ok = runFrom(km_levelCommands, km_levelCommandCount, ops, r, &found);
  // No table knows the name, so the name itself is the message; a failed handler has left its own
  // reason, or none.
  if (!found) return km_fail(r, __LINE__, ops);
  if (!ok && payload != nullptr && payloadCap > 0) payload[0] = '\0';  // no payload on failure
  return ok;
}

bool km_fail(KmRequest& r, int line, const char* msg) {
  Engine_reasonAt(r.engine, FILE_TEXT, FUNC_TEXT, line, msg);
  return false;
}

bool km_keyFail(KmRequest& r, const char* key) {
  Engine_reasonKey(r.engine, key);
  return false;
}

// Callers pass __LINE__ so the reason points at the refused command. It tests the state at this
// moment and holds nothing, so call it before the first store.
bool km_stopped(KmRequest& r, int line) {
  if (ld(r.engine->tm.state) == TM_STOPPED) return true;
  return km_fail(r, line, "can not modify when working");
}

// cap must be at least 1, or cap - 1 would wrap. The buffer is zeroed first and its last byte
// forced to zero, so the parsers that follow always meet a terminator.
bool km_readText(KmRequest& r, const char* key, char* out, size_t cap) {
  std::memset(out, 0, cap);
  if (!Json_getValue(r.text, key, out, cap)) return km_keyFail(r, key);
  out[cap - 1] = '\0';
  return true;
}

bool km_readInt(KmRequest& r, const char* key, int32_t* value) {
  return km_readField(r, key, INT32_MIN, INT32_MAX, value);
}

// *value is written only on success, so a caller's earlier value survives a refusal. With lo 0 and
// hi 255, "256" parses but fails with the key's name.
bool km_readField(KmRequest& r, const char* key, int32_t lo, int32_t hi, int32_t* value) {
  char text[KM_VALUE_BYTES];
  if (!km_readText(r, key, text, sizeof(text))) return false;
  int32_t v = 0;
  if (!Json_parseInt(text, &v) || v < lo || v > hi) return km_keyFail(r, key);
  *value = v;
  return true;
}

bool km_readUint(KmRequest& r, const char* key, uint32_t* value) {
  char text[KM_VALUE_BYTES];
  if (!km_readText(r, key, text, sizeof(text))) return false;
  if (!Json_parseUint(text, value)) return km_keyFail(r, key);
  return true;
}

bool km_readIntArray(KmRequest& r, const char* key, int32_t* values, int32_t capacity, int32_t* count) {
  return km_readFieldArray(r, key, INT32_MIN, INT32_MAX, values, capacity, count);
}

// *count goes in as the capacity and comes out as the number read, or 0 on failure. The range
// check runs after reading, so values may already be overwritten when the call fails.
bool km_readFieldArray(KmRequest& r, const char* key, int32_t lo, int32_t hi, int32_t* values, int32_t capacity,
                       int32_t* count) {
  *count = capacity;
  bool ok = Json_getIntArray(r.text, key, values, count);
  for (int32_t i = 0; ok && i < *count; ++i) ok = values[i] >= lo && values[i] <= hi;
  if (!ok) {
    *count = 0;
    return km_keyFail(r, key);
  }
  return true;
}

uint32_t km_parseDotted(const char* text) {
  uint32_t result = 0;
  uint8_t group = 0;
  for (const char* p = text;; ++p) {
    if (*p == '.' || *p == '\0') {
      result = result * 256u + group;
      group = 0;
      if (*p == '\0') break;
      continue;
    }
    // The cast wraps each group on its own: "300" goes 3, 30, 300 - 256 = 44, and nothing carries
    // into the group before it.
    group = static_cast<uint8_t>(group * 10u + static_cast<uint8_t>(*p - '0'));
  }
  return result;
}

int64_t km_parseUs(const char* text) {
  const bool negative = *text == '-';
  const char* p = negative ? text + 1 : text;
  uint64_t v = 0;  // unsigned: 20 digits wrap instead of overflowing
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10u + static_cast<uint64_t>(*p - '0');
  const auto s = static_cast<int64_t>(v);
  // Negated while still unsigned, because the magnitude 2^63 has no positive int64_t:
  // "-9223372036854775808" comes out as INT64_MIN without signed overflow.
  return negative ? static_cast<int64_t>(0u - v) : s;
}

// Starts over at the front of the same buffer, dropping members written before.
void km_begin(KmRequest& r) { r.payload = JsonOut_open(r.payload.buf, r.payload.cap); }

void km_text(KmRequest& r, const char* key, const char* value) { JsonOut_string(r.payload, key, value); }

void km_int(KmRequest& r, const char* key, int32_t value) { JsonOut_int(r.payload, key, value); }

// Sent as text through km_text; the longest value, INT64_MIN, takes 20 characters and the
// terminator, which v holds.
void km_int64(KmRequest& r, const char* key, int64_t value) {
  char v[24];
  std::snprintf(v, sizeof(v), "%lld", static_cast<long long>(value));
  km_text(r, key, v);
}

void km_ip(KmRequest& r, const char* key, uint32_t ip) { JsonOut_ip(r.payload, key, ip); }

void km_beginObject(KmRequest& r, const char* key) { JsonOut_beginObject(r.payload, key); }

void km_endObject(KmRequest& r) { JsonOut_endObject(r.payload); }

void km_intArray(KmRequest& r, const char* key, const int32_t* values, int32_t n) {
  arrayOf(r, key, values, n);
}

void km_int16Array(KmRequest& r, const char* key, const int16_t* values, int32_t n) {
  arrayOf(r, key, values, n);
}

void km_uint8Array(KmRequest& r, const char* key, const uint8_t* values, int32_t n) {
  arrayOf(r, key, values, n);
}

void km_uint32Array(KmRequest& r, const char* key, const uint32_t* values, int32_t n) {
  // Levels are at most 2^30, so "%d" of the value is its decimal text.
  arrayOf(r, key, values, n);
}

// The builders report nothing themselves, so each answering handler has to return this result;
// otherwise a cut answer would count as success.
bool km_end(KmRequest& r, int line) {
  if (JsonOut_close(r.payload)) return true;
  JsonOut_rewind(r.payload, 0);
  return km_fail(r, line, "answer does not fit");
}

// For a table of 64: -1 gives 0, 8 stays 8 and 70 gives 64.
int32_t km_bound(int32_t count, int32_t tableSize) {
  return count < 0 ? 0 : (count > tableSize ? tableSize : count);
}
