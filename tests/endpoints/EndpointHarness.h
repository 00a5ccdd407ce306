// Test harness for the shared-memory endpoints: a fake engine thread that
// runs the period step's endpoint copies every millisecond, child processes
// (aplay, arecord, ...) with the plugin's conf, and WAV files.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/linux/ShmEndpoints.h"

// Frames of one render pair as the engine's render block received them
// (left, right), and the capture pattern it feeds each capture pair:
// frame n of pair k carries left = (n << 8) | k, right = ~left.
struct FakeEngine {
  explicit FakeEngine(ShmEndpoints* eps, int chNum = 16, int frames = 48, int rate = 48000);
  ~FakeEngine();
  // realtime: the thread runs SCHED_FIFO as SonvexAudio's timer thread does
  // (where allowed; plain priority otherwise).
  void start(bool realtime = false);
  // Every burstEvery-th tick runs two periods at once, as SonvexAudio's
  // timer (1 % slow) catches up; 0: never.
  int burstEvery = 0;
  void stop();  // the period step stops: the heartbeat goes stale
  std::vector<std::pair<int32_t, int32_t>> rendered(int pair);
  static int32_t captureLeft(uint64_t n, int pair) { return static_cast<int32_t>((n << 8) | static_cast<uint64_t>(pair)); }

  ShmEndpoints* eps;
  int chNum, frames, rate;
  std::atomic<bool> quit{false};
  std::thread thread;
  std::mutex mu;
  std::vector<std::vector<std::pair<int32_t, int32_t>>> got;
  uint64_t periods = 0;

 private:
  // One period step: render pulled and kept, the capture pattern pushed.
  void stepOnce(std::vector<int32_t>& r, std::vector<int32_t>& k, uint64_t& captureFrame);
};

struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  std::string errPath;
  // Exit status as waitpid gives it; -1 when still running at the deadline.
  int waitMs(int timeoutMs);
  bool running() const { return pid > 0 && !reaped; }
  std::string stderrText() const;
};

// The children a test starts, each with its stderr in <folder>/err-<n>
// (references stay valid). Those still running at the end are killed.
struct Children {
  ~Children() { killRunning(); }
  // argv[0] is looked up in PATH; the child gets this process's environment
  // plus env, its stderr goes to <folder>/err-<n>.
  Child& run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& folder);
  // Each child still running gets SIGKILL and is waited for (up to 2 s).
  void killRunning();

  std::deque<Child> all;
};

// Whether this process may give itself (and its children) SCHED_FIFO.
bool realtimeAllowed();

// argv[0] is looked up in PATH; the child gets env plus the extra variables.
Child spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const std::string& errPath);

// Interleaved stereo WAV (PCM): 32-bit or 16-bit samples.
void writeWav32(const std::string& path, int rate, const std::vector<std::pair<int32_t, int32_t>>& frames);
void writeWav16(const std::string& path, int rate, const std::vector<std::pair<int16_t, int16_t>>& frames);
std::vector<std::pair<int32_t, int32_t>> readRaw32(const std::string& path);

// The playback pattern of pair k: frame n is left = ((n + 1) << 8) | k, right = ~left.
std::vector<std::pair<int32_t, int32_t>> counterFrames(int frames, int pair);
// The frames between the first and the last non-silent one.
std::vector<std::pair<int32_t, int32_t>> trimSilence(const std::vector<std::pair<int32_t, int32_t>>& v);
