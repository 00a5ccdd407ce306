// SDP builder, SAP packet builder and the SAP receiver's rules.
#include "myAes67Route/sap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Packs dotted parts with the first part in the top byte, so ip(192, 168, 1, 10) is 0xC0A8010A.
// Parts are not masked: a value above 255 would spill into the part to its left.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

constexpr char kZeroClk[] = "00-00-00-00-00-00-00-00";

// The value-initialised struct gives every field a defined start. offset is signed while the
// announced clock offset is an unsigned 32-bit number, so offsets from 2^31 up are written here as
// negative values, for example 4294967295 as -1.
sdpInfo makeSdp(uint32_t src, uint32_t dst, uint16_t port, uint8_t ch, uint8_t bytes, int32_t offset = 0) {
  sdpInfo s{};
  s.srcIp = src;
  s.dstIp = dst;
  s.dstPort = port;
  s.chNum = ch;
  s.sampleByteNum = bytes;
  s.rtpTsOffset = offset;
  return s;
}

// The stream most tests start from. Its 2 channels of 3 bytes are what kAbcText states as L24 and
// "/2", so a change here needs the same change there.
const sdpInfo kAbcSdp = makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 2, 3);

// Serves both as the exact expected builder output and as the template that parser cases edit
// through replaceAll. The edits match literal pieces such as "ptime:1", so rewording a line leaves
// those cases unedited. 6513249 is the hash of "abc", and ptime 1 is 48 frames at 48 per
// millisecond.
const char kAbcText[] =
    "v=0\n"
    "o=- 6513249 6513249 IN IP4 192.168.1.10\n"
    "s=abc\n"
    "c=IN IP4 239.1.2.3/32\n"
    "t=0 0\n"
    "m=audio 5004 RTP/AVP 96\n"
    "a=rtpmap:96 L24/48000/2\n"
    "a=recvonly\n"
    "a=ptime:1\n"
    "a=mediaclk:direct=0\n"
    "a=ts-refclk:ptp=IEEE1588-2008:00-00-00-00-00-00-00-00:0\n";

// Takes the text by returned length, not by its terminator, so a refused build comes back as an
// empty string and a wrong length shows up in the comparisons.
std::string buildText(const sdpInfo& sdp, const char* name, int32_t rate, int32_t frames,
                      const char* clk = kZeroClk) {
  char buf[SDP_TEXT_MAX_BYTES];
  const size_t n = Sdp_buildText(buf, sizeof buf, sdp, name, rate, frames, clk);
  return std::string(buf, n);
}

// Offers the builder the largest datagram and shrinks the vector to the returned length. A refusal
// returns 0 and therefore yields an empty vector.
std::vector<uint8_t> buildPacket(const sdpInfo& sdp, const char* name, int32_t rate, int32_t frames,
                                 bool isDeletion = false) {
  std::vector<uint8_t> out(SAP_MAX_DATAGRAM);
  const size_t n = Sap_buildPacket(out.data(), out.size(), isDeletion, sdp, name, rate, frames, kZeroClk);
  out.resize(n);
  return out;
}

// A SAP datagram around any SDP text, as other senders make them.
std::vector<uint8_t> sapAround(const std::string& text, uint8_t flags = SAP_FLAGS_ANNOUNCE, int authWords = 0,
                               bool ipv6Origin = false) {
  // The second byte counts authentication data in 32-bit words. The hash is the fixed 0x1234
  // whatever the text is, so cases that expect such a datagram to be taken also show that the
  // receiver does not check the hash.
  std::vector<uint8_t> d = {flags, static_cast<uint8_t>(authWords), 0x12, 0x34};
  const int originBytes = ipv6Origin ? 16 : 4;
  for (int i = 0; i < originBytes; ++i) d.push_back(static_cast<uint8_t>(10 + i));
  for (int i = 0; i < authWords * 4; ++i) d.push_back(0x5a);
  const char pt[] = "application/sdp";
  // sizeof counts the terminating zero, so 16 bytes go in. With an IPv4 origin and no
  // authentication data the text then starts at 4 + 4 + 16 = 24.
  d.insert(d.end(), pt, pt + sizeof pt);
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

// Exact-size heap copy, so that AddressSanitizer sees any read past the end.
struct ExactBuffer {
  std::unique_ptr<uint8_t[]> p;
  size_t len;
  // A zero length still allocates one byte, and the copy is skipped because the data pointer of an
  // empty vector may be null, which memcpy must not be given. len stays 0.
  ExactBuffer(const uint8_t* d, size_t n) : p(new uint8_t[n == 0 ? 1 : n]), len(n) {
    if (n) std::memcpy(p.get(), d, n);
  }
};

// SIZE_MAX stands for the whole datagram; any other len must not exceed d.size(), since that many
// bytes are copied from it. The copy is freed on return while callers go on reading out, so a
// result that pointed into the datagram would be a use after free.
bool parse(const std::vector<uint8_t>& d, SapAnnounce* out, size_t len = SIZE_MAX) {
  const size_t n = len == SIZE_MAX ? d.size() : len;
  ExactBuffer b(d.data(), n);
  return Sap_parse(b.p.get(), b.len, out);
}

// The search resumes behind the inserted text, so a replacement that contains the pattern, such as
// "\n" to "\r\n", does not loop. from must not be empty, or the loop would never end. Without a
// match the text comes back unchanged.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// ---------------------------------------------------------------- builder

TEST(SdpNameHash, Cases) {
  // Byte i is added to accumulator i mod 4, with accumulator 0 as the low byte of the result. Each
  // accumulator wraps on its own: twelve 'a' give 0x23 in all four, whereas a carry between them
  // would give 0x24242423.
  const struct {
    const char* name;
    int32_t hash;
  } cases[] = {
      {"", 0},
      {"abc", 6513249},                         // 0x00636261
      {"abcd", 0x64636261},                     // fourth byte fills the top accumulator
      {"abcde", 0x646362C6},                    // 'a' + 'e' = 198 in accumulator 0
      {"aaaaaaaaaaaa", 0x23232323},             // 3 * 'a' = 291 = 35 mod 256
      {"\xff\xff\xff\xff", -1},                 // signed bytes: -1 each
      {"aaa\x80", static_cast<int32_t>(0x80616161u)},  // top bit set: negative
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sdp_nameHash(c.name), c.hash);
  }
  // A null name hashes like an empty one.
  EXPECT_EQ(Sdp_nameHash(nullptr), 0);
}

