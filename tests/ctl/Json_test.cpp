// Codec cases: the readers' edge cases, bounded copies with exact-fit and
// one-byte-short outputs (buffers poisoned with 0xab), and the builder.
#include "myAes67Comm/Json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// The value is non-zero, so a poisoned buffer holds no terminator until something writes one; the
// builder tests rely on this as much as the overrun checks do.
constexpr unsigned char POISON = 0xab;

template <size_t N>
void poison(std::array<char, N>& b) {
  std::memset(b.data(), POISON, N);
}

// Checks from index `from` up to the end of the array, that index included; with `from` equal to N
// nothing is compared and the result is true. The cast to unsigned matters where plain char is
// signed: there the stored byte reads as -85 and would never equal 0xab (171).
template <size_t N>
bool poisonedFrom(const std::array<char, N>& b, size_t from) {
  for (size_t i = from; i < N; ++i)
    if (static_cast<unsigned char>(b[i]) != POISON) return false;
  return true;
}

// Drops whatever Json_readValue returns and hands back only the status, which is what tells the
// kinds and the errors apart. `out` is void because the same call stores text for strings and a
// 32-bit integer for numbers and booleans.
int32_t readStatus(const char* text, const char* key, void* out, size_t cap) {
  int32_t status = 0;
  Json_readValue(text, &status, key, out, cap);
  return status;
}

// A lookup sees the members of the outermost object only: names inside nested objects, inside
// arrays or inside string values must not match. The rows also fix how lenient the reader is, for
// example spaces before a colon are accepted but a tab there makes the key count as missing.
TEST(JsonRead, StringMembers) {
  struct Case {
    const char* name;
    const char* text;
    const char* key;
    int32_t status;
    const char* value;  // expected text when status is JSON_STRING
  } cases[] = {
      {"plain", R"({"ops":"getChNum"})", "ops", JSON_STRING, "getChNum"},
      {"second member", R"({"a":"1","b":"2"})", "b", JSON_STRING, "2"},
      {"nested member not found from outside", R"({"a":{"b":"1"}})", "b", JSON_NO_KEY, nullptr},
      {"sdp as value then as key", R"({"ops":"sdp","sdp":"x"})", "sdp", JSON_STRING, "x"},
      {"escaped quote", R"({"s":"a\"b"})", "s", JSON_STRING, "a\"b"},
      {"short escapes", R"({"s":"\/\\\b\f\n\r\t"})", "s", JSON_STRING, "/\\\b\f\n\r\t"},
      {"backslash-u fails", R"({"s":"\u0041"})", "s", JSON_MALFORMED, nullptr},
      {"even backslashes close the string", R"({"a":"x\\","b":"2"})", "b", JSON_STRING, "2"},
      {"key text inside an escaped string is no member", R"({"a":"x\",\"b\":\"2"})", "b", JSON_NO_KEY, nullptr},
      {"spaces before the colon", R"({"a"  :  "1"})", "a", JSON_STRING, "1"},
      {"tab before the colon is not a member", "{\"a\"\t:\"1\"}", "a", JSON_NO_KEY, nullptr},
      {"key as part of a longer key", R"({"xa":"1","a":"2"})", "a", JSON_STRING, "2"},
      {"member of an object inside an array", R"({"l":[{"a":"1"}],"a":"2"})", "a", JSON_STRING, "2"},
      {"empty string", R"({"a":""})", "a", JSON_STRING, ""},
      {"high bytes are ordinary", "{\"a\":\"\xc3\xa9\"}", "a", JSON_STRING, "\xc3\xa9"},
      {"missing", R"({"a":"1"})", "z", JSON_NO_KEY, nullptr},
      {"empty key", R"({"":"1"})", "", JSON_NO_KEY, nullptr},
      {"plus is no value start", R"({"a":+1})", "a", JSON_MALFORMED, nullptr},
      {"dot rejected by the separator skip", R"({"a":.5})", "a", JSON_MALFORMED, nullptr},
      {"vertical tab is no separator", "{\"a\":\v\"1\"}", "a", JSON_MALFORMED, nullptr},
      {"unterminated string", R"({"a":"1)", "a", JSON_MALFORMED, nullptr},
      {"trailing number without closing brace", R"({"a":5)", "a", JSON_MALFORMED, nullptr},
      {"wrong literal", R"({"a":tru})", "a", JSON_MALFORMED, nullptr},
      {"unterminated object", R"({"a":{"b":"1")", "a", JSON_MALFORMED, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed so that EXPECT_STREQ still meets a terminated text if the read fails and stores
    // nothing.
    char out[64] = {};
    EXPECT_EQ(readStatus(c.text, c.key, out, sizeof(out)), c.status);
    if (c.status == JSON_STRING) {
      EXPECT_STREQ(out, c.value);
    }
    // The boolean reader must agree with the sign of the status: kinds are zero or above, errors
    // such as JSON_NO_KEY and JSON_MALFORMED are negative. Renumbering the codes across zero would
    // break this line.
    EXPECT_EQ(Json_getValue(c.text, c.key, out, sizeof(out)), c.status >= 0);
  }
}

