// A private network for the panel's tests: host namespaces joined by a bridge
// in a namespace of its own (nothing reaches the root namespace). Host i has
// veth0 = 10.<net>.0.<i + 1>/24, a route for 224.0.0.0/4 and IPv6 off; the
// bridge snoops no multicast. Names carry "pnl", a tag and the PID; all is
// removed in the destructor. Needs root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class PanelLab {
 public:
  PanelLab(int hosts, const std::string& tag);
  ~PanelLab();
  PanelLab(const PanelLab&) = delete;
  PanelLab& operator=(const PanelLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& ns(int host) const { return hostNs_[static_cast<size_t>(host)]; }
  std::string address(int host) const;
  uint32_t addressHost(int host) const;

  // Runs fn on a thread inside host's namespace and waits; sockets and
  // threads fn creates stay in that namespace.
  bool runIn(int host, const std::function<void()>& fn) const;
  // Starts argv inside host (own process group), output to logPath.
  pid_t start(int host, const std::vector<std::string>& argv, const std::string& logPath);
  // SIGINT/SIGTERM to the group, then SIGKILL after graceMs; exit status.
  int stop(pid_t pid, int sig, int graceMs = 3000);

 private:
  bool run(const std::string& cmd);
  std::string net_;
  bool ok_ = false;
  std::string error_;
  std::string bridgeNs_;
  std::vector<std::string> hostNs_;
  std::vector<pid_t> started_;
};
