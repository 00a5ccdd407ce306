/*
 * Builds and tears down a set of bridged network namespaces by running ip commands in forked
 * children. The constructor installs the signal handlers, sweeps leftovers, fixes the names and
 * runs build; a failure there leaves its reason in error_ and removes what was made. Foreground
 * commands go through exec, which waits for them, while start records a background process group
 * for stop or removeAll to end. Namespaces and groups are also entered in process-wide tables,
 * from which the signal handler works without needing a lab object.
 */
#include "support/Netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// What the signal handler removes: fixed tables, because a handler may only
// make async-signal-safe calls (kill, umount2, unlink).
constexpr int REG_MAX = 64;
constexpr int NAME_MAX_BYTES = 96;
char s_nsPaths[REG_MAX][NAME_MAX_BYTES];
std::atomic<bool> s_nsUsed[REG_MAX];
std::atomic<pid_t> s_pids[REG_MAX];
std::atomic<int> s_labCount{0};
std::atomic<bool> s_handlersSet{false};
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};

std::atomic<pid_t> s_owner{0};

void onSignal(int sig) {
  // A child between fork and exec inherits this handler: only the process
  // that made the namespaces removes them.
  if (getpid() != s_owner.load()) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    return;
  }
  // Groups die first, so their processes no longer hold the namespaces. The negative PID addresses
  // the group made in start; a free slot holds 0 and must be skipped, since kill(0) would hit the
  // test's own group.
  for (auto& p : s_pids) {
    const pid_t pid = p.load();
    if (pid > 0) kill(-pid, SIGKILL);
  }
  for (int i = 0; i < REG_MAX; ++i) {
    if (!s_nsUsed[i].load()) continue;
    // A named namespace is a bind mount on a file in /run/netns, so the mount is detached before
    // the file is unlinked.
    umount2(s_nsPaths[i], MNT_DETACH);
    unlink(s_nsPaths[i]);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  // The signal is blocked while its handler runs, so this one is delivered on return, with the
  // default action: the parent still sees a death by that signal.
  raise(sig);
}

// Takes effect once per process, however many labs are made. The owner is stored before a handler
// is set, or onSignal would take the test process for a child and skip the removal.
void installHandlers() {
  if (s_handlersSet.exchange(true)) return;
  s_owner.store(getpid());
  for (int sig : SIGNALS) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler != SIG_DFL) continue;  // someone else handles it
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

// First thing in a forked child: default signal actions, as exec would.
void childDefaults() {
  for (int sig : SIGNALS) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
  }
}

// Enters a namespace for onSignal. The path is written before the flag is set, so a signal in
// between finds an unused slot, not half a path. When all 64 slots are taken the name is not
// entered and is left to removeAll.
void registerNs(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  for (int i = 0; i < REG_MAX; ++i) {
    if (s_nsUsed[i].load()) continue;
    std::snprintf(s_nsPaths[i], NAME_MAX_BYTES, "%s", path.c_str());
    s_nsUsed[i].store(true);
    return;
  }
}

void unregisterNs(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  for (int i = 0; i < REG_MAX; ++i) {
    if (s_nsUsed[i].load() && path == s_nsPaths[i]) s_nsUsed[i].store(false);
  }
}

void registerPid(pid_t pid) {
  for (auto& p : s_pids) {
    // A failed exchange overwrites none with the slot's value, so it must be 0 again for each
    // slot.
    pid_t none = 0;
    if (p.compare_exchange_strong(none, pid)) return;
  }
}

void unregisterPid(pid_t pid) {
  for (auto& p : s_pids) {
    pid_t mine = pid;
    p.compare_exchange_strong(mine, 0);
  }
}

// Turns a wait status into a shell-style number: exit 3 gives 3, death by SIGKILL (9) gives 128 +
// 9 = 137.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Namespaces of this fixture whose process is gone (a run ended by SIGKILL)
// are removed. Names: "sx<tag>-<pid>-<n>-<role>".
void sweepStale() {
  DIR* d = opendir("/run/netns");
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (std::strncmp(name, "sx", 2) != 0) continue;
    const char* dash = std::strchr(name, '-');
    if (dash == nullptr) continue;
    char* end = nullptr;
    // For "sxudp-1234-0-h1" this reads 1234 and stops at the next dash. A name without a positive
    // number closed by a dash does not fit the pattern and is kept.
    const long pid = std::strtol(dash + 1, &end, 10);
    if (end == dash + 1 || *end != '-' || pid <= 0) continue;
    const char* role = std::strrchr(name, '-') + 1;
    if (std::strcmp(role, "br") != 0 && role[0] != 'h') continue;
    // Signal 0 only tests for existence. Other errors than ESRCH, such as EPERM, do not show that
    // the process is gone, so the name is kept. Deletion waits until after closedir, so this loop
    // does not change the directory it reads.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.emplace_back(name);
  }
  closedir(d);
  for (const auto& n : stale) {
    const std::string cmd = "ip netns del '" + n + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) continue;
  }
}

}  // namespace

