// An engine on the fake platform (EngineOnFake) behind the real control
// socket of a run directory, served by SonvexAudio's ControlServer on its
// own thread: for clients under test (the daemon, tavAudio, the command
// library) that must reach an engine through the socket without a process.
// Header only.
#pragma once

#include <string>

#include "driver/linux/ControlServer.h"
#include "ipc/ControlChannel.h"
#include "support/EngineOnFake.h"

struct EngineServer {
  EngineOnFake rig;
  ControlServer server;
  bool up = false;

  EngineServer() = default;
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;
  ~EngineServer() { stop(); }

  // Opens the socket in runDir and serves it; false with the reason in
  // *error (when given) otherwise.
  bool start(const std::string& runDir, std::string* error = nullptr) {
    char why[256] = "";
    up = server.open(rig.get(), runDir.c_str(), why, sizeof why) && server.start();
    if (!up && error != nullptr) *error = why;
    return up;
  }
  // The socket goes away, as when the engine ends.
  void stop() {
    if (up) server.close();
    up = false;
  }
  // A request as the server executes it (in this thread, under its lock).
  std::string ask(const char* request) {
    char out[CONTROL_BUF_BYTES];
    const int n = server.serve(request, out, sizeof out);
    return n < 0 ? "" : std::string(out, static_cast<size_t>(n));
  }
};
