// A real SonvexAudio process in a namespace host of a NetnsLab, asked through
// its control socket; and a request channel for the daemon's driver requests
// that records every request it passes to that engine.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ControlChannel.h"
#include "myAes67Route/reqKo.h"
#include "support/Netns.h"

inline std::string protoBuildDir() {
  const char* build = getenv("SONVEX_BUILD_DIR");
  if (build != nullptr) return build;
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
  return dir.substr(0, dir.rfind('/')) + "/../..";
}

template <typename P>
bool waitUntil(P pred, int maxMs = 10000) {
  for (int waited = 0; waited < maxMs; waited += 5) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

class EngineProc {
 public:
  EngineProc(NetnsLab& lab, int host) : lab_(lab), host_(host) {
    char tmpl[] = "/tmp/sx-proto-en-XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~EngineProc() {
    stop();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  EngineProc(const EngineProc&) = delete;
  EngineProc& operator=(const EngineProc&) = delete;

  // Starts the process and waits for its control socket.
  bool launch() {
    if (dir_.empty()) return false;
    pid_ = lab_.start(host_, "exec " + protoBuildDir() + "/driver/entry/SonvexAudio --run-dir " + dir_,
                      dir_ + "/audio.log");
    return pid_ > 0 && waitUntil([&] { return ask("{\"ops\":\"getSampleRate\"}").find("succ") != std::string::npos; });
  }
  // Counts while stopped, then the address and the two start steps.
  // Multicast slots: at most 16.
  bool configureAndStart(int chNum, int slotNum) {
    const std::string n = std::to_string(chNum), s = std::to_string(slotNum);
    const std::string m = std::to_string(slotNum < 16 ? slotNum : 16);
    const char* ok = "{\"result\":\"succ\"}";
    return ask("{\"ops\":\"setChNum\",\"phyRx\":\"" + n + "\",\"phyTx\":\"" + n +
               "\",\"dspFromNet\":\"0\",\"dspToNet\":\"0\"}") == ok &&
           ask("{\"ops\":\"setUcastNumRx\",\"num\":\"" + s + "\"}") == ok &&
           ask("{\"ops\":\"setUcastNumTx\",\"num\":\"" + s + "\"}") == ok &&
           ask("{\"ops\":\"setMcastNumRx\",\"num\":\"" + m + "\"}") == ok &&
           ask("{\"ops\":\"setMcastNumTx\",\"num\":\"" + m + "\"}") == ok &&
           ask("{\"ops\":\"setEthName\",\"name\":\"" + lab_.address(host_) + "\"}") == ok &&
           ask("{\"ops\":\"stepDeviceStatus\"}") == ok && ask("{\"ops\":\"stepDeviceStatus\"}") == ok;
  }
  void stop() {
    if (pid_ > 0) lab_.stop(pid_, SIGKILL, 2000);
    pid_ = -1;
  }
  std::string ask(const std::string& request) const {
    char answer[CONTROL_BUF_BYTES];
    const int n = ControlChannel_exchange(socket().c_str(), request.c_str(), answer, sizeof answer);
    return n < 0 ? "" : std::string(answer, static_cast<size_t>(n));
  }
  std::string socket() const { return dir_ + "/" + CONTROL_SOCKET_NAME; }
  const std::string& dir() const { return dir_; }
  std::string log() const {
    std::string out;
    lab_.sh(host_, "cat '" + dir_ + "/audio.log'", &out);
    return out;
  }

 private:
  NetnsLab& lab_;
  int host_;
  std::string dir_;
  pid_t pid_ = -1;
};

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
