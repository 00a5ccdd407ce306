// JSON text codec shared by the engine and the route daemon. It builds no tree
// and allocates nothing: readers scan the NUL-terminated text in place each
// time a member is asked for, builders append to a NUL-terminated buffer.
//
// Bounds: every reader that copies takes its output capacity in bytes and
// never writes past it. A string value that does not fit (with its NUL) is
// refused with JSON_TOO_LONG and the output is left untouched; nothing is ever
// cut, so a caller cannot act on a shortened address or name. Every builder
// takes the buffer's capacity and appends a piece only when the whole piece
// fits (the buffer then stays as it was and the call returns false).
//
// No state of its own. Context: any (control request, daemon loop, tests).
#pragma once

#include <cstddef>
#include <cstdint>

// Value kinds, as the value scanner reports them.
inline constexpr int32_t JSON_NULL = 1;
inline constexpr int32_t JSON_OBJECT = 2;
inline constexpr int32_t JSON_ARRAY = 3;
inline constexpr int32_t JSON_STRING = 4;
inline constexpr int32_t JSON_NUMBER = 5;
inline constexpr int32_t JSON_BOOL = 6;

// Reading status: 0 while scanning, the kind after a successful read, else:
inline constexpr int32_t JSON_BAD_START = -1;  // no value can start here
inline constexpr int32_t JSON_NO_KEY = -2;     // member not found
inline constexpr int32_t JSON_MALFORMED = -3;  // unterminated, bad literal or escape, stray character
inline constexpr int32_t JSON_TOO_LONG = -4;   // value does not fit the caller's output

// Text buffer size that Json_getIntArray reads each element into.
inline constexpr size_t JSON_ELEMENT_TEXT_BYTES = 32;

// ---- Low-level scanners. A null end means "up to the NUL". ----

// End of the object or array that starts the text (just after its closer), or
// the NUL. Strings use the one-preceding-backslash rule here.
const char* Json_containerEnd(const char* text);

// End of the member value at text: just after the first , [ ] { or } outside
// strings, or the NUL.
const char* Json_scalarEnd(const char* text);

// Skips separators (, \b \t \n \f \r space). Status 0 when a value (or "]")
// starts at the result, JSON_MALFORMED on any other character.
const char* Json_skipSpace(const char* p, const char* end, int32_t* status);

// Classifies and measures one value; returns the position after it, or null
// with status JSON_BAD_START.
const char* Json_scanValue(const char* p, const char* end, int32_t* status, int32_t* kind);

// Position of the value of member key of the outermost container of text (a
// member of a nested object is not found), or null with status JSON_NO_KEY.
const char* Json_findKey(const char* text, const char* end, int32_t* status, const char* key);

// Reads one value into out (outCap bytes):
//   string -> unescaped, NUL-terminated text (JSON_TOO_LONG if it does not fit);
//   number -> the int32 of string-to-integer with automatic base, in out's
//             first 4 bytes (a bare number read into a text buffer is NOT text);
//   bool   -> int32 1 or 0;  null, object, array -> out untouched.
// Numbers and bools need outCap >= 4. With a key, returns text; without a key
// (element by element), returns the start of the next element.
const char* Json_readValue(const char* text, int32_t* status, const char* key, void* out, size_t outCap);

// Finds an array (member key, or the value at *cursor when key is null),
// counts its elements ("[]" 0, "[ ]" 1) and moves *cursor just inside "[".
const char* Json_arrayBegin(const char** cursor, int32_t* status, int32_t* count, const char* key);

// Position of a member's value inside text (nothing copied). Without a key:
// the position after the first value plus one (never beyond the NUL).
const char* Json_rawValue(const char* text, int32_t* status, const char* key);

// ---- Getters: true when the status stays >= 0. ----

bool Json_getValue(const char* text, const char* key, void* out, size_t outCap);
bool Json_getRaw(const char* text, const char* key, const char** out);
// Array of strings holding integers. *count: in the capacity, out the entries
// read. An array longer than the capacity is refused (false), and so is one
// with an element that is not a string the strict getter above takes for the
// array's type (false, *count the entries read before it). A missing key
// gives false with *count 0.
bool Json_getIntArray(const char* text, const char* key, int32_t* values, int32_t* count);
bool Json_getUintArray(const char* text, const char* key, uint32_t* values, int32_t* count);