// Unquoted numbers and booleans arrive in the buffer as the four bytes of an int32_t. The
// conversion picks its base from the prefix, so 010 gives 8, and it stops at the decimal point, so
// 3.9 gives 3.
TEST(JsonRead, NumbersAndLiteralsAreIntegers) {
  struct Case {
    const char* name;
    const char* text;
    int32_t status;
    int32_t value;
  } cases[] = {
      {"number", R"({"n":5})", JSON_NUMBER, 5},
      {"negative", R"({"n":-12})", JSON_NUMBER, -12},
      {"fraction keeps the integer part", R"({"n":3.9})", JSON_NUMBER, 3},
      {"leading zero is octal", R"({"n":010})", JSON_NUMBER, 8},
      {"true", R"({"n":true})", JSON_BOOL, 1},
      {"false", R"({"n":false})", JSON_BOOL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<char, 8> out;
    poison(out);
    ASSERT_EQ(readStatus(c.text, "n", out.data(), out.size()), c.status);
    int32_t v = 0;
    // Copied out with memcpy because a char array has no guaranteed alignment for an int32_t, so
    // reading it through a cast pointer would be undefined.
    std::memcpy(&v, out.data(), 4);
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(poisonedFrom(out, 4));  // the integer, not its text
  }
}

// The caller cannot tell from a true result whether it got text or an integer: {"n":5} and
// {"n":"5"} both succeed on the same buffer but leave different bytes. Code that expects text must
// therefore have the sender quote its numbers, or look at the status.
TEST(JsonRead, NumberIntoTextBufferGivesTheInteger) {
  char out[16];
  std::memset(out, 'x', sizeof(out));
  ASSERT_TRUE(Json_getValue(R"({"n":5})", "n", out, sizeof(out)));
  int32_t v = 0;
  std::memcpy(&v, out, 4);
  EXPECT_EQ(v, 5);
  // Takes exactly one byte, since the integer's bytes are not a terminated text to compare. The
  // character '5' is 0x35, while the first byte of the integer 5 is 0x05 or 0x00 depending on byte
  // order.
  EXPECT_NE(std::string(out, 1), "5");
  ASSERT_TRUE(Json_getValue(R"({"n":"5"})", "n", out, sizeof(out)));
  EXPECT_STREQ(out, "5");
}

// For these three kinds the status names what was found but no value is stored, so a caller that
// ignores the kind would go on with whatever its buffer held before.
TEST(JsonRead, NullObjectArrayLeaveOutputUntouched) {
  const char* texts[] = {R"({"n":null})", R"({"n":{"a":"1"}})", R"({"n":["1"]})"};
  const int32_t kinds[] = {JSON_NULL, JSON_OBJECT, JSON_ARRAY};
  // The two arrays run in parallel and the bound is a literal, so a new text needs its kind at the
  // same index and a larger bound.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(texts[i]);
    std::array<char, 8> out;
    poison(out);
    EXPECT_EQ(readStatus(texts[i], "n", out.data(), out.size()), kinds[i]);
    EXPECT_TRUE(poisonedFrom(out, 0));
  }
}

// The prefix chooses the base: 0x for hexadecimal, a leading 0 for octal, otherwise decimal.
// Values from 2147483648 to 4294967295 keep their 32-bit pattern, so 4294967295 becomes -1. Empty
// and non-numeric text both give 0, which this conversion cannot tell from a real zero.
TEST(JsonRead, AutomaticBase) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"0x10", 16}, {"010", 8}, {"-1", -1}, {"42", 42}, {"4294967295", -1}, {"", 0}, {"abc", 0},
               {"0x1A", 26}, {"2147483648", INT32_MIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Json_toInt(c.text), c.value);
  }
  EXPECT_EQ(Json_toUint("4294967295"), 4294967295u);
}

