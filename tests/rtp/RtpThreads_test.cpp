// The receive handler, the period step and the control requests share the
// rings, the ring window, the stream records and the statistics without
// locks. This runs them on three threads (bounded by counts, not time) so
// that ThreadSanitizer sees every shared word; the audio must still arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "myAes67Comm/Relaxed.h"
#include "rtp/RtpTestKit.h"

using namespace rtptest;

namespace {

constexpr uint32_t kSender = ip(10, 1, 0, 1);
constexpr uint32_t kGroup = ip(239, 9, 9, 9);

TEST(RtpThreads, ReceivePeriodStepAndControlShareRecords) {
  TestEngine t;
  startRecords(t, 8, 8);
  setRx(t.rtp().mcastRx[0], sdp(kSender, kGroup, 5004, 2, 3), {0, 1});
  t.rtp().chRx[0] = 0;
  t.rtp().chRx[1] = 1;
  setTx(t.rtp().mcastTx[0], sdp(ip(10, 1, 0, 2), kGroup, 5004, 2, 3), {0, 1});
  t.rtp().chTx[2] = 2;
  constexpr int kPeriods = 3000;
  const uint32_t t0 = 480000;
  std::atomic<int> periodsDone{0};
  std::atomic<uint32_t> nonZero{0};
  std::atomic<uint32_t> lastSeen{0};

  std::thread timer([&] {
    Block render{8, 48};
    Block capture{8, 48};
    for (int f = 0; f < 48; ++f) render.at(f, 2) = 0x100;
    for (int p = 0; p < kPeriods; ++p) {
      const uint32_t periodTs = t0 + static_cast<uint32_t>(48 * p);
      sonvex::st(t.rtp().mediaClockNow, uint64_t{periodTs});
      RtpAudio_transmitStep(t.e(), render.blk, periodTs);
      t.fake.transport.sent.clear();
      RtpAudio_captureFill(t.e(), capture.blk, periodTs);
      if (capture.at(0, 0) != 0) nonZero.fetch_add(1, std::memory_order_relaxed);
      periodsDone.store(p + 1, std::memory_order_release);
      std::this_thread::yield();
    }
  });
  std::thread receiver([&] {
    // Sends the datagram of the period that the timer is at, a little late.
    int sent = 0;
    while (periodsDone.load(std::memory_order_acquire) < kPeriods && sent < 4 * kPeriods) {
      const int p = periodsDone.load(std::memory_order_acquire);
      const uint32_t ts = t0 + static_cast<uint32_t>(48 * p) - 48;
      receive(t, makeIpv4Udp(kSender, kGroup, 5004, rtpPayload(ts, 2, 3, 48, [](int, int) { return 0x7f000000; })));
      ++sent;
      std::this_thread::yield();
    }
  });
  std::thread control([&] {
    // Reads statistics and rewrites records as the control requests do.
    for (int i = 0; i < 2000 && periodsDone.load(std::memory_order_acquire) < kPeriods; ++i) {
      const uint32_t total = sonvex::ld(t.rtp().mcastRx[0].stats.total);
      EXPECT_GE(total, lastSeen.load(std::memory_order_relaxed));  // only the receive thread counts up
      lastSeen.store(total, std::memory_order_relaxed);
      sdpInfo_store(t.rtp().mcastTx[1].sdp, sdp(ip(10, 1, 0, 2), kGroup + 1, 5004, 1, static_cast<uint8_t>(2 + i % 2)));
      RtpAudio_prepareTxHeader(&t.rtp().mcastTx[1]);
      sonvex::st(t.rtp().rtpPause, static_cast<uint8_t>(0));
      std::this_thread::yield();
    }
  });
  timer.join();
  receiver.join();
  control.join();
  EXPECT_GT(t.rtp().mcastRx[0].stats.total, 0u);
  EXPECT_LE(lastSeen.load(), t.rtp().mcastRx[0].stats.total);
  EXPECT_GT(nonZero.load(), 0u);
}

}  // namespace
