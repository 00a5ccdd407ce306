/*
 * Shells out to the ip tool to build network namespaces joined by a bridge, then runs code or
 * programs inside them. Callers check ok() after construction, since a failed step only leaves its
 * command in error_ and ends the build. runIn borrows a thread for in-process code, while start
 * forks a program into its own process group and records the PID in started_, which stop needs to
 * find it again.
 */
#include "PanelLab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

PanelLab::PanelLab(int hosts, const std::string& tag) {
  const std::string id = tag + std::to_string(getpid());
  // Lies between 100 and 199: PID 4321 gives 121, so host 0 gets 10.121.0.1.
  net_ = std::to_string(100 + getpid() % 100);
  bridgeNs_ = "pnl" + id + "b";
  for (int i = 0; i < hosts; ++i) hostNs_.push_back("pnl" + id + "h" + std::to_string(i));
  if (geteuid() != 0) {
    error_ = "needs root";
    return;
  }
  bool good = run("ip netns add " + bridgeNs_) &&
              run("ip -n " + bridgeNs_ + " link add br0 type bridge mcast_snooping 0") &&
              run("ip -n " + bridgeNs_ + " link set br0 up");
  for (int i = 0; good && i < hosts; ++i) {
    const std::string& h = hostNs_[static_cast<size_t>(i)];
    const std::string port = "p" + std::to_string(i);
    // The veth peer is created straight inside the bridge's namespace, and the multicast route
    // comes last because the kernel refuses a route through a link that is down.
    good = run("ip netns add " + h) &&
           run("ip -n " + h + " link add veth0 type veth peer name " + port + " netns " + bridgeNs_) &&
           run("ip -n " + bridgeNs_ + " link set " + port + " master br0 up") &&
           run("ip netns exec " + h + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1") &&
           run("ip -n " + h + " addr add " + address(i) + "/24 dev veth0") &&
           run("ip -n " + h + " link set veth0 up") && run("ip -n " + h + " link set lo up") &&
           run("ip -n " + h + " route add 224.0.0.0/4 dev veth0");
  }
  ok_ = good;
}

PanelLab::~PanelLab() {
  for (pid_t p : started_) stop(p, SIGKILL, 500);
  for (const std::string& h : hostNs_) run("ip netns del " + h + " 2>/dev/null");
  run("ip netns del " + bridgeNs_ + " 2>/dev/null");
}

bool PanelLab::run(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  // Keeps the first failure, so later cleanup errors can't hide the cause.
  if (rc != 0 && error_.empty()) error_ = "failed: " + cmd;
  return rc == 0;
}

std::string PanelLab::address(int host) const { return "10." + net_ + ".0." + std::to_string(host + 1); }

uint32_t PanelLab::addressHost(int host) const {
  // Host byte order: with net_ 121, host 0 is 0x0A790001.
  return (10u << 24) | (static_cast<uint32_t>(std::stoi(net_)) << 16) | static_cast<uint32_t>(host + 1);
}

bool PanelLab::runIn(int host, const std::function<void()>& fn) const {
  bool entered = false;
  // setns moves just the calling thread, so a short-lived one spares the caller's namespace.
  std::thread t([&] {
    const std::string path = "/run/netns/" + ns(host);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

pid_t PanelLab::start(int host, const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setpgid(0, 0);
    const int out = open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    std::vector<char*> args;
    for (std::string& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Set on both sides of the fork, so the group exists before stop can signal it, whichever
  // process runs first.
  setpgid(pid, pid);
  started_.push_back(pid);
  return pid;
}

int PanelLab::stop(pid_t pid, int sig, int graceMs) {
  auto it = std::find(started_.begin(), started_.end(), pid);
  if (it == started_.end()) return -1;
  started_.erase(it);
  kill(-pid, sig);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A death by signal reads as in a shell: SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
