// Independent programs meet our SAP code: tshark decodes what we announce,
// and ffmpeg's SAP announcements go through our receiver's rules.
#include "myAes67Route/sap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// Fields not given here stay zero, rtpTsOffset among them.
sdpInfo makeSdp(uint32_t src, uint32_t dst, uint16_t port, uint8_t ch, uint8_t bytes) {
  sdpInfo s{};
  s.srcIp = src;
  s.dstIp = dst;
  s.dstPort = port;
  s.chNum = ch;
  s.sampleByteNum = bytes;
  return s;
}

// Runs the command through the shell and returns its standard output; error output is included
// where the command itself redirects it. rc becomes the exit code, or -1 if the command could not
// be started or did not exit normally.
std::string runCmd(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command. The pipe has been read to its end by then, so the command cannot
  // hang on a full pipe.
  const int st = pclose(p);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A private folder, removed with what it holds whatever the test's outcome.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array. The result points into it and is copied to path before the array goes out of scope.
    char tmpl[] = "/tmp/sxsap.XXXXXX";
    const char* d = mkdtemp(tmpl);
    path = d ? d : "";
  }
  ~TempDir() {
    // path is empty when the folder could not be made, and then there is nothing to remove.
    if (path.empty()) return;
    int rc = 0;
    runCmd("rm -rf '" + path + "'", &rc);
  }
};

// ---------------------------------------------------------------- pcap

void put16(std::string& s, uint16_t v) {
  // Network byte order, high byte first; put32 builds on this by writing the high half first, so
  // 0x0A4D0001 becomes 0A 4D 00 01.
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v));
}

// One's complement sum of the big-endian 16-bit words. The header must be passed with zeros in its
// checksum field. Carries are folded back in: a sum of 0x2A3F1 becomes 0xA3F1 + 2 = 0xA3F3, and
// the result is its complement 0x5C0C.
uint16_t ipChecksum(const std::string& h) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    sum += static_cast<uint32_t>(static_cast<uint8_t>(h[i]) << 8 | static_cast<uint8_t>(h[i + 1]));
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One Ethernet/IPv4/UDP frame from srcIp:9996 to 239.255.255.255:9875, the
// way the daemon's group socket sends an announcement.
std::string frameOf(const std::vector<uint8_t>& sap, uint32_t srcIp) {
  std::string udp;
  put16(udp, 9996);
  put16(udp, SAP_PORT);
  // The UDP length counts its own 8-byte header.
  put16(udp, static_cast<uint16_t>(8 + sap.size()));
  put16(udp, 0);  // no UDP checksum
  udp.append(sap.begin(), sap.end());

  std::string iph;
  // IP version 4 and a header of five 32-bit words, 20 bytes.
  iph += '\x45';
  // Appended as a char: a string literal holding just a zero byte would add nothing, and the
  // fields after it would shift.
  iph += '\0';
  put16(iph, static_cast<uint16_t>(20 + udp.size()));
  put16(iph, 1);
  put16(iph, 0);
  iph += static_cast<char>(15);  // multicast TTL 15
  // Protocol number 17 is UDP.
  iph += static_cast<char>(17);
  // Holds the place of the checksum at offsets 10 and 11, which can be filled in once the
  // addresses are there.
  put16(iph, 0);
  put32(iph, srcIp);
  put32(iph, SAP_GROUP_IP);
  const uint16_t sum = ipChecksum(iph);
  iph[10] = static_cast<char>(sum >> 8);
  iph[11] = static_cast<char>(sum);

  // 01-00-5E and the low 23 bits of the group.
  std::string eth = {'\x01', '\x00', '\x5e', '\x7f', '\xff', '\xff', '\x02', '\x00', '\x00', '\x00', '\x00', '\x01',
                     '\x08', '\x00'};
  return eth + iph + udp;
}

// The pcap headers are written low byte first on any host. A reader learns the byte order from the
// magic number, which appears here as D4 C3 B2 A1.
void le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