// Numbers wider than 32 bits: the lenient conversion saturates instead of
// wrapping (2^32 was 0, slot 0); the strict getters refuse what does not fit
// their field, and leading junk.
TEST(JsonRead, WideNumbersNeverWrap) {
  // Each text goes through four conversions. The strict ones differ from each other at the top of
  // the range: 4294967295 is refused as int but taken as uint. They refuse leading junk (x5) yet
  // accept trailing junk (12abc gives 12), and -1 is accepted as uint with all bits set.
  struct Case {
    const char* text;
    int32_t toInt;
    uint32_t toUint;
    bool intFits;
    bool uintFits;
    uint32_t bits;  // what a getter that takes it stores (as uint32)
  } cases[] = {
      {"4294967296", INT32_MAX, UINT32_MAX, false, false, 0},
      {"4294967297", INT32_MAX, UINT32_MAX, false, false, 0},
      {"18446744073709551616", INT32_MAX, UINT32_MAX, false, false, 0},
      {"0x100000000", INT32_MAX, UINT32_MAX, false, false, 0},
      {"-4294967296", INT32_MIN, 0, false, false, 0},
      {"-2147483649", INT32_MIN, 0, false, false, 0},
      {"4294967295", -1, UINT32_MAX, false, true, UINT32_MAX},
      {"2147483647", INT32_MAX, 2147483647u, true, true, 2147483647u},
      {"-2147483648", INT32_MIN, 0x80000000u, true, true, 0x80000000u},
      {"-1", -1, UINT32_MAX, true, true, UINT32_MAX},
      {"0x1A", 26, 26, true, true, 26},
      {" 7", 7, 7, true, true, 7},
      {"12abc", 12, 12, true, true, 12},
      {"x5", 0, 0, false, false, 0},
      {"", 0, 0, false, false, 0},
      {"-", 0, 0, false, false, 0},
      {"\x05", 0, 0, false, false, 0},  // what a bare number 5 leaves in a text buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Json_toInt(c.text), c.toInt);
    EXPECT_EQ(Json_toUint(c.text), c.toUint);
    // 99 is a marker that no accepting row produces, so a strict getter that writes its output
    // before refusing is caught by the comparison below. Callers can thus preset a default and
    // keep it on failure.
    int32_t i = 99;
    EXPECT_EQ(Json_parseInt(c.text, &i), c.intFits);
    // The expected bits are stored unsigned once for both getters; the cast turns UINT32_MAX into
    // the -1 that the signed getter yields.
    EXPECT_EQ(i, c.intFits ? static_cast<int32_t>(c.bits) : 99);
    uint32_t u = 99;
    EXPECT_EQ(Json_parseUint(c.text, &u), c.uintFits);
    EXPECT_EQ(u, c.uintFits ? c.bits : 99u);
  }
}

// A number needs a character after it to show where it ends, so "12," style input scans but a bare
// "12" at the end of the text is malformed. The scanner takes .5 as a number, although reading a
// member with that value fails earlier, at the separator skip.
TEST(JsonScan, ValueKinds) {
  struct Case {
    const char* text;
    int32_t status;
    int32_t kind;
    int length;  // of the value, when it scans
  } cases[] = {
      {R"("abc" )", 0, JSON_STRING, 5},
      {R"("a\"c" )", 0, JSON_STRING, 6},
      {"-12,", 0, JSON_NUMBER, 3},
      {".5,", 0, JSON_NUMBER, 2},
      {"12", JSON_MALFORMED, JSON_NUMBER, 0},
      {R"([1,["]"],2] )", 0, JSON_ARRAY, 11},
      {R"({"a":{}} )", 0, JSON_OBJECT, 8},
      {"[1,2", JSON_MALFORMED, JSON_ARRAY, 0},
      {"true ", 0, JSON_BOOL, 4},
      {"false ", 0, JSON_BOOL, 5},
      {"null ", 0, JSON_NULL, 4},
      {"nul", JSON_MALFORMED, JSON_NULL, 0},
      {R"("abc)", JSON_MALFORMED, JSON_STRING, 0},
      {"+1 ", JSON_BAD_START, 0, 0},
      {"x", JSON_BAD_START, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t status = 0;
    int32_t kind = 0;
    // On success the returned pointer is just past the value, before any following space or comma:
    // for the nested array row it is 11 characters in, since the bracket inside the string does
    // not close anything.
    const char* after = Json_scanValue(c.text, nullptr, &status, &kind);
    EXPECT_EQ(status, c.status);
    // The first character decides the kind, so even a malformed value such as "nul" reports
    // JSON_NULL. With a bad start there is no kind to compare.
    if (c.status != JSON_BAD_START) {
      EXPECT_EQ(kind, c.kind);
    }
    if (c.status == 0) {
      // Must stop the test on null, because the pointer subtraction that follows is only defined
      // inside the same text.
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(after - c.text, c.length);
    }
  }
}

// The two helpers stop at different places. The container end is directly after the matching
// bracket, leaving " tail" with its space, while the scalar end also swallows the comma or closing
// bracket behind the value, so "5]" leaves an empty text.
TEST(JsonScan, ContainerAndScalarEnds) {
  const char* t = R"({"a":"}","b":[1,{"c":2}]} tail)";
  EXPECT_STREQ(Json_containerEnd(t), " tail");
  EXPECT_STREQ(Json_scalarEnd(R"("x,]", "y"])"), R"( "y"])");
  EXPECT_STREQ(Json_scalarEnd("5]"), "");
  const char* noEnd = R"({"a":"1")";
  // Without a matching brace the scan halts on the terminator itself, giving a pointer that can
  // still be dereferenced.
  EXPECT_EQ(*Json_containerEnd(noEnd), '\0');
}

