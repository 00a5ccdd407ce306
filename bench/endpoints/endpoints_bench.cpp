// Endpoint figures: the period step's endpoint copies with 32 render and 32
// capture streams running, SonvexAudio's CPU use with them at 48 kHz, and
// the CPU of aplay at 1 ms periods.
//   endpoints_bench [seconds]   (default 5; the SonvexAudio part needs root)
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "ipc/ControlChannel.h"
#include "driver/linux/ShmEndpoints.h"
#include "support/Netns.h"

// Measures three costs one after another: the in-process endpoint copies, the CPU time of an aplay
// child, and the CPU use of a separate SonvexAudio process. Endpoints are reached through files in
// a fresh folder under /dev/shm, so they must be registered before a client opens one, and clients
// must let go before the folder is removed. The bench's own clients move no audio; they only hold
// endpoints running through a numbered request and acknowledgement in the shared header. CPU
// shares are CPU seconds divided by measured wall time, not by the requested duration.
extern char** environ;

namespace {

constexpr size_t kFileBytes = size_t{ENDPOINT_SHM_HEADER_BYTES} + ENDPOINT_SHM_CAPACITY_BYTES;

uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A client holding one endpoint in the run state (as a program would, but
// without copying: the figures are the engine's).
struct Client {
  // The lock taken in start() belongs to this open file description, not to the process, so 64
  // clients in one process can each hold their own.
  int fd = -1;
  EndpointShmHeader* hdr = nullptr;
  // Returns false at the first step that fails; whatever was opened or mapped by then is left to
  // the destructor.
  bool start(const std::string& path, bool capture, int32_t bufferBytes) {
    fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // The braces matter: open file description locks require l_pid to be 0. Offset 0 with length 1
    // locks just the first byte, and F_OFD_SETLK fails at once on a conflict instead of waiting.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) return false;
    void* m = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return false;
    hdr = static_cast<EndpointShmHeader*>(m);
    shmStore(hdr->clientFrames, ~uint64_t{0} >> 1);  // always written ahead: no underrun silence
    return ask(ENDPOINT_REQ_STOP, bufferBytes, capture) && ask(ENDPOINT_REQ_RUN, bufferBytes, capture);
  }
  // The request number is one past the last acknowledgement: with runAck at 7 it posts 8 and polls
  // until runAck is 8. Only equality is tested, so wrapping at 32 bits does no harm. Gives up
  // after 3000 sleeps of 1 ms, about 3 s.
  bool ask(uint32_t what, int32_t bytes, bool capture) {
    const uint32_t n = shmLoad(hdr->runAck) + 1;
    shmStore(hdr->requestBufferBytes, bytes);
    shmStore(hdr->requestCapture, capture ? 1u : 0u);
    shmStore(hdr->runRequest, what);
    // Must come last: the release store publishes the three fields above to a reader that acquires
    // the number. The acquire load of runAck below does the same for runResult.
    shmStore(hdr->runNumber, n, std::memory_order_release);
    for (int i = 0; i < 3000; ++i) {
      if (shmLoad(hdr->runAck, std::memory_order_acquire) == n) return shmLoad(hdr->runResult) == 0;
      usleep(1000);
    }
    return false;
  }
  ~Client() {
    if (hdr != nullptr) munmap(hdr, kFileBytes);
    if (fd >= 0) close(fd);
  }
};

// Even numbers are render and odd ones capture, so 32 pairs cover 0 to 63. It is all or nothing:
// one failure returns an empty vector and destroys the clients already started.
std::vector<std::unique_ptr<Client>> startClients(const std::string& dir, int pairs) {
  std::vector<std::unique_ptr<Client>> v;
  for (int sub = 0; sub < 2 * pairs; ++sub) {
    char name[ENDPOINT_NAME_CHARS];
    Endpoints_name(sub, name, sizeof name);
    auto c = std::make_unique<Client>();
    if (!c->start(dir + "/" + name, (sub & 1) != 0, 4096 * 8)) {
      std::fprintf(stderr, "cannot run %s\n", name);
      return {};
    }
    v.push_back(std::move(c));
  }
  return v;
}

void copyCost(int seconds) {
  char tmpl[] = "/dev/shm/sonvex-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  const std::string dir = tmpl;
  {
    // The inner scope ends the clients first, then the endpoints, before the folder is deleted.
    ShmEndpoints eps(dir.c_str());
    eps.setSampleRate(48000);
    eps.registerEndpoints(64, 64);
    auto clients = startClients(dir, 32);
    if (clients.size() != 64) return;
    std::vector<int32_t> r(64 * 48), k(64 * 48, 0x01020304);
    const int periods = seconds * 1000;
    // Sized up front so that the timed loop never allocates.
    std::vector<uint64_t> cost(static_cast<size_t>(periods));
    for (int p = 0; p < periods; ++p) {
      // Only the two copies lie between the clock reads; the sleep that spaces the periods is left
      // out.
      const uint64_t t0 = nowNs();
      eps.renderPull(AudioBlock{64, 48, r.data(), 64 * 4});
      eps.capturePush(AudioBlock{64, 48, k.data(), 64 * 4});
      cost[static_cast<size_t>(p)] = nowNs() - t0;
      usleep(1000);
    }
    // Sorting lets percentiles be read by index: with 5000 periods p50 is entry 2500, p99 entry
    // 4950 and max the last.
    std::sort(cost.begin(), cost.end());
    double sum = 0;
    for (uint64_t c : cost) sum += static_cast<double>(c);
    const double mean = sum / periods;
    std::printf("endpoint copies per period, 32 render + 32 capture streams, 48 frames (%d periods):\n", periods);
    // 48 frames at 48 kHz last 1 ms, or 1e6 ns, so a mean of 20000 ns prints as 2 % of a core.
    std::printf("  mean %.0f ns, p50 %llu ns, p99 %llu ns, max %llu ns  = %.2f %% of one core at 1000 periods/s\n",
                mean, static_cast<unsigned long long>(cost[cost.size() / 2]),
                static_cast<unsigned long long>(cost[cost.size() * 99 / 100]),
                static_cast<unsigned long long>(cost.back()), mean / 1e6 * 100.0);
  }
  std::filesystem::remove_all(dir);
}

// Reads until read() returns 0 or fails, since /proc files report no useful size. A file that
// cannot be opened gives an empty string.
std::string readText(const std::string& path) {
  std::string s;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

// User plus system time of a process so far, or -1 if it cannot be read. The command name may hold
// spaces and parentheses, so splitting starts after the last ')'. f[0] is then field 3 of the
// line, which puts utime (14) at f[11] and stime (15) at f[12].
double cpuSeconds(pid_t pid) {
  const std::string s = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> f;
  size_t at = close + 2;
  while (at < s.size()) {
    const size_t sp = s.find(' ', at);
    f.push_back(s.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (f.size() < 13) return -1;
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A failed exchange comes back as an empty string, which cannot match the success answer checked
// below.
std::string ask(const std::string& dir, const std::string& json) {
  char answer[CONTROL_BUF_BYTES];
  const std::string path = dir + "/" + CONTROL_SOCKET_NAME;
  return ControlChannel_exchange(path.c_str(), json.c_str(), answer, sizeof answer) < 0 ? "" : answer;
}

void sonvexAudioCpu(int seconds) {
#ifdef SONVEX_AUDIO_EXE
  if (geteuid() != 0) {
    std::printf("SonvexAudio CPU: skipped (needs root for its network namespace)\n");
    return;
  }
  NetnsLab lab(1, "epb");
  if (!lab.ok()) {
    std::printf("SonvexAudio CPU: skipped (%s)\n", lab.error().c_str());
    return;
  }
  char tmpl[] = "/dev/shm/sonvex-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  const std::string dir = tmpl;
  // exec replaces the shell, so that pid can be read as SonvexAudio's own in cpuSeconds().
  const pid_t pid = lab.start(0, std::string("exec ") + SONVEX_AUDIO_EXE + " --run-dir " + dir, dir + "/log");
  // Waits up to about 3 s for the socket. A timeout is not reported here; it shows up as a failed
  // start below.
  for (int i = 0; i < 300 && !std::filesystem::exists(dir + "/" + CONTROL_SOCKET_NAME); ++i) usleep(10000);
  ask(dir, R"({"ops":"setEthName","name":")" + lab.address(0) + R"("})");
  ask(dir, R"({"ops":"setChNum","phyRx":"64","phyTx":"64","dspFromNet":"0","dspToNet":"0"})");
  ask(dir, R"({"ops":"stepDeviceStatus"})");
  // The address and channel counts go in before the two status steps, and the second step's answer
  // decides whether to measure.
  if (ask(dir, R"({"ops":"stepDeviceStatus"})") != R"({"result":"succ"})") {
    std::printf("SonvexAudio CPU: skipped (start failed)\n");
  } else {
    usleep(500000);
    double c0 = cpuSeconds(pid);
    uint64_t t0 = nowNs();
    sleep(static_cast<unsigned>(seconds));
    const double idle = (cpuSeconds(pid) - c0) / (static_cast<double>(nowNs() - t0) / 1e9);
    {
      auto clients = startClients(dir, 32);
      usleep(200000);
      // The baseline is taken again after the clients have started, so their start requests stay
      // out of the busy figure.
      c0 = cpuSeconds(pid);
      t0 = nowNs();
      sleep(static_cast<unsigned>(seconds));
      const double busy = (cpuSeconds(pid) - c0) / (static_cast<double>(nowNs() - t0) / 1e9);
      std::printf("SonvexAudio at 48 kHz, 64 + 64 channels, over %d s: %.2f %% CPU with no endpoint running, "
                  "%.2f %% with 32 render + %zu capture endpoints running\n",
                  seconds, idle * 100.0, busy * 100.0, clients.size() / 2);
    }
  }
  lab.stop(pid, SIGTERM, 3000);
  std::filesystem::remove_all(dir);
#else
  (void)seconds;
  std::printf("SonvexAudio CPU: skipped (not built)\n");
#endif
}

void aplayCpu(int seconds) {
  char tmpl[] = "/dev/shm/sonvex-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  const std::string dir = tmpl;
  {
    ShmEndpoints eps(dir.c_str());
    eps.setSampleRate(48000);
    eps.registerEndpoints(2, 2);
    // The period step, as SonvexAudio's timer thread runs it.
    std::atomic<bool> quit{false};
    // Uses eps and quit by reference, so it has to be joined before either goes out of scope.
    std::thread step([&] {
      std::vector<int32_t> r(2 * 48), k(2 * 48);
      timespec next{};
      clock_gettime(CLOCK_MONOTONIC, &next);
      while (!quit) {
        // Deadlines are absolute and advance by exactly 1 ms, so a late wake does not shift later
        // periods; overdue ones run at once. The carry keeps tv_nsec below one second: 999,500,000
        // becomes 500,000 in the next second.
        next.tv_nsec += 1'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
          next.tv_nsec -= 1'000'000'000;
          ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        eps.renderPull(AudioBlock{2, 48, r.data(), 8});
        eps.capturePush(AudioBlock{2, 48, k.data(), 8});
      }
    });
    const std::string conf = std::string("ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:") + SONVEX_BUILD_DIR +
                             "/alsa/sonvex.conf";
    const std::string runDir = "SONVEX_RUN_DIR=" + dir;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(conf);
    env.push_back(runDir);
    const std::string secs = std::to_string(seconds);
    std::vector<std::string> args = {"aplay", "-q", "-D", "out_stereo-00", "-t", "raw", "-f", "S32_LE", "-c", "2",
                                     "-r", "48000", "--period-size=48", "--buffer-size=384", "-d", secs, "/dev/zero"};
    // These arrays point into the strings of args and env, which must stay unchanged until the
    // spawn. Both need a closing null.
    std::vector<char*> av, ev;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    const std::string errPath = dir + "/aplay.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const uint64_t t0 = nowNs();
    if (posix_spawnp(&pid, "aplay", &fa, nullptr, av.data(), ev.data()) == 0) {
      int status = 0;
      rusage ru{};
      // wait4 returns the usage of this one child, so the step thread's CPU time is not counted.
      wait4(pid, &status, 0, &ru);
      const double wall = static_cast<double>(nowNs() - t0) / 1e9;
      const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      const std::string text = readText(errPath);
      size_t xruns = 0;
      for (size_t at = text.find("underrun"); at != std::string::npos; at = text.find("underrun", at + 1)) ++xruns;
      std::printf("aplay at 1 ms periods (48 frames, buffer 8 ms) for %.1f s: %.2f %% CPU, %zu underruns, exit %d\n",
                  wall, cpu / wall * 100.0, xruns, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    posix_spawn_file_actions_destroy(&fa);
    // Set even when aplay could not be started: the thread loops until it sees this, and
    // destroying it unjoined would terminate the program.
    quit = true;
    step.join();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 from atoi and is raised to 1, so copyCost() always has at
  // least 1000 periods to divide by.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  copyCost(seconds);
  aplayCpu(seconds);
  sonvexAudioCpu(seconds);
  return 0;
}
