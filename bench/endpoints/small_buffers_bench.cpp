// Xruns per minute at the buffer sizes JACK and PipeWire use, through
// SonvexAudio's own endpoints (SonvexAudio in a private network namespace):
// aplay and arecord side by side, and JACK on the card (jackd -d alsa), beside
// JACK's dummy driver at the same size as the reference. Every client runs
// SCHED_FIFO, as JACK's and PipeWire's threads do. Xruns are counted from
// the programs' own reports: aplay's "underrun!!!", arecord's "overrun!!!",
// jackd's "JackEngine::XRun" and "xrun of at least". Beside them the
// engine's own ticks while aplay and arecord ran (getTimingStats), and its
// catch-up steps while jackd ran on the card: at a period of one engine
// period such a step gives JACK two cycles back to back.
// PipeWire (with WirePlumber, a session bus of its own) runs the card's
// drop-in at a forced quantum, pw-play into one pair and pw-record from it;
// its xruns are the nodes' own counts as their "XRun!" log lines carry them
// (the count pw-top shows as ERR; 0.3.65's pw-profiler logs none), beside
// the "graph not finished" lines (a cycle began before every node of the
// last one had run: a client or a node woke late), both taken while the
// clients run.
//   small_buffers_bench [seconds per run] [PERIODxN | pwQUANTUM ...]
//   (default 10 s; 48x2 48x3 64x2 64x3 96x2 96x3 128x2 128x3 256x2 256x3 pw64 pw128 pw256;
//   needs root)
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

// A counter of a getTimingStats answer ("key":"value").
long long timingField(const std::string& answer, const char* key) {
  const std::string k = std::string("\"") + key + "\":\"";
  const size_t at = answer.find(k);
  return at == std::string::npos ? -1 : std::strtoll(answer.c_str() + at + k.size(), nullptr, 10);
}

// The engine's own ticks over one run: periods it ran late and caught up
// (two or more at one tick), re-anchors, and its latest tick in the last
// minute. Tells a late engine from a late client.
struct EngineTicks {
  long long caughtUp = 0, resyncs = 0, lateMaxUs = 0;
};

EngineTicks engineTicksSince(const std::string& dir, const std::string& before) {
  const std::string after = ask(dir, R"({"ops":"getTimingStats"})");
  return {timingField(after, "missedTicks") - timingField(before, "missedTicks"),
          timingField(after, "resyncs") - timingField(before, "resyncs"), timingField(after, "minLateMaxUs")};
}

// aplay and arecord at one size for `seconds`; xruns of both.
int ourXruns(NetnsLab& lab, const std::string& env, const std::string& dir, Size s, int seconds, EngineTicks* ticks) {
  const std::string before = ask(dir, R"({"ops":"getTimingStats"})");
  const std::string sizes = " --period-size=" + std::to_string(s.period) +
                            " --buffer-size=" + std::to_string(s.period * s.periods);
  const std::string fmt = " -t raw -f S32_LE -c 2 -r 48000 -d " + std::to_string(seconds);
  const std::string tag = std::to_string(s.period) + "x" + std::to_string(s.periods);
  const pid_t play = lab.start(0, env + "exec chrt -f 20 aplay -D out_stereo-00" + sizes + fmt + " /dev/zero",
                               dir + "/aplay-" + tag + ".log");
  const pid_t rec = lab.start(0, env + "exec chrt -f 20 arecord -D in_stereo-00" + sizes + fmt + " /dev/null",
                              dir + "/arecord-" + tag + ".log");
  sleep(static_cast<unsigned>(seconds) + 1);  // both end by themselves after -d seconds
  lab.stop(play, SIGTERM, 5000);
  lab.stop(rec, SIGTERM, 5000);
  *ticks = engineTicksSince(dir, before);
  return countOf(slurp(dir + "/aplay-" + tag + ".log"), "underrun!!!") +
         countOf(slurp(dir + "/arecord-" + tag + ".log"), "overrun!!!");
}

// jackd with a driver line and jack_simple_client playing through it.
int jackXruns(NetnsLab& lab, const std::string& env, const std::string& dir, const std::string& server,
              const std::string& driver, const std::string& tag, int seconds, bool* started,
              EngineTicks* ticks = nullptr) {
  const std::string log = dir + "/" + server + "-" + tag + ".log";
  const std::string before = ask(dir, R"({"ops":"getTimingStats"})");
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
  if (ticks != nullptr) *ticks = engineTicksSince(dir, before);
  const std::string text = slurp(log);
  return countOf(text, "JackEngine::XRun") + countOf(text, "xrun of at least");
}

// A silent 32-bit stereo WAV of `frames` frames for pw-play.
bool writeSilence(const std::string& path, uint32_t frames) {
  std::ofstream out(path, std::ios::binary);
  const uint32_t bytes = frames * 8;
  auto u32 = [&out](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&out](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 8);
  u16(8);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  const std::vector<char> zeros(bytes);
  out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  return static_cast<bool>(out);
}