// Only a bracket closed immediately gives zero; "[ ]" counts as one element. A count above zero
// therefore does not promise that an element can be read, and users of the count must still check
// each read.
TEST(JsonArray, Counts) {
  struct Case {
    const char* name;
    const char* text;
    int32_t status;
    int32_t count;
  } cases[] = {
      {"empty", R"({"a":[]})", JSON_ARRAY, 0},
      {"space only counts one", R"({"a":[ ]})", JSON_ARRAY, 1},
      {"one string", R"({"a":["x"]})", JSON_ARRAY, 1},
      {"two strings", R"({"a":["x","y"]})", JSON_ARRAY, 2},
      {"nested arrays count once", R"({"a":["1",["2","3"],"4"]})", JSON_ARRAY, 3},
      {"brackets and commas inside strings", R"({"a":["a],","b"]})", JSON_ARRAY, 2},
      {"objects as elements", R"({"a":[{"x":"1","y":"2"},{}]})", JSON_ARRAY, 2},
      {"not an array", R"({"a":"1"})", JSON_MALFORMED, 0},
      {"missing", R"({"b":[]})", JSON_NO_KEY, 0},
      {"unterminated", R"({"a":["1")", JSON_MALFORMED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* cursor = c.text;
    int32_t status = 0;
    // Starts at -1 so that an expected 0, on an empty array as well as on every failing row,
    // proves that the call wrote the count itself.
    int32_t count = -1;
    Json_arrayBegin(&cursor, &status, &count, "a");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(count, c.count);
    if (c.status == JSON_ARRAY) {
      // After success the cursor stands directly behind the opening bracket, ready for reading the
      // first element.
      EXPECT_EQ(cursor[-1], '[');
    }
  }
}

TEST(JsonArray, WithoutKeyReturnsNextValue) {
  const char* cursor = R"(["1","2"], "next")";
  int32_t status = 0;
  int32_t count = 0;
  // With a null key the cursor must already stand on the array. The call then yields two
  // positions: the return value skips the whole array and the separator to the next value, while
  // the cursor moves inside to the first element.
  const char* next = Json_arrayBegin(&cursor, &status, &count, nullptr);
  EXPECT_EQ(status, JSON_ARRAY);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(next, R"("next")");
  EXPECT_STREQ(cursor, R"("1","2"], "next")");
}

