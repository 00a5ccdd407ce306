// The engine's control device on Linux: a SOCK_SEQPACKET Unix socket named
// SonvexAudio.ioCtl in the run directory (mode 0660). One connection carries
// one request text in (at most 4096 bytes) and one answer text out, like
// open / control / close. Requests are executed one at a time under the
// control mutex, which also guards the answer, payload and reason buffers.
//
// Connections are served side by side by one poll loop (epoll): a client that
// connects and says nothing holds only its own connection, never the answers
// of others. Each connection has a deadline for its request (closed without
// an answer when it passes) and at most maxConnections are open at once;
// one beyond that is answered at once with a failure whose reason says the
// device is busy, and closed.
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
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "myAes67Comm/Msg.h"

struct Engine;

inline constexpr const char* CONTROL_LOCK_NAME = "SonvexAudio.lock";

struct ControlLimits {
  int maxConnections = 128;  // open at once, waiting for their request
  int requestWaitMs = 2000;  // from accept to the request
};

class ControlServer {
 public:
  ControlServer() = default;
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer();

  // Creates the run directory when missing, takes the lock, binds the socket.
  // On failure returns false with a message in error. Context: init.
  bool open(Engine* engine, const char* runDir, char* error, size_t errorCap);
  // Before start(); the defaults otherwise. Context: init.
  void setLimits(const ControlLimits& limits) { limits_ = limits; }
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
  struct Connection {
    int fd;
    int64_t deadlineMs;  // steady clock
  };

  void loop();
  void watch(int fd);
  void finish(int fd);
  int pollTimeoutMs(int64_t nowMs) const;
  void acceptAll(int64_t nowMs);
  void refuse(int fd);
  bool serveConnection(int fd);  // false: no request there yet
  void closeExpired(int64_t nowMs);
  void closeAll();

  Engine* engine_ = nullptr;
  ControlLimits limits_;
  std::vector<Connection> connections_;  // loop thread only
  int listenFd_ = -1;
  int lockFd_ = -1;
  int wakeFd_ = -1;   // eventfd that ends the loop
  int epollFd_ = -1;  // loop thread only
  std::thread thread_;
  std::mutex mutex_;
  char socketPath_[108] = {};
  char payload_[MSG_PAYLOAD_BYTES] = {};
  char answer_[MSG_ANSWER_BYTES] = {};
};