bool writePcap(const std::string& path, const std::vector<std::string>& frames) {
  std::string f;
  le32(f, 0xa1b2c3d4);
  // Two 16-bit fields in one write: major 2 in the low half and minor 4 in the high half, giving
  // 02 00 04 00.
  le32(f, 2 | 4u << 16);  // version 2.4
  le32(f, 0);
  le32(f, 0);
  // The largest number of bytes kept per packet, well above the size of these frames.
  le32(f, 65535);
  le32(f, 1);  // Ethernet
  uint32_t t = 1;
  for (const auto& fr : frames) {
    // Each record starts with seconds and microseconds; the frames are one second apart so that
    // their times rise.
    le32(f, t++);
    le32(f, 0);
    // Captured length and original length are equal, which marks the frame as complete.
    le32(f, static_cast<uint32_t>(fr.size()));
    le32(f, static_cast<uint32_t>(fr.size()));
    f += fr;
  }
  std::ofstream o(path, std::ios::binary);
  o << f;
  return static_cast<bool>(o);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  // getline does not report an empty field after a final separator, so it is added here: "a||"
  // gives "a", "" and "". The tshark lines need this, as their last column is expected to be
  // empty.
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

// ---------------------------------------------------------------- tshark

TEST(SapPeers, TsharkDecodesOurAnnouncements) {
  // Each row gives the input of one packet and then the text tshark should print for it. A row's
  // place in the table is also its frame's place in the capture.
  const struct {
    const char* what;
    bool isDeletion;
    sdpInfo sdp;
    std::string name;
    // These two set the packet time in milliseconds: 6 frames at 48000 Hz are 0.125, and 48 frames
    // at 44100 Hz are 1.08844.
    int32_t rate, frames;
    const char* clk;
    // What tshark must show.
    const char* type;  // sap.flags.t
    const char* hash;
    const char* origin;
    // The session number of "abc" is 0x636261, its bytes read as a little-endian word. For "Studio
    // A" it is the sum of two such words, 0x64757453 + 0x41206F69 = 0xA595E3BC, printed as a
    // signed number and therefore negative.
    const char* owner;
    const char* connection;
    const char* media;
    // An SDP text has several a= lines, and tshark joins repeated values of one field with the
    // aggregator given on its command line.
    const char* attrs;  // joined by '~'
  } cases[] = {
      {"abc stream", false, makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 2, 3), "abc", 48000, 48,
       "00-00-00-00-00-00-00-00", "0", "0x010a", "192.168.1.10", "- 6513249 6513249 IN IP4 192.168.1.10",
       "IN IP4 239.1.2.3/32", "audio 5004 RTP/AVP 96",
       "rtpmap:96 L24/48000/2~recvonly~ptime:1~mediaclk:direct=0~ts-refclk:ptp=IEEE1588-2008:00-00-00-00-00-00-00-00:0"},
      {"abc deletion", true, makeSdp(ip(192, 168, 1, 10), ip(239, 1, 2, 3), 5004, 2, 3), "abc", 48000, 48,
       "00-00-00-00-00-00-00-00", "1", "0x010a", "192.168.1.10", "- 6513249 6513249 IN IP4 192.168.1.10",
       "IN IP4 239.1.2.3/32", "audio 5004 RTP/AVP 96",
       "rtpmap:96 L24/48000/2~recvonly~ptime:1~mediaclk:direct=0~ts-refclk:ptp=IEEE1588-2008:00-00-00-00-00-00-00-00:0"},
      {"L16 8 ch, 6 frames, real clock", false, makeSdp(ip(10, 20, 0xab, 0xcd), ip(239, 69, 0, 1), 6000, 8, 2),
       "Studio A", 48000, 6, "00-1D-C1-FF-FE-12-34-56", "0", "0xabcd", "10.20.171.205",
       "- -1516903492 -1516903492 IN IP4 10.20.171.205", "IN IP4 239.69.0.1/32", "audio 6000 RTP/AVP 96",
       "rtpmap:96 L16/48000/8~recvonly~ptime:0.125~mediaclk:direct=0~ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0"},
      {"44.1 kHz, long name cut", false, makeSdp(ip(172, 16, 0, 1), ip(239, 255, 1, 1), 5004, 1, 4),
       std::string(70, 'x'), 44100, 48, "00-00-00-00-00-00-00-00", "0", "0x0001", "172.16.0.1",
       "- 142639232 142639232 IN IP4 172.16.0.1", "IN IP4 239.255.1.1/32", "audio 5004 RTP/AVP 96",
       "rtpmap:96 L32/44100/1~recvonly~ptime:1.08844~mediaclk:direct=0~ts-refclk:ptp=IEEE1588-2008:00-00-00-00-00-00-00-00:0"},
  };
  std::vector<std::string> frames;
  for (const auto& c : cases) {
    std::vector<uint8_t> p(SAP_MAX_DATAGRAM);
    // The buffer starts at full size and is cut to the length the builder returns. A length of 0
    // leaves it empty and is caught by the next check.
    p.resize(Sap_buildPacket(p.data(), p.size(), c.isDeletion, c.sdp, c.name.c_str(), c.rate, c.frames, c.clk));
    ASSERT_FALSE(p.empty()) << c.what;
    frames.push_back(frameOf(p, c.sdp.srcIp));
  }
  const TempDir tmp;
  const std::string& dir = tmp.path;
  ASSERT_FALSE(dir.empty());
  const std::string pcap = dir + "/sap.pcap";
  ASSERT_TRUE(writePcap(pcap, frames));

  int rc = 0;
  // The order of the -e options fixes the column numbers used below. Error output is dropped so
  // that warnings do not mix with the columns.
  const std::string out = runCmd(
      "tshark -r " + pcap +
          " -T fields -E separator='|' -E aggregator='~' -e sap.flags.v -e sap.flags.a -e sap.flags.t"
          " -e sap.auth.len -e sap.message_identifier_hash -e sap.originating_source -e sap.payload_type"
          " -e sdp.version -e sdp.owner -e sdp.session_name -e sdp.connection_info -e sdp.time -e sdp.media"
          " -e sdp.media_attr -e _ws.expert 2>/dev/null",
      &rc);
  ASSERT_EQ(rc, 0) << "tshark failed (package tshark): " << out;
  const auto lines = split(out, '\n');
  // The output ends in a newline, which split turns into one more empty line, so there may be more
  // lines than cases.
  ASSERT_GE(lines.size(), std::size(cases)) << out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto f = split(lines[i], '|');
    // 15 columns, one for each -e option; a field printing the separator itself would change the
    // count.
    ASSERT_EQ(f.size(), 15u) << lines[i];
    EXPECT_EQ(f[0], "1");  // SAP version 1
    EXPECT_EQ(f[1], "0");  // IPv4 origin
    EXPECT_EQ(f[2], c.type);
    EXPECT_EQ(f[3], "0");
    EXPECT_EQ(f[4], c.hash);
    EXPECT_EQ(f[5], c.origin);
    EXPECT_EQ(f[6], "application/sdp");
    EXPECT_EQ(f[7], "0");
    EXPECT_EQ(f[8], c.owner);
    // The name is expected to be cut to the limit, which matters for the row with 70 characters.
    EXPECT_EQ(f[9], c.name.substr(0, SAP_NAME_MAX_CHARS));
    EXPECT_EQ(f[10], c.connection);
    EXPECT_EQ(f[11], "0 0");
    EXPECT_EQ(f[12], c.media);
    EXPECT_EQ(f[13], c.attrs);
    EXPECT_EQ(f[14], "") << "tshark reports a problem";
  }
}

