/*
 * Each call looks up the run directory's group afresh, tries the group change first, then sets the
 * mode, and only the mode step decides the result.
 */
#include "driver/linux/RunDirAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr mode_t kShared = 0660;

// The run directory's group, or -1 when it cannot be read.
gid_t groupOf(const char* runDir) {
  struct stat st {};
  return stat(runDir, &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

void sayOnce(const char* what, gid_t gid, int err) {
  static std::atomic<bool> said{false};
  // The exchange lets one caller through even when threads race; both calls share the flag, so
  // later failures stay silent whatever their file.
  if (said.exchange(true)) return;
  std::fprintf(stderr, "run directory access: cannot give %s to group %u: %s (it stays in this process's group)\n",
               what, static_cast<unsigned>(gid), std::strerror(err));
}

}  // namespace

bool RunDirAccess_shareFd(int fd, const char* runDir) {
  const gid_t gid = groupOf(runDir);
  // A uid of -1 keeps the file's owner; with an unreadable group the change is skipped without a
  // message.
  if (gid != static_cast<gid_t>(-1) && fchown(fd, static_cast<uid_t>(-1), gid) != 0) sayOnce("a file", gid, errno);
  return fchmod(fd, kShared) == 0;
}

bool RunDirAccess_sharePath(const char* path, const char* runDir) {
  const gid_t gid = groupOf(runDir);
  if (gid != static_cast<gid_t>(-1) && lchown(path, static_cast<uid_t>(-1), gid) != 0) sayOnce(path, gid, errno);
  return chmod(path, kShared) == 0;
}
