/*
 * Stands in for the audio engine and runs outside programs, so tests can compare the frames that
 * pass between them. The FakeEngine thread wakes once a period, pulls render frames from the
 * endpoints, pushes numbered capture frames and records what it pulled under mu, where rendered()
 * copies it. spawnChild starts a program with its output going to a file, and Child::waitMs polls
 * for its end and reaps it. The remaining functions make numbered stereo frames, write them as
 * WAV, read raw recordings back and trim silence before a comparison.
 */
#include "EndpointHarness.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "support/Wav.h"

extern char** environ;

// Keeps one recording per stereo pair, so 8 channels give 4. The endpoints are borrowed and must
// outlive the running thread.
FakeEngine::FakeEngine(ShmEndpoints* e, int ch, int fr, int r)
    : eps(e), chNum(ch), frames(fr), rate(r), got(static_cast<size_t>(ch / 2)) {}

FakeEngine::~FakeEngine() { stop(); }

// True for root, or when the soft real-time priority limit is above zero.
bool realtimeAllowed() {
  rlimit rl{};
  return geteuid() == 0 || (getrlimit(RLIMIT_RTPRIO, &rl) == 0 && rl.rlim_cur > 0);
}

// Call stop() before starting again, since assigning over a joinable std::thread terminates the
// program. Capture numbering restarts at 0 with each start.
void FakeEngine::start(bool realtime) {
  quit = false;
  thread = std::thread([this, realtime] {
    if (realtime) {
      sched_param sp{};
      sp.sched_priority = 30;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    }
    std::vector<int32_t> r(static_cast<size_t>(chNum * frames)), k(r.size());
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    // For example, 48 frames at 48000 Hz give 1000000 ns. The long long constant keeps the product
    // from overflowing int.
    const long periodNs = static_cast<long>(1'000'000'000LL * frames / rate);
    uint64_t captureFrame = 0, ticks = 0;
    bool owed = false;
    const auto step = [&] { stepOnce(r, k, captureFrame); };
    while (!quit.load()) {
      next.tv_nsec += periodNs;
      // clock_nanosleep rejects a nanosecond part of a full second or more.
      while (next.tv_nsec >= 1'000'000'000L) {
        next.tv_nsec -= 1'000'000'000L;
        ++next.tv_sec;
      }
      // Sleeping to absolute deadlines keeps the work time from adding up as drift; after a late
      // wake-up, missed periods follow without a pause.
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      // A burst: this tick's period waits and goes with the next one.
      ++ticks;
      // With burstEvery 4, tick 4 does nothing and tick 5 runs two periods, so the average rate
      // holds.
      if (burstEvery > 0 && ticks % static_cast<uint64_t>(burstEvery) == 0) {
        owed = true;
        continue;
      }
      for (int n = owed ? 2 : 1; n > 0; --n) step();
      owed = false;
    }
  });
}

void FakeEngine::stepOnce(std::vector<int32_t>& r, std::vector<int32_t>& k, uint64_t& captureFrame) {
  // Samples that renderPull leaves unwritten are then recorded as silence, not as the previous
  // period.
  std::fill(r.begin(), r.end(), 0);
  const AudioBlock rb{chNum, frames, r.data(), chNum * 4};
  eps->renderPull(rb);
  for (int f = 0; f < frames; ++f) {
    for (int p = 0; p < chNum / 2; ++p) {
      const int32_t left = FakeEngine::captureLeft(captureFrame + static_cast<uint64_t>(f), p);
      k[static_cast<size_t>(f * chNum + 2 * p)] = left;
      // The right sample is the complement of the left, so a swapped or shifted channel shows.
      k[static_cast<size_t>(f * chNum + 2 * p + 1)] = ~left;
    }
  }
  captureFrame += static_cast<uint64_t>(frames);
  eps->capturePush(AudioBlock{chNum, frames, k.data(), chNum * 4});
  // Taken only after both endpoint calls, so a test copying the recording cannot delay them.
  std::lock_guard<std::mutex> lock(mu);
  ++periods;
  for (int p = 0; p < chNum / 2; ++p) {
    for (int f = 0; f < frames; ++f) {
      got[static_cast<size_t>(p)].emplace_back(r[static_cast<size_t>(f * chNum + 2 * p)],
                                               r[static_cast<size_t>(f * chNum + 2 * p + 1)]);
    }
  }
}

// The loop checks quit once per tick, so joining can take about a period. Repeated calls do
// nothing more.
void FakeEngine::stop() {
  quit = true;
  if (thread.joinable()) thread.join();
}

std::vector<std::pair<int32_t, int32_t>> FakeEngine::rendered(int pair) {
  std::lock_guard<std::mutex> lock(mu);
  return got[static_cast<size_t>(pair)];
}

// Returns the raw wait status, so exit code 1 reads as 256, or -1 on timeout or when there is no
// process. The status is kept because a child can be reaped only once. A timeout of 0 looks once
// without sleeping.
int Child::waitMs(int timeoutMs) {
  if (reaped) return status;
  if (pid <= 0) return -1;
  for (int waited = 0;; waited += 5) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      return status;
    }
    if (waited >= timeoutMs) return -1;
    usleep(5000);
  }
}

