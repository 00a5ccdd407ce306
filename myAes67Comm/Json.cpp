/*
 * Reads and writes JSON directly in the caller's text, with no parse tree and no allocation. A
 * read first finds where the container or scalar ends, looks up the key inside it, delimits the
 * value there and then converts it; a negative status marks failure. Arrays are opened once and
 * then read element by element through a moving cursor. The writers leave a comma after each
 * finished member, which the closing calls overwrite, so a text is built as begin, members, end.
 * The Json_ writers measure the text anew on each call, while the JsonOut_ ones carry its length
 * and an overflow flag.
 */
#include "myAes67Comm/Json.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The comma counts as white space, so Json_skipSpace moves from one array element to the next
// without a special case.
bool isSeparator(char c) { return c == ',' || c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == ' '; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A quote at q delimits a string unless an odd number of backslashes directly
// precede it; the count looks back no further than bound.
// Example: in  "a\\"  the closing quote has two backslashes before it (even),
// so it ends the string; in  "a\"  it has one and is part of the text.
bool quoteDelimits(const char* q, const char* bound) {
  int backslashes = 0;
  for (const char* r = q; r > bound && r[-1] == '\\'; --r) ++backslashes;
  return backslashes % 2 == 0;
}

// A null end means that the text runs to its NUL.
const char* textEnd(const char* p, const char* end) { return end != nullptr ? end : p + std::strlen(p); }

// Length of the unescaped string value between the quotes [first, last), or
// -1 on an escape that is not ours (no \u).
long unescapedLength(const char* first, const char* last) {
  long n = 0;
  for (const char* p = first; p < last; ++p, ++n) {
    if (*p != '\\') continue;
    // An escape takes two characters in the text and one in the result, so p moves twice while n
    // grows once.
    ++p;
    if (p >= last) return -1;
    switch (*p) {
      case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      default:
        return -1;
    }
  }
  return n;
}

char unescape(char c) {
  switch (c) {
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    default: return c;  // " / and backslash stand for themselves
  }
}

// Keeps the low 32 bits: 4294967295 becomes -1.
int32_t low32(long long v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v))); }

constexpr long long kInt32Min = -2147483648LL;
constexpr long long kInt32Max = 2147483647LL;
constexpr long long kUint32Max = 4294967295LL;

// The integer at the start of text in automatic base; false when no digit
// starts it. Beyond 64 bits strtoll saturates, which every range refuses.
bool readInteger(const char* text, long long* v) {
  if (text == nullptr) return false;
  char* end = nullptr;
  *v = std::strtoll(text, &end, 0);
  // strtoll leaves end at text when it converted nothing. Text after the digits is not refused
  // ("12ab" gives 12), and the automatic base makes "0x10" 16 and "010" 8.
  return end != text;
}

}  // namespace

// Lenient reading: no number gives 0, and values outside -2147483648..4294967295 are clamped to
// the int32 limits. The upper half of the unsigned range wraps instead, so 4294967295 gives -1.
int32_t Json_toInt(const char* text) {
  long long v = 0;
  if (!readInteger(text, &v)) return 0;
  if (v > kUint32Max) return INT32_MAX;
  return v < kInt32Min ? INT32_MIN : low32(v);
}

// The unsigned counterpart wraps negatives that fit an int32 (-1 gives 4294967295); anything lower
// gives 0, anything too large UINT32_MAX.
uint32_t Json_toUint(const char* text) {
  long long v = 0;
  if (!readInteger(text, &v)) return 0;
  if (v > kUint32Max) return UINT32_MAX;
  return v < kInt32Min ? 0u : static_cast<uint32_t>(low32(v));
}

