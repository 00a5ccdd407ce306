// The RTP paths on real sockets inside private network namespaces (needs
// root): tshark decodes what we send, GStreamer sends to us and receives from
// us, and two engines in two namespaces carry audio sample-exact.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "rtp/RtpNetKit.h"
#include "support/ProgramKit.h"

using namespace rtpnet;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kGroup = 239u << 24 | 70u << 16 | 3u << 8 | 1u;  // 239.70.3.1

std::string tmpPath(const char* what) {
  return "/tmp/sonvex-rtp-" + std::to_string(getpid()) + "-" + what;
}

struct NetLab : ::testing::Test {
  NetnsLab lab{2, "rtp"};
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(lab.ok()) << lab.error();
  }
  sdpInfo mcastSdp(int fromHost, uint8_t chNum, uint8_t sbn, int32_t tsOffset = 0) {
    return sdpInfo{lab.addressHost(fromHost), kGroup, 5004, chNum, sbn, tsOffset};
  }
};

const uint8_t kMac[6] = {};

// tshark, an independent RTP decoder, sees version 2, payload type 96,
// sequence + 1 and timestamp + 48 per packet, SSRC 0, UDP length 308, DSCP 34.
// A tick later than the catch-up allows re-anchors the timestamp to the
// media clock, forward; the engine counts each such resync, so the capture
// may show no more timestamp jumps than the engine counted (none on time).
TEST_F(NetLab, TsharkDecodesOurMulticastRtp) {
  if (!Kit_haveProgram("tshark")) GTEST_SKIP() << "tshark not installed";
  const std::string pcap = tmpPath("tshark.pcap");
  const std::string log = tmpPath("tshark.log");
  const pid_t cap = lab.start(1, "exec tshark -i veth0 -f 'udp port 5004' -c 300 -w " + pcap, log);
  ASSERT_GT(cap, 0);
  ASSERT_TRUE(Kit_waitUntil([&] { return readFile(log).find("Capturing on") != std::string::npos; }, 10000, 20))
      << readFile(log);
  uint64_t resyncs = 0;
  {
    LabEngine a(lab, 0);
    ASSERT_TRUE(a.opened) << a.plat.transport.lastError();
    ASSERT_TRUE(a.start()) << a.e()->reason;
    const int32_t ids[2] = {0, 1};
    ASSERT_TRUE(RtpAudio_setMcastTx(a.e(), 0, mcastSdp(0, 2, 3), ids, kMac)) << a.e()->reason;
    std::this_thread::sleep_for(600ms);
    resyncs = sonvex::ld(a.e()->tm.timing.resyncs);
  }
  lab.stop(cap, SIGINT, 5000);
  std::string out;
  ASSERT_EQ(lab.sh(1, "tshark -r " + pcap +
                          " -d udp.port==5004,rtp -T fields -E separator=, -e rtp.version -e rtp.p_type -e rtp.seq "
                          "-e rtp.timestamp -e rtp.ssrc -e udp.length -e ip.dsfield.dscp -e ip.dst 2>/dev/null",
                   &out),
            0)
      << out;
  std::istringstream lines(out);
  std::string line;
  int packets = 0;
  uint64_t jumps = 0;
  long prevSeq = -1;
  unsigned long long prevTs = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    unsigned version = 0, pt = 0, len = 0, dscp = 0;
    long seq = 0;
    unsigned long long ts = 0, ssrc = 0;
    char dst[32] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%u,%u,%ld,%llu,%llx,%u,%u,%31s", &version, &pt, &seq, &ts, &ssrc, &len, &dscp, dst),
              8)
        << line;
    SCOPED_TRACE(line);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(pt, 96u);
    EXPECT_EQ(ssrc, 0u);
    EXPECT_EQ(len, 308u);
    EXPECT_EQ(dscp, 34u);
    EXPECT_STREQ(dst, dotted(kGroup).c_str());
    if (prevSeq >= 0) {
      EXPECT_EQ(seq, (prevSeq + 1) % 65536);
      const auto step = static_cast<uint32_t>(ts - prevTs);
      if (step != 48) {
        ++jumps;
        EXPECT_GT(step, 48u) << "the timestamp went back or stood";
        EXPECT_LT(step, 48000u) << "a jump of more than a second";
      }
    }
    prevSeq = seq;
    prevTs = ts;
    ++packets;
  }
  std::printf("tshark decoded %d packets, %llu timestamp jumps, %llu resyncs\n", packets,
              static_cast<unsigned long long>(jumps), static_cast<unsigned long long>(resyncs));
  EXPECT_GE(packets, 200);
  EXPECT_LE(jumps, resyncs) << "timestamp jumps the engine did not count as resyncs";
  unlink(pcap.c_str());
  unlink(log.c_str());
}

