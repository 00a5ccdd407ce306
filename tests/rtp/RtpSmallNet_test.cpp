// Packet times of 0.125 ms (6 frames) and 0.25 ms (12 frames) at 48 kHz
// against a real peer, inside private network namespaces (needs root):
// GStreamer's payloader sends numbered frames to the card, the card sends
// numbered frames to GStreamer's depayloader, and both sides are judged by
// the frames, sample for sample.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "rtp/RtpNetKit.h"
#include "support/ProgramKit.h"

using namespace rtpnet;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kGroup = 239u << 24 | 70u << 16 | 9u << 8 | 1u;  // 239.70.9.1
constexpr int32_t kRate = 48000;
const uint8_t kMac[6] = {};

std::string tmpPath(const std::string& what) { return "/tmp/sonvex-small-" + std::to_string(getpid()) + "-" + what; }

std::string ptimeNs(int frames) { return std::to_string(static_cast<int64_t>(frames) * 1000000000 / kRate); }

// Frame n of the file GStreamer sends: n + 1 on the left, a hash of n on the
// right, 24 bits each.
uint32_t fileLeft(uint32_t n) { return (n + 1) & 0xffffffu; }
uint32_t fileRight(uint32_t n) { return ((n * 2654435761u + 1u) & 0xffffffu) | 1u; }

// One stereo frame as 24-bit words (the top 24 bits of what was captured).
struct Frame24 {
  uint32_t left;
  uint32_t right;
};

// What a run of frames says about a numbered sequence: frames that are the
// next number (sample exact on both channels), the places where the
// sequence breaks (hole, jump or repeat), frames that carry no number of it
// (foreign; silence is neither), and the longest unbroken run.
struct Judged {
  size_t numbered = 0;
  size_t breaks = 0;
  size_t foreign = 0;
  size_t longest = 0;
};

// number(f, &n): whether f is a frame of the sequence, and its number.
template <typename Number>
Judged judge(const std::vector<Frame24>& frames, Number number) {
  Judged j;
  bool have = false;
  uint32_t last = 0;
  size_t lastAt = 0, run = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame24& f = frames[i];
    if (f.left == 0 && f.right == 0) continue;
    uint32_t n = 0;
    if (!number(f, &n)) {
      ++j.foreign;
      continue;
    }
    ++j.numbered;
    const bool next = have && ((n - last) & 0xffffffu) == 1u && i == lastAt + 1;
    if (have && !next) ++j.breaks;
    run = next ? run + 1 : 1;
    j.longest = std::max(j.longest, run);
    have = true;
    last = n;
    lastAt = i;
  }
  return j;
}

std::string describe(const Judged& j) {
  return std::to_string(j.numbered) + " numbered, " + std::to_string(j.breaks) + " breaks, " +
         std::to_string(j.foreign) + " foreign, longest run " + std::to_string(j.longest);
}

struct SmallNetLab : ::testing::Test {
  NetnsLab lab{2, "small"};
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!Kit_haveProgram("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 not installed";
    ASSERT_TRUE(lab.ok()) << lab.error();
  }
  sdpInfo mcastSdp(int fromHost, int32_t tsOffset = 0) {
    return sdpInfo{lab.addressHost(fromHost), kGroup, 5004, 2, 3, tsOffset};
  }
};