// Strict reading: out-of-range input is refused rather than clamped, and value is then left
// untouched.
bool Json_parseInt(const char* text, int32_t* value) {
  long long v = 0;
  if (!readInteger(text, &v) || v < kInt32Min || v > kInt32Max) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// Negative input down to -2147483648 is accepted and wraps, so "-1" stores 4294967295.
bool Json_parseUint(const char* text, uint32_t* value) {
  long long v = 0;
  if (!readInteger(text, &v) || v < kInt32Min || v > kUint32Max) return false;
  *value = static_cast<uint32_t>(low32(v));
  return true;
}

// Returns the position just past the closer of the first container, or the NUL when it never
// closes. Including the closer matters to Json_scanValue, which wants a character after a number:
// in {"a":5} the } still lies before the end.
const char* Json_containerEnd(const char* text) {
  int depth = 0;
  bool inString = false;
  const char* p = text;
  for (; *p != '\0'; ++p) {
    const char c = *p;
    if (c == '"' && (p == text || p[-1] != '\\')) {
      inString = !inString;
      continue;
    }
    if (inString) continue;
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 1) return p + 1;
      --depth;
    }
  }
  return p;
}

// Stops one past the first comma or bracket outside a string, for the same reason: for 12,"a" the
// end lies after the comma, so the number 12 is seen to be followed by something.
const char* Json_scalarEnd(const char* text) {
  bool inString = false;
  const char* p = text;
  for (; *p != '\0'; ++p) {
    const char c = *p;
    if (c == '"' && (p == text || p[-1] != '\\')) {
      inString = !inString;
      continue;
    }
    if (!inString && (c == ',' || c == '[' || c == ']' || c == '{' || c == '}')) return p + 1;
  }
  return p;
}

// Clears status first, so a caller can go straight on to Json_scanValue. On a character that can
// start no value it still returns that position, with the status negative.
const char* Json_skipSpace(const char* p, const char* end, int32_t* status) {
  *status = 0;
  end = textEnd(p, end);
  while (p < end && *p != '\0') {
    const char c = *p;
    if (isSeparator(c)) {
      ++p;
      continue;
    }
    // The ] is let through although it starts no value: a cursor that has passed the last element
    // comes to rest on it.
    if (c == '"' || c == '-' || c == '[' || c == ']' || c == 'f' || c == 'n' || c == 't' || c == '{' || isDigit(c))
      return p;
    *status = JSON_MALFORMED;
    return p;
  }
  return p;
}

namespace {

// Container value from the opener at p: the position after the closer that
// brings the depth back to 0 (only this container's own brackets count).
const char* scanContainer(const char* p, const char* end, char open, char close, int32_t* status) {
  int depth = 1;
  bool inString = false;
  for (const char* q = p + 1; q < end && *q != '\0'; ++q) {
    if (*q == '"' && quoteDelimits(q, p)) {
      inString = !inString;
    } else if (!inString) {
      if (*q == open) ++depth;
      if (*q == close && --depth == 0) return q + 1;
    }
  }
  *status = JSON_MALFORMED;
  return nullptr;
}

// The caller has already matched the first letter, so only the rest is compared; strncmp stops at
// a NUL, which keeps a cut-off text from being read past its end.
const char* scanLiteral(const char* p, const char* rest, int32_t* status) {
  const size_t n = std::strlen(rest);
  if (std::strncmp(p + 1, rest, n) != 0) {
    *status = JSON_MALFORMED;
    return nullptr;
  }
  return p + 1 + n;
}

}  // namespace

// Returns the position just after the value, or nullptr. Status is written only on failure, so it
// must be non-negative on entry, and kind may be set even when the scan then fails.
const char* Json_scanValue(const char* p, const char* end, int32_t* status, int32_t* kind) {
  if (p == nullptr) {
    *status = JSON_BAD_START;
    return nullptr;
  }
  end = textEnd(p, end);
  const char c = *p;
  if (c == '"') {
    *kind = JSON_STRING;
    // The end pointer is not consulted for strings: only the NUL stops them.
    for (const char* q = p + 1; *q != '\0'; ++q) {
      if (*q == '"' && quoteDelimits(q, p)) return q + 1;
    }
    *status = JSON_MALFORMED;
    return nullptr;
  }
  if (c == '-' || c == '.' || isDigit(c)) {
    *kind = JSON_NUMBER;
    // A minus sign is accepted only as the first character; after it the number runs on through
    // digits and dots.
    const char* q = p + 1;
    while (q < end && *q != '\0' && (*q == '.' || isDigit(*q))) ++q;
    if (q >= end || *q == '\0') {  // a number must be followed by something
      *status = JSON_MALFORMED;
      return nullptr;
    }
    return q;
  }
  if (c == '[') {
    *kind = JSON_ARRAY;
    return scanContainer(p, end, '[', ']', status);
  }
  if (c == '{') {
    *kind = JSON_OBJECT;
    return scanContainer(p, end, '{', '}', status);
  }
  if (c == 't') {
    *kind = JSON_BOOL;
    return scanLiteral(p, "rue", status);
  }
  if (c == 'f') {
    *kind = JSON_BOOL;
    return scanLiteral(p, "alse", status);
  }
  if (c == 'n') {
    *kind = JSON_NULL;
    return scanLiteral(p, "ull", status);
  }
  *status = JSON_BAD_START;
  return nullptr;
}