// ---------------------------------------------------------------- ffmpeg

// A namespace of our own with one veth pair, removed whatever happens.
struct Netns {
  std::string name, ifA, ifB;
  bool ok = false;
  Netns() {
    const std::string pid = std::to_string(getpid());
    name = "sxsap" + pid;
    // Linux takes interface names of up to 15 characters, so the process id fits behind the
    // prefix.
    ifA = "sxsa" + pid;  // at most 11 characters
    ifB = "sxsb" + pid;
    const std::string n = "ip -n " + name + " ";
    const std::string cmds[] = {
        "ip netns add " + name,
        n + "link set lo up",
        n + "link add " + ifA + " type veth peer name " + ifB,
        n + "addr add 10.77.0.1/24 dev " + ifA,
        n + "link set " + ifA + " up",
        n + "link set " + ifB + " up",
        n + "route add 224.0.0.0/4 dev " + ifA,
    };
    // The order counts: the namespace comes before its links, and a link must have its address and
    // be up before the route uses it. The multicast route sends group traffic out of ifA when the
    // sender names no interface.
    for (const auto& c : cmds) {
      int rc = 0;
      runCmd(c + " 2>&1", &rc);
      // Returning early still completes the constructor, so the destructor runs and removes
      // whatever was made.
      if (rc != 0) return;
    }
    ok = true;
  }
  ~Netns() {
    int rc = 0;
    // Deleting the namespace takes the veth pair with it. The exit code is ignored because the
    // namespace may not exist.
    runCmd("ip netns del " + name + " 2>/dev/null", &rc);
  }
};

