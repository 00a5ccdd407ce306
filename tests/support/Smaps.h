// The kernel's view of a process's mappings (/proc/PID/smaps): ranges, the
// file each maps, and whether the kernel holds them locked (VmFlags "lo").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/linux/SanitizerBuild.h"

struct SmapsEntry {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  std::string path;  // empty for anonymous memory
  bool locked = false;
};

// pid 0: this process.
std::vector<SmapsEntry> Smaps_read(pid_t pid = 0);
// Bytes of [p, p + len) in locked mappings.
size_t Smaps_lockedBytes(const std::vector<SmapsEntry>& maps, const void* p, size_t len);
// Locked bytes of the mappings of files whose path ends in suffix.
size_t Smaps_lockedBytesOfFile(const std::vector<SmapsEntry>& maps, const std::string& suffix);

// The sanitizers make mlock a no-op (and the engine locks nothing under
// them): tests of what is locked skip there.
constexpr bool Smaps_sanitizerIgnoresMlock() { return SanitizerBuild(); }