// String-to-integer with automatic base ("0x10" 16, "010" 8, "-5"; blanks
// before it; reading stops at the first character that does not fit).
// A value from -2^31 to 2^32 - 1 keeps its 32 bits, so "4294967295" gives
// -1 / 0xffffffff. A wider one is never wrapped into that range (2^32 would
// be 0, slot 0): it saturates, Json_toInt to INT32_MAX or INT32_MIN,
// Json_toUint to UINT32_MAX or 0. A text without digits gives 0. For
// callers that cannot refuse; a request member is read with the strict
// getters below.
int32_t Json_toInt(const char* text);
uint32_t Json_toUint(const char* text);

// The strict getters of a number for a 32-bit field, shared by the engine and
// the daemon: true with *value set when the text starts with an integer (as
// above) that fits the field: Json_parseInt -2^31 .. 2^31 - 1,
// Json_parseUint -2^31 .. 2^32 - 1 (a negative one as its 32-bit pattern,
// "-1" 0xffffffff). False, *value untouched, for a text with no digits where
// the number should start ("", "x5", "-", a bare number's raw bytes) and for
// a number that does not fit ("4294967296", "-2147483649",
// "18446744073709551616"): such a member is refused, never wrapped.
bool Json_parseInt(const char* text, int32_t* value);
bool Json_parseUint(const char* text, uint32_t* value);

// ---- Builder. cap is the whole buffer's size; each call appends at the
// current end (found with the string length) or, when the piece does not fit,
// leaves the buffer as it was and returns false. ----

bool Json_begin(char* buf, size_t cap);                                        // "{"
bool Json_addString(char* buf, size_t cap, const char* key, const char* value);  // "key":"value",
bool Json_addNumber(char* buf, size_t cap, const char* key, int32_t value);      // "key":-5,
bool Json_addBool(char* buf, size_t cap, const char* key, bool value);           // "key":true,
bool Json_addNull(char* buf, size_t cap, const char* key);                       // "key":null,
bool Json_beginObject(char* buf, size_t cap, const char* key);                   // "key":{
bool Json_endObject(char* buf, size_t cap);                                      // }, over a trailing comma
bool Json_beginArray(char* buf, size_t cap, const char* key);                    // "key":[
bool Json_endArray(char* buf, size_t cap);                                       // ], over a trailing comma
// Replaces the last character (the trailing comma) with "}". "{" alone gives
// "}", so every message adds at least one member.
bool Json_end(char* buf, size_t cap);

// ---- Bounded output: the builder above with its length and its overflow
// kept, for messages of many members. Every append after one that did not fit
// does nothing, so the caller checks once, at JsonOut_close (or JsonOut_ok),
// and the text in the buffer is always the terminated part that fitted. The
// pieces and their text are those of the Json_ builders; scalars are strings.
// Example: open, int "id" 7, close -> {"id":"7"}; with cap 8 the int does
// not fit, the buffer stays "{" and close answers false.
struct JsonOut {
  char* buf;
  size_t cap;     // the whole buffer's size
  size_t len;     // the text's length (below cap)
  bool overflow;  // a piece did not fit: nothing more is appended
};

JsonOut JsonOut_open(char* buf, size_t cap);    // buf becomes "{"
JsonOut JsonOut_resume(char* buf, size_t cap);  // appends after buf's text (overflow when it has no NUL)
void JsonOut_string(JsonOut& o, const char* key, const char* value);  // "key":"value",
void JsonOut_int(JsonOut& o, const char* key, int32_t value);         // "key":"%d",
void JsonOut_uint(JsonOut& o, const char* key, uint32_t value);       // "key":"%u",
void JsonOut_ip(JsonOut& o, const char* key, uint32_t ip);            // "key":"%u.%u.%u.%u", host order
void JsonOut_beginObject(JsonOut& o, const char* key);                // "key":{
void JsonOut_endObject(JsonOut& o);                                   // }, over a trailing comma
void JsonOut_beginArray(JsonOut& o, const char* key);                 // "key":[
void JsonOut_endArray(JsonOut& o);                                    // ], over a trailing comma
// The trailing comma becomes "}"; true when everything fitted.
bool JsonOut_close(JsonOut& o);
inline bool JsonOut_ok(const JsonOut& o) { return !o.overflow; }
// Cuts the text back to len (an earlier o.len) and takes appends again: a
// list drops the element that did not fit and ends there.
void JsonOut_rewind(JsonOut& o, size_t len);