// A UDP socket on port 9875 inside the namespace, joined to the SAP group:
// the thread that makes it enters the namespace, the socket stays there.
int sapSocketIn(const std::string& ns) {
  // Stays -1 if any step fails.
  int fd = -1;
  std::thread t([&] {
    const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) return;
    // setns moves just the calling thread, so the rest of the test stays in its own network
    // namespace.
    const int entered = setns(nsFd, CLONE_NEWNET);
    close(nsFd);
    if (entered != 0) return;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SAP_PORT);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(SAP_GROUP_IP);
    // Joins on the address of ifA, where ffmpeg's packets go out. Sender and socket share the
    // namespace, and multicast loopback hands the socket its copy.
    m.imr_interface.s_addr = htonl(ip(10, 77, 0, 1));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      // fd has not been set yet, so the socket must be closed here or it would leak.
      close(s);
      return;
    }
    fd = s;
  });
  // The join must come before fd is read, as the thread writes it.
  t.join();
  return fd;
}

// Starts a program without waiting for it and returns its process id, or -1 if fork fails. The
// caller has to reap it.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execvp finds the end of the list by this null pointer. The other entries point into args,
  // which outlives the call.
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDWR);
    // Input and ordinary output go to /dev/null, while error output still reaches the test's own.
    dup2(devNull, 0);
    dup2(devNull, 1);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit leaves the parent's copied buffers and exit handlers
    // alone, and the parent sees status 127.
    _exit(127);
  }
  return pid;
}