NetnsLab::NetnsLab(int hosts, const std::string& tag, const std::string& subnet) : subnet_(subnet) {
  std::string cleanTag;
  // The tag ends up unquoted in shell commands and must not add a dash that sweepStale would trip
  // over: "udp-rx test" becomes "udprxtes".
  for (char c : tag) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 && cleanTag.size() < 8) cleanTag += c;
  }
  installHandlers();
  sweepStale();
  // With tag "udp", PID 1234 and counter 0 the names are "sxudp-1234-0-br", "sxudp-1234-0-h0" and
  // so on. The counter keeps labs of one process apart; sweepStale parses this layout, so the two
  // change together.
  const std::string prefix =
      "sx" + cleanTag + "-" + std::to_string(getpid()) + "-" + std::to_string(s_labCount.fetch_add(1)) + "-";
  bridgeNs_ = prefix + "br";
  for (int i = 0; i < hosts; ++i) hostNs_.push_back(prefix + "h" + std::to_string(i));
  ok_ = build(subnet);
  // The names stay in the members and the destructor deletes them once more; del ignores the
  // failure for a namespace that is absent.
  if (!ok_) removeAll();
}

NetnsLab::~NetnsLab() { removeAll(); }

std::string NetnsLab::address(int host) const { return subnet_ + "." + std::to_string(host + 1); }

uint32_t NetnsLab::addressHost(int host) const {
  unsigned a = 0, b = 0, c = 0;
  std::sscanf(subnet_.c_str(), "%u.%u.%u", &a, &b, &c);
  return a << 24 | b << 16 | c << 8 | static_cast<unsigned>(host + 1);
}

bool NetnsLab::build(const std::string& subnet) {
  // Runs one command in the test's own namespace. The first failure ends build, so error_ keeps
  // that command with its output.
  auto run = [this](const std::string& cmd) {
    std::string out;
    const int rc = exec("", cmd, &out);
    if (rc != 0) error_ = "failed (" + std::to_string(rc) + "): " + cmd + "\n" + out;
    return rc == 0;
  };
  // "default" is what interfaces created later start with, so this has to run before the links are
  // made.
  const std::string noV6 =
      "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6";
  if (!run("ip netns add " + bridgeNs_)) return false;
  registerNs(bridgeNs_);
  const std::string br = "ip -n " + bridgeNs_ + " ";
  if (!run("ip netns exec " + bridgeNs_ + " sh -c '" + noV6 + "'") ||
      !run(br + "link add br0 type bridge mcast_snooping 0 stp_state 0") || !run(br + "link set br0 up")) {
    return false;
  }
  for (size_t i = 0; i < hostNs_.size(); ++i) {
    const std::string& h = hostNs_[i];
    const std::string port = "p" + std::to_string(i);
    if (!run("ip netns add " + h)) return false;
    registerNs(h);
    const std::string hn = "ip -n " + h + " ";
    // The pair is created from the bridge's side with its peer placed straight into the host as
    // veth0, so neither end appears in the root namespace. Host 0 gets port p0 and address .1.
    if (!run("ip netns exec " + h + " sh -c '" + noV6 + "'") ||
        !run(br + "link add " + port + " type veth peer name veth0 netns " + h) ||
        !run(br + "link set " + port + " master br0 up") ||
        !run(hn + "addr add " + subnet + "." + std::to_string(i + 1) + "/24 dev veth0") ||
        !run(hn + "link set lo up") || !run(hn + "link set veth0 up") ||
        !run(hn + "route add 224.0.0.0/4 dev veth0")) {
      return false;
    }
    rxPathSetup(bridgeNs_, port);
    rxPathSetup(h, "veth0");
  }
  return true;
}

// The veths' receive path, as scripts/netns.sh sets it (the reasons are
// there): NETNS_RX_THREADS=1 gives each veth threaded NAPI (with the GRO
// settings veth needs for it), anything else (the default) leaves the
// receive work in the sender's softirq. Best effort, as in the script: a
// kernel without the knobs keeps its own set-up.
void NetnsLab::rxPathSetup(const std::string& ns, const std::string& dev) const {
  const char* want = std::getenv("NETNS_RX_THREADS");
  if (want == nullptr || std::string(want) != "1") return;
  std::string out;
  exec(ns, "ethtool -K " + dev + " gro on rx-udp-gro-forwarding on >/dev/null 2>&1; [ -w /sys/class/net/" + dev +
               "/threaded ] && echo 1 > /sys/class/net/" + dev + "/threaded",
       &out);
}

