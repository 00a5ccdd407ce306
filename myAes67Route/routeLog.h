// Console output of the route daemon. Every informational and diagnostic
// line goes through route_printf so that tests can read what the daemon said.
// Context: the daemon's only thread.
#pragma once

#include <cstddef>

// Receives each formatted text (one call per route_printf).
using RouteLogSink = void (*)(const char* text, void* user);

// Formats like printf and writes to stdout, or to the sink when one is set.
void route_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Sets the sink (null: back to stdout). Tests only.
void routeLog_setSink(RouteLogSink sink, void* user);

// The daemon's diagnostic line; file is the source path without extension.
#define ROUTE_DIAG(file) ROUTE_DIAG_OP(file, __func__)
// The same line naming the operation op, for helpers (and lambdas) that work
// for an operation and would otherwise print their own name.
#define ROUTE_DIAG_OP(file, op) route_printf("error: file=%s func=%s line=%d \n", file, op, __LINE__)

// Copies src into dst (capacity cap, NUL included). A text that does not fit
// is cut at cap - 1 bytes and false is returned; a null src gives "".
bool route_copyText(char* dst, size_t cap, const char* src);