TEST(SdpBuildText, AbcStreamExactly) {
  // Comparing the whole text pins the order of the lines, the bare line feeds and the one after
  // the last line, which the substring checks in the other tests leave open.
  EXPECT_EQ(buildText(kAbcSdp, "abc", 48000, 48), kAbcText);
}

TEST(SdpBuildText, PtimeLine) {
  // The value is frames * 1000 / rate with six significant digits and no trailing zeros. 48 frames
  // at 44100 are 1.088435 ms and print as 1.08844; 1 frame at 192000 is 0.00520833.
  const struct {
    int32_t frames, rate;
    const char* line;
  } cases[] = {
      {48, 48000, "a=ptime:1\n"},       {6, 48000, "a=ptime:0.125\n"},   {48, 44100, "a=ptime:1.08844\n"},
      {12, 48000, "a=ptime:0.25\n"},    {64, 48000, "a=ptime:1.33333\n"}, {48, 96000, "a=ptime:0.5\n"},
      {96, 96000, "a=ptime:1\n"},       {441, 44100, "a=ptime:10\n"},    {1, 192000, "a=ptime:0.00520833\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames at " + std::to_string(c.rate));
    const std::string text = buildText(kAbcSdp, "abc", c.rate, c.frames);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // The same text must carry the rate in its rtpmap line, followed by the 2 channels of kAbcSdp.
    EXPECT_NE(text.find("/" + std::to_string(c.rate) + "/2\n"), std::string::npos) << text;
  }
}