// Processes are stopped before the namespaces are deleted, because a running process keeps its
// namespace alive. The loop ends because stop takes the PID out of started_ before anything else.
void NetnsLab::removeAll() {
  while (!started_.empty()) stop(started_.back(), SIGTERM, 2000);
  auto del = [](const std::string& name) {
    const std::string cmd = "ip netns del " + name + " 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    (void)rc;
    unregisterNs(name);
  };
  for (const auto& h : hostNs_) del(h);
  if (!bridgeNs_.empty()) del(bridgeNs_);
}

// Forks, runs cmd through /bin/sh and waits. An empty ns means the caller's own namespace. Status
// 127 from the child means that the exec itself failed.
int NetnsLab::exec(const std::string& ns, const std::string& cmd, std::string* out) const {
  int pipeFd[2] = {-1, -1};
  if (out != nullptr && pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    childDefaults();
    const int devNull = open("/dev/null", O_RDWR);
    dup2(devNull, 0);
    if (out != nullptr) {
      // The pipe is close-on-exec but dup2 copies are not, so the command holds it only as stdout
      // and stderr.
      dup2(pipeFd[1], 1);
      dup2(pipeFd[1], 2);
    }
    if (ns.empty()) {
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    } else {
      execlp("ip", "ip", "netns", "exec", ns.c_str(), "/bin/sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  // The parent's write end must be closed or read would never see the end. Reading comes before
  // waitpid, since a child that fills the pipe would block and never exit.
  if (out != nullptr) {
    ::close(pipeFd[1]);
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(pipeFd[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out->append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFd[0]);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return statusOf(wstatus);
}

int NetnsLab::sh(int host, const std::string& cmd, std::string* out) const { return exec(ns(host), cmd, out); }

int NetnsLab::shBridge(const std::string& cmd, std::string* out) const { return exec(bridgeNs_, cmd, out); }

bool NetnsLab::runIn(int host, const std::function<void()>& fn) const {
  const std::string path = "/run/netns/" + ns(host);
  bool entered = false;
  // setns moves only the calling thread, so a thread of its own leaves the caller's namespace
  // untouched. join orders the write of entered before the read below.
  std::thread t([&] {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool in = setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (!in) return;
    entered = true;
    fn();
  });
  t.join();
  return entered;
}

pid_t NetnsLab::start(int host, const std::string& cmd, const std::string& logPath) {
  const std::string log = logPath.empty() ? "/dev/null" : logPath;
  const std::string& name = ns(host);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    childDefaults();
    setpgid(0, 0);
    const int devNull = open("/dev/null", O_RDONLY);
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(devNull, 0);
    // When the log cannot be opened, the command keeps the test's own stdout and stderr.
    if (logFd >= 0) {
      dup2(logFd, 1);
      dup2(logFd, 2);
    }
    execlp("ip", "ip", "netns", "exec", name.c_str(), "/bin/sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the group exists before we might signal it
  started_.push_back(pid);
  registerPid(pid);
  return pid;
}

pid_t NetnsLab::start(int host, const std::vector<std::string>& argv, const std::string& logPath) {
  std::string cmd = "exec";
  for (const std::string& word : argv) {
    cmd += " '";
    // Each word is single-quoted for the shell, and a quote inside it closes, escapes and reopens:
    // it's becomes 'it'\''s'.
    for (char c : word) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "'";
  }
  return start(host, cmd, logPath);
}

int NetnsLab::stop(pid_t pid, int sig, int graceMs) {
  bool ours = false;
  for (size_t i = 0; i < started_.size(); ++i) {
    if (started_[i] == pid) {
      started_.erase(started_.begin() + static_cast<long>(i));
      ours = true;
      break;
    }
  }
  // A PID that is not in started_ is never signalled: it may have been reaped already and belong
  // to another process by now.
  if (!ours || pid <= 0) return -1;
  // The leader is waited for without reaping it, so its PID (the group's id)
  // stays reserved until the group's stragglers are killed too.
  kill(-pid, sig);
  // With WNOHANG waitid also returns 0 when nothing has ended, and si_pid then stays 0, so the PID
  // is compared too.
  auto exited = [pid](int flags) {
    siginfo_t si{};
    return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | flags) == 0 && si.si_pid == pid;
  };
  bool gone = exited(WNOHANG);
  // Polls every 10 ms: a graceMs of 3000 allows 300 sleeps, and 0 goes straight to SIGKILL.
  for (int waited = 0; !gone && waited < graceMs; waited += 10) {
    usleep(10000);
    gone = exited(WNOHANG);
  }
  if (!gone) {
    kill(-pid, SIGKILL);
    exited(0);
  }
  kill(-pid, SIGKILL);
  int wstatus = 0;
  const pid_t rc = waitpid(pid, &wstatus, 0);
  unregisterPid(pid);
  return rc == pid ? statusOf(wstatus) : -1;
}
