#include "driver/linux/ControlServer.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "driver/TimerPark.h"
#include "driver/linux/RunDirAccess.h"
#include "ipc/ControlChannel.h"
#include "myAes67Comm/Engine.h"

namespace {

int64_t steadyMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// mkdir -p with mode 0775 for what is created.
bool makeDirs(const char* dir) {
  char path[256];
  const int n = std::snprintf(path, sizeof(path), "%s", dir);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(path)) return false;
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(path, 0775) != 0 && errno != EEXIST) return false;
    *p = '/';
  }
  return mkdir(path, 0775) == 0 || errno == EEXIST;
}

bool failWith(char* error, size_t cap, const char* what, const char* path, int err) {
  if (error != nullptr && cap > 0) {
    std::snprintf(error, cap, "%s %s: %s", what, path, err != 0 ? std::strerror(err) : "");
  }
  return false;
}

}  // namespace

ControlServer::~ControlServer() { close(); }

bool ControlServer::open(Engine* engine, const char* runDir, char* error, size_t errorCap) {
  engine_ = engine;
  if (runDir == nullptr || runDir[0] == '\0') runDir = ControlChannel_runDir();
  if (!makeDirs(runDir)) return failWith(error, errorCap, "cannot create the run directory", runDir, errno);

  char lockPath[256];
  if (std::snprintf(lockPath, sizeof(lockPath), "%s/%s", runDir, CONTROL_LOCK_NAME) >= static_cast<int>(sizeof(lockPath)))
    return failWith(error, errorCap, "run directory name too long:", runDir, 0);
  lockFd_ = ::open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (lockFd_ < 0) return failWith(error, errorCap, "cannot open the lock file", lockPath, errno);
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lockFd_);
    lockFd_ = -1;
    if (err == EWOULDBLOCK) {
      if (error != nullptr && errorCap > 0) {
        std::snprintf(error, errorCap,
                      "another SonvexAudio is already running with run directory %s (lock %s is held); "
                      "only one device per run directory",
                      runDir, lockPath);
      }
      return false;
    }
    return failWith(error, errorCap, "cannot lock", lockPath, err);
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const int n = std::snprintf(socketPath_, sizeof(socketPath_), "%s/%s", runDir, CONTROL_SOCKET_NAME);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(socketPath_) || static_cast<size_t>(n) >= sizeof(addr.sun_path)) {
    socketPath_[0] = '\0';
    close();
    return failWith(error, errorCap, "control socket path too long in", runDir, 0);
  }
  std::memcpy(addr.sun_path, socketPath_, static_cast<size_t>(n) + 1);

  // We hold the lock, so a socket that is there was left by an engine that
  // died: replace it. Anything else with that name is not ours to remove.
  struct stat st {};
  if (lstat(socketPath_, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      const int err = EEXIST;
      char path[sizeof(socketPath_)];
      std::memcpy(path, socketPath_, sizeof(path));
      socketPath_[0] = '\0';
      close();
      return failWith(error, errorCap, "not a socket, left in place:", path, err);
    }
    unlink(socketPath_);
  }

  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    socketPath_[0] = '\0';  // nothing of ours to remove
    close();
    return failWith(error, errorCap, "cannot bind the control socket", addr.sun_path, err);
  }
  // Connections are refused until listen(), so the mode is right before any
  // client can reach the socket.
  if (!RunDirAccess_sharePath(socketPath_, runDir) || listen(listenFd_, SOMAXCONN) != 0) {
    const int err = errno;
    close();
    return failWith(error, errorCap, "cannot set up the control socket", addr.sun_path, err);
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    const int err = errno;
    close();
    return failWith(error, errorCap, "cannot create the wake event for", addr.sun_path, err);
  }
  return true;
}

bool ControlServer::start() {
  if (listenFd_ < 0 || thread_.joinable()) return false;
  if (limits_.maxConnections < 1) limits_.maxConnections = 1;
  connections_.reserve(static_cast<size_t>(limits_.maxConnections));
  thread_ = std::thread([this] { loop(); });
  return true;
}

void ControlServer::close() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof(one)) < 0) {
      // The eventfd counter cannot overflow from one write; nothing to do.
    }
    thread_.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  if (socketPath_[0] != '\0' && lockFd_ >= 0) unlink(socketPath_);
  socketPath_[0] = '\0';
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);  // releases the lock; the file stays for the next engine
    lockFd_ = -1;
  }
}