// Elements must be quoted numbers. A refusal does not undo what was stored before it:
// ["1","4294967296"] returns false with a count of 1 and the value 1 in place, so callers must
// look at the result and not just at the count.
TEST(JsonArray, IntArrays) {
  struct Case {
    const char* name;
    const char* text;
    // Passed in through the same variable that returns the number of elements stored, so a caller
    // must set it again before each call.
    int32_t capacity;
    bool ok;
    int32_t count;
    std::array<int32_t, 9> values;
  } cases[] = {
      {"decimal, hex and octal", R"({"a":["1","0x10","010","-1"]})", 8, true, 4, {1, 16, 8, -1}},
      {"spaces between elements", R"({"a":[ "1" , "2" ]})", 8, true, 2, {1, 2}},
      {"empty array", R"({"a":[]})", 8, true, 0, {}},
      {"exact fit", R"({"a":["1","2","3","4","5","6","7","8"]})", 8, true, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"9 elements with capacity 8 refused", R"({"a":["1","2","3","4","5","6","7","8","9"]})", 8, false, 8,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"missing key", R"({"b":["1"]})", 8, false, 0, {}},
      {"zero capacity", R"({"a":["1"]})", 0, false, 0, {}},
      {"bare number is not its value: refused", R"({"a":[5,"6"]})", 8, false, 0, {}},
      {"an element wider than 32 bits is refused", R"({"a":["1","4294967296"]})", 8, false, 1, {1}},
      {"an element that is no number is refused", R"({"a":["x1"]})", 8, false, 0, {}},
      {"space-only array fails to read its element", R"({"a":[ ]})", 8, false, 0, {}},
      {"element longer than its text buffer", R"({"a":["0000000000000000000000000000000000001"]})", 8, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nine slots, one more than the largest capacity in the table, so a write past the limit lands
    // in a slot that is checked and not outside the array.
    int32_t values[9];
    std::memset(values, POISON, sizeof(values));
    int32_t count = c.capacity;
    EXPECT_EQ(Json_getIntArray(c.text, "a", values, &count), c.ok);
    EXPECT_EQ(count, c.count);
    for (int32_t i = 0; i < c.count; ++i) EXPECT_EQ(values[i], c.values[i]) << i;
    int32_t poisoned;
    // Builds the integer whose four bytes are all poison, to compare whole slots with the pattern
    // that memset left in the array.
    std::memset(&poisoned, POISON, sizeof(poisoned));
    for (int32_t i = c.count; i < 9; ++i) EXPECT_EQ(values[i], poisoned) << "written past what was read: " << i;
  }
  uint32_t u[2];
  int32_t n = 2;
  // 4294967295 fits only the unsigned variant; the signed one would refuse it as too wide.
  ASSERT_TRUE(Json_getUintArray(R"({"a":["4294967295","7"]})", "a", u, &n));
  EXPECT_EQ(u[0], 4294967295u);
  EXPECT_EQ(u[1], 7u);
}

TEST(JsonRaw, NestedObjects) {
  const char* t = R"({"ops":"sdp","sdpId":"1","sdp":{"srcIp":"10.0.0.1","chNum":"2"},"x":"3"})";
  const char* raw = nullptr;
  // The result points into the original text and is not a terminated copy: after the nested
  // object's closing brace the outer members still follow. Lookups through it work because the
  // reader stops at that brace, which is why "x" is not found below. It is usable only as long as
  // the text lives.
  ASSERT_TRUE(Json_getRaw(t, "sdp", &raw));
  EXPECT_EQ(*raw, '{');
  char out[32];
  EXPECT_FALSE(Json_getValue(t, "chNum", out, sizeof(out)));  // nested: not from outside
  ASSERT_TRUE(Json_getValue(raw, "chNum", out, sizeof(out)));
  EXPECT_STREQ(out, "2");
  EXPECT_FALSE(Json_getValue(raw, "x", out, sizeof(out)));  // outer member: not from inside
  EXPECT_FALSE(Json_getRaw(t, "none", &raw));

  int32_t status = 0;
  // With a null key this steps over the value at the start and its separator, and returns the next
  // value.
  const char* p = Json_rawValue(R"("a","b")", &status, nullptr);
  EXPECT_STREQ(p, R"("b")");
  p = Json_rawValue(R"("a")", &status, nullptr);  // never beyond the NUL
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, '\0');
}

// Every bounded copy of a reader: exact fit succeeds and leaves the rest of
// the buffer alone; one byte short is refused and writes nothing.
TEST(JsonBounds, ReaderExactFitAndOneShort) {
  struct Case {
    const char* name;
    const char* text;
    // Text needs its decoded length plus the terminator: a\nb\"c is seven characters in the
    // message but five once decoded, so six bytes. Numbers and booleans need the four bytes of an
    // int32_t whatever their spelling; "true" as text would need five.
    size_t fit;  // smallest capacity that holds the value
    const char* value;
  } cases[] = {
      {"text", R"({"k":"abcd"})", 5, "abcd"},
      {"escapes count once", R"({"k":"a\nb\"c"})", 6, "a\nb\"c"},
      {"empty", R"({"k":""})", 1, ""},
      {"number", R"({"k":123})", 4, nullptr},
      {"bool", R"({"k":true})", 4, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<char, 16> out;
    poison(out);
    int32_t status = readStatus(c.text, "k", out.data(), c.fit);
    // Any positive status will do, as the rows mix strings, numbers and booleans.
    EXPECT_GT(status, 0);
    if (c.value != nullptr) {
      EXPECT_STREQ(out.data(), c.value);
    }
    EXPECT_TRUE(poisonedFrom(out, c.fit));

    poison(out);
    // For the empty string this is a capacity of zero, where not even the terminator may be
    // written.
    status = readStatus(c.text, "k", out.data(), c.fit - 1);
    EXPECT_EQ(status, JSON_TOO_LONG);
    EXPECT_TRUE(poisonedFrom(out, 0));
    EXPECT_FALSE(Json_getValue(c.text, "k", out.data(), c.fit - 1));
  }
}

