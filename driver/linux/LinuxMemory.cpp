#include "driver/linux/LinuxMemory.h"

#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace {

std::atomic<bool> s_locking{false};

struct PageRange {
  uintptr_t first = 0;
  size_t bytes = 0;
};

PageRange pagesOf(const void* p, size_t bytes) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes + page - 1) & ~(page - 1);
  return PageRange{begin, end - begin};
}

// One PT_LOAD segment after another; segments that cannot be locked (none
// should fail as root) make the result false but do not stop the rest.
int lockObject(dl_phdr_info* info, size_t, void* okFlag) {
  if (info->dlpi_name != nullptr && std::strncmp(info->dlpi_name, "linux-vdso", 10) == 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    const PageRange r = pagesOf(reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz);
    if (mlock(reinterpret_cast<void*>(r.first), r.bytes) != 0) *static_cast<bool*>(okFlag) = false;
  }
  return 0;
}

}  // namespace

void LinuxMemory_setLocking(bool on) { s_locking.store(on); }
bool LinuxMemory_locking() { return s_locking.load(); }

bool LinuxMemory_lock(const void* p, size_t bytes) {
  if (!s_locking.load() || p == nullptr || bytes == 0) return false;
  const PageRange r = pagesOf(p, bytes);
  void* first = reinterpret_cast<void*>(r.first);
  // mlock alone maps a shared file page for reading only where the file
  // system tracks dirty pages; the first store would then fault.
  madvise(first, r.bytes, MADV_POPULATE_WRITE);
  return mlock(first, r.bytes) == 0;
}

void LinuxMemory_unlock(const void* p, size_t bytes) {
  if (!s_locking.load() || p == nullptr || bytes == 0) return;
  const PageRange r = pagesOf(p, bytes);
  munlock(reinterpret_cast<void*>(r.first), r.bytes);
}

bool LinuxMemory_lockThreadStack() {
  if (!s_locking.load()) return false;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* lowest = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &lowest, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0 || lowest == nullptr) return false;
  const size_t bytes = size < LINUX_RT_STACK_LOCK_BYTES ? size : LINUX_RT_STACK_LOCK_BYTES;
  return LinuxMemory_lock(static_cast<uint8_t*>(lowest) + size - bytes, bytes);
}

bool LinuxMemory_lockImage() {
  if (!s_locking.load()) return false;
  bool ok = true;
  dl_iterate_phdr(&lockObject, &ok);
  return ok;
}
