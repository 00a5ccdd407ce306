// How the Linux layers report a failure. Most of this layer sets things up
// for a caller that shows the reason to a person (the control request's
// answer, SonvexAudio's start line), so one style serves all of it:
// - a set-up call returns bool (true: done), never -errno, never throws;
// - on false the reason is text, "<what>: <strerror>" (LinuxError_say), in
//   the caller's buffer or the object's lastError(), and errno is left as the
//   failing call set it;
// - where the caller has no room for a reason (a hook of the endpoint model)
//   or nobody acts on it (best effort, a refusal said once), one line goes
//   to stderr, the engine's log.
// Calls of the period step and the service threads return counts instead.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

// Writes "what: strerror(err)" (just what when err is 0) into out and
// returns false, so that a failing set-up step ends with one return.
inline bool LinuxError_say(char* out, size_t cap, const char* what, int err) {
  if (out == nullptr || cap == 0) return false;
  if (err != 0) {
    std::snprintf(out, cap, "%s: %s", what, std::strerror(err));
  } else {
    std::snprintf(out, cap, "%s", what);
  }
  return false;
}