// Finds key as a direct member of the outermost container and returns the start of its value. For
// {"a":{"b":1},"b":2} and key b, the first match lies at depth 1 and is passed over; the second
// lies at depth 0 and gives the 2. The key is compared with the raw text, so escapes in the text
// are not decoded.
const char* Json_findKey(const char* text, const char* end, int32_t* status, const char* key) {
  *status = 0;
  end = textEnd(text, end);
  const size_t keyLen = std::strlen(key);
  // strstr finds an empty key at every position, so the search below would not advance.
  if (keyLen == 0) {
    *status = JSON_NO_KEY;
    return nullptr;
  }
  int depth = -1;  // the outermost { or [ brings it to 0
  bool inString = false;
  const char* scan = text;
  const char* from = text;
  for (;;) {
    const char* occ = std::strstr(from, key);
    if (occ == nullptr || occ > end) break;
    const char* occEnd = occ + keyLen;
    const char* bound = scan;
    // Brings depth and inString up to the end of this match. scan resumes where the last round
    // stopped, so each character is counted once.
    for (; scan < occEnd; ++scan) {
      const char c = *scan;
      if (c == '"' && quoteDelimits(scan, bound)) {
        inString = !inString;
      } else if (!inString) {
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
      }
    }
    // The quotes on both sides rule out a match inside a longer name; occ > text keeps occ[-1]
    // within the text.
    if (occ > text && occ[-1] == '"' && *occEnd == '"') {
      const char* q = occEnd + 1;
      while (*q == ' ') ++q;
      // The colon tells a key from a string value with the same text: in {"x":"b","b":1} the first
      // "b" is followed by a comma and skipped.
      if (*q == ':' && depth == 0) return Json_skipSpace(q + 1, end, status);
    }
    from = occEnd;
  }
  *status = JSON_NO_KEY;
  return nullptr;
}

// With a key, reads that member and returns text unchanged; without one, reads the scalar at text
// and returns the start of what follows, which makes it the step of an array loop. On success
// status holds the kind. Strings are unescaped into out, numbers and booleans stored as an
// int32_t; null, and arrays or objects found by key, leave out untouched.
const char* Json_readValue(const char* text, int32_t* status, const char* key, void* out, size_t outCap) {
  const char* end;
  const char* position;
  if (key != nullptr) {
    end = Json_containerEnd(text);
    position = Json_findKey(text, end, status, key);
    if (*status < 0) return text;
  } else {
    end = Json_scalarEnd(text);
    position = text;
  }
  const char* start = Json_skipSpace(position, end, status);
  if (*status < 0) return text;
  int32_t kind = 0;
  const char* after = Json_scanValue(start, end, status, &kind);
  if (*status < 0) return text;

  const char* next = text;
  if (key == nullptr) {
    int32_t ignored = 0;
    // The status of this skip is dropped because the value itself was read: a } after it would
    // otherwise report malformed text.
    next = Json_skipSpace(after, nullptr, &ignored);
  }

  if (kind == JSON_STRING) {
    const char* first = start + 1;
    const char* last = after - 1;  // closing quote
    const long n = unescapedLength(first, last);
    if (n < 0) {
      *status = JSON_MALFORMED;
      return text;
    }
    // The length is known before anything is written, so a string that does not fit with its NUL
    // leaves out as it was.
    if (out == nullptr || static_cast<size_t>(n) + 1 > outCap) {
      *status = JSON_TOO_LONG;
      return text;
    }
    char* o = static_cast<char*>(out);
    for (const char* p = first; p < last; ++p) *o++ = *p == '\\' ? unescape(*++p) : *p;
    *o = '\0';
  } else if (kind == JSON_NUMBER || kind == JSON_BOOL) {
    if (out == nullptr || outCap < sizeof(int32_t)) {
      *status = JSON_TOO_LONG;
      return text;
    }
    int32_t v = 0;
    if (kind == JSON_NUMBER) {
      char digits[32];
      // The copy gives Json_toInt a terminated text holding only the scanned characters. A
      // fraction is dropped, since the conversion stops at the dot: 12.75 gives 12.
      std::snprintf(digits, sizeof(digits), "%.*s", static_cast<int>(after - start), start);
      v = Json_toInt(digits);
    } else {
      v = *start == 't' ? 1 : 0;
    }
    // memcpy because out is an untyped buffer that need not be aligned for an int32_t.
    std::memcpy(out, &v, sizeof(v));
  }
  *status = kind;
  return next;
}