TEST(SdpBuildText, FormatLines) {
  // The expected lines are searched as one block, so their order and adjacency count as well as
  // their content. The number after L is bytes times 8: 2 bytes give L16, 4 give L32. The last
  // case starts at o= to show that srcIp is the address written there.
  const struct {
    const char* what;
    sdpInfo sdp;
    const char* lines;
  } cases[] = {
      {"L16 mono", makeSdp(ip(10, 0, 0, 1), ip(224, 0, 0, 1), 5004, 1, 2),
       "c=IN IP4 224.0.0.1/32\nt=0 0\nm=audio 5004 RTP/AVP 96\na=rtpmap:96 L16/48000/1\n"},
      {"L32 8 ch, top port", makeSdp(ip(255, 255, 255, 255), ip(239, 255, 255, 254), 65535, 8, 4),
       "c=IN IP4 239.255.255.254/32\nt=0 0\nm=audio 65535 RTP/AVP 96\na=rtpmap:96 L32/48000/8\n"},
      {"L8", makeSdp(ip(1, 2, 3, 4), ip(239, 0, 0, 9), 6000, 4, 1),
       "o=- 6513249 6513249 IN IP4 1.2.3.4\ns=abc\nc=IN IP4 239.0.0.9/32\nt=0 0\nm=audio 6000 RTP/AVP 96\n"
       "a=rtpmap:96 L8/48000/4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = buildText(c.sdp, "abc", 48000, 48);
    EXPECT_NE(text.find(c.lines), std::string::npos) << text;
    // The builder ends lines with a line feed alone, although the receiver also takes CRLF.
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
}

TEST(SdpBuildText, ClockIdentityLine) {
  const std::string text = buildText(kAbcSdp, "abc", 48000, 48, "00-1D-C1-FF-FE-12-34-56");
  EXPECT_NE(text.find("\na=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\n"), std::string::npos);
  // A clock text with a line end in it cannot add a line.
  const std::string cut = buildText(kAbcSdp, "abc", 48000, 48, "00-11\na=evil");
  // The clock text is cut at the line end and the closing ":0" still follows, so the line keeps
  // its form.
  EXPECT_NE(cut.find("\na=ts-refclk:ptp=IEEE1588-2008:00-11:0\n"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("evil"), std::string::npos);
}

TEST(SdpBuildText, RefusesMeaninglessPacketTime) {
  char buf[SDP_TEXT_MAX_BYTES];
  // The packet time is frames divided by rate, so neither may be zero or negative. Each case
  // spoils one of the two and keeps the other valid.
  const struct {
    int32_t rate, frames;
  } cases[] = {{0, 48}, {-48000, 48}, {48000, 0}, {48000, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.frames));
    // The fill makes sure that the zero found in buf[0] was written by this very call.
    std::memset(buf, 0xab, sizeof buf);
    EXPECT_EQ(Sdp_buildText(buf, sizeof buf, kAbcSdp, "abc", c.rate, c.frames, kZeroClk), 0u);
    EXPECT_EQ(buf[0], '\0');
  }
}

TEST(SdpBuildText, BoundedByCap) {
  // n leaves out the terminating zero. The builder needs room for it but does not count it in its
  // result, so the smallest cap that works is n + 1 and the value returned is n.
  const size_t n = std::strlen(kAbcText);
  const struct {
    const char* what;
    size_t cap;
    bool fits;
  } cases[] = {{"text and zero", n + 1, true}, {"no room for the zero", n, false}, {"one byte", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer is longer than any cap in the table, so a write beyond cap lands in 0xab bytes
    // that the loop below checks, not outside the allocation.
    std::vector<char> buf(n + 16, static_cast<char>(0xab));
    const size_t got = Sdp_buildText(buf.data(), c.cap, kAbcSdp, "abc", 48000, 48, kZeroClk);
    EXPECT_EQ(got, c.fits ? n : 0u);
    if (c.fits) {
      EXPECT_EQ(std::string(buf.data()), kAbcText);
    } else {
      // With a cap of at least 1 a refusal leaves an empty string, so a caller that ignores the
      // result does not send part of a description.
      EXPECT_EQ(buf[0], '\0');
    }
    for (size_t i = c.cap; i < buf.size(); ++i) ASSERT_EQ(buf[i], static_cast<char>(0xab)) << "written at " << i;
  }
  // With a cap of 0 there is no room even for the terminator, so nothing may be written.
  char one = 'x';
  EXPECT_EQ(Sdp_buildText(&one, 0, kAbcSdp, "abc", 48000, 48, kZeroClk), 0u);
  EXPECT_EQ(one, 'x');
}

TEST(SdpNameLen, CutsSafely) {
  const std::string a63(63, 'a');
  const std::string e = "\xC3\xA9";      // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";  // €, 3 bytes
  // The limit counts bytes, not characters, and a UTF-8 character is kept whole or dropped. 62 'a'
  // plus a 2-byte character make 64, so the cut falls back to 62; with 61 'a' the character ends
  // exactly at 63 and stays. 61 'a' plus 3 bytes also make 64 and give 61.
  const struct {
    const char* what;
    std::string name;
    size_t len;
  } cases[] = {
      {"short", "abc", 3},
      {"63 fit", a63, 63},
      {"64 cut to 63", a63 + "b", 63},
      {"200 cut to 63", std::string(200, 'z'), 63},
      {"2-byte char across the cut", std::string(62, 'a') + e, 62},
      {"2-byte char ends at the cut", std::string(61, 'a') + e + "x", 63},
      {"3-byte char across the cut, 1 in", std::string(62, 'a') + euro, 62},
      {"3-byte char across the cut, 2 in", std::string(61, 'a') + euro, 61},
      {"line feed ends the name", "ab\nc=IN IP4 1.1.1.1", 2},
      {"carriage return ends the name", "ab\rcd", 2},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Sdp_nameLen(c.name.c_str(), SAP_NAME_MAX_CHARS), c.len);
  }
  // A null name has length 0, as an empty one does.
  EXPECT_EQ(Sdp_nameLen(nullptr, SAP_NAME_MAX_CHARS), 0u);
}

TEST(SdpBuildText, LongAndHostileNames) {
  const std::string a63(63, 'a');
  // sent is the part of name that must reach the wire. Sdp_nameLen's rules decide it: at most 63
  // bytes, no split character, and an end at the first line break.
  const struct {
    const char* what;
    std::string name;
    std::string sent;
  } cases[] = {
      {"63 characters", a63, a63},
      {"64 characters", a63 + "b", a63},
      {"300 characters", std::string(300, 'q'), std::string(63, 'q')},
      {"UTF-8 across the cut", std::string(62, 'a') + "\xC3\xA9", std::string(62, 'a')},
      {"line injection", "feed\nc=IN IP4 10.9.9.9/32", "feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = buildText(kAbcSdp, c.name.c_str(), 48000, 48);
    EXPECT_NE(text.find("\ns=" + c.sent + "\n"), std::string::npos) << text;
    // The hash is taken over the cut name, not the one passed in, and fills both number fields of
    // the o= line. Names that differ only behind the cut therefore share their numbers.
    const std::string hash = std::to_string(Sdp_nameHash(c.sent.c_str()));
    EXPECT_NE(text.find("o=- " + hash + " " + hash + " IN IP4"), std::string::npos) << text;
    EXPECT_EQ(text.find("10.9.9.9"), std::string::npos);
    SapAnnounce a;
    // Sends the same name through the packet builder and the receiver, which must read back
    // exactly the cut name.
    ASSERT_TRUE(parse(buildPacket(kAbcSdp, c.name.c_str(), 48000, 48), &a)) << a.reason;
    EXPECT_EQ(std::string(a.name), c.sent);
  }
}

TEST(SapBuildPacket, Header) {
  const struct {
    const char* what;
    bool isDeletion;
    sdpInfo sdp;
    uint8_t head[8];
  } cases[] = {
      {"announce", false, kAbcSdp, {0x20, 0, 0x01, 0x0a, 192, 168, 1, 10}},
      {"deletion", true, kAbcSdp, {0x24, 0, 0x01, 0x0a, 192, 168, 1, 10}},
      {"hash is the low 16 bits", false, makeSdp(ip(10, 1, 0xfe, 0xdc), ip(239, 9, 9, 9), 5004, 8, 2),
       {0x20, 0, 0xfe, 0xdc, 10, 1, 0xfe, 0xdc}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = buildPacket(c.sdp, "abc", 48000, 48, c.isDeletion);
    ASSERT_GT(p.size(), size_t{SAP_HEADER_BYTES});
    EXPECT_EQ(std::memcmp(p.data(), c.head, 8), 0);
    // The 16 bytes compared are the 15 characters and the zero that ends the payload type, so a
    // missing zero fails here.
    EXPECT_EQ(std::memcmp(p.data() + 8, "application/sdp\0", 16), 0);
    const std::string text(p.begin() + SAP_HEADER_BYTES, p.end());
    EXPECT_EQ(text, buildText(c.sdp, "abc", 48000, 48));  // same SDP for a deletion, no zero at the end
  }
  const auto abc = buildPacket(kAbcSdp, "abc", 48000, 48);
  EXPECT_EQ(abc.size(), SAP_HEADER_BYTES + std::strlen(kAbcText));
}

TEST(SapBuildPacket, BoundedByCap) {
  // Unlike the text builder, the packet builder needs no spare byte for a terminator in the
  // caller's buffer: cap equal to the packet size is enough.
  const size_t n = SAP_HEADER_BYTES + std::strlen(kAbcText);
  const struct {
    const char* what;
    size_t cap;
    bool fits;
  } cases[] = {{"exact fit", n, true}, {"one byte short", n - 1, false}, {"header only", 24, false}, {"none", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bytes behind n catch writes past the packet. When a packet is refused the check starts
    // at 0, so not even the header may be left in the buffer.
    std::vector<uint8_t> buf(n + 16, 0xab);
    EXPECT_EQ(Sap_buildPacket(buf.data(), c.cap, false, kAbcSdp, "abc", 48000, 48, kZeroClk), c.fits ? n : 0u);
    const size_t untouchedFrom = c.fits ? n : 0;  // a refused packet writes nothing
    for (size_t i = untouchedFrom; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xab) << "written at " << i;
  }
  // A null output buffer is refused even when the cap claims room.
  EXPECT_EQ(Sap_buildPacket(nullptr, 1500, false, kAbcSdp, "abc", 48000, 48, kZeroClk), 0u);
}

// ---------------------------------------------------------------- receiver

struct ParseCase {
  const char* what;
  std::vector<uint8_t> datagram;
  bool taken;
  const char* reason;  // "" when taken
  // This and the fields below are compared for refused datagrams too. They then hold what was read
  // before the refusal, for instance a name but no rate when the m= line is missing.
  sdpInfo sdp;
  const char* name;
  int32_t rate;
  int32_t frames;
  const char* clk;
};

void checkParse(const ParseCase& c) {
  SCOPED_TRACE(c.what);
  // No field is set here, yet every one is compared after a refusal as well, so each must have a
  // defined value even when parsing stops early.
  SapAnnounce a;
  EXPECT_EQ(parse(c.datagram, &a), c.taken);
  EXPECT_STREQ(a.reason, c.reason);
  EXPECT_EQ(a.sdp.srcIp, c.sdp.srcIp);
  EXPECT_EQ(a.sdp.dstIp, c.sdp.dstIp);
  EXPECT_EQ(a.sdp.dstPort, c.sdp.dstPort);
  EXPECT_EQ(a.sdp.chNum, c.sdp.chNum);
  EXPECT_EQ(a.sdp.sampleByteNum, c.sdp.sampleByteNum);
  EXPECT_EQ(a.sdp.rtpTsOffset, c.sdp.rtpTsOffset);
  EXPECT_STREQ(a.name, c.name);
  EXPECT_EQ(a.sampleRate, c.rate);
  EXPECT_EQ(a.pFrameNum, c.frames);
  EXPECT_STREQ(a.gmClkId, c.clk);
}

TEST(SapParse, OwnAnnouncementsRoundTrip) {
  const struct {
    sdpInfo sdp;
    // The receiver computes frames as the whole part of ptime * (rate / 1000) + 0.01, with an
    // integer division. The 0.01 makes up for the six printed digits: 1.33333 * 48 is 63.99984 and
    // would otherwise be cut to 63. parsedFrames is separate because 44100 becomes 44 per
    // millisecond and loses a frame.
    int32_t rate, frames, parsedFrames;
  } cases[] = {
      {kAbcSdp, 48000, 48, 48},
      {kAbcSdp, 48000, 6, 6},        // ptime 0.125 * 48 + 0.01
      {kAbcSdp, 44100, 48, 47},      // ptime 1.08844 * 44 = 47.89: the rule's integer rate per ms loses it
      {kAbcSdp, 96000, 48, 48},      // 0.5 * 96
      {makeSdp(ip(10, 0, 0, 2), ip(239, 69, 1, 1), 5004, 8, 4, 0), 48000, 12, 12},
      {makeSdp(ip(172, 16, 5, 200), ip(224, 0, 1, 200), 65535, 1, 1, 0), 192000, 48, 48},
      {makeSdp(ip(192, 168, 0, 1), ip(239, 255, 0, 1), 1, 4, 2, 0), 48000, 64, 64},  // 1.33333 * 48 + 0.01 = 64.0098
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames at " + std::to_string(c.rate));
    SapAnnounce a;
    ASSERT_TRUE(parse(buildPacket(c.sdp, "stream one", c.rate, c.frames), &a)) << a.reason;
    // Compares the whole description at once, including rtpTsOffset, which is 0 in all of these
    // cases because the builder announces direct=0.
    EXPECT_EQ(std::memcmp(&a.sdp, &c.sdp, sizeof(sdpInfo)), 0);
    EXPECT_STREQ(a.name, "stream one");
    EXPECT_EQ(a.sampleRate, c.rate);
    EXPECT_EQ(a.pFrameNum, c.parsedFrames);
    EXPECT_STREQ(a.gmClkId, kZeroClk);
    EXPECT_EQ(a.flags, SAP_FLAGS_ANNOUNCE);
    // originIp comes from the SAP header and sdp.srcIp from the o= line. They agree here because
    // the builder writes the same address to both; datagrams from sapAround show them apart.
    EXPECT_EQ(a.originIp, c.sdp.srcIp);
  }
}

TEST(SapParse, HeaderRules) {
  const std::string abc = kAbcText;
  // The expected description when a datagram is refused before any address has been read.
  const sdpInfo none{};
  // The payload type is looked for at offset 8 only. One authentication word moves it to 12 and an
  // IPv6 origin to 20, so both are refused. A bare 24-byte header passes the length check and then
  // fails at the first marker, s=, while 23 bytes are already too short.
  const ParseCase cases[] = {
      {"plain", sapAround(abc), true, "", kAbcSdp, "abc", 48000, 48, kZeroClk},
      {"deletion taken like an announcement", sapAround(abc, SAP_FLAGS_DELETE), true, "", kAbcSdp, "abc", 48000, 48,
       kZeroClk},
      {"authentication data", sapAround(abc, 0x20, 1), false, "no application/sdp at offset 8", none, "", 0, 0, ""},
      {"IPv6 origin", sapAround(abc, 0x30, 0, true), false, "no application/sdp at offset 8", none, "", 0, 0, ""},
      {"payload type without its zero",
       [] {
         auto d = sapAround(std::string(kAbcText));
         // Offset 23 is 8 + 15, the zero behind "application/sdp".
         d[23] = 'x';
         return d;
       }(),
       false, "no application/sdp at offset 8", none, "", 0, 0, ""},
      {"other payload type", [] {
         auto d = sapAround(std::string(kAbcText));
         // Writes the 15 characters without a terminator, so the zero at offset 23 stays and only
         // the name of the type is wrong.
         std::memcpy(d.data() + 8, "application/sdx", 15);
         return d;
       }(),
       false, "no application/sdp at offset 8", none, "", 0, 0, ""},
      {"header only", sapAround(""), false, "missing s=", none, "", 0, 0, ""},
      {"23 bytes", std::vector<uint8_t>(23, 0), false, "shorter than the SAP header", none, "", 0, 0, ""},
  };
  for (const auto& c : cases) checkParse(c);
  SapAnnounce a;
  EXPECT_FALSE(Sap_parse(nullptr, 100, &a));
  // The text is a valid description followed by blanks, so the length is the only ground for
  // refusing it.
  std::vector<uint8_t> big = sapAround(abc + std::string(SAP_MAX_DATAGRAM, ' '));
  EXPECT_FALSE(parse(big, &a));
  EXPECT_STREQ(a.reason, "longer than a datagram");
}

TEST(SapParse, MarkerRules) {
  const std::string abc = kAbcText;
  const sdpInfo none{};
  // Removes a whole line by replacing it with nothing. The argument must include the line feed and
  // match kAbcText exactly.
  const auto without = [&](const char* line) { return sapAround(replaceAll(abc, line, "")); };
  // A number out of range is stored as 0 and not cut to the width of its field. Otherwise 258
  // channels would become 2 in a byte and pass as valid. Zero then fails the validity check.
  sdpInfo noPort = kAbcSdp;
  noPort.dstPort = 0;
  // Frames follow ptime * (rate / 1000) + 0.01 cut to a whole number: 0.125 * 48 + 0.01 is 6.01
  // and gives 6. A missing number, nan, a negative or a huge ptime gives 0 frames, yet the
  // datagram is still taken. The clock offset is unsigned 32-bit in decimal, 0x hex or
  // leading-zero octal: 010 is 8, 4294967295 is stored as -1, and 4294967296 is refused. Sample
  // bytes are bits / 8 rounded down, so L20 gives 2.
  const ParseCase cases[] = {
      {"ptime 1 at 44.1 kHz -> 44 frames",
       sapAround(replaceAll(abc, "L24/48000/2", "L24/44100/2")), true, "", kAbcSdp, "abc", 44100, 44, kZeroClk},
      {"ptime 0.125 at 48 kHz -> 6", sapAround(replaceAll(abc, "ptime:1", "ptime:0.125")), true, "", kAbcSdp, "abc",
       48000, 6, kZeroClk},
      {"ptime 0.333 at 48 kHz -> 15 (15.984 + 0.01)", sapAround(replaceAll(abc, "ptime:1", "ptime:0.333")), true, "",
       kAbcSdp, "abc", 48000, 15, kZeroClk},
      {"ptime without a number -> 0 frames", sapAround(replaceAll(abc, "ptime:1", "ptime:")), true, "", kAbcSdp,
       "abc", 48000, 0, kZeroClk},
      {"ptime 1e30 -> no frame count", sapAround(replaceAll(abc, "ptime:1", "ptime:1e30")), true, "", kAbcSdp, "abc",
       48000, 0, kZeroClk},
      {"ptime nan", sapAround(replaceAll(abc, "ptime:1", "ptime:nan")), true, "", kAbcSdp, "abc", 48000, 0, kZeroClk},
      {"ptime negative", sapAround(replaceAll(abc, "ptime:1", "ptime:-1")), true, "", kAbcSdp, "abc", 48000, 0,
       kZeroClk},
      {"mediaclk offset taken over",
       sapAround(replaceAll(abc, "direct=0", "direct=963214424")), true, "",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 2, 3, 963214424), "abc", 48000, 48, kZeroClk},
      {"mediaclk hex", sapAround(replaceAll(abc, "direct=0", "direct=0x10")), true, "",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 2, 3, 16), "abc", 48000, 48, kZeroClk},
      {"mediaclk octal", sapAround(replaceAll(abc, "direct=0", "direct=010")), true, "",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 2, 3, 8), "abc", 48000, 48, kZeroClk},
      {"mediaclk 2^32-1", sapAround(replaceAll(abc, "direct=0", "direct=4294967295")), true, "",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 2, 3, -1), "abc", 48000, 48, kZeroClk},
      {"mediaclk 2^32 refused", sapAround(replaceAll(abc, "direct=0", "direct=4294967296")), false,
       "invalid rtpTsOffset", kAbcSdp, "abc", 48000, 48, kZeroClk},
      {"mediaclk negative refused", sapAround(replaceAll(abc, "direct=0", "direct=-1")), false, "invalid rtpTsOffset",
       kAbcSdp, "abc", 48000, 48, kZeroClk},
      {"mediaclk with a rate parameter", sapAround(replaceAll(abc, "direct=0", "direct=77;rate=48000")), true, "",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 2, 3, 77), "abc", 48000, 48, kZeroClk},
      {"port in hex", sapAround(replaceAll(abc, "audio 5004", "audio 0x138c")), true, "", kAbcSdp, "abc", 48000, 48,
       kZeroClk},
      {"port 65536 is no port", sapAround(replaceAll(abc, "audio 5004", "audio 65536")), false, "invalid sdpInfo",
       noPort, "abc", 48000, 48, kZeroClk},
      {"chNum 258 is not 2", sapAround(replaceAll(abc, "48000/2", "48000/258")), false, "invalid sdpInfo",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 0, 3), "abc", 48000, 48, kZeroClk},
      {"chNum 9", sapAround(replaceAll(abc, "48000/2", "48000/9")), false, "invalid sdpInfo",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 0, 3), "abc", 48000, 48, kZeroClk},
      {"L20 -> 2 bytes", sapAround(replaceAll(abc, "L24", "L20")), true, "",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 2, 2), "abc", 48000, 48, kZeroClk},
      {"L40 is 5 bytes", sapAround(replaceAll(abc, "L24", "L40")), false, "invalid sdpInfo",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 2, 0), "abc", 48000, 48, kZeroClk},
      {"address part above 255", sapAround(replaceAll(abc, "239.1.2.3/", "239.1.2.259/")), false, "invalid sdpInfo",
       makeSdp(ip(192, 168, 1, 10), 0, 5004, 2, 3), "abc", 48000, 48, kZeroClk},
      {"host name for an address", sapAround(replaceAll(abc, "IN IP4 192.168.1.10", "IN IP4 host.example")), false,
       "invalid sdpInfo", makeSdp(0, ip(239, 1, 2, 3), 5004, 2, 3), "abc", 48000, 48, kZeroClk},
      {"missing s=", without("s=abc\n"), false, "missing s=", none, "", 0, 0, ""},
      {"missing c=", without("c=IN IP4 239.1.2.3/32\n"), false, "missing c=IN IP4",
       makeSdp(ip(192, 168, 1, 10), 0, 0, 0, 0), "abc", 0, 0, ""},
      {"missing m=audio", without("m=audio 5004 RTP/AVP 96\n"), false, "missing m=audio",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 0, 0, 0), "abc", 0, 0, ""},
      {"missing ptime", without("a=ptime:1\n"), false, "missing a=ptime:", kAbcSdp, "abc", 48000, 0, ""},
      {"missing ts-refclk", without("a=ts-refclk:ptp=IEEE1588-2008:00-00-00-00-00-00-00-00:0\n"), false,
       "missing a=ts-refclk:ptp=IEEE1588-2008:", kAbcSdp, "abc", 48000, 48, ""},
      {"missing mediaclk", without("a=mediaclk:direct=0\n"), false, "missing a=mediaclk:direct=", kAbcSdp, "abc",
       48000, 48, kZeroClk},
  };
  // The expected values also fix the order of evaluation. A missing marker stops the parse, so
  // what it would have supplied stays empty: without ts-refclk the frame count is there but the
  // clock identity is not. The validity of the description is judged after the markers are read,
  // which is why "invalid sdpInfo" cases carry a name, rate, frames and clock.
  for (const auto& c : cases) checkParse(c);
}