int ControlServer::serve(const char* request, char* out, size_t outCap) {
  std::lock_guard<std::mutex> hold(mutex_);
  payload_[0] = '\0';
  answer_[0] = '\0';
  const bool ok = Msg_device_handleJson(engine_, request, payload_, sizeof(payload_));
  // A request that gave a parked card work (a stream) wakes it at once.
  TimerPark_wakeForWork(engine_);
  const int n = Msg_buildRespond(answer_, sizeof(answer_), ok, engine_->reason, payload_,
                                 static_cast<int>(std::strlen(payload_)));
  if (n < 0 || static_cast<size_t>(n) > outCap) return -1;
  std::memcpy(out, answer_, static_cast<size_t>(n));
  return n;
}

// One epoll set holds the wake event, the listening socket and every open
// connection: the kernel reports only what is ready, so silent connections
// cost nothing per request (only the deadline scan, in user space).
void ControlServer::loop() {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return;
  epollFd_ = ep;
  watch(wakeFd_);
  watch(listenFd_);
  epoll_event ready[32];
  for (;;) {
    const int n = epoll_wait(ep, ready, 32, pollTimeoutMs(steadyMs()));
    if (n < 0 && errno != EINTR) break;
    bool stop = false;
    bool incoming = false;
    // Requests in the order they are reported; each one is done (answered
    // and closed) before the next runs.
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == wakeFd_)
        stop = true;
      else if (fd == listenFd_)
        incoming = true;
      else
        finish(fd);
    }
    if (stop) break;
    const int64_t now = steadyMs();
    closeExpired(now);
    if (incoming) acceptAll(now);
  }
  closeAll();
  epollFd_ = -1;
  ::close(ep);
}

void ControlServer::watch(int fd) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = fd;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &e);
}

// Serves the connection's request (or sees it gone) and closes it; closing
// takes it out of the epoll set.
void ControlServer::finish(int fd) {
  for (size_t i = 0; i < connections_.size(); ++i) {
    if (connections_[i].fd != fd) continue;
    if (!serveConnection(fd)) return;  // nothing there after all: it keeps waiting
    ::close(fd);
    connections_[i] = connections_.back();
    connections_.pop_back();
    return;
  }
}

int ControlServer::pollTimeoutMs(int64_t nowMs) const {
  if (connections_.empty()) return -1;
  int64_t first = connections_[0].deadlineMs;
  for (const Connection& c : connections_) first = c.deadlineMs < first ? c.deadlineMs : first;
  const int64_t left = first - nowMs;
  return left <= 0 ? 0 : static_cast<int>(left);
}

void ControlServer::acceptAll(int64_t nowMs) {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // EAGAIN: none left; other errors: retried at the next wake
    if (static_cast<int>(connections_.size()) >= limits_.maxConnections) {
      refuse(fd);
      ::close(fd);
      continue;
    }
    // Most clients send at once: their request is served here, without a
    // round through the epoll set.
    if (serveConnection(fd)) {
      ::close(fd);
      continue;
    }
    connections_.push_back({fd, nowMs + limits_.requestWaitMs});
    watch(fd);
  }
}

// The answer to a connection beyond the limit. Its request, when it is
// already there, is read first: a connection closed with unread data would
// report a reset to the client before it could read this answer.
void ControlServer::refuse(int fd) {
  char request[CONTROL_BUF_BYTES];
  if (recv(fd, request, sizeof(request), MSG_DONTWAIT) < 0) {
    // Not sent yet (or gone): the answer is waiting for it all the same.
  }
  char reason[128];
  std::snprintf(reason, sizeof(reason), "busy: %d control connections are open, try again later",
                limits_.maxConnections);
  char answer[256];
  const int n = Msg_buildRespond(answer, sizeof(answer), false, reason, "", 0);
  if (n > 0) send(fd, answer, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void ControlServer::closeExpired(int64_t nowMs) {
  size_t keep = 0;
  for (const Connection& c : connections_) {
    if (c.deadlineMs <= nowMs)
      ::close(c.fd);
    else
      connections_[keep++] = c;
  }
  connections_.resize(keep);
}

void ControlServer::closeAll() {
  for (const Connection& c : connections_) ::close(c.fd);
  connections_.clear();
}

bool ControlServer::serveConnection(int fd) {
  char request[CONTROL_BUF_BYTES + 1];
  iovec iov{request, CONTROL_BUF_BYTES};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  // A request longer than the 4096-byte input is not what its sender meant:
  // it gets no answer rather than a command run on a cut text.
  if (n < 0 || (msg.msg_flags & MSG_TRUNC) != 0) return true;
  // Nothing sent (a client that connected and closed): no request, so no
  // command runs and the reason text stays what the last failure left.
  if (n == 0) return true;
  request[n] = '\0';
  char answer[CONTROL_BUF_BYTES];
  const int len = serve(request, answer, sizeof(answer));
  if (len <= 0) return true;  // does not fit the caller's room: close without data
  // A fresh connection has room for one answer: this never waits.
  send(fd, answer, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
  return true;
}