// Moves cursor just inside the array and sets count to its number of elements, ready for keyless
// Json_readValue calls. Returns the position of the [ when a key was given, else the start of what
// follows the array. On failure the cursor stays and count is 0.
const char* Json_arrayBegin(const char** cursor, int32_t* status, int32_t* count, const char* key) {
  *count = 0;
  const char* end = Json_containerEnd(*cursor);
  const char* position = key != nullptr ? Json_findKey(*cursor, end, status, key) : Json_skipSpace(*cursor, end, status);
  if (*status < 0) return *cursor;
  int32_t kind = 0;
  const char* after = Json_scanValue(position, end, status, &kind);
  if (*status < 0) return *cursor;
  if (kind != JSON_ARRAY) {
    *status = JSON_MALFORMED;
    return *cursor;
  }

  // Count commas at depth 1. Example: ["1",["2","3"],"4"] has two such commas
  // (the one inside the nested array is at depth 2), so 3 elements.
  int depth = 0;
  bool inString = false;
  int32_t commas = 0;
  for (const char* q = position; q < end && *q != '\0'; ++q) {
    // Stops after the array's own closer. In {"a":[1],"b":[2,3]} the count for a would otherwise
    // go on into b, whose comma also lies at depth 1.
    if (q > position && q[-1] == ']' && depth == 0) break;
    const char c = *q;
    if (c == '"' && quoteDelimits(q, position)) {
      inString = !inString;
    } else if (!inString) {
      if (c == ',' && depth == 1) ++commas;
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') --depth;
    }
  }
  if (commas > 0) {
    *count = commas + 1;
  } else {
    *count = position[1] == ']' ? 0 : 1;  // "[ ]" counts one
  }
  *cursor = position + 1;
  *status = JSON_ARRAY;
  if (key != nullptr) return position;
  int32_t ignored = 0;
  return Json_skipSpace(after, nullptr, &ignored);
}

// With a key, returns where the value starts, without checking that it is complete. Without one,
// skips a whole value and the character after it. Unlike Json_readValue it returns nullptr when
// the keyless scan fails.
const char* Json_rawValue(const char* text, int32_t* status, const char* key) {
  if (key != nullptr) {
    const char* end = Json_containerEnd(text);
    return Json_findKey(text, end, status, key);
  }
  const char* start = Json_skipSpace(text, nullptr, status);
  if (*status < 0) return nullptr;
  int32_t kind = 0;
  const char* after = Json_scanValue(start, nullptr, status, &kind);
  if (*status < 0) return nullptr;
  // Steps over the delimiter but never over the NUL.
  return *after != '\0' ? after + 1 : after;
}