// " L" inside the name is the first occurrence: bits come from the name, and
// the slashes after it are the c= TTL and the rtpmap's.
TEST(SapParse, LInsideTheName) {
  const std::string abc = kAbcText;
  // The rate misread from the name or from "/32" also feeds the frame count: 32 / 1000 is 0 per
  // millisecond, so ptime 1 gives 0 frames, while 44100 from the last name gives 44. With 0 bytes
  // or 0 channels the description is invalid and no stream is taken.
  const ParseCase cases[] = {
      // "s=Feed L2" -> bits 2 -> 0 bytes; rate after the "/" of "/32"; chNum after "RTP/", which reads "AVP" -> 0.
      {"Feed L2", sapAround(replaceAll(abc, "s=abc", "s=Feed L2")), false, "invalid sdpInfo",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 0, 0), "Feed L2", 32, 0, kZeroClk},
      // "s=Stage L/R" -> bits 0; rate after "/R" reads 0; chNum after "/32" is 32, out of range.
      {"Stage L/R", sapAround(replaceAll(abc, "s=abc", "s=Stage L/R")), false, "invalid sdpInfo",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 0, 0), "Stage L/R", 0, 0, kZeroClk},
      // A name that happens to look right is read from the name: L16/44100/1.
      {"Mix L16/44100/1", sapAround(replaceAll(abc, "s=abc", "s=Mix L16/44100/1")), true, "",
       makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 1, 2), "Mix L16/44100/1", 44100, 44, kZeroClk},
  };
  for (const auto& c : cases) checkParse(c);
}