// GStreamer sends an L24 stereo sine at 48 kHz in 1 ms packets; its RTP
// timestamps start at an offset of its own, which the statistics show as the
// delay and which the test turns into the record's rtpTsOffset, as a user
// sets it from the stream's announced offset. Our capture block then carries
// the sine.
TEST_F(NetLab, GstreamerL24SineArrivesInCapture) {
  if (!Kit_haveProgram("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 not installed";
  LabEngine b(lab, 0);
  ASSERT_TRUE(b.opened) << b.plat.transport.lastError();
  GroupMember join(lab, 0, kGroup);
  ASSERT_TRUE(join.ok());
  ASSERT_TRUE(b.start()) << b.e()->reason;
  ASSERT_TRUE(RtpAudio_setLinkOffset(b.e(), 480, 48000, 48)) << b.e()->reason;
  const int32_t rings[2] = {0, 1};
  ASSERT_TRUE(RtpAudio_setMcastRx(b.e(), 0, mcastSdp(1, 2, 3), rings)) << b.e()->reason;
  ASSERT_TRUE(RtpAudio_setChRx(b.e(), 0, 0));
  ASSERT_TRUE(RtpAudio_setChRx(b.e(), 1, 1));
  const std::string log = tmpPath("gstsend.log");
  const pid_t gst = lab.start(
      1,
      "exec timeout 30 gst-launch-1.0 audiotestsrc is-live=true samplesperbuffer=48 freq=1000 volume=0.5 ! audioconvert ! "
      "audio/x-raw,format=S24BE,rate=48000,channels=2,layout=interleaved ! "
      "rtpL24pay pt=96 min-ptime=1000000 max-ptime=1000000 ! udpsink host=" +
          dotted(kGroup) + " port=5004 ttl-mc=16 multicast-iface=veth0 sync=true",
      log);
  ASSERT_GT(gst, 0);
  const RxStreamStats& st = b.e()->tm.rtp.mcastRx[0].stats;
  Kit_waitUntil([&] { return sonvex::ld(st.total) >= 200; }, 10000, 20);
  ASSERT_GE(sonvex::ld(st.total), 200u) << readFile(log);
  // Delay with offset 0 = now - ts - frames; aim the stream 120 frames behind
  // the media clock, well inside a 480-frame link offset. GStreamer runs at
  // normal priority: on a busy machine some of its packets leave late, so
  // the aim is its packets on time, the least delay of many, not the
  // largest (one late packet while measuring would aim the stream beyond
  // the ring's end).
  const int32_t seen = leastDelayFrames(st, 48, 100);
  ASSERT_NE(seen, INT32_MAX) << "no packet seen";
  const int32_t offset = aimedTsOffset(seen, 120);
  ASSERT_TRUE(RtpAudio_setMcastRx(b.e(), 0, sdpInfo{}, rings));  // inactive: zeroes the statistics
  ASSERT_TRUE(RtpAudio_setMcastRx(b.e(), 0, mcastSdp(1, 2, 3, offset), rings)) << b.e()->reason;
  std::this_thread::sleep_for(300ms);
  b.endpoints.recordFor(1000ms);
  lab.stop(gst);
  const size_t n = b.endpoints.capturedCount.load(std::memory_order_acquire);
  ASSERT_GE(n, 40000u);
  std::vector<double> left, right;
  for (size_t i = 0; i < n; ++i) {
    left.push_back(b.endpoints.captured[i].ch0 / 2147483648.0);
    right.push_back(b.endpoints.captured[i].ch1 / 2147483648.0);
  }
  for (const auto* ch : {&left, &right}) {
    const std::vector<double> w = lastCleanWindow(*ch, 9600);
    ASSERT_FALSE(w.empty()) << "no 200 ms of capture without a gap";
    const Tone t = measureTone(w, 48000);
    std::printf("capture tone %.2f Hz, rms %.4f (offset %d frames, %u packets)\n", t.hz, t.rms, offset,
                sonvex::ld(st.total));
    EXPECT_NEAR(t.hz, 1000.0, 5.0);
    EXPECT_NEAR(t.rms, 0.5 / std::sqrt(2.0), 0.02);
  }
  EXPECT_GT(sonvex::ld(st.total), 600u);
  EXPECT_LT(sonvex::ld(st.exceedDelay), 100u);
  unlink(log.c_str());
}

// Our engine sends a 1 kHz stereo sine at half scale as L24 and as L16; a
// GStreamer depayloader writes it to a WAV file whose tone is checked.
TEST_F(NetLab, GstreamerReceivesOurL24AndL16) {
  if (!Kit_haveProgram("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 not installed";
  const struct {
    const char* name;
    uint8_t sbn;
    const char* encoding;
    const char* depay;
    const char* format;
  } cases[] = {{"L24", 3, "L24", "rtpL24depay", "S24LE"}, {"L16", 2, "L16", "rtpL16depay", "S16LE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = tmpPath((std::string(c.name) + ".wav").c_str());
    const std::string log = tmpPath((std::string(c.name) + ".log").c_str());
    const pid_t gst = lab.start(1,
                                std::string("exec gst-launch-1.0 -e udpsrc address=") + dotted(kGroup) +
                                    " port=5004 multicast-iface=veth0 caps=\"application/x-rtp,media=audio,clock-rate=48000,"
                                    "encoding-name=" + c.encoding + ",channels=2,payload=96\" ! rtpjitterbuffer latency=10 ! " +
                                    c.depay + " ! audioconvert ! audio/x-raw,format=" + c.format +
                                    " ! wavenc ! filesink location=" + wav,
                                log);
    ASSERT_GT(gst, 0);
    ASSERT_TRUE(Kit_waitUntil([&] { return readFile(log).find("PLAYING") != std::string::npos; }, 10000, 20))
        << readFile(log);
    {
      LabEngine a(lab, 0);
      ASSERT_TRUE(a.opened) << a.plat.transport.lastError();
      a.endpoints.signal = RenderSignal::Sine;
      ASSERT_TRUE(a.start()) << a.e()->reason;
      const int32_t ids[2] = {0, 1};
      ASSERT_TRUE(RtpAudio_setMcastTx(a.e(), 0, mcastSdp(0, 2, c.sbn), ids, kMac)) << a.e()->reason;
      std::this_thread::sleep_for(1500ms);
    }
    lab.stop(gst, SIGINT, 5000);
    const std::string data = readFile(wav);
    ASSERT_GT(data.size(), 44u) << readFile(log);
    // RIFF chunks: find "fmt " and "data".
    size_t pos = 12;
    int bits = 0, channels = 0;
    std::string pcm;
    while (pos + 8 <= data.size()) {
      const std::string id = data.substr(pos, 4);
      uint32_t len = 0;
      std::memcpy(&len, data.data() + pos + 4, 4);
      if (id == "fmt ") {
        channels = static_cast<uint8_t>(data[pos + 10]);
        bits = static_cast<uint8_t>(data[pos + 22]);
      } else if (id == "data") {
        pcm = data.substr(pos + 8, std::min<size_t>(len, data.size() - pos - 8));
        break;
      }
      pos += 8 + len + (len & 1);
    }
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(bits, c.sbn * 8);
    const size_t frameBytes = static_cast<size_t>(c.sbn) * 2;
    const size_t frames = pcm.size() / frameBytes;
    ASSERT_GE(frames, 24000u);
    for (int ch = 0; ch < 2; ++ch) {
      std::vector<double> all;
      for (size_t f = 0; f < frames; ++f) {
        const auto* s = reinterpret_cast<const uint8_t*>(pcm.data() + f * frameBytes + static_cast<size_t>(ch) * c.sbn);
        uint32_t u = 0;
        for (int b = 0; b < c.sbn; ++b) u |= static_cast<uint32_t>(s[b]) << (32 - 8 * c.sbn + 8 * b);
        all.push_back(static_cast<int32_t>(u) / 2147483648.0);
      }
      const std::vector<double> x = lastCleanWindow(all, 9600);
      ASSERT_FALSE(x.empty()) << "no 200 ms of the file without a gap";
      const Tone t = measureTone(x, 48000);
      std::printf("%s wav channel %d: %zu frames, %.2f Hz, rms %.4f\n", c.name, ch, frames, t.hz, t.rms);
      EXPECT_NEAR(t.hz, 1000.0, 5.0) << "channel " << ch;
      EXPECT_NEAR(t.rms, 0.5 / std::sqrt(2.0), 0.02) << "channel " << ch;
    }
    unlink(wav.c_str());
    unlink(log.c_str());
  }
}

// Two engines over real sockets: A in one namespace sends a unicast L24
// stream and a multicast 32-bit stream carrying frame labels; B in the other
// captures them. Every frame that arrives is the right one, exactly
// linkOffset - 2 * 48 media frames after A rendered it.
TEST_F(NetLab, TwoEnginesInTwoNamespacesSampleExact) {
  LabEngine a(lab, 0);
  LabEngine b(lab, 1);
  ASSERT_TRUE(a.opened && b.opened);
  GroupMember join(lab, 1, kGroup);
  ASSERT_TRUE(join.ok());
  a.endpoints.signal = RenderSignal::Label;
  ASSERT_TRUE(a.start()) << a.e()->reason;
  ASSERT_TRUE(b.start()) << b.e()->reason;
  const int32_t linkOffset = 480;
  ASSERT_TRUE(RtpAudio_setLinkOffset(b.e(), linkOffset, 48000, 48)) << b.e()->reason;
  const int32_t ch0[1] = {0}, ch1[1] = {1};
  const sdpInfo ucast{lab.addressHost(0), lab.addressHost(1), 5004, 1, 3, 2};  // B's slot 2
  ASSERT_TRUE(RtpAudio_setUcastTx(a.e(), 0, ucast, ch0, kMac)) << a.e()->reason;
  ASSERT_TRUE(RtpAudio_setMcastTx(a.e(), 0, mcastSdp(0, 1, 4), ch1, kMac)) << a.e()->reason;
  ASSERT_TRUE(RtpAudio_setUcastRx(b.e(), 2, sdpInfo{lab.addressHost(0), lab.addressHost(1), 5004, 1, 3, 0}, ch0))
      << b.e()->reason;
  ASSERT_TRUE(RtpAudio_setMcastRx(b.e(), 0, mcastSdp(0, 1, 4), ch1)) << b.e()->reason;
  ASSERT_TRUE(RtpAudio_setChRx(b.e(), 0, 0));
  ASSERT_TRUE(RtpAudio_setChRx(b.e(), 1, 1));
  std::this_thread::sleep_for(300ms);
  b.endpoints.recordFor(1000ms);
  const size_t n = b.endpoints.capturedCount.load(std::memory_order_acquire);
  ASSERT_GE(n, 40000u);
  const uint32_t delay = static_cast<uint32_t>(linkOffset - 96);
  size_t present0 = 0, present1 = 0;
  for (size_t i = 0; i < n; ++i) {
    const CapturedFrame& f = b.endpoints.captured[i];
    const uint32_t rendered = f.label - delay;
    if (f.ch0 != 0) {
      ++present0;
      // L24 keeps the label's low 24 bits in the top three bytes.
      ASSERT_EQ(static_cast<uint32_t>(f.ch0), (rendered << 8)) << "unicast, capture frame " << f.label;
    }
    if (f.ch1 != 0) {
      ++present1;
      ASSERT_EQ(f.ch1, labelCh1(rendered)) << "multicast, capture frame " << f.label;
    }
  }
  std::printf("captured %zu frames: unicast %zu, multicast %zu present with delay %u\n", n, present0, present1, delay);
  // Loopback veth and a 10 ms link offset: all arrive unless a loaded machine
  // makes an engine resync (which costs a few periods).
  EXPECT_GE(present0, n * 9 / 10);
  EXPECT_GE(present1, n * 9 / 10);
  EXPECT_GE(sonvex::ld(b.e()->tm.rtp.ucastRx[2].stats.total), 1200u);
  EXPECT_GE(sonvex::ld(b.e()->tm.rtp.mcastRx[0].stats.total), 1200u);
}

}  // namespace