// Success means that the member was found and scanned, whatever its kind; a null value also
// returns true and leaves out unwritten.
bool Json_getValue(const char* text, const char* key, void* out, size_t outCap) {
  if (text == nullptr || key == nullptr) return false;
  int32_t status = 0;
  Json_readValue(text, &status, key, out, outCap);
  return status >= 0;
}

// The result points into text, so it lives only as long as text does; out is written only on
// success.
bool Json_getRaw(const char* text, const char* key, const char** out) {
  if (text == nullptr || out == nullptr) return false;
  int32_t status = 0;
  const char* p = Json_rawValue(text, &status, key);
  if (status < 0 || p == nullptr) return false;
  *out = p;
  return true;
}

namespace {

bool parseElement(const char* text, int32_t* v) { return Json_parseInt(text, v); }
bool parseElement(const char* text, uint32_t* v) { return Json_parseUint(text, v); }

// count is the capacity on entry and the number of values stored on return. With capacity 2,
// ["1","2","3"] stores 1 and 2, sets count to 2 and returns false, so values may be partly filled
// after a failure. An empty array succeeds with count 0.
template <typename T>
bool getArray(const char* text, const char* key, T* values, int32_t* count) {
  if (text == nullptr || key == nullptr || values == nullptr || count == nullptr || *count <= 0) return false;
  const int32_t capacity = *count;
  const char* cursor = text;
  int32_t status = 0;
  int32_t elements = 0;
  Json_arrayBegin(&cursor, &status, &elements, key);
  if (status < 0) {
    *count = 0;
    return false;
  }
  int32_t read = 0;
  for (int32_t i = 0; i < elements; ++i) {
    if (read == capacity) {  // longer than the capacity: refused
      *count = read;
      return false;
    }
    char element[JSON_ELEMENT_TEXT_BYTES] = {};
    cursor = Json_readValue(cursor, &status, nullptr, element, sizeof(element));
    if (status < 0) break;
    element[sizeof(element) - 1] = '\0';
    T v{};
    // Elements must be quoted numbers: [1,2] is refused at its first element, because a bare
    // number arrives in element as int32_t bytes, not as text.
    if (status != JSON_STRING || !parseElement(element, &v)) {  // "4294967296" is no channel 0
      *count = read;
      return false;
    }
    values[read++] = v;
  }
  *count = read;
  return status >= 0;
}

// Every appender below works at len, the text's current length (below cap),
// and returns the new length, or 0 when the piece does not fit with its NUL
// (the buffer is then as it was).

size_t appendAt(char* buf, size_t cap, size_t len, const char* piece, size_t n) {
  // The extra byte is for the NUL. A result of 0 can stand for failure because the pieces passed
  // here are never empty.
  if (len + n + 1 > cap) return 0;
  std::memcpy(buf + len, piece, n);
  buf[len + n] = '\0';
  return len + n;
}

// Escaped form of value into out (room for 2 bytes per input byte + NUL);
// returns its length. Control characters without a short escape become '?',
// which keeps the text readable by every JSON reader (there is no \u here).
size_t escapeInto(char* out, const char* value, size_t n) {
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that UTF-8 bytes from 128 up are not taken for negative control characters and
    // replaced below.
    const auto c = static_cast<unsigned char>(value[i]);
    char esc = 0;
    switch (c) {
      case 8: esc = 'b'; break;
      case 9: esc = 't'; break;
      case 10: esc = 'n'; break;
      case 12: esc = 'f'; break;
      case 13: esc = 'r'; break;
      case '"': esc = '"'; break;
      case '\\': esc = '\\'; break;
      default: break;
    }
    if (esc != 0) {
      out[k++] = '\\';
      out[k++] = esc;
    } else {
      out[k++] = c < 32 ? '?' : static_cast<char>(c);
    }
  }
  return k;
}

// Must count two bytes for exactly the characters that escapeInto escapes, since memberAt checks
// the room with this length and then writes without further checks.
size_t escapedLength(const char* value) {
  size_t k = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    k += (c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == '"' || c == '\\') ? 2 : 1;
  }
  return k;
}