std::string Child::stderrText() const {
  std::ifstream in(errPath);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Child& Children::run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& folder) {
  all.push_back(spawnChild(argv, env, folder + "/err-" + std::to_string(all.size())));
  return all.back();
}

// The wait after SIGKILL reaps the child, so no zombie stays behind.
void Children::killRunning() {
  for (auto& c : all) {
    if (c.running() && c.waitMs(0) == -1) {
      kill(c.pid, SIGKILL);
      c.waitMs(2000);
    }
  }
}

Child spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const std::string& errPath) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // These pointers refer into argv and env, so env must be complete before they are taken.
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order added: descriptor 2 must be the file before it is duplicated
  // onto 1.
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 2, 1);  // both outputs in one file
  Child c;
  c.errPath = errPath;
  if (posix_spawnp(&c.pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return c;
}

namespace {

// Low byte first, as WAV requires: 0x01020304 becomes 04 03 02 01.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}

void writeWav(const std::string& path, int rate, int bits, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << Wav_header(rate, 2, bits, data.size()) << data;
}

}  // namespace

void writeWav32(const std::string& path, int rate, const std::vector<std::pair<int32_t, int32_t>>& frames) {
  std::string d;
  for (const auto& [l, r] : frames) {
    put32(d, static_cast<uint32_t>(l));
    put32(d, static_cast<uint32_t>(r));
  }
  writeWav(path, rate, 32, d);
}

void writeWav16(const std::string& path, int rate, const std::vector<std::pair<int16_t, int16_t>>& frames) {
  std::string d;
  for (const auto& [l, r] : frames) {
    put16(d, static_cast<uint16_t>(l));
    put16(d, static_cast<uint16_t>(r));
  }
  writeWav(path, rate, 16, d);
}

// Expects interleaved stereo without a header, and drops an incomplete last frame.
std::vector<std::pair<int32_t, int32_t>> readRaw32(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::pair<int32_t, int32_t>> v;
  int32_t lr[2];
  while (in.read(reinterpret_cast<char*>(lr), sizeof lr)) v.emplace_back(lr[0], lr[1]);
  return v;
}

// Frame 0 of pair 1 is 257 and -258. Counting from n + 1 keeps the first frame from looking like
// silence.
std::vector<std::pair<int32_t, int32_t>> counterFrames(int frames, int pair) {
  std::vector<std::pair<int32_t, int32_t>> v;
  for (int n = 0; n < frames; ++n) {
    const auto left = static_cast<int32_t>((static_cast<uint32_t>(n + 1) << 8) | static_cast<uint32_t>(pair));
    v.emplace_back(left, ~left);
  }
  return v;
}

// Cuts only at the ends, so a gap inside remains visible; all-silent input gives an empty result.
std::vector<std::pair<int32_t, int32_t>> trimSilence(const std::vector<std::pair<int32_t, int32_t>>& v) {
  size_t a = 0, b = v.size();
  while (a < b && v[a].first == 0 && v[a].second == 0) ++a;
  while (b > a && v[b - 1].first == 0 && v[b - 1].second == 0) --b;
  return {v.begin() + static_cast<long>(a), v.begin() + static_cast<long>(b)};
}
