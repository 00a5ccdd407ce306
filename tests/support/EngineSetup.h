// What an engine gets before it runs, as the panel and the daemon give it:
// the counts while stopped, its address, then the two status steps (stopped
// to ready to running). One list for every engine a test starts, a process
// or one in this process. Header only: the fuzz targets and the benches use
// it without the test support library.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// A count below 0 is not sent (the engine keeps its own).
struct EngineSetup {
  int phyRx = 2, phyTx = 2, dspFromNet = 0, dspToNet = 0;  // setChNum, sent when phyRx >= 0
  int ucastNumRx = -1, ucastNumTx = -1, mcastNumRx = -1, mcastNumTx = -1;
  std::string address;  // setEthName; "" = the address the caller gives
  int steps = 2;        // stepDeviceStatus requests
};

// The requests of s in the order they are sent; address stands for an empty s.address.
inline std::vector<std::string> Kit_setupRequests(const EngineSetup& s, const std::string& address) {
  std::vector<std::string> out;
  auto n = [](int v) { return "\"" + std::to_string(v) + "\""; };
  if (s.phyRx >= 0) {
    out.push_back(R"({"ops":"setChNum","phyRx":)" + n(s.phyRx) + R"(,"phyTx":)" + n(s.phyTx) + R"(,"dspFromNet":)" +
                  n(s.dspFromNet) + R"(,"dspToNet":)" + n(s.dspToNet) + "}");
  }
  const std::pair<const char*, int> slots[] = {{"setUcastNumRx", s.ucastNumRx},
                                               {"setUcastNumTx", s.ucastNumTx},
                                               {"setMcastNumRx", s.mcastNumRx},
                                               {"setMcastNumTx", s.mcastNumTx}};
  for (const auto& [ops, num] : slots) {
    if (num >= 0) out.push_back(R"({"ops":")" + std::string(ops) + R"(","num":)" + n(num) + "}");
  }
  out.push_back(R"({"ops":"setEthName","name":")" + (s.address.empty() ? address : s.address) + "\"}");
  for (int k = 0; k < s.steps; ++k) out.push_back(R"({"ops":"stepDeviceStatus"})");
  return out;
}

// Sends them through ask, stopping at the first that does not answer
// {"result":"succ"}: "" when all did, else that request and its answer.
inline std::string Kit_setUp(const std::function<std::string(const std::string&)>& ask, const EngineSetup& s,
                             const std::string& address) {
  for (const std::string& r : Kit_setupRequests(s, address)) {
    const std::string answer = ask(r);
    if (answer != R"({"result":"succ"})") return r + " answered " + (answer.empty() ? "nothing" : answer);
  }
  return "";
}