// Appends  "key":  (when key is given) then the tail, all or nothing. The
// piece is written in place past the current end and only committed (NUL
// moved) when everything fits.
size_t memberAt(char* buf, size_t cap, size_t len, const char* key, const char* quotedValue, const char* tail) {
  // Key id with value 7 and tail "," needs 5 + 3 + 1 = 9 bytes: "id":"7", plus the NUL checked
  // below. The 3 covers two quotes and the colon, the 2 the value's quotes.
  size_t need = 0;
  if (key != nullptr) need += escapedLength(key) + 3;
  if (quotedValue != nullptr) need += escapedLength(quotedValue) + 2;
  need += std::strlen(tail);
  if (len + need + 1 > cap) return 0;
  char* o = buf + len;
  if (key != nullptr) {
    *o++ = '"';
    o += escapeInto(o, key, std::strlen(key));
    *o++ = '"';
    *o++ = ':';
  }
  if (quotedValue != nullptr) {
    *o++ = '"';
    o += escapeInto(o, quotedValue, std::strlen(quotedValue));
    *o++ = '"';
  }
  const size_t t = std::strlen(tail);
  std::memcpy(o, tail, t);
  o[t] = '\0';
  return len + need;
}

// "}," or "],", written over a trailing comma if there is one.
size_t closeAt(char* buf, size_t cap, size_t len, char closer) {
  // After a member the closer takes the comma's place: ["1", becomes ["1"], and grows by one byte.
  // An empty container has no comma to replace, so [ becomes [], through the append below.
  if (len > 0 && buf[len - 1] == ',') {
    if (len + 1 + 1 > cap) return 0;
    buf[len - 1] = closer;
    buf[len] = ',';
    buf[len + 1] = '\0';
    return len + 1;
  }
  const char piece[2] = {closer, ','};
  return appendAt(buf, cap, len, piece, 2);
}

// The last character (the trailing comma) becomes "}".
size_t endAt(char* buf, size_t len) {
  if (len == 0) return 0;
  // The length does not change, so no room has to be checked.
  buf[len - 1] = '}';
  return len;
}

// The current length of a text the caller built, or false when the buffer
// holds no terminator (not ours to extend).
bool lengthOf(const char* buf, size_t cap, size_t* len) {
  if (buf == nullptr || cap == 0) return false;
  *len = strnlen(buf, cap);
  // strnlen returns cap when it meets no NUL within the buffer.
  return *len < cap;
}

// Holds no state between calls: the end of the text is found again each time, so a failed append
// does not stop a later, shorter one from succeeding.
bool appendMember(char* buf, size_t cap, const char* key, const char* quotedValue, const char* tail) {
  size_t len = 0;
  return lengthOf(buf, cap, &len) && memberAt(buf, cap, len, key, quotedValue, tail) != 0;
}

bool closeContainer(char* buf, size_t cap, char closer) {
  size_t len = 0;
  return lengthOf(buf, cap, &len) && closeAt(buf, cap, len, closer) != 0;
}

}  // namespace

bool Json_getIntArray(const char* text, const char* key, int32_t* values, int32_t* count) {
  return getArray(text, key, values, count);
}

bool Json_getUintArray(const char* text, const char* key, uint32_t* values, int32_t* count) {
  return getArray(text, key, values, count);
}

// Two bytes are the least that hold the brace and its NUL.
bool Json_begin(char* buf, size_t cap) {
  if (buf == nullptr || cap < 2) return false;
  buf[0] = '{';
  buf[1] = '\0';
  return true;
}

// A null key adds a bare array element, a null value an empty string.
bool Json_addString(char* buf, size_t cap, const char* key, const char* value) {
  return appendMember(buf, cap, key, value != nullptr ? value : "", ",");
}

// Writes the number unquoted, unlike JsonOut_int. The longest text, -2147483648 with its comma and
// NUL, takes 13 of the 16 bytes.
bool Json_addNumber(char* buf, size_t cap, const char* key, int32_t value) {
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%d,", value);
  return appendMember(buf, cap, key, nullptr, digits);
}

bool Json_addBool(char* buf, size_t cap, const char* key, bool value) {
  return appendMember(buf, cap, key, nullptr, value ? "true," : "false,");
}

