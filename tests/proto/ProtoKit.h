// Helpers of the control protocol tests: quote conversion, echo answers and
// an in-process control socket (the three handlers in dispatch order over a
// fake network and a fake driver).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../route/RouteFakes.h"
#include "myAes67Route/main_c.h"
#include "myAes67Route/p2p_c.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeNet.h"
#include "myAes67Route/udpCmd_c.h"
#include "support/Answers.h"

inline std::string sdpText(const std::string& src, const std::string& dst, int chNum, int sbn,
                           const std::string& port = "5004", const std::string& ts = "0") {
  return "'sdp':{'srcIp':'" + src + "','dstIp':'" + dst + "','dstPort':'" + port + "','chNum':'" +
         std::to_string(chNum) + "','sampleByteNum':'" + std::to_string(sbn) + "','rtpTsOffset':'" + ts + "'}";
}

inline constexpr uint32_t kCtlPeerIp = 0x0A000063;  // 10.0.0.99
inline constexpr uint16_t kCtlPeerPort = 40000;

// A device of chNum channels, ucastNum / mcastNum slots, handled in process.
struct Ctl {
  std::unique_ptr<Dev> devp = std::make_unique<Dev>();
  Dev& dev = *devp;
  FakeNet net;
  FakeDriver drv;
  LogCapture log;

  explicit Ctl(int chNum = 8, int ucastNum = 4, int mcastNum = 4) { makeDev(dev, chNum, ucastNum, mcastNum); }

  // Runs the three control handlers on the datagram; the answer sent back to
  // the sender, if any (exactly one is expected at most).
  std::optional<std::string> ask(const std::string& datagram) {
    char buf[ROUTE_RX_BUF_BYTES];
    if (datagram.size() > sizeof buf - 1) return std::nullopt;  // the socket layer drops it
    memset(buf, 0xab, sizeof buf);
    memcpy(buf, datagram.data(), datagram.size());
    buf[datagram.size()] = 0;
    const size_t before = net.sent.size();
    const long n = static_cast<long>(datagram.size());
    if (!udpCmd_handleLevel(dev, buf, n, kCtlPeerIp, kCtlPeerPort) &&
        !p2p_handle(dev, buf, n, kCtlPeerIp, kCtlPeerPort))
      udpCmd_handleJson(dev, buf, n, kCtlPeerIp, kCtlPeerPort);
    std::optional<std::string> answer;
    for (size_t k = before; k < net.sent.size(); ++k) {
      const Sent& s = net.sent[k];
      if (s.sock != dev.ctlSock) continue;
      EXPECT_FALSE(answer.has_value()) << "two answers";
      EXPECT_EQ(s.ip, kCtlPeerIp);
      EXPECT_EQ(s.port, kCtlPeerPort);
      EXPECT_LE(s.data.size(), UDPCMD_ANSWER_MAX);
      answer = s.data;
    }
    return answer;
  }
  int notifications(const std::string& ops) const {
    int n = 0;
    for (const Sent& s : net.sent)
      if (s.sock == dev.groupSock && s.data == "{\"ops\":\"" + ops + "\"}" && s.ip == dev.mcastIp &&
          s.port == ROUTE_GROUP_PORT)
        ++n;
    return n;
  }
};
