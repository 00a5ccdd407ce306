/*
 * Formats each text into a stack buffer and passes it to one file-wide sink or, without one, to
 * stdout; also holds the bounded text copy.
 */
#include "myAes67Route/routeLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
RouteLogSink s_sink = nullptr;
void* s_sinkUser = nullptr;
}  // namespace

void route_printf(const char* fmt, ...) {
  // Lines are short; a long one (a request text of up to 4096 bytes) is cut.
  char text[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (s_sink != nullptr) {
    // The text lives on this stack frame, so a sink must copy what it keeps.
    s_sink(text, s_sinkUser);
    return;
  }
  fputs(text, stdout);
  fflush(stdout);
}

void routeLog_setSink(RouteLogSink sink, void* user) {
  s_sink = sink;
  s_sinkUser = user;
}

bool route_copyText(char* dst, size_t cap, const char* src) {
  if (cap == 0) return false;
  if (src == nullptr) {
    dst[0] = 0;
    return true;
  }
  // With cap 4, "abc" gives 3 and fits with its NUL; "abcd" gives 4 and is cut.
  const size_t len = strnlen(src, cap);
  if (len < cap) {
    memcpy(dst, src, len + 1);
    return true;
  }
  memcpy(dst, src, cap - 1);
  dst[cap - 1] = 0;
  return false;
}
