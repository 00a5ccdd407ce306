#include "ipc/ControlChannel.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool endsWith(const char* s, const char* suffix) {
  const size_t n = std::strlen(s);
  const size_t m = std::strlen(suffix);
  return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

int64_t steadyMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Connect and send block only while the engine's backlog or queue is full;
// they give up when the rest of the time runs out.
void setSendTimeout(int fd, int64_t leftMs) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(leftMs / 1000);
  tv.tv_usec = static_cast<suseconds_t>((leftMs % 1000) * 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;  // 0 would mean no limit
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int timedOut(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS ? ETIMEDOUT : err; }

// Waits for the answer until deadlineMs and reads it. A reset reported by the
// engine (it closed with our request unread, as for a refusal) is read past
// once: the answer it queued before closing comes after it.
ssize_t receiveAnswer(int fd, msghdr* msg, int64_t deadlineMs) {
  bool resetSeen = false;
  for (;;) {
    const int64_t left = deadlineMs - steadyMs();
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);  // 0: only what is queued
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    const ssize_t n = recvmsg(fd, msg, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ECONNRESET && !resetSeen) {
      resetSeen = true;
      continue;
    }
    return -1;
  }
}

int fail(int fd, int err) {
  if (fd >= 0) close(fd);
  errno = err;
  return -1;
}

}  // namespace

const char* ControlChannel_runDir() {
  const char* dir = std::getenv(CONTROL_RUN_DIR_ENV);
  return dir != nullptr && dir[0] != '\0' ? dir : CONTROL_DEFAULT_RUN_DIR;
}

int ControlChannel_list(char (*paths)[256], int max) {
  const char* dir = ControlChannel_runDir();
  DIR* d = opendir(dir);
  if (d == nullptr) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  int found = 0;
  while (const dirent* e = readdir(d)) {
    if (!endsWith(e->d_name, "ioCtl")) continue;
    char full[256];
    const int n = std::snprintf(full, sizeof(full), "%s/%s", dir, e->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(full)) continue;  // would not fit a path slot
    struct stat st {};
    if (stat(full, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // Insertion into the sorted prefix that fits; later names may push
    // earlier ones out of the first max slots.
    int at = found < max ? found : max;
    while (at > 0 && std::strcmp(paths[at - 1], full) > 0) {
      if (at < max) std::memcpy(paths[at], paths[at - 1], sizeof(paths[0]));
      --at;
    }
    if (at < max) std::memcpy(paths[at], full, sizeof(full));
    ++found;
  }
  closedir(d);
  return found;
}

int ControlChannel_exchange(const char* path, const char* request, char* answer, size_t answerCap) {
  return ControlChannel_exchangeWithin(path, request, answer, answerCap, CONTROL_EXCHANGE_TIMEOUT_MS);
}

int ControlChannel_exchangeWithin(const char* path, const char* request, char* answer, size_t answerCap,
                                  int timeoutMs) {
  if (path == nullptr || request == nullptr || answer == nullptr || answerCap == 0) return fail(-1, EINVAL);
  answer[0] = '\0';
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(addr.sun_path)) return fail(-1, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
  const size_t requestLen = std::strlen(request);
  if (requestLen > CONTROL_BUF_BYTES) return fail(-1, EMSGSIZE);
  const int64_t deadline = steadyMs() + (timeoutMs > 0 ? timeoutMs : 1);

  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setSendTimeout(fd, deadline - steadyMs());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return fail(fd, timedOut(errno));
  setSendTimeout(fd, deadline - steadyMs());
  // A send that fails may still leave an answer queued (a refusal sent before
  // the engine closed): it is looked for below.
  const bool sent = send(fd, request, requestLen, MSG_NOSIGNAL) == static_cast<ssize_t>(requestLen);
  const int sendErr = sent ? 0 : timedOut(errno);

  iovec iov{answer, answerCap - 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = receiveAnswer(fd, &msg, sent ? deadline : steadyMs());
  if (n < 0 || (!sent && n == 0)) return fail(fd, sent ? errno : sendErr);
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    answer[0] = '\0';
    return fail(fd, EMSGSIZE);  // longer than the caller's room: no answer
  }
  // The engine closes without data when its answer would not fit the
  // protocol's 4096-byte output; every real answer has at least "result".
  if (n == 0) return fail(fd, EMSGSIZE);
  answer[n] = '\0';
  close(fd);
  return static_cast<int>(n);
}

void ControlChannel_describe(int err, const char* path, int timeoutMs, char* out, size_t cap) {
  if (out == nullptr || cap == 0) return;
  if (path == nullptr) path = "";
  switch (err) {
    case EACCES:
    case EPERM:
      std::snprintf(out, cap, "permission denied on %s", path);
      break;
    case ENOENT:
    case ECONNREFUSED:
    case ENOTSOCK:
      // No socket, or one left by an engine that died.
      std::snprintf(out, cap, "SonvexAudio is not running (no control socket answers at %s)", path);
      break;
    case ETIMEDOUT:
      std::snprintf(out, cap, "SonvexAudio did not answer within %d ms (%s)", timeoutMs, path);
      break;
    default:
      std::snprintf(out, cap, "%s: %s", path, std::strerror(err));
      break;
  }
}