TEST(SapPeers, FfmpegAnnouncementFollowsTheRules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  Netns ns;
  ASSERT_TRUE(ns.ok) << "could not make namespace " << ns.name;
  // The socket is open before ffmpeg starts, so the announcement sent at its start is not missed.
  const int fd = sapSocketIn(ns.name);
  ASSERT_GE(fd, 0);

  // 2 s of a stereo L24 stream to 239.1.2.3:5004: announced at start and
  // deleted at exit. timeout bounds it if anything hangs.
  const pid_t ff = spawn({"ip", "netns", "exec", ns.name, "timeout", "15", "ffmpeg", "-hide_banner", "-nostdin",
                          "-loglevel", "error", "-re", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                          "-ac", "2", "-t", "2", "-c:a", "pcm_s24be", "-payload_type", "96", "-f", "sap",
                          "sap://239.1.2.3:5004?announce_addr=239.255.255.255&announce_port=9875&ttl=16"});
  ASSERT_GT(ff, 0);

  std::vector<std::vector<uint8_t>> got;
  bool exited = false;
  int status = 0;
  bool sawDeletion = false;
  // Shorter than ffmpeg's own 15 s limit, so the test stops waiting first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  // Equal to deadline until ffmpeg exits, then moved to 500 ms after the exit, so the smaller of
  // the two ends the loop.
  auto quietUntil = deadline;
  while (std::chrono::steady_clock::now() < std::min(deadline, quietUntil)) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms, so the loop also gets to look at the child when no datagram comes.
    if (poll(&p, 1, 100) == 1) {
      uint8_t buf[SAP_MAX_DATAGRAM];
      const ssize_t n = recv(fd, buf, SAP_MAX_DATAGRAM - 1, 0);  // the daemon takes at most 1499 bytes
      if (n >= 0) {
        got.emplace_back(buf, buf + n);
        // Bit 0x04 of the first SAP byte is the message type; set, it means a deletion.
        sawDeletion = sawDeletion || (n > 0 && (buf[0] & 0x04));
      }
    }
    // The test on exited comes first because a child that has been reaped must not be waited for
    // again.
    if (!exited && waitpid(ff, &status, WNOHANG) == ff) {
      exited = true;
      quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);  // late datagrams
    }
  }
  if (!exited) {
    kill(ff, SIGTERM);
    // Reaps the stopped child. exited stays false, so the check below still reports the timeout.
    waitpid(ff, &status, 0);
  }
  // Closed ahead of the checks, since a failing ASSERT returns from the test at once.
  close(fd);
  ASSERT_TRUE(exited) << "ffmpeg did not finish";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ffmpeg failed";
  ASSERT_FALSE(got.empty()) << "no announcement from ffmpeg";
  EXPECT_TRUE(sawDeletion) << "no deletion from ffmpeg at exit";

  for (const auto& d : got) {
    SCOPED_TRACE(std::string(d.begin(), d.end()));
    // Must hold before the text is cut out, as the iterator would otherwise start past the end.
    ASSERT_GE(d.size(), size_t{SAP_HEADER_BYTES});
    const std::string text(d.begin() + SAP_HEADER_BYTES, d.end());
    // ffmpeg's text as it is: CRLF, o= 127.0.0.1, s=No Name, c= with TTL 16, no a=ptime.
    ASSERT_NE(text.find("\r\n"), std::string::npos);
    ASSERT_EQ(text.find("a=ptime:"), std::string::npos);

    // The first " L" decides the format. Debian 12's ffmpeg writes
    // "a=tool:libavformat LIBAVFORMAT_VERSION" ahead of the rtpmap, so the
    // bits come from "IBAV..." (0), the rate after "RTP/" ("AVP": 0) and chNum
    // after "L24/" (48000: out of range, 0).
    const bool lFromRtpmap = text.find(" L") == text.find("a=rtpmap:96 L") + std::strlen("a=rtpmap:96");
    const uint8_t bytes = lFromRtpmap ? 3 : 0;
    const int32_t rate = lFromRtpmap ? 48000 : 0;
    const uint8_t chNum = lFromRtpmap ? 2 : 0;

    SapAnnounce a;
    // A heap block of exactly the datagram's size, so reading one byte too far leaves the
    // allocation and a memory checker can report it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size()]);
    std::memcpy(exact.get(), d.data(), d.size());
    // Parsing fails on the missing ptime, yet the fields read from the text are filled in and
    // checked below.
    EXPECT_FALSE(Sap_parse(exact.get(), d.size(), &a));
    EXPECT_STREQ(a.reason, "missing a=ptime:");
    EXPECT_STREQ(a.name, "No Name");  // the CR of its line end is not part of the name
    EXPECT_EQ(a.sdp.srcIp, ip(127, 0, 0, 1));
    EXPECT_EQ(a.sdp.dstIp, ip(239, 1, 2, 3));
    EXPECT_EQ(a.sdp.dstPort, 5004);
    EXPECT_EQ(a.sdp.sampleByteNum, bytes);
    EXPECT_EQ(a.sampleRate, rate);
    EXPECT_EQ(a.sdp.chNum, chNum);
    // Taken from the SAP header, which carries the sending interface's address, whereas srcIp
    // above comes from the o= line with 127.0.0.1.
    EXPECT_EQ(a.originIp, ip(10, 77, 0, 1));

    // A receive entry of that very stream is left alone.
    struct {
      sdpInfo sdp;
    } entries[1] = {{makeSdp(ip(10, 77, 0, 9), ip(239, 1, 2, 3), 5004, 2, 3)}};
    const auto before = entries[0];
    EXPECT_EQ(Sap_receive(exact.get(), d.size(), SapRxTable{entries, sizeof entries[0], 0, 1, nullptr}), -1);
    // Compares the whole entry byte by byte, so a change in any field would show.
    EXPECT_EQ(std::memcmp(&before, &entries[0], sizeof before), 0);

    // With the three AES67 lines added, the same text goes the rest of the way
    // by the same rules.
    std::vector<uint8_t> more = d;
    const std::string extra =
        "a=ptime:1\r\na=mediaclk:direct=123\r\na=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0\r\n";
    // The added lines go to the end, so what comes first in ffmpeg's text, and with it the choice
    // of " L", stays the same.
    more.insert(more.end(), extra.begin(), extra.end());
    SapAnnounce b;
    const bool taken = Sap_parse(more.data(), more.size(), &b);
    // The added lines cure just the missing attributes: if the format was not read from the
    // rtpmap, the sample size and channel count are still 0 and the stream is refused.
    EXPECT_EQ(taken, lFromRtpmap) << b.reason;
    EXPECT_STREQ(b.reason, lFromRtpmap ? "" : "invalid sdpInfo");
    EXPECT_EQ(b.sdp.rtpTsOffset, 123);
    EXPECT_STREQ(b.gmClkId, "00-1D-C1-FF-FE-12-34-56");
    // 1 ms at 48000 Hz is 48 frames; with a rate of 0 the result is 0.
    EXPECT_EQ(b.pFrameNum, lFromRtpmap ? 48 : 0);
  }
}

