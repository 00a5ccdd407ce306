/*
 * Turns the kernel's smaps text into a list of mappings, then sums locked bytes over that list by
 * address range or by file. The list is a snapshot, so read again after locking or unlocking. If
 * the file can't be opened, the list is empty and both sums are 0.
 */
#include "support/Smaps.h"

#include <fstream>
#include <sstream>

std::vector<SmapsEntry> Smaps_read(pid_t pid) {
  std::vector<SmapsEntry> out;
  std::ifstream in(pid == 0 ? std::string("/proc/self/smaps") : "/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmFlags:", 0) == 0) {
      // Flags follow their mapping's header, so they belong to the last entry; the added space
      // lets "lo" match at the line's end.
      if (!out.empty()) out.back().locked = (line + " ").find(" lo ") != std::string::npos;
      continue;
    }
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
    // "begin-end perms offset dev inode [path]"; field lines ("Rss:") have no dash first.
    if (line.find_first_not_of("0123456789abcdef") != dash) continue;
    SmapsEntry e;
    e.begin = std::stoull(line.substr(0, dash), nullptr, 16);
    e.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    std::istringstream fields(line.substr(space));
    std::string perms, offset, dev, inode;
    fields >> perms >> offset >> dev >> inode;
    // Reading to the line's end keeps spaces inside a path.
    std::getline(fields >> std::ws, e.path);
    out.push_back(e);
  }
  return out;
}

size_t Smaps_lockedBytes(const std::vector<SmapsEntry>& maps, const void* p, size_t len) {
  const auto b = reinterpret_cast<uintptr_t>(p);
  const uintptr_t e = b + len;
  size_t n = 0;
  for (const SmapsEntry& m : maps) {
    if (!m.locked || m.end <= b || m.begin >= e) continue;
    // Clips to the overlap: mapping 0x1000-0x3000 against 0x2000-0x4000 adds 0x1000.
    n += (m.end < e ? m.end : e) - (m.begin > b ? m.begin : b);
  }
  return n;
}

size_t Smaps_lockedBytesOfFile(const std::vector<SmapsEntry>& maps, const std::string& suffix) {
  size_t n = 0;
  for (const SmapsEntry& m : maps) {
    const bool named =
        m.path.size() >= suffix.size() && m.path.compare(m.path.size() - suffix.size(), suffix.size(), suffix) == 0;
    // Counts the mapping's full length.
    if (named && m.locked) n += m.end - m.begin;
  }
  return n;
}
