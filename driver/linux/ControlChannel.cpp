#include "driver/linux/ControlChannel.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A client never waits longer than this for the engine's answer: requests are
// served one at a time and each takes microseconds, so this only ends waits on
// an engine that is stuck.
constexpr int EXCHANGE_TIMEOUT_S = 5;

bool endsWith(const char* s, const char* suffix) {
  const size_t n = std::strlen(s);
  const size_t m = std::strlen(suffix);
  return n >= m && std::strcmp(s + n - m, suffix) == 0;
}

void setTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = EXCHANGE_TIMEOUT_S;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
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
  if (d == nullptr) return 0;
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
  if (path == nullptr || request == nullptr || answer == nullptr || answerCap == 0) return fail(-1, EINVAL);
  answer[0] = '\0';
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(addr.sun_path)) return fail(-1, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
  const size_t requestLen = std::strlen(request);
  if (requestLen > CONTROL_BUF_BYTES) return fail(-1, EMSGSIZE);

  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setTimeouts(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return fail(fd, errno);
  if (send(fd, request, requestLen, MSG_NOSIGNAL) != static_cast<ssize_t>(requestLen)) return fail(fd, errno);

  iovec iov{answer, answerCap - 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(fd, errno);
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