// PipeWire's own xrun count of each node: its "XRun!" log lines (info
// level, rate-limited) carry the node's running count, so the last line of
// a node gives its total even when lines were left out. Returns the sum over
// nodes; names gets "node:count" for each.
int nodeXruns(const std::string& log, std::string* names) {
  std::istringstream in(log);
  std::vector<std::pair<std::string, long>> seen;
  for (std::string line; std::getline(in, line);) {
    const size_t x = line.find(") XRun! ");
    const size_t open = line.rfind('(', x);
    const size_t count = line.find("count:", x == std::string::npos ? 0 : x);
    if (x == std::string::npos || open == std::string::npos || count == std::string::npos) continue;
    const std::string node = line.substr(open + 1, x - open - 1);
    const long n = std::strtol(line.c_str() + count + 6, nullptr, 10);
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == node; });
    if (it == seen.end()) {
      seen.emplace_back(node, n);
    } else {
      it->second = std::max(it->second, n);
    }
  }
  int sum = 0;
  names->clear();
  for (const auto& e : seen) {
    sum += static_cast<int>(e.second);
    *names += (names->empty() ? "" : " ") + e.first + ":" + std::to_string(e.second);
  }
  return sum;
}

struct PipeWireRun {
  bool started = false;
  int counted = 0;    // the nodes' own xrun counts
  int lateGraph = 0;  // "graph not finished": a client was late
  std::string nodes;
  EngineTicks ticks;  // the engine's own ticks meanwhile
};

