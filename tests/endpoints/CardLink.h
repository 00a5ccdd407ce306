// Two cards of a NetnsLab joined by one unicast stereo stream, card A's
// render channels 0, 1 to card B's capture channels 0, 1, and the numbered
// frames the tests play through it. For the tests that carry a player's
// frames through the network (aplay to arecord, aplay to pw-record). Header
// only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/ProgramKit.h"

// Frame n: both channels carry a 24-bit label in their top three bytes.
inline std::vector<std::pair<int32_t, int32_t>> CardLink_labelled(int frames) {
  std::vector<std::pair<int32_t, int32_t>> v;
  for (int n = 0; n < frames; ++n) {
    const auto a = static_cast<uint32_t>(n + 1) & 0xffffffu;
    const auto b = (static_cast<uint32_t>(n) * 2654435761u + 1u) & 0xffffffu;
    v.emplace_back(static_cast<int32_t>(a << 8), static_cast<int32_t>((b | 1u) << 8));
  }
  return v;
}

// The requests that make the link, each for the card that gets it (false:
// A, true: B): unit gain on A's render and B's capture channels 0, 1; A
// sends render channels 0, 1 to B's unicast slot 0 (rtpTsOffset 0); B
// writes them into rings 0, 1, which feed its capture channels 0, 1.
inline std::vector<std::pair<bool, std::string>> CardLink_requests(const std::string& ipA, const std::string& ipB) {
  const std::string sdp = R"("sdp":{"srcIp":")" + ipA + R"(","dstIp":")" + ipB +
                          R"(","dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"0"})";
  std::vector<std::pair<bool, std::string>> out;
  for (const char* ch : {"0", "1"}) {
    out.emplace_back(false, std::string(R"({"ops":"setPhyGainRx","chId":")") + ch + R"(","ppm":"1048576"})");
    out.emplace_back(true, std::string(R"({"ops":"setPhyGainTx","chId":")") + ch + R"(","ppm":"1048576"})");
  }
  out.emplace_back(false, R"({"ops":"setUcastTx","sdpId":"0",)" + sdp +
                              R"(,"srcChIdArr":["0","1"],"dstMac":["0","0","0","0","0","0"]})");
  // 432 frames: B's 576-frame rings then hold what A sends even while B's
  // tick is up to three periods late (the most the tick takes without a
  // resync) and A's period is a period ahead of its clock: A's block of
  // period T goes to ring time T - 48 + 432 and must fit before B's next
  // read T_B + 96 plus 576, i.e. T - T_B <= 240. At 480 that room is 192,
  // and a B tick 2.6 periods late loses a period by ring capacity alone.
  out.emplace_back(true, R"({"ops":"setLinkOffset","frameNum":"432"})");
  out.emplace_back(true, R"({"ops":"setUcastRx","sdpId":"0",)" + sdp + R"(,"rtpChIdArr":["0","1"]})");
  out.emplace_back(true, R"({"ops":"setAllChRx","rtpChIdArr":["0","1"]})");
  return out;
}

// Sends them to the running engines a and b, stopping at the first that
// does not answer {"result":"succ"}: "" when all did, else that request and
// its answer.
inline std::string CardLink_connect(const EngineProcess& a, const EngineProcess& b) {
  for (const auto& [toB, request] : CardLink_requests(a.address(), b.address())) {
    const std::string answer = (toB ? b : a).ask(request);
    if (answer != R"({"result":"succ"})") return (toB ? "B: " : "A: ") + request + " answered " + answer;
  }
  return "";
}
