// The engine's control device on Linux: a SOCK_SEQPACKET Unix socket named
// SonvexAudio.ioCtl in the run directory (mode 0660). One connection carries
// one request text in (at most 4096 bytes) and one answer text out, like
// open / control / close. Requests are served one at a time under the control
// mutex, which also guards the answer, payload and reason buffers.
//
// One device per run directory: a second engine finds the lock file
// SonvexAudio.lock held and refuses to start. A socket left by an engine that
// died (its lock is free) is replaced.
//
// An answer longer than the caller's 4096-byte output room is not sent: the
// connection is closed without data, and ControlChannel_exchange reports that
// as -1 with errno EMSGSIZE.
#pragma once

#include <cstddef>
#include <mutex>
#include <thread>

#include "myAes67Comm/Msg.h"

struct Engine;

inline constexpr const char* CONTROL_LOCK_NAME = "SonvexAudio.lock";

class ControlServer {
 public:
  ControlServer() = default;
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer();

  // Creates the run directory when missing, takes the lock, binds the socket.
  // On failure returns false with a message in error. Context: init.
  bool open(Engine* engine, const char* runDir, char* error, size_t errorCap);
  // Serves requests on a thread of its own until close(). Context: init.
  bool start();
  // Stops serving, removes the socket and releases the lock. Context: shutdown.
  void close();

  // One request as the socket serves it: answer length, or -1 when the answer
  // does not fit outCap (nothing is written to out then). Context: any thread;
  // takes the control mutex.
  int serve(const char* request, char* out, size_t outCap);

  const char* socketPath() const { return socketPath_; }
  std::mutex& mutex() { return mutex_; }

 private:
  void loop();
  void serveConnection(int fd);

  Engine* engine_ = nullptr;
  int listenFd_ = -1;
  int lockFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the loop
  std::thread thread_;
  std::mutex mutex_;
  char socketPath_[108] = {};
  char payload_[MSG_PAYLOAD_BYTES] = {};
  char answer_[MSG_ANSWER_BYTES] = {};
};