TEST(JsonBuild, Messages) {
  char b[128];
  // Every added member leaves a trailing comma, and the closing call overwrites the last character
  // with the brace instead of searching for a comma. After {"sdpId":"3", this gives the right
  // ending, but directly after begin it replaces the opening brace itself.
  ASSERT_TRUE(Json_begin(b, sizeof(b)));
  ASSERT_TRUE(Json_addString(b, sizeof(b), "ops", "getUcastTx"));
  ASSERT_TRUE(Json_addString(b, sizeof(b), "sdpId", "3"));
  ASSERT_TRUE(Json_end(b, sizeof(b)));
  EXPECT_STREQ(b, R"({"ops":"getUcastTx","sdpId":"3"})");

  ASSERT_TRUE(Json_begin(b, sizeof(b)));
  ASSERT_TRUE(Json_end(b, sizeof(b)));
  EXPECT_STREQ(b, "}");  // no member: a lone closing brace

  // Results are ignored in this sequence because the comparison of the whole text shows any piece
  // that was refused. Unlike the outermost end, closing an empty nested object or array keeps its
  // opening bracket, giving {} and [].
  Json_begin(b, sizeof(b));
  Json_beginObject(b, sizeof(b), "o");
  Json_endObject(b, sizeof(b));
  Json_beginArray(b, sizeof(b), "a");
  Json_addString(b, sizeof(b), nullptr, "1");
  Json_addString(b, sizeof(b), nullptr, "2");
  Json_endArray(b, sizeof(b));
  Json_beginArray(b, sizeof(b), "e");
  Json_endArray(b, sizeof(b));
  Json_addNumber(b, sizeof(b), "n", -7);
  Json_addBool(b, sizeof(b), "t", true);
  Json_addBool(b, sizeof(b), "f", false);
  Json_addNull(b, sizeof(b), "z");
  Json_addString(b, sizeof(b), "s", "");
  Json_end(b, sizeof(b));
  EXPECT_STREQ(b, R"({"o":{},"a":["1","2"],"e":[],"n":-7,"t":true,"f":false,"z":null,"s":""})");
}

// The quote, the backslash and five control characters get short escapes. Other control characters
// become a question mark each, so they cannot be recovered by reading; the slash, 0x7f and high
// bytes pass unchanged.
TEST(JsonBuild, Escapes) {
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"a\"b", R"("a\"b")"}, {"a\\b", R"("a\\b")"}, {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1f", R"("??")"}, {"/\x7f\xc3", "\"/\x7f\xc3\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // Must start as a terminated empty text, because the builders append at the terminator they
    // find.
    char b[64] = "";
    ASSERT_TRUE(Json_addString(b, sizeof(b), nullptr, c.value));
    EXPECT_EQ(std::string(b), std::string(c.written) + ",");
  }
  // What the builder escapes, the reader gives back.
  char b[64];
  Json_begin(b, sizeof(b));
  Json_addString(b, sizeof(b), "s", "q\"\\\n\t/");
  Json_end(b, sizeof(b));
  char out[32];
  ASSERT_TRUE(Json_getValue(b, "s", out, sizeof(out)));
  EXPECT_STREQ(out, "q\"\\\n\t/");
}

// Every builder: with exactly the room it needs it appends; one byte short it
// refuses and the buffer (and what lies beyond its NUL) stays as it was.
TEST(JsonBounds, BuilderExactFitAndOneShort) {
  using Op = bool (*)(char*, size_t);
  // The lambdas capture nothing, so they convert to the plain function pointer Op and one loop can
  // drive builders with different arguments.
  struct Case {
    const char* name;
    const char* before;
    Op op;
    const char* after;
  } cases[] = {
      {"begin", "", [](char* b, size_t n) { return Json_begin(b, n); }, "{"},
      {"addString", "{", [](char* b, size_t n) { return Json_addString(b, n, "k", "v\""); }, R"({"k":"v\"",)"},
      {"addString without key", "[", [](char* b, size_t n) { return Json_addString(b, n, nullptr, "v"); },
       R"(["v",)"},
      {"addNumber", "{", [](char* b, size_t n) { return Json_addNumber(b, n, "k", -2147483647 - 1); },
       R"({"k":-2147483648,)"},
      {"addBool", "{", [](char* b, size_t n) { return Json_addBool(b, n, "k", false); }, R"({"k":false,)"},
      {"addNull", "{", [](char* b, size_t n) { return Json_addNull(b, n, "k"); }, R"({"k":null,)"},
      {"beginObject", "{", [](char* b, size_t n) { return Json_beginObject(b, n, "o"); }, R"({"o":{)"},
      {"endObject over a comma", R"({"o":{"a":"1",)", [](char* b, size_t n) { return Json_endObject(b, n); },
       R"({"o":{"a":"1"},)"},
      {"endObject of an empty object", R"({"o":{)", [](char* b, size_t n) { return Json_endObject(b, n); },
       R"({"o":{},)"},
      {"beginArray", "{", [](char* b, size_t n) { return Json_beginArray(b, n, "a"); }, R"({"a":[)"},
      {"endArray over a comma", R"({"a":["1",)", [](char* b, size_t n) { return Json_endArray(b, n); },
       R"({"a":["1"],)"},
      {"endArray of an empty array", R"({"a":[)", [](char* b, size_t n) { return Json_endArray(b, n); },
       R"({"a":[],)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full result plus its terminator. Closing over a comma grows the text by one character,
    // because the comma becomes a bracket followed by a new comma; closing an empty container adds
    // two.
    const size_t fit = std::strlen(c.after) + 1;
    std::array<char, 64> b;
    // Has to come before the copy, so that everything behind the starting text's terminator is
    // known and a stray write there shows.
    poison(b);
    std::strcpy(b.data(), c.before);
    ASSERT_TRUE(c.op(b.data(), fit));
    EXPECT_STREQ(b.data(), c.after);
    EXPECT_TRUE(poisonedFrom(b, fit));

    poison(b);
    std::strcpy(b.data(), c.before);
    EXPECT_FALSE(c.op(b.data(), fit - 1));
    EXPECT_STREQ(b.data(), c.before);
    // Looks from just behind the old terminator, a stricter check than the capacity: a builder
    // that wrote half its piece and then restored the terminator would fail here.
    EXPECT_TRUE(poisonedFrom(b, std::strlen(c.before) + 1));
  }
}

}  // namespace