// PipeWire with the card's nodes at quantum q; pair 01 played and recorded.
PipeWireRun pipeWireXruns(NetnsLab& lab, const std::string& env, const std::string& dir, int q, int seconds) {
  PipeWireRun r;
  const std::string pw = dir + "/pw" + std::to_string(q);
  std::error_code ec;
  std::filesystem::remove_all(pw, ec);
  for (const char* d : {"", "/rt", "/cfg", "/cfg/pipewire/pipewire.conf.d"})
    std::filesystem::create_directories(pw + d, ec);
  const std::string gen = std::string(SONVEX_SOURCE_DIR) + "/contrib/pipewire/sonvex-pipewire-conf";
  if (lab.sh(0, env + gen + " --run-dir " + dir + " --output " + pw +
                    "/cfg/pipewire/pipewire.conf.d/60-sonvex.conf >/dev/null") != 0 ||
      !writeSilence(pw + "/silence.wav", static_cast<uint32_t>((seconds + 4) * 48000))) {
    return r;
  }
  const std::string qs = std::to_string(q), lat = " --latency " + qs;
  const std::string penv = env + "XDG_RUNTIME_DIR=" + pw + "/rt PIPEWIRE_RUNTIME_DIR=" + pw +
                           "/rt XDG_CONFIG_HOME=" + pw + "/cfg XDG_STATE_HOME=" + pw + " HOME=" + pw + " ";
  const std::string script =
      "PIPEWIRE_DEBUG=3,pw.node:4 pipewire & pw=$!; sleep 1; wireplumber & wp=$!; "
      "for i in $(seq 50); do wpctl status 2>/dev/null | grep -q 'SonvexLink 01 in' && break; sleep 0.2; done; "
      "wpctl status | grep -q 'SonvexLink 01 in' && echo nodes-up; "
      "pw-metadata -n settings 0 clock.force-quantum " +
      qs +
      " >/dev/null; "
      "pw-play --target sonvex_out_stereo-01" +
      lat + " " + pw +
      "/silence.wav & pl=$!; "
      "pw-record --target sonvex_in_stereo-01 --format s32" +
      lat + " " + pw +
      "/rec.wav & rc=$!; "
      "sleep " +
      std::to_string(seconds) +
      "; echo clients-end; kill -INT $rc $pl; wait $rc $pl; "
      "kill $wp; wait $wp; kill $pw; wait $pw";
  { std::ofstream(pw + "/session.sh") << script << "\n"; }
  const std::string before = ask(dir, R"({"ops":"getTimingStats"})");
  const pid_t s = lab.start(0, penv + "exec dbus-run-session -- sh " + pw + "/session.sh", pw + "/session.log");
  sleep(static_cast<unsigned>(seconds) + 8);
  lab.stop(s, SIGTERM, 10000);
  r.ticks = engineTicksSince(dir, before);
  for (const char* f : {"/silence.wav", "/rec.wav"}) std::filesystem::remove(pw + f, ec);
  const std::string log = slurp(pw + "/session.log");
  r.started = log.find("nodes-up") != std::string::npos;
  // Nodes that stop with their clients log a last unfinished cycle.
  const std::string running = log.substr(0, log.find("clients-end"));
  r.counted = nodeXruns(running, &r.nodes);
  r.lateGraph = countOf(running, "graph not finished");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "usage: small_buffers_bench [--keep-logs] [seconds per run] [PERIODxN | pwQUANTUM ...]\n"
        "Xruns per minute of aplay+arecord, jackd on the card and jackd -d dummy at each size\n"
        "and PipeWire at a forced quantum on the card (default 10 s; 48x2 48x3 64x2 64x3 96x2 96x3\n"
        "128x2 128x3 256x2 256x3 pw64 pw128 pw256). --keep-logs keeps the programs' logs. Needs root.\n");
    return 0;
  }
  // --keep-logs (first): the programs' logs stay in the run's folder.
  const bool keep = argc > 1 && std::strcmp(argv[1], "--keep-logs") == 0;
  if (keep) {
    --argc;
    ++argv;
  }
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  std::vector<Size> sizes;
  std::vector<int> quanta;
  for (int i = 2; i < argc; ++i) {
    Size s{};
    int q = 0;
    if (std::sscanf(argv[i], "pw%d", &q) == 1 && q > 0) {
      quanta.push_back(q);
    } else if (std::sscanf(argv[i], "%dx%d", &s.period, &s.periods) == 2) {
      sizes.push_back(s);
    }
  }
  if (sizes.empty() && quanta.empty()) {
    sizes = {{48, 2}, {48, 3}, {64, 2}, {64, 3}, {96, 2}, {96, 3}, {128, 2}, {128, 3}, {256, 2}, {256, 3}};
    quanta = {64, 128, 256};
  }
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
  if (!sizes.empty()) {
    std::printf("%-7s %18s %18s %18s   %s\n", "size", "aplay+arecord", "jackd on the card", "jackd -d dummy",
                "engine during aplay+arecord");
  }
  for (const Size& s : sizes) {
    EngineTicks ticks;
    const double ours = perMinute(ourXruns(lab, env, dir, s, seconds, &ticks), seconds);
    std::string onCard = "(no jackd)", dummy = "(no jackd)";
    EngineTicks jackTicks;
    if (haveJack) {
      const std::string p = " -r 48000 -p " + std::to_string(s.period);
      const std::string tag = std::to_string(s.period) + "x" + std::to_string(s.periods);
      bool up = false;
      const int a = jackXruns(lab, env, dir, "sbb_card",
                              "-d alsa -P out_stereo-01 -C in_stereo-01 -n " + std::to_string(s.periods) + p, tag,
                              seconds, &up, &jackTicks);
      onCard = up ? std::to_string(perMinute(a, seconds)).substr(0, 6) : "did not start";
      const int d = jackXruns(lab, env, dir, "sbb_dummy", "-d dummy" + p, tag, seconds, &up);
      dummy = up ? std::to_string(perMinute(d, seconds)).substr(0, 6) : "did not start";
    }
    std::printf(
        "%3dx%-3d %18.1f %18s %18s   %lld periods caught up, %lld resyncs, tick late max %lld us; "
        "during jackd: %lld caught up\n",
        s.period, s.periods, ours, onCard.c_str(), dummy.c_str(), ticks.caughtUp, ticks.resyncs, ticks.lateMaxUs,
        jackTicks.caughtUp);
    std::fflush(stdout);
  }
  const bool havePipeWire =
      lab.sh(0, "command -v pipewire && command -v wireplumber && command -v dbus-run-session >/dev/null") == 0;
  if (!quanta.empty()) {
    std::printf("%-7s %18s %18s %18s\n", "quantum", "PipeWire nodes", "'not finished'", "jackd -d dummy");
  }
  for (int q : quanta) {
    if (!havePipeWire) {
      std::printf("pw%-5d (no pipewire, wireplumber or dbus-run-session)\n", q);
      continue;
    }
    const PipeWireRun r = pipeWireXruns(lab, env, dir, q, seconds);
    std::string dummy = "(no jackd)";
    if (haveJack) {
      bool up = false;
      const int d = jackXruns(lab, env, dir, "sbb_dummy", "-d dummy -r 48000 -p " + std::to_string(q),
                              "pw" + std::to_string(q), seconds, &up);
      dummy = up ? std::to_string(perMinute(d, seconds)).substr(0, 6) : "did not start";
    }
    if (!r.started) {
      std::printf("%-7d %18s %18s %18s\n", q, "did not start", "", dummy.c_str());
    } else {
      std::printf("%-7d %18.1f %18.1f %18s   %s; engine: %lld periods caught up, %lld resyncs, tick late max %lld us\n",
                  q, perMinute(r.counted, seconds), perMinute(r.lateGraph, seconds), dummy.c_str(), r.nodes.c_str(),
                  r.ticks.caughtUp, r.ticks.resyncs, r.ticks.lateMaxUs);
    }
    std::fflush(stdout);
  }
  lab.stop(engine, SIGTERM, 3000);
  if (keep) {
    std::printf("logs in %s\n", dir.c_str());
    return 0;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