// Texts in the shapes other AES67 equipment sends.
TEST(SapParse, RealDeviceShapes) {
  // Here the clock lines stand before m=, rtpmap and ptime, the reverse of kAbcText for some of
  // them. The markers must therefore be found wherever they stand, not one after the other in a
  // fixed order.
  const std::string sessionBlock =
      "v=0\n"
      "o=- 1311738121 1311738122 IN IP4 192.168.10.20\n"
      "s=Stage box 1 : 32\n"
      "i=8 channels: In 1, In 2, In 3, In 4, In 5, In 6, In 7, In 8\n"
      "c=IN IP4 239.69.10.20/32\n"
      "t=0 0\n"
      "a=clock-domain:PTPv2 0\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-0A-12-34:0\n"
      "a=mediaclk:direct=1414822190\n"
      "a=recvonly\n"
      "m=audio 5004 RTP/AVP 98\n"
      "a=rtpmap:98 L24/48000/8\n"
      "a=ptime:1\n"
      "a=framecount:48\n"
      "a=sync-time:0\n";
  // Here c= comes after m=, and the offset is written in hex at the largest positive int32 value.
  // The expected 6 frames are 0.125 * 48 + 0.01, cut to a whole number.
  const std::string mediaLevel =
      "v=0\n"
      "o=- 20518 0 IN IP4 10.0.40.7\n"
      "s=Console out\n"
      "t=0 0\n"
      "m=audio 5006 RTP/AVP 97\n"
      "c=IN IP4 239.10.0.7/32\n"
      "a=rtpmap:97 L16/48000/4\n"
      "a=framecount:6\n"
      "a=ptime:0.125\n"
      "a=clock-domain:PTPv2 0\n"
      "a=ts-refclk:ptp=IEEE1588-2008:AC-DE-48-FF-FE-23-45-67:0\n"
      "a=mediaclk:direct=0x7fffffff\n";
  // Two streams in one description: the first occurrence of every marker wins,
  // so the second m= block never counts.
  const std::string twoMedia =
      "v=0\n"
      "o=- 1 1 IN IP4 10.1.1.1\n"
      "s=Pair\n"
      "t=0 0\n"
      "m=audio 5004 RTP/AVP 96\n"
      "c=IN IP4 239.1.1.1/32\n"
      "a=rtpmap:96 L24/48000/2\n"
      "a=ptime:1\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-00-00-FF-FE-00-00-01:0\n"
      "a=mediaclk:direct=100\n"
      "m=audio 5006 RTP/AVP 97\n"
      "c=IN IP4 239.1.1.2/32\n"
      "a=rtpmap:97 L16/48000/8\n"
      "a=ptime:4\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-00-00-FF-FE-00-00-02:0\n"
      "a=mediaclk:direct=200\n";
  // An IPv6 o= line: " IN IP4 " first occurs nowhere ("c=IN IP4" has no blank before IN).
  const std::string ip6Owner = replaceAll(kAbcText, "IN IP4 192.168.1.10", "IN IP6 fe80::1");
  // The origin line's IN IP4 comes first: the o= address is srcIp even when a
  // session-level c= line sits before m=.
  const ParseCase cases[] = {
      {"session-level attribute block", sapAround(sessionBlock), true, "",
       makeSdp(ip(192, 168, 10, 20), ip(239, 69, 10, 20), 5004, 8, 3, 1414822190), "Stage box 1 : 32", 48000, 48,
       "00-1D-C1-FF-FE-0A-12-34"},
      {"media-level c=, 6 frames", sapAround(mediaLevel), true, "",
       makeSdp(ip(10, 0, 40, 7), ip(239, 10, 0, 7), 5006, 4, 2, 0x7fffffff), "Console out", 48000, 6,
       "AC-DE-48-FF-FE-23-45-67"},
      {"two m= lines", sapAround(twoMedia), true, "", makeSdp(ip(10, 1, 1, 1), ip(239, 1, 1, 1), 5004, 2, 3, 100),
       "Pair", 48000, 48, "00-00-00-FF-FE-00-00-01"},
      {"CRLF line ends", sapAround(replaceAll(sessionBlock, "\n", "\r\n")), true, "",
       makeSdp(ip(192, 168, 10, 20), ip(239, 69, 10, 20), 5004, 8, 3, 1414822190), "Stage box 1 : 32", 48000, 48,
       "00-1D-C1-FF-FE-0A-12-34"},
      {"IPv6 owner", sapAround(ip6Owner), false, "missing IN IP4", sdpInfo{}, "abc", 0, 0, ""},
      {"zero byte inside the text", sapAround(replaceAll(kAbcText, "t=0 0\n", std::string("t=0 0\n\0\n", 8))), true, "",
       kAbcSdp, "abc", 48000, 48, kZeroClk},
      {"zero byte in the name", sapAround(replaceAll(kAbcText, "s=abc", std::string("s=ab\0c", 6))), true, "", kAbcSdp,
       "ab", 48000, 48, kZeroClk},
      {"short clock identity", sapAround(replaceAll(kAbcText, "2008:00-00-00-00-00-00-00-00:0", "2008:traceable")),
       true, "", kAbcSdp, "abc", 48000, 48, "traceable"},
  };
  // The CRLF case shows that a carriage return does not end up in the name or the clock identity.
  // The zero-byte strings are built with explicit lengths because construction from a plain
  // literal would stop at the zero; the markers behind that byte must still be found. A clock
  // identity such as "traceable" is taken although it is not in the eight-group form.
  for (const auto& c : cases) checkParse(c);
}