// ---------------------------------------------------------------- SDP file

struct Wav {
  int channels = 0;
  int rate = 0;
  std::vector<int16_t> samples;  // interleaved
};

// Keeps the samples of all channels interleaved, as they are in the file. A file that cannot be
// opened leaves f empty and fails the size check.
bool readWav16(const std::string& path, Wav* w) {
  std::string f;
  if (FILE* in = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) f.append(buf, n);
    std::fclose(in);
  }
  if (f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "WAVE") != 0) return false;
  const auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(f[at + static_cast<size_t>(i)]);
    return v;
  };
  int bits = 0;
  for (size_t at = 12; at + 8 <= f.size();) {
    const std::string id = f.substr(at, 4);
    size_t len = le(at + 4, 4);
    // A writer that streams or is stopped early may leave 0 or 0xffffffff as the length, so the
    // data is then taken to run to the end of the file.
    if (id == "data" && (len == 0 || len == 0xffffffffu || at + 8 + len > f.size())) len = f.size() - at - 8;
    // An incomplete chunk other than data ends the search. For data the length has just been
    // fitted to the file.
    if (at + 8 + len > f.size()) return false;
    if (id == "fmt " && len >= 16) {
      w->channels = static_cast<int>(le(at + 10, 2));
      w->rate = static_cast<int>(le(at + 12, 4));
      bits = static_cast<int>(le(at + 22, 2));
    }
    if (id == "data") {
      if (bits != 16) return false;
      for (size_t i = 0; i + 1 < len; i += 2) w->samples.push_back(static_cast<int16_t>(le(at + 8 + i, 2)));
      // False if no channels were declared, which keeps toneHz and the caller's use of the
      // recording from a count of zero.
      return w->channels > 0;
    }
    at += 8 + len + (len & 1);
  }
  return false;
}

// Rising zero crossings per second of channel 0.
double toneHz(const Wav& w) {
  const size_t frames = w.samples.size() / static_cast<size_t>(w.channels);
  int rising = 0;
  for (size_t i = 1; i < frames; ++i) {
    const int16_t a = w.samples[(i - 1) * static_cast<size_t>(w.channels)];
    const int16_t b = w.samples[i * static_cast<size_t>(w.channels)];
    // Counts one crossing per cycle; a sample of exactly 0 belongs to the upper side, so it is not
    // counted twice.
    if (a < 0 && b >= 0) ++rising;
  }
  // 1000 crossings in 48000 frames at 48000 Hz give 1000 Hz.
  return rising * static_cast<double>(w.rate) / static_cast<double>(frames);
}