bool Json_addNull(char* buf, size_t cap, const char* key) {
  if (key == nullptr) return false;
  return appendMember(buf, cap, key, nullptr, "null,");
}

// The opener gets no comma after it, so the first member follows directly.
bool Json_beginObject(char* buf, size_t cap, const char* key) { return appendMember(buf, cap, key, nullptr, "{"); }

bool Json_endObject(char* buf, size_t cap) { return closeContainer(buf, cap, '}'); }

bool Json_beginArray(char* buf, size_t cap, const char* key) { return appendMember(buf, cap, key, nullptr, "["); }

bool Json_endArray(char* buf, size_t cap) { return closeContainer(buf, cap, ']'); }

bool Json_end(char* buf, size_t cap) {
  size_t len = 0;
  return lengthOf(buf, cap, &len) && endAt(buf, len) != 0;
}

// ---- Bounded output ----

namespace {

// Applies one appender result: the new length, or the overflow that stops
// every later append.
void commit(JsonOut& o, size_t len) {
  if (len == 0)
    o.overflow = true;
  else
    o.len = len;
}

}  // namespace

// A missing or too small buffer starts in overflow, which turns the later appends into no-ops; the
// caller need only check JsonOut_close.
JsonOut JsonOut_open(char* buf, size_t cap) {
  JsonOut o{buf, cap, 0, buf == nullptr || cap < 2};
  if (!o.overflow) commit(o, appendAt(buf, cap, 0, "{", 1));
  return o;
}

// Continues a text begun earlier, at its NUL; a buffer without one starts in overflow.
JsonOut JsonOut_resume(char* buf, size_t cap) {
  JsonOut o{buf, cap, 0, false};
  o.overflow = !lengthOf(buf, cap, &o.len);
  return o;
}

void JsonOut_string(JsonOut& o, const char* key, const char* value) {
  if (!o.overflow) commit(o, memberAt(o.buf, o.cap, o.len, key, value != nullptr ? value : "", ","));
}

// Numbers go out as quoted strings, so 7 becomes "7", the form that the array readers accept as an
// element.
void JsonOut_int(JsonOut& o, const char* key, int32_t value) {
  char t[16];
  std::snprintf(t, sizeof t, "%d", value);
  JsonOut_string(o, key, t);
}

void JsonOut_uint(JsonOut& o, const char* key, uint32_t value) {
  char t[16];
  std::snprintf(t, sizeof t, "%u", value);
  JsonOut_string(o, key, t);
}

// The highest byte is printed first. Four groups of three digits, three dots and the NUL fill t
// exactly.
void JsonOut_ip(JsonOut& o, const char* key, uint32_t ip) {
  char t[16];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu, ip & 0xFFu);
  JsonOut_string(o, key, t);
}

void JsonOut_beginObject(JsonOut& o, const char* key) {
  if (!o.overflow) commit(o, memberAt(o.buf, o.cap, o.len, key, nullptr, "{"));
}

void JsonOut_endObject(JsonOut& o) {
  if (!o.overflow) commit(o, closeAt(o.buf, o.cap, o.len, '}'));
}

void JsonOut_beginArray(JsonOut& o, const char* key) {
  if (!o.overflow) commit(o, memberAt(o.buf, o.cap, o.len, key, nullptr, "["));
}

void JsonOut_endArray(JsonOut& o) {
  if (!o.overflow) commit(o, closeAt(o.buf, o.cap, o.len, ']'));
}

// Returns false when an append overflowed since the text was opened, resumed or last rewound; the
// final brace is then not written.
bool JsonOut_close(JsonOut& o) {
  if (!o.overflow) commit(o, endAt(o.buf, o.len));
  return !o.overflow;
}

// Cuts the text back to a length taken from o.len earlier and clears the overflow, so a caller can
// drop a part that did not fit and still close what came before it.
void JsonOut_rewind(JsonOut& o, size_t len) {
  if (o.buf == nullptr || len >= o.cap) return;
  o.len = len;
  o.buf[len] = '\0';
  o.overflow = false;
}
