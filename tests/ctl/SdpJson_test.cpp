// The "sdp" object's writer and reader: exact text of each offset form, and
// the reader's table of cases, one row per choice of each option.
#include "myAes67Comm/SdpJson.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "myAes67Comm/kmodule_device.h"

namespace {

// The offset has its top bit set on purpose, so the two text forms differ: the pattern 0x80000001
// is 2147483649 unsigned and -2147483647 signed. The addresses are plain numbers with the first
// octet highest: 0x0A000002 is 10.0.0.2.
constexpr sdpInfo kSdp = {0x0A000002u, 0xEF010203u, 5004, 2, 3, static_cast<int32_t>(0x80000001u)};

// Wraps one "sdp" object in a complete JSON text. A text too long for the 256 bytes is only
// recorded as a failed expectation, so the caller still gets whatever the buffer holds.
std::string written(const sdpInfo& sdp, SdpOffsetText offset) {
  char b[256];
  JsonOut o = JsonOut_open(b, sizeof b);
  SdpJson_write(o, "sdp", sdp, offset);
  EXPECT_TRUE(JsonOut_close(o));
  return b;
}

TEST(SdpJsonWrite, SixStringMembersInOrder) {
  EXPECT_EQ(written(kSdp, SdpOffsetText::kUnsigned),
            R"({"sdp":{"srcIp":"10.0.0.2","dstIp":"239.1.2.3","dstPort":"5004","chNum":"2",)"
            R"("sampleByteNum":"3","rtpTsOffset":"2147483649"}})");
  // The engine's answers: "%d", an offset of 2^31 or more reads back negative.
  EXPECT_EQ(written(kSdp, SdpOffsetText::kSigned),
            R"({"sdp":{"srcIp":"10.0.0.2","dstIp":"239.1.2.3","dstPort":"5004","chNum":"2",)"
            R"("sampleByteNum":"3","rtpTsOffset":"-2147483647"}})");
}

TEST(SdpJsonWrite, DoesNotFitIsSeenAtTheClose) {
  // The 1 is for the terminating null, so need - 1 has room for the characters but not for the
  // null. The buffer itself stays larger than the size given to JsonOut_open.
  const size_t need = written(kSdp, SdpOffsetText::kUnsigned).size() + 1;
  char b[256];
  JsonOut o = JsonOut_open(b, need - 1);
  SdpJson_write(o, "sdp", kSdp, SdpOffsetText::kUnsigned);
  EXPECT_FALSE(JsonOut_close(o));
}

// The six members with the three that vary given as raw JSON text.
std::string request(const char* dstPort, const char* chNum, const char* offset, const char* srcIp = "\"10.0.0.2\"") {
  // The values are pasted in unquoted, so the caller chooses the JSON type: "\"5004\"" gives a
  // string, "5004" a bare number and "{}" an object.
  return std::string(R"({"ops":"sdp","sdp":{"srcIp":)") + srcIp + R"(,"dstIp":"239.1.2.3","dstPort":)" + dstPort +
         R"(,"chNum":)" + chNum + R"(,"sampleByteNum":"3","rtpTsOffset":)" + offset + "}}";
}

// The part of SdpJsonRead that differs between callers. scratchBytes is the size the reader is
// told, not the size of the real buffer, so it must not exceed the 4096 bytes the tests provide.
struct Options {
  SdpObject object;
  SdpValues values;
  SdpField field;
  SdpOffsetRead offset;
  size_t scratchBytes;
};

// The choices each caller makes (engine requests, engine answers,
// controller requests, peer requests, route file).
constexpr Options kEngine{SdpObject::kAny, SdpValues::kAnyAsText, SdpField::kRefuse, SdpOffsetRead::kRefuse, 128};
// Keeps what fits instead of failing: chNum 264 is 0x108 and reads as 8, while an offset beyond 32
// bits stops at the nearer end, so -2147483649 gives 0 here.
constexpr Options kAnswer{SdpObject::kAny, SdpValues::kAnyAsText, SdpField::kLowBits, SdpOffsetRead::kSaturate, 64};
// An offset wider than 32 bits does not fail the read; it sets chNum to 0 as well as the offset.
constexpr Options kController{SdpObject::kWhole, SdpValues::kStrings, SdpField::kZero, SdpOffsetRead::kInvalidate,
                              1500};
// The small scratch matters: the 40-digit port has to overflow it, yet fit the controller's 1500
// bytes.
constexpr Options kPeer{SdpObject::kBrace, SdpValues::kStrings, SdpField::kZero, SdpOffsetRead::kSaturate, 32};
constexpr Options kFile{SdpObject::kAny, SdpValues::kStringsOrNumbers, SdpField::kLowBits, SdpOffsetRead::kSaturate,
                        4096};

// The last three members are compared only when failedKey is null; in a failing row they are
// placeholders. The addresses and sampleByteNum are the same in the rows that read, so they are
// checked as constants.
struct Case {
  const char* name;
  Options how;
  std::string text;
  const char* failedKey;  // null: read
  uint16_t dstPort;
  uint8_t chNum;
  uint32_t offset;
};

TEST(SdpJsonRead, TableOfCases) {
  const std::string wide(40, '1');
  const std::string longIp = "\"" + std::string(40, ' ') + "10.0.0.2\"";
  // The cut falls after the sixth member, so kBrace can still find each value, whereas kWhole
  // needs the closing brace and reports "sdp" itself.
  std::string unterminated = request("\"5004\"", "\"2\"", "\"7\"");
  unterminated.resize(unterminated.size() - 2);  // without "}}"
  // In the "automatic base" row, 0x138c is 5004, the leading zero makes "010" octal 8, and 0x10 is
  // 16.
  const Case cases[] = {
      {"plain, every caller", kEngine, request("\"5004\"", "\"2\"", "\"7\""), nullptr, 5004, 2, 7},
      {"plain, answer", kAnswer, request("\"5004\"", "\"2\"", "\"7\""), nullptr, 5004, 2, 7},
      {"plain, controller", kController, request("\"5004\"", "\"2\"", "\"7\""), nullptr, 5004, 2, 7},
      {"plain, peer", kPeer, request("\"5004\"", "\"2\"", "\"7\""), nullptr, 5004, 2, 7},
      {"plain, file", kFile, request("\"5004\"", "\"2\"", "\"7\""), nullptr, 5004, 2, 7},
      {"automatic base", kController, request("\"0x138c\"", "\"010\"", "\"0x10\""), nullptr, 5004, 8, 16},
      // SdpField: a chNum beyond its byte.
      {"field refused", kEngine, request("\"5004\"", "\"264\"", "\"7\""), "chNum", 5004, 0, 0},
      {"field zero", kController, request("\"5004\"", "\"264\"", "\"7\""), nullptr, 5004, 0, 7},
      {"field zero, peer", kPeer, request("\"-1\"", "\"4294967296\"", "\"7\""), nullptr, 0, 0, 7},
      {"field low bits", kAnswer, request("\"65540\"", "\"264\"", "\"7\""), nullptr, 4, 8, 7},
      {"field low bits, negative", kFile, request("\"-1\"", "\"2\"", "\"7\""), nullptr, 65535, 2, 7},
      // SdpOffsetRead: wider than 32 bits, and negative.
      {"offset refused", kEngine, request("\"5004\"", "\"2\"", "\"4294967296\""), "rtpTsOffset", 5004, 2, 0},
      {"offset negative is its pattern", kEngine, request("\"5004\"", "\"2\"", "\"-1\""), nullptr, 5004, 2,
       0xFFFFFFFFu},
      {"offset invalidates", kController, request("\"5004\"", "\"2\"", "\"4294967296\""), nullptr, 5004, 0, 0},
      {"offset saturates", kPeer, request("\"5004\"", "\"2\"", "\"4294967296\""), nullptr, 5004, 2, 0xFFFFFFFFu},
      {"offset saturates low", kAnswer, request("\"5004\"", "\"2\"", "\"-2147483649\""), nullptr, 5004, 2, 0},
      {"offset unsigned text", kAnswer, request("\"5004\"", "\"2\"", "\"2147483649\""), nullptr, 5004, 2, 0x80000001u},
      // SdpValues: a bare JSON number.
      {"bare number, strings only", kController, request("5004", "\"2\"", "\"7\""), "dstPort", 0, 0, 0},
      {"bare number, file", kFile, request("5004", "2", "7"), nullptr, 5004, 2, 7},
      {"bare number, any as text", kAnswer, request("5004", "\"2\"", "\"7\""), nullptr, 0, 2, 7},
      {"bare number, any as text, refused", kEngine, request("5004", "\"2\"", "\"7\""), "dstPort", 0, 0, 0},
      {"bare address, file", kFile, request("\"5004\"", "\"2\"", "\"7\"", "167772162"), "srcIp", 0, 0, 0},
      {"object member, any as text", kAnswer, request("{}", "\"2\"", "\"7\""), nullptr, 0, 2, 7},
      // SdpObject.
      {"sdp missing", kEngine, R"({"ops":"sdp"})", "sdp", 0, 0, 0},
      {"sdp a string, any", kAnswer, R"({"sdp":"x"})", "srcIp", 0, 0, 0},
      {"sdp a string, brace", kPeer, R"({"sdp":"x"})", "sdp", 0, 0, 0},
      {"sdp unterminated, brace", kPeer, unterminated, nullptr, 5004, 2, 7},
      {"sdp unterminated, whole", kController, unterminated, "sdp", 0, 0, 0},
      // The scratch: a longer value counts as missing.
      {"value longer than the scratch", kPeer, request(("\"" + wide + "\"").c_str(), "\"2\"", "\"7\""), "dstPort", 0, 0,
       0},
      {"value within a larger scratch", kController, request(("\"" + wide + "\"").c_str(), "\"2\"", "\"7\""), nullptr,
       0, 2, 7},
      {"address longer than the scratch", kPeer, request("\"5004\"", "\"2\"", "\"7\"", longIp.c_str()), "srcIp", 0, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.text);
    char scratch[4096];
    // Filled by position, so this order must follow the member order of SdpJsonRead, here and in
    // the round-trip test below.
    const SdpJsonRead how{c.how.object,   c.how.values, c.how.field,       c.how.offset,
                          km_parseDotted, scratch,      c.how.scratchBytes};
    sdpInfo sdp;
    // A nonzero fill exposes a member the reader forgets to write: an untouched dstPort would read
    // 0x5a5a, not the 0 that some rows expect.
    std::memset(&sdp, 0x5a, sizeof sdp);
    const char* failed = nullptr;
    const bool ok = SdpJson_read(c.text.c_str(), how, &sdp, &failed);
    if (c.failedKey != nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(failed, c.failedKey);
      continue;
    }
    // Unlike the expectations, this ends the whole test, so the rows after a failed read are not
    // run.
    ASSERT_TRUE(ok) << (failed != nullptr ? failed : "");
    EXPECT_EQ(sdp.srcIp, 0x0A000002u);
    EXPECT_EQ(sdp.dstIp, 0xEF010203u);
    EXPECT_EQ(sdp.dstPort, c.dstPort);
    EXPECT_EQ(sdp.chNum, c.chNum);
    EXPECT_EQ(sdp.sampleByteNum, 3);
    // The cast compares bit patterns, so the text "-1" matches 0xFFFFFFFF in the table.
    EXPECT_EQ(static_cast<uint32_t>(sdp.rtpTsOffset), c.offset);
  }
}

// What the writer writes, every reader reads back (the engine's "%d" offset
// as well: a negative text is its 32-bit pattern).
TEST(SdpJsonRead, ReadsWhatTheWriterWrites) {
  // Both forms of kSdp's offset must come back as 0x80000001, so a reader that refuses or
  // saturates has to accept negative 32-bit values as well as unsigned ones above 2^31.
  for (const Options& o : {kEngine, kAnswer, kController, kPeer, kFile}) {
    for (SdpOffsetText form : {SdpOffsetText::kSigned, SdpOffsetText::kUnsigned}) {
      const std::string text = written(kSdp, form);
      SCOPED_TRACE(text);
      char scratch[4096];
      const SdpJsonRead how{o.object, o.values, o.field, o.offset, km_parseDotted, scratch, o.scratchBytes};
      sdpInfo sdp{};
      ASSERT_TRUE(SdpJson_read(text.c_str(), how, &sdp, nullptr));
      // A bytewise comparison covers the addresses, port, counts and offset at once, without a
      // table of expected values.
      EXPECT_EQ(std::memcmp(&sdp, &kSdp, sizeof sdp), 0);
    }
  }
}

}  // namespace
