// What LinuxMemory locks, as the kernel reports it (/proc/self/smaps): whole
// pages of the ranges asked for and no more, the top of a thread's stack and
// not the rest of it, nothing while locking is off. Needs root (or an
// unlimited RLIMIT_MEMLOCK) to lock.
#include "driver/linux/LinuxMemory.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "support/Smaps.h"

namespace {

// A sanitizer that ignores mlock rules locking out even for root. The limit starts at zero, so a
// failed getrlimit leads to a skip, not to a failing test.
bool mayLock() {
  if (Smaps_sanitizerIgnoresMlock()) return false;
  rlimit lim{};
  getrlimit(RLIMIT_MEMLOCK, &lim);
  return geteuid() == 0 || lim.rlim_cur == RLIM_INFINITY;
}

// The destructor also runs when an ASSERT leaves the test early, so locking does not stay on for
// the tests after it.
struct LockingOn {
  LockingOn() { LinuxMemory_setLocking(true); }
  ~LockingOn() { LinuxMemory_setLocking(false); }
};

// The case table below is worked out for this page size, so the first test asserts that the system
// uses it.
constexpr size_t kPage = 4096;

TEST(LinuxMemory, LocksTheWholePagesOfARangeAndUnlocksThem) {
  if (!mayLock()) GTEST_SKIP() << "cannot lock memory here";
  ASSERT_EQ(static_cast<size_t>(sysconf(_SC_PAGESIZE)), kPage);
  // For example, 4000 + 200 ends at 4200, past the edge at 4096, so pages 0 and 1 are expected;
  // 100 + 8092 ends exactly at 8192, so page 2 must stay unlocked.
  const struct {
    const char* name;
    size_t offset, bytes;
    size_t firstPage, pages;  // expected locked
  } cases[] = {
      {"one byte", 5000, 1, 1, 1},
      {"page aligned", 8192, 8192, 2, 2},
      {"straddling", 4000, 200, 0, 2},
      {"ends at a page edge", 100, 8092, 0, 2},
  };
  LockingOn on;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* area =
        static_cast<uint8_t*>(mmap(nullptr, 8 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_TRUE(LinuxMemory_lock(area + c.offset, c.bytes));
    auto maps = Smaps_read();
    // The first count catches a page too many anywhere in the area, the second a right number of
    // pages in the wrong place.
    EXPECT_EQ(Smaps_lockedBytes(maps, area, 8 * kPage), c.pages * kPage);
    EXPECT_EQ(Smaps_lockedBytes(maps, area + c.firstPage * kPage, c.pages * kPage), c.pages * kPage);
    LinuxMemory_unlock(area + c.offset, c.bytes);
    EXPECT_EQ(Smaps_lockedBytes(Smaps_read(), area, 8 * kPage), 0u);
    munmap(area, 8 * kPage);
  }
}

TEST(LinuxMemory, LocksTheTopOfAThreadsStackOnly) {
  if (!mayLock()) GTEST_SKIP() << "cannot lock memory here";
  LockingOn on;
  bool locked = false;
  size_t stackBytes = 0, lockedBytes = 0, lockedAtTop = 0;
  std::thread t([&] {
    locked = LinuxMemory_lockThreadStack();
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    void* lowest = nullptr;
    pthread_attr_getstack(&attr, &lowest, &stackBytes);
    pthread_attr_destroy(&attr);
    // Read while the thread still runs, since its stack may be unmapped once it has ended.
    const auto maps = Smaps_read();
    lockedBytes = Smaps_lockedBytes(maps, lowest, stackBytes);
    // The stack grows downwards, so its top is the end of the range, at lowest + stackBytes.
    lockedAtTop = Smaps_lockedBytes(maps, static_cast<uint8_t*>(lowest) + stackBytes - LINUX_RT_STACK_LOCK_BYTES,
                                    LINUX_RT_STACK_LOCK_BYTES);
  });
  t.join();
  ASSERT_TRUE(locked);
  EXPECT_GT(stackBytes, 4 * LINUX_RT_STACK_LOCK_BYTES) << "a default stack, far larger than what is locked";
  EXPECT_EQ(lockedAtTop, LINUX_RT_STACK_LOCK_BYTES);
  EXPECT_EQ(lockedBytes, LINUX_RT_STACK_LOCK_BYTES) << "the rest of the stack stays unlocked";
}

TEST(LinuxMemory, LocksNothingWhileLockingIsOff) {
  LinuxMemory_setLocking(false);
  auto* area =
      static_cast<uint8_t*>(mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  EXPECT_FALSE(LinuxMemory_lock(area, 4 * kPage));
  // Starts as true, so only the call's own result can make the check below pass.
  bool stack = true;
  std::thread([&] { stack = LinuxMemory_lockThreadStack(); }).join();
  EXPECT_FALSE(stack);
  EXPECT_FALSE(LinuxMemory_lockImage());
  EXPECT_EQ(Smaps_lockedBytes(Smaps_read(), area, 4 * kPage), 0u);
  munmap(area, 4 * kPage);
}

}  // namespace
