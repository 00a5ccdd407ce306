// A private network for tests: N host namespaces joined by one bridge that
// lives in a namespace of its own, so that nothing reaches the root namespace
// or the machine's outside adapter.
//
// Host i has veth0 with address <subnet>.<i + 1>/24, lo up, a route for
// 224.0.0.0/4 on veth0 and IPv6 disabled; the bridge has multicast snooping
// off (there is no IGMP querier): the network scripts/netns.sh sets up
// (tests/linux/NetnsSame_test.cpp compares the two). Names carry a tag and
// the PID, so runs on one machine never meet. Everything is removed in the
// destructor, and also when the process is ended by SIGINT, SIGTERM, SIGHUP,
// SIGQUIT or SIGABRT. Needs root.
//
//   NetnsLab lab(2, "udp");
//   ASSERT_TRUE(lab.ok()) << lab.error();
//   lab.runIn(0, [&] { transport.open(lab.address(0).c_str()); });
//   pid_t p = lab.start(1, "tshark -i veth0 -w /tmp/x.pcap", "/tmp/x.log");
//   lab.stop(p);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class NetnsLab {
 public:
  // tag: a few letters or digits naming the user (e.g. "udp"). subnet: the
  // first three parts of the hosts' /24.
  NetnsLab(int hosts, const std::string& tag, const std::string& subnet = "10.20.0");
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int hosts() const { return static_cast<int>(hostNs_.size()); }
  const std::string& ns(int host) const { return hostNs_[static_cast<size_t>(host)]; }
  const std::string& bridgeNs() const { return bridgeNs_; }
  std::string address(int host) const;
  uint32_t addressHost(int host) const;  // host byte order

  // Runs cmd with /bin/sh inside host; returns its exit status (128 + signal
  // when killed, -1 when it could not run). out, when given, receives what it
  // wrote to stdout and stderr.
  int sh(int host, const std::string& cmd, std::string* out = nullptr) const;
  // The same inside the bridge's namespace.
  int shBridge(const std::string& cmd, std::string* out = nullptr) const;

  // Runs fn on a new thread that has entered host's network namespace, and
  // waits for it. Sockets (and threads) fn creates live in that namespace.
  // False when the namespace could not be entered (fn not run).
  bool runIn(int host, const std::function<void()>& fn) const;

  // Starts cmd (through /bin/sh) in the background inside host, in a process
  // group of its own, output to logPath (or /dev/null). Returns its PID or -1.
  pid_t start(int host, const std::string& cmd, const std::string& logPath = "");
  // The same for a program and its arguments, each word passed as it is.
  pid_t start(int host, const std::vector<std::string>& argv, const std::string& logPath = "");
  // Sends sig to the process group of pid (one this lab started), waits up to
  // graceMs for it to end, then kills it. Returns its exit status as sh does.
  int stop(pid_t pid, int sig = 15, int graceMs = 3000);

 private:
  bool build(const std::string& subnet);
  void rxPathSetup(const std::string& ns, const std::string& dev) const;
  void removeAll();
  int exec(const std::string& ns, const std::string& cmd, std::string* out) const;

  bool ok_ = false;
  std::string error_;
  std::string subnet_;
  std::string bridgeNs_;
  std::vector<std::string> hostNs_;
  std::vector<pid_t> started_;
};
