// Xruns per minute at the buffer sizes JACK and PipeWire use, through
// SonvexAudio's own endpoints (SonvexAudio in a private network namespace):
// aplay and arecord side by side, and JACK on the card (jackd -d alsa), beside
// JACK's dummy driver at the same size as the reference. Every client runs
// SCHED_FIFO, as JACK's and PipeWire's threads do. Xruns are counted from
// the programs' own reports: aplay's "underrun!!!", arecord's "overrun!!!",
// jackd's "JackEngine::XRun" and "xrun of at least".
//   small_buffers_bench [seconds per run] [PERIODxN ...]
//   (default 10 s; 48x2 48x3 64x2 64x3 96x2 96x3 128x2 128x3 256x2 256x3; needs root)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/ControlChannel.h"
#include "support/Netns.h"

namespace {

struct Size {
  int period;
  int periods;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int countOf(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

std::string ask(const std::string& dir, const std::string& json) {
  char answer[CONTROL_BUF_BYTES];
  const std::string path = dir + "/" + CONTROL_SOCKET_NAME;
  return ControlChannel_exchange(path.c_str(), json.c_str(), answer, sizeof answer) < 0 ? "" : answer;
}

bool startCard(NetnsLab& lab, const std::string& dir, pid_t* engine) {
  *engine = lab.start(0, std::string("exec ") + SONVEX_AUDIO_EXE + " --run-dir " + dir, dir + "/engine.log");
  for (int i = 0; i < 500 && !std::filesystem::exists(dir + "/" + CONTROL_SOCKET_NAME); ++i) usleep(10000);
  ask(dir, R"({"ops":"setEthName","name":")" + lab.address(0) + R"("})");
  ask(dir, R"({"ops":"setChNum","phyRx":"4","phyTx":"4","dspFromNet":"0","dspToNet":"0"})");
  ask(dir, R"({"ops":"stepDeviceStatus"})");
  return ask(dir, R"({"ops":"stepDeviceStatus"})") == R"({"result":"succ"})";
}

double perMinute(int n, int seconds) { return 60.0 * n / seconds; }

// aplay and arecord at one size for `seconds`; xruns of both.
int ourXruns(NetnsLab& lab, const std::string& env, const std::string& dir, Size s, int seconds) {
  const std::string sizes = " --period-size=" + std::to_string(s.period) +
                            " --buffer-size=" + std::to_string(s.period * s.periods);
  const std::string fmt = " -t raw -f S32_LE -c 2 -r 48000 -d " + std::to_string(seconds);
  const pid_t play = lab.start(0, env + "exec chrt -f 20 aplay -D out_stereo-00" + sizes + fmt + " /dev/zero",
                               dir + "/aplay.log");
  const pid_t rec = lab.start(0, env + "exec chrt -f 20 arecord -D in_stereo-00" + sizes + fmt + " /dev/null",
                              dir + "/arecord.log");
  sleep(static_cast<unsigned>(seconds) + 1);  // both end by themselves after -d seconds
  lab.stop(play, SIGTERM, 5000);
  lab.stop(rec, SIGTERM, 5000);
  return countOf(slurp(dir + "/aplay.log"), "underrun!!!") + countOf(slurp(dir + "/arecord.log"), "overrun!!!");
}

// jackd with a driver line and jack_simple_client playing through it.
int jackXruns(NetnsLab& lab, const std::string& env, const std::string& dir, const std::string& server,
              const std::string& driver, int seconds, bool* started) {
  const std::string log = dir + "/" + server + ".log";
  const pid_t jackd = lab.start(0, env + "exec jackd -R -P 20 -n " + server + " " + driver, log);
  const std::string client = env + "JACK_DEFAULT_SERVER=" + server + " JACK_NO_START_SERVER=1 ";
  *started = false;
  for (int i = 0; i < 50 && !*started; ++i) {
    usleep(100000);
    *started = lab.sh(0, client + "jack_lsp >/dev/null 2>&1") == 0;
  }
  if (*started) {
    const pid_t c = lab.start(0, client + "exec jack_simple_client", dir + "/client.log");
    sleep(static_cast<unsigned>(seconds));
    lab.stop(c, SIGTERM, 2000);
  }
  lab.stop(jackd, SIGTERM, 3000);
  const std::string text = slurp(log);
  return countOf(text, "JackEngine::XRun") + countOf(text, "xrun of at least");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: small_buffers_bench [seconds per run] [PERIODxN ...]\n"
                "Xruns per minute of aplay+arecord, jackd on the card and jackd -d dummy at each size\n"
                "(default 10 s; 48x2 48x3 64x2 64x3 96x2 96x3 128x2 128x3 256x2 256x3). Needs root.\n");
    return 0;
  }
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  std::vector<Size> sizes;
  for (int i = 2; i < argc; ++i) {
    Size s{};
    if (std::sscanf(argv[i], "%dx%d", &s.period, &s.periods) == 2) sizes.push_back(s);
  }
  if (sizes.empty()) sizes = {{48, 2}, {48, 3}, {64, 2}, {64, 3}, {96, 2}, {96, 3}, {128, 2}, {128, 3}, {256, 2}, {256, 3}};
  char tmpl[] = "/dev/shm/sonvex-sbb-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  NetnsLab lab(1, "sbb");
  if (!lab.ok()) {
    std::printf("skipped: %s\n", lab.error().c_str());
    return 0;
  }
  pid_t engine = -1;
  if (!startCard(lab, dir, &engine)) {
    std::printf("SonvexAudio did not start: %s\n", slurp(dir + "/engine.log").c_str());
    return 1;
  }
  // JACK reserves a card over D-Bus when it finds a control; there is no session bus here.
  const std::string env = "JACK_NO_AUDIO_RESERVATION=1 ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" +
                          std::string(SONVEX_BUILD_DIR) +
                          "/alsa/sonvex.conf SONVEX_RUN_DIR=" + dir + " ";
  const bool haveJack = lab.sh(0, "command -v jackd >/dev/null") == 0;
  std::printf("xruns per minute, %d s per run, 48000 Hz, clients SCHED_FIFO\n", seconds);
  std::printf("%-7s %18s %18s %18s\n", "size", "aplay+arecord", "jackd on the card", "jackd -d dummy");
  for (const Size& s : sizes) {
    const double ours = perMinute(ourXruns(lab, env, dir, s, seconds), seconds);
    std::string onCard = "(no jackd)", dummy = "(no jackd)";
    if (haveJack) {
      const std::string p = " -r 48000 -p " + std::to_string(s.period);
      bool up = false;
      const int a = jackXruns(lab, env, dir, "sbb_card",
                              "-d alsa -P out_stereo-01 -C in_stereo-01 -n " + std::to_string(s.periods) + p,
                              seconds, &up);
      onCard = up ? std::to_string(perMinute(a, seconds)).substr(0, 6) : "did not start";
      const int d = jackXruns(lab, env, dir, "sbb_dummy", "-d dummy" + p, seconds, &up);
      dummy = up ? std::to_string(perMinute(d, seconds)).substr(0, 6) : "did not start";
    }
    std::printf("%3dx%-3d %18.1f %18s %18s\n", s.period, s.periods, ours, onCard.c_str(), dummy.c_str());
    std::fflush(stdout);
  }
  lab.stop(engine, SIGTERM, 3000);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