namespace {

// A buffer without a terminator inside its capacity is never extended (the
// builder would otherwise look for its end beyond the buffer).
TEST(JsonBounds, BuilderRefusesAnUnterminatedBuffer) {
  std::array<char, 16> b;
  poison(b);
  // Half of the real array, so a search or write that runs past the stated capacity still lands in
  // memory the test owns and checks.
  const size_t cap = 8;
  EXPECT_FALSE(Json_addString(b.data(), cap, "k", "v"));
  EXPECT_FALSE(Json_addNumber(b.data(), cap, "k", 1));
  EXPECT_FALSE(Json_addBool(b.data(), cap, "k", true));
  EXPECT_FALSE(Json_addNull(b.data(), cap, "k"));
  EXPECT_FALSE(Json_beginObject(b.data(), cap, "k"));
  EXPECT_FALSE(Json_endObject(b.data(), cap));
  EXPECT_FALSE(Json_beginArray(b.data(), cap, nullptr));
  EXPECT_FALSE(Json_endArray(b.data(), cap));
  EXPECT_FALSE(Json_end(b.data(), cap));
  EXPECT_TRUE(poisonedFrom(b, 0));
  EXPECT_FALSE(Json_begin(b.data(), 1));  // "{" needs 2 bytes
  EXPECT_TRUE(poisonedFrom(b, 0));
}

}  // namespace

namespace {

// One message of every piece, as the bounded builder writes it.
void buildSample(JsonOut& o) {
  // No call here is checked, as a failed append is remembered in the JsonOut and shows at the
  // close. The pieces must stay in step with kSample, which spells out their exact result.
  JsonOut_string(o, "ops", "getUcastTx");
  JsonOut_int(o, "sdpId", -3);
  // The largest unsigned value, which a signed conversion on the way would print as -1.
  JsonOut_uint(o, "off", 4294967295u);
  // The address is written from the most significant byte down: C0, A8, 01, 0A become
  // 192.168.1.10.
  JsonOut_ip(o, "ip", 0xC0A8010Au);
  JsonOut_beginObject(o, "o");
  JsonOut_endObject(o);
  JsonOut_beginArray(o, "a");
  JsonOut_int(o, nullptr, 1);
  JsonOut_string(o, nullptr, "x\"");
  JsonOut_endArray(o);
  JsonOut_beginArray(o, "e");
  JsonOut_endArray(o);
}

// The integers stand in quotes, unlike the output of Json_addNumber, so they reach the text
// readers as text and not as raw integers.
constexpr const char* kSample =
    R"({"ops":"getUcastTx","sdpId":"-3","off":"4294967295","ip":"192.168.1.10","o":{},"a":["1","x\""],"e":[]})";

TEST(JsonOut, WritesWhatTheBuildersWrite) {
  std::array<char, 256> b;
  poison(b);
  JsonOut o = JsonOut_open(b.data(), b.size());
  buildSample(o);
  ASSERT_TRUE(JsonOut_close(o));
  EXPECT_STREQ(b.data(), kSample);
  // The length excludes the terminator, which is why the poison check starts one byte further on.
  EXPECT_EQ(o.len, std::strlen(kSample));
  EXPECT_TRUE(poisonedFrom(b, o.len + 1));

  // Appending after a text of the caller's (an answer over its request).
  char a[64] = R"({"ops":"x",)";
  // Resuming continues at the existing terminator and adds no separator of its own, so the text
  // handed in must already end in a comma or an opening bracket.
  JsonOut r = JsonOut_resume(a, sizeof a);
  JsonOut_string(r, "result", "succ");
  ASSERT_TRUE(JsonOut_close(r));
  EXPECT_STREQ(a, R"({"ops":"x","result":"succ"})");
}

