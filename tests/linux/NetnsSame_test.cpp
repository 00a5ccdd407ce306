// The C++ lab (tests/support/Netns.*) and the scripts' lab (scripts/netns.sh)
// set up the same network: tests and scripts judge the engine on one LAN.
// Both are described by tests/support/netns_describe.sh (bridge options,
// IPv6, links, MTU, offloads, threaded NAPI, addresses, routes, sysctls) and
// the texts must be equal, with the receive path as set by default and with
// NETNS_RX_THREADS=1. Needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "support/Netns.h"

namespace {

const std::string kDescribe = std::string(NETNS_SOURCE_DIR) + "/tests/support/netns_describe.sh";
const std::string kScript = std::string(NETNS_SOURCE_DIR) + "/scripts/netns.sh";

// What cmd (through /bin/sh, in this namespace) writes on stdout.
std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The lines of a that b lacks, each marked with mark.
std::string linesNotIn(const std::string& a, const std::string& b, const std::string& mark) {
  std::set<std::string> other;
  std::istringstream bs(b);
  for (std::string line; std::getline(bs, line);) other.insert(line);
  std::string out;
  std::istringstream as(a);
  for (std::string line; std::getline(as, line);) {
    if (other.count(line) == 0) out += mark + line.substr(0, 300) + "\n";
  }
  return out;
}

std::string describeCppLab() {
  NetnsLab lab(2, "same");
  if (!lab.ok()) return "lab failed: " + lab.error();
  return output("bash '" + kDescribe + "' " + lab.bridgeNs() + " " + lab.ns(0) + " " + lab.ns(1));
}

std::string describeScriptLab() {
  return output("bash -c '. \"" + kScript + "\" && netns_create 2 same >/dev/null && bash \"" + kDescribe +
                "\" \"$NETNS_BRIDGE\" \"${NETNS_NS[@]}\"; netns_cleanup'");
}

TEST(NetnsLabs, TheCppLabAndTheScriptSetUpTheSameNetwork) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
  for (const char* rxThreads : {"", "1"}) {
    SCOPED_TRACE(std::string("NETNS_RX_THREADS=") + rxThreads);
    if (*rxThreads != 0) {
      setenv("NETNS_RX_THREADS", rxThreads, 1);
    } else {
      unsetenv("NETNS_RX_THREADS");
    }
    const std::string cpp = describeCppLab();
    const std::string script = describeScriptLab();
    unsetenv("NETNS_RX_THREADS");
    // The description says what it should: two hosts, IPv6 off, the subnet.
    ASSERT_NE(cpp.find("== host 1"), std::string::npos) << cpp;
    ASSERT_NE(cpp.find("net.ipv6.conf.all.disable_ipv6 = 1"), std::string::npos) << cpp;
    ASSERT_NE(cpp.find("veth0 inet 10.20.0.2/24"), std::string::npos) << cpp;
    ASSERT_NE(cpp.find(*rxThreads != 0 ? "threaded=1" : "threaded=0"), std::string::npos) << cpp;
    EXPECT_TRUE(cpp == script) << "the C++ lab differs from scripts/netns.sh:\n"
                               << linesNotIn(cpp, script, "C++ lab: ") << linesNotIn(script, cpp, "script:  ");
  }
}

}  // namespace
