// The driver command bridge and small waiting helpers.
#pragma once

#include <QString>

// Runs one command line and returns its answer text in buf (at most bufLen - 1
// bytes plus a terminating zero; buf[0] is zeroed first).
// - A line whose first word is "tavAudio" (or "tavAudio.exe") goes to the
//   command library: split at blanks into at most 10 words, load the library,
//   resolve aa_main and aa_getBuf_recv, call aa_main(argc, argv), copy the
//   answer, unload. These calls are serialised across threads, so the answer
//   is always the answer of the same command. A library that cannot be loaded,
//   a missing entry point or a line of more than 10 words (or 1024 bytes)
//   fails the call.
// - Any other line starts a child process (no shell: the line is split like a
//   command line, quotes group words); the call fails unless it has started
//   within 30000 ms and finished within 30000 ms; its standard output is
//   copied into buf.
// Context: workflow thread, PTP receiver threads, user-interface thread.
bool runShellAndGetPrint(const char* cmd, char* buf, int bufLen);

// The command library's file. Default: libtavAudio.so beside the executable
// when present there, else the name alone (the library search path).
// $SONVEX_TAVAUDIO_LIB overrides both.
QString bridge_libraryPath();
void bridge_setLibraryPath(const QString& path);

// Limits of the child-process path in ms (30000 each; tests shorten them).
void bridge_setProcessLimitsMs(int startMs, int finishMs);

namespace utils {
// Waits ms milliseconds while processing the calling thread's pending events.
void sleepMs(int ms);
}  // namespace utils