// For every capacity below the message's size the end check fails and the
// buffer holds the terminated pieces that fitted, never more than cap bytes;
// from the exact size on, the whole message.
TEST(JsonOut, EveryCapacityEndsCheckedAtTheClose) {
  const size_t need = std::strlen(kSample) + 1;
  // Runs one past the needed size, so the switch from refusal to success is seen from both sides.
  for (size_t cap = 0; cap <= need + 1; ++cap) {
    SCOPED_TRACE(cap);
    std::array<char, 256> b;
    poison(b);
    JsonOut o = JsonOut_open(b.data(), cap);
    buildSample(o);
    const bool closed = JsonOut_close(o);
    EXPECT_EQ(closed, cap >= need);
    EXPECT_EQ(JsonOut_ok(o), closed);
    if (cap < 2) {  // not even "{"
      EXPECT_TRUE(poisonedFrom(b, 0));
      continue;
    }
    EXPECT_TRUE(poisonedFrom(b, cap));
    // The recorded length must match the text even after a refused piece, since later calls append
    // or cut at that position.
    EXPECT_EQ(std::strlen(b.data()), o.len);
    // The pieces that fitted: the message's beginning, whose last comma a
    // closer would have overwritten.
    const std::string text = b.data();
    // Guards the size() - 1 below, which would wrap around on an empty text.
    ASSERT_GE(text.size(), 1u);
    EXPECT_EQ(std::string(kSample).compare(0, text.size() - 1, text, 0, text.size() - 1), 0) << text;
    // If the text stops after the element "x\"", it ends in a comma where the finished sample has
    // the array's closing bracket; that last character is the only one allowed to differ.
    EXPECT_TRUE(text.back() == kSample[text.size() - 1] || text.back() == ',') << text;
    if (closed) {
      EXPECT_STREQ(b.data(), kSample);
    }
  }
}

// After a piece that did not fit, nothing is appended, even a piece that
// would fit: the text never has a hole where a member went missing.
TEST(JsonOut, OverflowIsSticky) {
  std::array<char, 32> b;
  poison(b);
  // The first member leaves nine characters, so a four-character element would need fourteen bytes
  // with its terminator. Its refusal later can only come from the remembered overflow, not from
  // lack of room.
  const size_t cap = 16;
  JsonOut o = JsonOut_open(b.data(), cap);
  JsonOut_string(o, "a", "1");  // {"a":"1",  9 bytes
  ASSERT_TRUE(JsonOut_ok(o));
  JsonOut_string(o, "long", "12345");  // would need 16 more
  EXPECT_FALSE(JsonOut_ok(o));
  JsonOut_string(o, nullptr, "2");  // 4 more would fit, but come after the overflow
  JsonOut_beginArray(o, nullptr);
  EXPECT_STREQ(b.data(), R"({"a":"1",)");
  // Closing would merely turn the last comma into a brace and needs no extra room, yet it must
  // fail too, or a message missing a member would look complete.
  EXPECT_FALSE(JsonOut_close(o));
  EXPECT_STREQ(b.data(), R"({"a":"1",)");  // not closed either
  EXPECT_TRUE(poisonedFrom(b, cap));

  // Rewinding cuts the text back and takes appends again.
  JsonOut_rewind(o, 5);
  // The first five characters remain, ending in the colon, so the next value is added without a
  // key. The rewind also clears the overflow, which lets the close below succeed.
  EXPECT_STREQ(b.data(), R"({"a":)");
  JsonOut_string(o, nullptr, "2");
  EXPECT_TRUE(JsonOut_close(o));
  EXPECT_STREQ(b.data(), R"({"a":"2"})");
}

TEST(JsonOut, RefusesWhatItCannotExtend) {
  std::array<char, 16> b;
  poison(b);
  JsonOut o = JsonOut_resume(b.data(), 8);  // no terminator within the capacity
  EXPECT_FALSE(JsonOut_ok(o));
  JsonOut_string(o, "k", "v");
  EXPECT_FALSE(JsonOut_close(o));
  EXPECT_TRUE(poisonedFrom(b, 0));
  // A null buffer is accepted at opening and turns the following appends into refusals, so callers
  // need no check of their own before the close.
  JsonOut n = JsonOut_open(nullptr, 8);
  JsonOut_int(n, "k", 1);
  EXPECT_FALSE(JsonOut_close(n));
  JsonOut one = JsonOut_open(b.data(), 1);  // "{" needs 2 bytes
  EXPECT_FALSE(JsonOut_close(one));
  EXPECT_TRUE(poisonedFrom(b, 0));
  // No member: "{" closes as a lone "}", as Json_end does.
  JsonOut empty = JsonOut_open(b.data(), b.size());
  EXPECT_TRUE(JsonOut_close(empty));
  EXPECT_STREQ(b.data(), "}");
}

}  // namespace
