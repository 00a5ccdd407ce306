// The set-up of the real SonvexAudio processes these tests start (with the
// kit's EngineProcess), and a request channel for the daemon's driver
// requests that records every request it passes to that engine.
#pragma once

#include <string>
#include <vector>

#include "ipc/ControlChannel.h"
#include "myAes67Route/reqKo.h"
#include "support/Netns.h"
#include "support/ProgramKit.h"

// The engine of these tests: chNum channels each way, slotNum unicast slots
// each way and as many multicast ones (at most 16).
inline EngineSetup protoSetup(int chNum, int slotNum) {
  EngineSetup s;
  s.phyRx = s.phyTx = chNum;
  s.ucastNumRx = s.ucastNumTx = slotNum;
  s.mcastNumRx = s.mcastNumTx = slotNum < 16 ? slotNum : 16;
  return s;
}

// The daemon's requests go to one engine's socket and are recorded.
struct EngineChannel {
  static inline std::string path;
  static inline std::vector<std::string> requests;
  static int list(char (*paths)[REQKO_PATH_BYTES], int max) {
    if (max < 1 || path.size() >= REQKO_PATH_BYTES) return 0;
    path.copy(paths[0], path.size());
    paths[0][path.size()] = 0;
    return 1;
  }
  static int exchange(const char* p, const char* request, char* answer, size_t cap) {
    requests.push_back(request);
    return ControlChannel_exchange(p, request, answer, cap);
  }
  explicit EngineChannel(const std::string& socketPath) {
    path = socketPath;
    requests.clear();
    reqKo_forgetDevicePath();
    reqKo_setChannel(&kChannel);
  }
  ~EngineChannel() {
    reqKo_setChannel(nullptr);
    reqKo_forgetDevicePath();
  }
  // Requests whose "ops" begins with prefix ("set", "get").
  static std::vector<std::string> withPrefix(const std::string& prefix) {
    std::vector<std::string> out;
    const std::string key = "\"ops\":\"" + prefix;
    for (const auto& r : requests)
      if (r.find(key) != std::string::npos) out.push_back(r);
    return out;
  }
  static inline const ReqKoChannel kChannel = {list, exchange};
};