// Every prefix of a datagram is refused, or taken with the same stream,
// without a read past its end (exact-size buffers for AddressSanitizer).
TEST(SapParse, EveryTruncation) {
  const std::string marker = "a=ts-refclk:ptp=IEEE1588-2008:";
  const struct {
    const char* what;
    std::vector<uint8_t> datagram;
  } cases[] = {
      {"own abc packet", buildPacket(kAbcSdp, "abc", 48000, 48)},
      {"own packet, long name", buildPacket(kAbcSdp, std::string(80, 'n').c_str(), 44100, 48)},
      {"text with the clock line last but one",
       sapAround(replaceAll(kAbcText, "a=mediaclk:direct=0\n", "") + "a=mediaclk:direct=0\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SapAnnounce full;
    // The complete datagram must be taken first: its result is the reference for the prefixes, and
    // it shows that the markers searched for below are present, so find does not return npos.
    ASSERT_TRUE(parse(c.datagram, &full)) << full.reason;
    const std::string all(c.datagram.begin(), c.datagram.end());
    // Prefixes that hold every marker whole are taken; the last marker decides.
    size_t lastNeeded = 0;
    for (const char* m : {"s=", " IN IP4 ", "c=IN IP4 ", "m=audio ", " L", "a=ptime:", "a=ts-refclk:ptp=IEEE1588-2008:",
                          "a=mediaclk:direct="}) {
      // Keeps the largest end offset of all first occurrences. In the builder's own text that is
      // the ts-refclk marker; in the third case the mediaclk line has been moved behind it, so the
      // other value is the one being cut.
      lastNeeded = std::max(lastNeeded, all.find(m, SAP_HEADER_BYTES) + std::strlen(m));
    }
    // ... but each value must also be read whole: the end of the line after the last marker.
    const size_t lastLineEnd = all.find('\n', lastNeeded);
    // Runs from the empty datagram up to and including the full one. A length equal to lastLineEnd
    // already holds the last value whole, because the line feed itself is not needed.
    for (size_t len = 0; len <= c.datagram.size(); ++len) {
      SapAnnounce a;
      const bool taken = parse(c.datagram, &a, len);
      if (len < lastNeeded) {
        // One missing byte in the last marker is enough for a refusal.
        ASSERT_FALSE(taken) << "len " << len;
        continue;
      }
      if (len < lastLineEnd) continue;  // a cut value: taken or not, only no overread
      ASSERT_TRUE(taken) << "len " << len << " " << a.reason;
      // From here on a shorter datagram must give the same stream as the full one, not merely be
      // taken.
      ASSERT_EQ(std::memcmp(&a.sdp, &full.sdp, sizeof(sdpInfo)), 0) << "len " << len;
    }
  }
}

// ---------------------------------------------------------------- matching

struct RxEntry {  // the shape of a receive entry: description, slots, flags
  // Puts the description at a non-zero offset, so a search that ignored the offset or entry size
  // in SapRxTable would read the wrong bytes.
  uint32_t pad;
  sdpInfo sdp;
  // A negative id marks an unused slot, and only the first chNum slots count.
  int32_t rtpChIdArr[8];
  int32_t keepAliveMs;
  // entryInUse does not look at this flag, and entries match while it is 0.
  uint8_t active;
};

// The validity check has to come first: it limits chNum to 8, which keeps the loop inside
// rtpChIdArr.
bool entryInUse(const void* e) {
  const auto* r = static_cast<const RxEntry*>(e);
  if (!Sap_isValidSdp(r->sdp)) return false;
  for (int k = 0; k < r->sdp.chNum; ++k) {
    if (r->rtpChIdArr[k] >= 0) return true;
  }
  return false;
}

// A slot0 of -1 makes a free entry, since the other slots are -1 as well. pad and keepAliveMs get
// recognisable values so that a stray write to them shows up.
RxEntry entry(const sdpInfo& sdp, int32_t slot0) {
  RxEntry e{};
  e.pad = 0xabababab;
  e.sdp = sdp;
  for (auto& s : e.rtpChIdArr) s = -1;
  e.rtpChIdArr[0] = slot0;
  e.keepAliveMs = 77;
  return e;
}

// The table only points at the caller's entries, so they must outlive it, and n must not exceed
// their number. Passing nullptr for inUse leaves the choice to the description alone.
SapRxTable tableOf(RxEntry* e, int n, bool (*inUse)(const void*) = entryInUse) {
  return SapRxTable{e, sizeof(RxEntry), offsetof(RxEntry, sdp), n, inUse};
}

TEST(SapFindMatch, Cases) {
  const sdpInfo want = makeSdp(ip(10, 0, 0, 9), ip(239, 1, 2, 3), 5004, 2, 3, 1234);
  const sdpInfo sameStream = makeSdp(ip(10, 0, 0, 1), ip(239, 1, 2, 3), 5004, 2, 3, 99);  // other src, offset
  // Each mismatch case changes one of the four compared fields: destination address, port,
  // channels or sample bytes. Its entry is in use, so the changed field is the only reason for -1.
  const struct {
    const char* what;
    std::vector<RxEntry> entries;
    int expect;
  } cases[] = {
      {"srcIp and offset are not compared", {entry(sameStream, 0)}, 0},
      {"first of two", {entry(makeSdp(1, 2, 3, 1, 1), 0), entry(sameStream, 4), entry(sameStream, 5)}, 1},
      {"free entry skipped", {entry(sameStream, -1), entry(sameStream, 3)}, 1},
      {"other dstIp", {entry(makeSdp(1, ip(239, 1, 2, 4), 5004, 2, 3), 0)}, -1},
      {"other dstPort", {entry(makeSdp(1, ip(239, 1, 2, 3), 5006, 2, 3), 0)}, -1},
      {"other chNum", {entry(makeSdp(1, ip(239, 1, 2, 3), 5004, 1, 3), 0)}, -1},
      {"other sampleByteNum", {entry(makeSdp(1, ip(239, 1, 2, 3), 5004, 2, 2), 0)}, -1},
      {"empty table", {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases are const but the table takes a pointer to mutable entries, hence the copy.
    auto entries = c.entries;
    EXPECT_EQ(Sap_findMatch(want, tableOf(entries.data(), static_cast<int>(entries.size()))), c.expect);
  }
  // Without a predicate a valid description counts as in use.
  RxEntry e[2] = {entry(sdpInfo{}, 0), entry(sameStream, -1)};
  // Entry 0 has a used slot but an all-zero description, entry 1 a valid description but no used
  // slot. Getting 1 shows that the slots play no part without a predicate.
  EXPECT_EQ(Sap_findMatch(want, tableOf(e, 2, nullptr)), 1);
  EXPECT_EQ(Sap_findMatch(want, tableOf(e, 1, nullptr)), -1);  // count bounds the search
  // A null entry pointer is not followed even though the count says 4.
  EXPECT_EQ(Sap_findMatch(want, SapRxTable{nullptr, sizeof(RxEntry), 0, 4, nullptr}), -1);
}

TEST(SapReceive, UpdatesOnlyTheMatchingEntry) {
  // The same stream as kAbcSdp by the four matching fields, but with another source address and an
  // offset of 555, so an applied update is visible in both.
  const sdpInfo held = makeSdp(ip(10, 0, 0, 1), ip(239, 1, 2, 3), 5004, 2, 3, 555);
  // expect is the index of the updated entry, or -1 when nothing was updated, and after is the
  // description entry 1 must then hold. The offset 4000000000 fits in 32 unsigned bits and is
  // stored as -294967296.
  const struct {
    const char* what;
    std::vector<uint8_t> datagram;
    int expect;
    sdpInfo after;
  } cases[] = {
      // Our own announcement carries direct=0: the receiver's offset becomes 0.
      {"own announcement", buildPacket(kAbcSdp, "abc", 48000, 48), 1, kAbcSdp},
      {"deletion is applied too", buildPacket(kAbcSdp, "abc", 48000, 48, true), 1, kAbcSdp},
      {"source moved, offset announced",
       sapAround(replaceAll(replaceAll(kAbcText, "192.168.1.10", "192.168.1.77"), "direct=0", "direct=4000000000")), 1,
       makeSdp(ip(192, 168, 1, 77), ip(239, 1, 2, 3), 5004, 2, 3, static_cast<int32_t>(4000000000u))},
      {"other stream", buildPacket(makeSdp(ip(1, 1, 1, 1), ip(239, 1, 2, 9), 5004, 2, 3), "x", 48000, 48), -1, held},
      {"ignored datagram", sapAround(replaceAll(kAbcText, "a=ptime:1\n", "")), -1, held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RxEntry entries[3] = {entry(makeSdp(ip(10, 0, 0, 5), ip(239, 7, 7, 7), 5004, 2, 3), 0), entry(held, 2),
                          entry(held, -1)};  // the third is free: never updated
    RxEntry before[3];
    // Copying bytes also takes over any padding in the entries, which the closing memcmp compares
    // along with the fields.
    std::memcpy(before, entries, sizeof entries);
    ExactBuffer b(c.datagram.data(), c.datagram.size());
    EXPECT_EQ(Sap_receive(b.p.get(), b.len, tableOf(entries, 3)), c.expect);
    EXPECT_EQ(std::memcmp(&entries[1].sdp, &c.after, sizeof(sdpInfo)), 0);
    // Nothing but the matching entry's description changes.
    before[1].sdp = entries[1].sdp;
    // The description of entry 1 was checked above and copied into before, so any difference left
    // is a write to another field or another entry.
    EXPECT_EQ(std::memcmp(before, entries, sizeof entries), 0);
  }
}

TEST(SapIsValidSdp, Cases) {
  // Starts from small non-zero dummies and spoils one field at a time. Channels must be 1 to 8 and
  // sample bytes 1 to 4, while both addresses and the port only have to be non-zero.
  const struct {
    const char* what;
    sdpInfo sdp;
    bool valid;
  } cases[] = {
      {"abc", kAbcSdp, true},
      {"8 ch 4 bytes", makeSdp(1, 2, 3, 8, 4), true},
      {"chNum 0", makeSdp(1, 2, 3, 0, 3), false},
      {"chNum 9", makeSdp(1, 2, 3, 9, 3), false},
      {"bytes 0", makeSdp(1, 2, 3, 2, 0), false},
      {"bytes 5", makeSdp(1, 2, 3, 2, 5), false},
      {"srcIp 0", makeSdp(0, 2, 3, 2, 3), false},
      {"dstIp 0", makeSdp(1, 0, 3, 2, 3), false},
      {"dstPort 0", makeSdp(1, 2, 0, 2, 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Sap_isValidSdp(c.sdp), c.valid);
  }
}

}  // namespace
