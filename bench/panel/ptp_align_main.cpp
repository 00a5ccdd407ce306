// Alignment of two sound cards that follow the same grandmaster: ptp4l
// (two-step, software timestamps) in one namespace, one card in each of two
// others. Every 100 ms both engines are asked for getSysNs and getPtpOffset;
// the media clock of a card is sysNs + offset. The two engines share the
// host's monotonic clock, so after taking out the time between the two reads
// the difference is that of their offsets. Prints p50/p99/max of |A - B|.
//   panel_ptp_align [seconds]     (default 300; needs root)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ControlChannel.h"
#include "support/Netns.h"

namespace {
long long member(const char* answer, const char* pattern, bool* ok) {
  const char* at = std::strstr(answer, pattern);
  *ok = at != nullptr;
  return at ? std::strtoll(at + std::strlen(pattern), nullptr, 10) : 0;
}

// Media clock of one card in ns, with the sysNs it was read at.
bool readCard(const std::string& sock, long long* sysNs, long long* mediaNs) {
  char a[CONTROL_BUF_BYTES];
  char b[CONTROL_BUF_BYTES];
  if (ControlChannel_exchange(sock.c_str(), R"({"ops":"getSysNs"})", a, sizeof a) < 0) return false;
  if (ControlChannel_exchange(sock.c_str(), R"({"ops":"getPtpOffset"})", b, sizeof b) < 0) return false;
  bool okA = false;
  bool okB = false;
  *sysNs = member(a, "\"ns\":\"", &okA);
  const long long us = member(b, "\"us\":\"", &okB);
  *mediaNs = *sysNs + us * 1000;
  return okA && okB && us != 0;
}

double pick(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}
}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 300;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root (network namespaces)\n");
    return 2;
  }
  char tmpl[] = "/tmp/panel-align-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  NetnsLab lab(3, "pnlal", "10.88.0");
  if (!lab.ok()) {
    std::fprintf(stderr, "namespaces: %s\n", lab.error().c_str());
    return 1;
  }
  std::ofstream(dir + "/gm.cfg") << "[global]\ndomainNumber 0\ntwoStepFlag 1\ntime_stamping software\n"
                                    "network_transport UDPv4\ndelay_mechanism E2E\npriority1 1\nmasterOnly 1\n"
                                    "logSyncInterval -3\n";
  const pid_t gm = lab.start(
      0, {"ptp4l", "-f", dir + "/gm.cfg", "-i", "veth0", "-m", "--uds_address=" + dir + "/gm.uds"}, dir + "/ptp4l.log");
  std::vector<std::string> socks;
  std::vector<pid_t> cards;
  for (int c = 1; c <= 2; ++c) {
    const std::string run = dir + "/card" + std::to_string(c);
    cards.push_back(lab.start(c, {PANEL_PTP_CARD, lab.address(c), run, TAVAUDIO_LIB}, run + ".log"));
    socks.push_back(run + "/SonvexAudio.ioCtl");
  }
  // ptp4l is master after about 3 s; each card then needs nine pairs.
  long long ns = 0;
  long long media = 0;
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ready = readCard(socks[0], &ns, &media) && readCard(socks[1], &ns, &media);
  }
  std::vector<double> diffsUs;
  if (ready) {
    std::printf("sampling %d s ...\n", seconds);
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      long long nsA = 0, mediaA = 0, nsB = 0, mediaB = 0;
      if (readCard(socks[0], &nsA, &mediaA) && readCard(socks[1], &nsB, &mediaB)) {
        // Both media clocks at one instant: B read later by nsB - nsA.
        const long long d = (mediaA - mediaB) + (nsB - nsA);
        diffsUs.push_back(std::abs(static_cast<double>(d)) / 1000.0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  for (pid_t p : cards) lab.stop(p, SIGTERM);
  lab.stop(gm, SIGTERM);
  if (diffsUs.empty()) {
    std::fprintf(stderr, "no samples (cards never followed the grandmaster); logs in %s\n", dir.c_str());
    return 1;
  }
  const double p99 = pick(diffsUs, 0.99);
  std::printf("panel PTP alignment of two cards, %zu samples over %d s\n", diffsUs.size(), seconds);
  std::printf("  |media clock A - B|  p50 %.1f us  p99 %.1f us  max %.1f us  (goal p99 <= 20 us: %s)\n",
              pick(diffsUs, 0.5), p99, *std::max_element(diffsUs.begin(), diffsUs.end()),
              p99 <= 20.0 ? "met" : "missed");
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
