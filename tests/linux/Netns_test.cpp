// The namespace fixture that the network tests stand on: hosts reach each
// other and nothing else, and everything is gone afterwards.
#include "support/Netns.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Looks for name as a whole word in the namespace list. The status is grep's, so a failing ip
// command also gives false; the check for true while the lab lives shows that the listing works.
bool nsExists(const std::string& name) {
  std::string cmd = "ip netns list | grep -qw " + name;
  return std::system(cmd.c_str()) == 0;
}

TEST(NetnsLab, HostsShareOneBridgeAndReachNothingElse) {
  // Declared outside the block because the names are needed after the lab's destructor has run.
  std::string hostNs, bridgeNs;
  {
    NetnsLab lab(2, "nstest");
    ASSERT_TRUE(lab.ok()) << lab.error();
    hostNs = lab.ns(0);
    bridgeNs = lab.bridgeNs();
    EXPECT_NE(hostNs.find(std::to_string(getpid())), std::string::npos);
    EXPECT_TRUE(nsExists(hostNs));
    std::string out;
    EXPECT_EQ(lab.sh(0, "ip -4 -o addr show dev veth0", &out), 0);
    EXPECT_NE(out.find(lab.address(0) + "/24"), std::string::npos) << out;
    out.clear();
    // With no default route, sends to multicast groups need this route of their own.
    EXPECT_EQ(lab.sh(1, "ip route show 224.0.0.0/4", &out), 0);
    EXPECT_NE(out.find("dev veth0"), std::string::npos) << out;
    // Only the lab's subnet is routed: the outside is unreachable.
    EXPECT_NE(lab.sh(0, "ip route get 1.1.1.1"), 0);
    out.clear();
    EXPECT_EQ(lab.sh(0, "cat /proc/sys/net/ipv6/conf/all/disable_ipv6", &out), 0);
    EXPECT_EQ(out, "1\n");
    out.clear();
    // With snooping off, the bridge floods multicast to its ports instead of tracking which hosts
    // joined a group.
    EXPECT_EQ(lab.shBridge("cat /sys/class/net/br0/bridge/multicast_snooping", &out), 0);
    EXPECT_EQ(out, "0\n");
    // Host 0 reaches host 1 across the bridge (an ARP answer proves the path).
    const std::string a1 = lab.address(1);
    out.clear();
    // /dev/udp is a bash feature, hence the inner bash. The datagram makes the kernel ask for the
    // neighbour's address, and the loop waits up to 100 x 0.02 s = 2 s for it. The last show fills
    // out, so its text, not the status, proves the answer.
    EXPECT_EQ(lab.sh(0, "bash -c 'echo x > /dev/udp/" + a1 + "/9'; for i in $(seq 100); do ip neigh show " + a1 +
                            " | grep -q lladdr && break; sleep 0.02; done; ip neigh show " + a1, &out),
              0)
        << out;
    EXPECT_NE(out.find("lladdr"), std::string::npos) << out;
    EXPECT_EQ(lab.addressHost(1), (10u << 24 | 20u << 16 | 0u << 8 | 2u));
  }
  EXPECT_FALSE(nsExists(hostNs));
  EXPECT_FALSE(nsExists(bridgeNs));
}

TEST(NetnsLab, BackgroundProcessRunsInsideAndStopsByPid) {
  NetnsLab lab(1, "nstest");
  ASSERT_TRUE(lab.ok()) << lab.error();
  const std::string log = "/tmp/sx-nstest-" + std::to_string(getpid()) + ".log";
  // exec puts sleep in the shell's place under the same PID, so no child is left behind when that
  // PID is stopped.
  const pid_t pid = lab.start(0, "ip -4 -o addr show dev veth0; exec sleep 30", log);
  ASSERT_GT(pid, 0);
  // The log shows the namespace's address once the process has run.
  std::string out;
  // Polls for at most 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && out.find(lab.address(0)) == std::string::npos; ++i) {
    usleep(10000);
    out.clear();
    lab.sh(0, "cat " + log + " 2>/dev/null", &out);
  }
  EXPECT_NE(out.find(lab.address(0)), std::string::npos) << out;
  EXPECT_EQ(getpgid(pid), pid);
  // 143, the shell's convention for a process ended by SIGTERM (15).
  EXPECT_EQ(lab.stop(pid), 128 + 15);
  EXPECT_EQ(lab.stop(pid), -1) << "a second stop of the same PID must not signal anything";
  std::remove(log.c_str());
}

TEST(NetnsLab, RunInEntersTheHostNamespace) {
  NetnsLab lab(2, "nstest");
  ASSERT_TRUE(lab.ok()) << lab.error();
  std::string seen;
  ASSERT_TRUE(lab.runIn(1, [&] {
    // The child of popen inherits the calling thread's namespace, so host 1's address appears only
    // if runIn switched before the callback.
    FILE* f = popen("ip -4 -o addr show dev veth0 2>&1", "r");
    char buf[256] = {};
    while (f != nullptr && std::fgets(buf, sizeof(buf), f) != nullptr) seen += buf;
    if (f != nullptr) pclose(f);
  }));
  EXPECT_NE(seen.find(lab.address(1) + "/24"), std::string::npos) << seen;
}

}  // namespace
