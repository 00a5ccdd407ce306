// Our engine sends a multicast stream; the SDP text we announce for it,
// written to a file, is all that ffmpeg or GStreamer need to receive it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "myAes67Route/sap.h"
#include "rtp/RtpNetKit.h"
#include "support/ProgramKit.h"

using namespace rtpnet;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kGroup = 239u << 24 | 71u << 16 | 6u << 8 | 1u;  // 239.71.6.1

// The process id keeps runs going on at the same time out of each other's files.
std::string tmpPath(const std::string& what) { return "/tmp/sonvex-sap-" + std::to_string(getpid()) + "-" + what; }

// 16-bit PCM WAV: channel count, rate and the samples of one channel (full scale 1.0).
bool readWav16(const std::string& path, int* channels, int* rate, int channel, std::vector<double>* x) {
  // Walks the RIFF chunks until it meets the data chunk. The samples are appended to x, which is
  // not cleared, and a missing file or another format gives false.
  const std::string f = readFile(path);
  if (f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "WAVE") != 0) return false;
  const auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    // Builds the value from its highest byte down. The cast to uint8_t stops bytes from 0x80 up
    // from being sign-extended into the result.
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(f[at + static_cast<size_t>(i)]);
    return v;
  };
  int bits = 0;
  for (size_t at = 12; at + 8 <= f.size();) {
    const std::string id = f.substr(at, 4);
    size_t len = le(at + 4, 4);
    // A writer that was stopped early can leave a length of 0 or one beyond the file's end; the
    // samples then run to the end of the file.
    if (id == "data" && (len == 0 || at + 8 + len > f.size())) len = f.size() - at - 8;
    if (at + 8 + len > f.size()) return false;
    if (id == "fmt " && len >= 16) {
      *channels = static_cast<int>(le(at + 10, 2));
      *rate = static_cast<int>(le(at + 12, 4));
      bits = static_cast<int>(le(at + 22, 2));
    }
    if (id == "data") {
      // bits is still 0 if no fmt chunk came first, so such a file is refused here.
      if (bits != 16 || *channels <= 0 || channel >= *channels) return false;
      const size_t frameBytes = 2 * static_cast<size_t>(*channels);
      // Steps by whole frames, so an incomplete frame at the end is dropped.
      for (size_t i = 0; i + frameBytes <= len; i += frameBytes) {
        x->push_back(static_cast<int16_t>(le(at + 8 + i + 2 * static_cast<size_t>(channel), 2)) / 32768.0);
      }
      return true;
    }
    // Chunks are padded to an even length: one of 5 bytes moves the position by 8 + 5 + 1 = 14.
    at += 8 + len + (len & 1);
  }
  return false;
}

TEST(SapEngine, PeersReceiveOurStreamFromOurSdpFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  NetnsLab lab(2, "sap");
  ASSERT_TRUE(lab.ok()) << lab.error();
  const struct {
    const char* what;
    uint8_t chNum, sampleByteNum;
    const char* receiver;
  } cases[] = {
      {"L24 stereo into ffmpeg", 2, 3, "ffmpeg"},
      {"L16 stereo into GStreamer sdpdemux", 2, 2, "gst"},
      {"L24 8 channels into ffmpeg", 8, 3, "ffmpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The source address is that of host 0, where the engine runs; the receiver runs on host 1.
    const sdpInfo sdp{lab.addressHost(0), kGroup, 5004, c.chNum, c.sampleByteNum, 0};
    char text[SDP_TEXT_MAX_BYTES];
    const size_t n = Sdp_buildText(text, sizeof text, sdp, c.what, 48000, 48, "00-00-00-00-00-00-00-00");
    ASSERT_GT(n, 0u);
    const std::string sdpPath = tmpPath("stream.sdp");
    const std::string wav = tmpPath("got.wav");
    const std::string log = tmpPath("recv.log");
    {
      FILE* f = std::fopen(sdpPath.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(text, 1, n, f), n);
      std::fclose(f);
    }
    // Without this, a receiver that wrote nothing would pass on the previous case's recording.
    unlink(wav.c_str());

    pid_t rx = -1;
    if (std::string(c.receiver) == "ffmpeg") {
      rx = lab.start(1,
                     "exec timeout 20 ffmpeg -hide_banner -nostdin -loglevel info -protocol_whitelist file,udp,rtp -i " +
                         sdpPath + " -t 1 -c:a pcm_s16le -y " + wav,
                     log);
      ASSERT_GT(rx, 0);
      std::this_thread::sleep_for(300ms);  // its sockets are open well before the first packet
    } else {
      const std::string depay = c.sampleByteNum == 2 ? "rtpL16depay" : "rtpL24depay";
      rx = lab.start(1,
                     "exec timeout 20 gst-launch-1.0 -e filesrc location=" + sdpPath + " ! sdpdemux latency=10 ! " +
                         depay + " ! audioconvert ! audio/x-raw,format=S16LE ! wavenc ! filesink location=" + wav,
                     log);
      ASSERT_GT(rx, 0);
      // The receiver must be playing before the engine starts, and its log tells when it is.
      ASSERT_TRUE(Kit_waitUntil([&] { return readFile(log).find("PLAYING") != std::string::npos; }, 10000, 20))
          << readFile(log);
    }
    {
      // The inner block ends the engine's life before the receiver is told to stop.
      LabEngine a(lab, 0);
      ASSERT_TRUE(a.opened) << a.plat.transport.lastError();
      a.endpoints.signal = RenderSignal::Sine;
      ASSERT_TRUE(a.start()) << a.e()->reason;
      const int32_t ids[8] = {0, 1, 2, 3, 4, 5, 6, 7};
      const uint8_t mac[6] = {0x01, 0x00, 0x5e, 0x47, 0x06, 0x01};
      ASSERT_TRUE(RtpAudio_setMcastTx(a.e(), 0, sdp, ids, mac)) << a.e()->reason;
      // Two seconds cover ffmpeg's one-second recording and leave room for its start.
      std::this_thread::sleep_for(2000ms);
    }
    // On SIGINT gst-launch with -e sends end-of-stream down the pipeline, which lets wavenc
    // complete the WAV header.
    lab.stop(rx, SIGINT, 5000);

    int channels = 0, rate = 0;
    std::vector<double> first, last;
    ASSERT_TRUE(readWav16(wav, &channels, &rate, 0, &first)) << readFile(log);
    // Reading the last channel as well as the first shows that the channel count and the
    // interleaving agree at both ends.
    ASSERT_TRUE(readWav16(wav, &channels, &rate, c.chNum - 1, &last));
    EXPECT_EQ(channels, c.chNum);
    EXPECT_EQ(rate, 48000);
    ASSERT_GE(first.size(), 24000u) << "less than 0.5 s received\n" << readFile(log);
    for (const auto* x : {&first, &last}) {
      // Judges the last half second, which leaves out the start of reception. Both vectors come
      // from the same frames of one file, so the size check on first covers last too.
      const std::vector<double> tail(x->end() - 24000, x->end());
      const Tone t = measureTone(tail, 48000);
      std::printf("%s: %zu frames, %.2f Hz, rms %.4f\n", c.what, x->size(), t.hz, t.rms);
      EXPECT_NEAR(t.hz, 1000.0, 5.0);
      // A sine of peak 0.5 has an RMS of 0.5 / sqrt(2), about 0.3536.
      EXPECT_NEAR(t.rms, 0.5 / std::sqrt(2.0), 0.02);
    }
    unlink(sdpPath.c_str());
    unlink(wav.c_str());
    unlink(log.c_str());
  }
}

}  // namespace