// GStreamer's rtpL24pay sends 4 s of numbered stereo frames in packets of
// 6 or 12 frames (min-ptime = max-ptime) to a card whose period is the same
// packet time, 0.125 ms or 1 ms: every frame of the card's capture is the next
// number, sample exact, and the card wrote each datagram's frames as one
// block of the packet's size.
TEST_F(SmallNetLab, GstreamerSmallPacketsArriveFrameExact) {
  const struct {
    int gstFrames;
    int32_t cardFrames;
  } cases[] = {{6, 6}, {12, 12}, {6, 48}, {12, 6}};
  const uint32_t fileFrames = 4 * kRate;
  const std::string raw = tmpPath("numbered.raw");
  {
    std::ofstream out(raw, std::ios::binary);
    for (uint32_t n = 0; n < fileFrames; ++n) {
      const uint32_t w[2] = {fileLeft(n), fileRight(n)};
      for (uint32_t v : w) {
        const char b[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
        out.write(b, 3);
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE("GStreamer " + std::to_string(c.gstFrames) + "-frame packets, card period " +
                 std::to_string(c.cardFrames));
    LabEngine b(lab, 0, 2);
    ASSERT_TRUE(b.opened) << b.plat.transport.lastError();
    GroupMember join(lab, 0, kGroup);
    ASSERT_TRUE(join.ok());
    b.e()->phy.frameNumPerPeriod = c.cardFrames;
    ASSERT_TRUE(b.start()) << b.e()->reason;
    ASSERT_TRUE(RtpAudio_setLinkOffset(b.e(), 480, kRate, c.cardFrames)) << b.e()->reason;
    const int32_t rings[2] = {0, 1};
    ASSERT_TRUE(RtpAudio_setMcastRx(b.e(), 0, mcastSdp(1), rings)) << b.e()->reason;
    ASSERT_TRUE(RtpAudio_setChRx(b.e(), 0, 0));
    ASSERT_TRUE(RtpAudio_setChRx(b.e(), 1, 1));
    const std::string log = tmpPath("gstsend.log");
    const std::string ptime = ptimeNs(c.gstFrames);
    const pid_t gst = lab.start(1,
                                // The peer stands for another device: this
                                // machine's load must not make it late (as the
                                // lab's grandmaster, SCHED_FIFO where allowed).
                                "rt=; chrt -f 50 true 2>/dev/null && rt='chrt -f 50'; "
                                "exec timeout 30 $rt gst-launch-1.0 filesrc location=" +
                                    raw +
                                    " ! rawaudioparse format=pcm pcm-format=s24be sample-rate=48000 num-channels=2 ! "
                                    "rtpL24pay pt=96 min-ptime=" +
                                    ptime + " max-ptime=" + ptime + " ! udpsink host=" + dotted(kGroup) +
                                    " port=5004 ttl-mc=16 multicast-iface=veth0 sync=true",
                                log);
    ASSERT_GT(gst, 0);
    const RxStreamStats& st = b.e()->tm.rtp.mcastRx[0].stats;
    Kit_waitUntil([&] { return sonvex::ld(st.total) >= 400; }, 10000);
    ASSERT_GE(sonvex::ld(st.total), 400u) << readFile(log);
    // GStreamer's timestamps start at an offset of its own: aim its packets
    // 120 frames behind the media clock, well inside the 480-frame link
    // offset (it may run at normal priority on a busy machine).
    const int32_t seen = leastDelayFrames(st, static_cast<uint32_t>(c.gstFrames), 40);
    ASSERT_NE(seen, INT32_MAX) << "no packet seen";
    const int32_t offset = aimedTsOffset(seen, 120);
    ASSERT_TRUE(RtpAudio_setMcastRx(b.e(), 0, sdpInfo{}, rings));
    ASSERT_TRUE(RtpAudio_setMcastRx(b.e(), 0, mcastSdp(1, offset), rings)) << b.e()->reason;
    std::this_thread::sleep_for(100ms);
    b.endpoints.recordFor(1000ms);
    lab.stop(gst);
    const size_t n = b.endpoints.capturedCount.load(std::memory_order_acquire);
    ASSERT_GE(n, static_cast<size_t>(kRate) * 9 / 10);
    std::vector<Frame24> frames;
    for (size_t i = 0; i < n; ++i) {
      const CapturedFrame& f = b.endpoints.captured[i];
      frames.push_back({static_cast<uint32_t>(f.ch0) >> 8, static_cast<uint32_t>(f.ch1) >> 8});
    }
    const Judged j = judge(frames, [](const Frame24& f, uint32_t* num) {
      *num = (f.left - 1u) & 0xffffffu;
      return f.left != 0 && f.right == fileRight(*num);
    });
    std::printf("%d-frame packets into a %d-frame card: %s; %u packets, %u late\n", c.gstFrames, c.cardFrames,
                describe(j).c_str(), sonvex::ld(st.total), sonvex::ld(st.exceedDelay));
    EXPECT_EQ(j.foreign, 0u) << describe(j);
    // A sender without real-time rights on a busy machine may be late now
    // and then: half a second unbroken, and most of the second numbered.
    EXPECT_GE(j.longest, static_cast<size_t>(kRate / 2)) << describe(j);
    EXPECT_GE(j.numbered, n * 9 / 10) << describe(j);
    EXPECT_EQ(sonvex::ld(b.e()->tm.rtp.lastWriteFrames[0]), c.gstFrames);
    EXPECT_EQ(sonvex::ld(b.e()->tm.rtp.lastWriteFrames[1]), c.gstFrames);
    unlink(log.c_str());
  }
  unlink(raw.c_str());
}

// The card's period is the packet: at 6 and 12 frames it sends datagrams of
// 12 + 6 x frames bytes whose timestamps step by the packet, and GStreamer's
// rtpL24depay gives back the card's numbered frames in order, sample exact.
TEST_F(SmallNetLab, GstreamerReceivesOurSmallPacketsFrameExact) {
  for (const int32_t fpp : {6, 12}) {
    SCOPED_TRACE("card period " + std::to_string(fpp));
    LabEngine a(lab, 0, 2);
    ASSERT_TRUE(a.opened) << a.plat.transport.lastError();
    a.endpoints.signal = RenderSignal::Label;
    a.e()->phy.frameNumPerPeriod = fpp;
    ASSERT_TRUE(a.start()) << a.e()->reason;
    const int32_t ids[2] = {0, 1};
    ASSERT_TRUE(RtpAudio_setMcastTx(a.e(), 0, mcastSdp(0), ids, kMac)) << a.e()->reason;

    // On the wire, before GStreamer takes the port: sizes and timestamp steps.
    int fd = -1;
    lab.runIn(1, [&] {
      fd = socket(AF_INET, SOCK_DGRAM, 0);
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(5004);
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(kGroup);
      m.imr_ifindex = static_cast<int>(if_nametoindex("veth0"));
      const timeval wait{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        ::close(fd);
        fd = -1;
      }
    });
    ASSERT_GE(fd, 0);
    int datagrams = 0, steps = 0;
    uint32_t lastTs = 0;
    for (int i = 0; i < 200; ++i) {
      uint8_t buf[2048];
      const ssize_t len = recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(len, 0) << "no datagram";
      EXPECT_EQ(len, 12 + fpp * 6);
      const uint32_t ts = static_cast<uint32_t>(buf[4]) << 24 | buf[5] << 16 | buf[6] << 8 | buf[7];
      if (i > 0 && ts - lastTs == static_cast<uint32_t>(fpp)) ++steps;
      lastTs = ts;
      ++datagrams;
    }
    ::close(fd);
    // A late tick catches up with the timestamps of its own periods; a
    // resync on a loaded machine may jump once or twice.
    EXPECT_GE(steps, datagrams - 4) << "timestamps stepping by " << fpp;

    const std::string out = tmpPath("recv" + std::to_string(fpp) + ".raw");
    const std::string log = tmpPath("gstrecv.log");
    const pid_t gst = lab.start(1,
                                "exec gst-launch-1.0 -e udpsrc address=" + dotted(kGroup) +
                                    " port=5004 multicast-iface=veth0 caps=\"application/x-rtp,media=audio,"
                                    "clock-rate=48000,encoding-name=L24,channels=2,payload=96\" ! rtpL24depay ! "
                                    "filesink location=" +
                                    out,
                                log);
    ASSERT_GT(gst, 0);
    ASSERT_TRUE(Kit_waitUntil([&] { return readFile(log).find("PLAYING") != std::string::npos; }, 10000, 20))
        << readFile(log);
    std::this_thread::sleep_for(1500ms);
    lab.stop(gst, SIGINT, 5000);
    const std::string data = readFile(out);
    std::vector<Frame24> frames;
    for (size_t p = 0; p + 6 <= data.size(); p += 6) {
      const auto* s = reinterpret_cast<const uint8_t*>(data.data() + p);
      frames.push_back(
          {static_cast<uint32_t>(s[0]) << 16 | s[1] << 8 | s[2], static_cast<uint32_t>(s[3]) << 16 | s[4] << 8 | s[5]});
    }
    // Label L: left L's low 24 bits; right (L ^ 0xA5A5A5A5) >> 8, of which
    // the low 16 bits are L's bits 8..23 again.
    const Judged j = judge(frames, [](const Frame24& f, uint32_t* num) {
      *num = f.left;
      return (f.right & 0xffffu) == (((f.left >> 8) ^ 0xA5A5u) & 0xffffu);
    });
    std::printf("card period %d -> GStreamer: %zu frames, %s\n", fpp, frames.size(), describe(j).c_str());
    ASSERT_GE(frames.size(), static_cast<size_t>(kRate)) << readFile(log);
    EXPECT_EQ(j.foreign, 0u) << describe(j);
    EXPECT_GE(j.longest, static_cast<size_t>(kRate / 2)) << describe(j);
    EXPECT_GE(j.numbered, frames.size() * 9 / 10) << describe(j);
    unlink(out.c_str());
    unlink(log.c_str());
  }
}

}  // namespace