// The SDP text we announce, in a file, is all that ffmpeg or GStreamer need to
// receive an AES67 stream of that description (1 ms packets, sent here by
// GStreamer's payloader: our engine's sender is tested with its transport).
TEST(SapPeers, OurSdpFileLetsPeersReceive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const struct {
    const char* what;
    uint8_t bytes, ch;
    const char* gstFormat;  // sender's sample format and payloader
    const char* receiver;   // ffmpeg or gst
  } cases[] = {
      {"L24 stereo into ffmpeg", 3, 2, "S24BE ! rtpL24pay", "ffmpeg"},
      {"L16 mono into GStreamer sdpdemux", 2, 1, "S16BE ! rtpL16pay", "gst"},
      {"L24 8 channels into GStreamer sdpdemux", 3, 8, "S24BE ! rtpL24pay", "gst"},
  };
  // One namespace serves all three cases; each sender is stopped before the next one starts.
  Netns ns;
  ASSERT_TRUE(ns.ok) << "could not make namespace " << ns.name;
  const TempDir tmp;
  const std::string& dir = tmp.path;
  ASSERT_FALSE(dir.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const sdpInfo sdp = makeSdp(ip(10, 77, 0, 1), ip(239, 1, 2, 3), 5004, c.ch, c.bytes);
    char text[SDP_TEXT_MAX_BYTES];
    const size_t n = Sdp_buildText(text, sizeof text, sdp, c.what, 48000, 48, "00-00-00-00-00-00-00-00");
    ASSERT_GT(n, 0u);
    const std::string sdpPath = dir + "/stream.sdp";
    const std::string wavPath = dir + "/got.wav";
    {
      std::ofstream o(sdpPath, std::ios::binary);
      o.write(text, static_cast<std::streamsize>(n));
    }
    // A recording left from the previous case would otherwise pass for this one's.
    std::remove(wavPath.c_str());

    // 48 frames per packet, like our engine; mtu raised so 8 x L24 fits.
    const std::string caps = std::string("audio/x-raw,rate=48000,channels=") + std::to_string(c.ch) +
                             ",layout=interleaved,format=" + c.gstFormat +
                             " pt=96 min-ptime=1000000 max-ptime=1000000 mtu=1500";
    // exec replaces the shell, so the process id returned is the one to signal. The SIGTERM sent
    // later reaches timeout, which passes it on to gst-launch.
    const pid_t sender = spawn({"sh", "-c",
                                "exec ip netns exec " + ns.name +
                                    " timeout 20 gst-launch-1.0 -q audiotestsrc is-live=true samplesperbuffer=48"
                                    " freq=1000 ! audioconvert ! " +
                                    caps + " ! udpsink host=239.1.2.3 port=5004 ttl-mc=16 multicast-iface=" + ns.ifA +
                                    " sync=true >/dev/null 2>&1"});
    ASSERT_GT(sender, 0);
    // Shown in the failure message but not checked: timeout reports 124 when it ends the GStreamer
    // receiver, which is the normal course here.
    int rc = 0;
    std::string out;
    if (std::string(c.receiver) == "ffmpeg") {
      out = runCmd("ip netns exec " + ns.name +
                       " timeout 10 ffmpeg -hide_banner -nostdin -loglevel error -protocol_whitelist file,udp,rtp"
                       " -i " + sdpPath + " -t 1 -c:a pcm_s16le -y " + wavPath + " 2>&1",
                   &rc);
    } else {
      const std::string depay = c.bytes == 2 ? "rtpL16depay" : "rtpL24depay";
      // -e and SIGINT after 2 s so that the WAV header is written.
      out = runCmd("ip netns exec " + ns.name + " timeout -k 5 -s INT 2 gst-launch-1.0 -q -e filesrc location=" +
                       sdpPath + " ! sdpdemux latency=10 ! " + depay +
                       " ! audioconvert ! audio/x-raw,format=S16LE ! wavenc ! filesink location=" + wavPath + " 2>&1",
                   &rc);
    }
    // The sender is stopped and reaped before the first check on the recording, so a failing
    // ASSERT does not leave it running.
    kill(sender, SIGTERM);
    int st = 0;
    waitpid(sender, &st, 0);

    Wav w;
    ASSERT_TRUE(readWav16(wavPath, &w)) << c.receiver << " wrote no WAV: rc " << rc << " " << out;
    EXPECT_EQ(w.channels, c.ch);
    EXPECT_EQ(w.rate, 48000);
    const size_t frames = w.samples.size() / static_cast<size_t>(c.ch);
    EXPECT_GE(frames, 24000u) << "less than 0.5 s received";
    // Over 24000 frames one crossing more or less moves the result by 2 Hz, well inside the
    // tolerance of 50.
    const double hz = toneHz(w);
    EXPECT_NEAR(hz, 1000.0, 50.0) << "the 1 kHz tone did not come through";
  }
}

}  // namespace
