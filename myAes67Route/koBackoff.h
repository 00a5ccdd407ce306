// How often the daemon reports that the engine does not answer. Every
// request still looks the engine up (a directory listing), so a restarted
// engine is found at the next request; only the reports slow down: the
// first failure of a run is reported at once, the next one 1 s later, then
// after 2, 4, ... up to 64 s, each report counting the failures it covers.
// Pure: the caller passes the time (monotonic milliseconds).
// Context: the daemon's only thread (driver requests).
#pragma once

#include <cstdint>

inline constexpr uint32_t KOBACKOFF_FIRST_MS = 1000;
inline constexpr uint32_t KOBACKOFF_MAX_MS = 64000;

struct KoBackoff {
  uint32_t failed = 0;        // failed requests since the last report
  uint32_t intervalMs = 0;    // the wait after the last report; 0: none yet
  uint64_t lastReportMs = 0;  // when the last report was made
};

// True when a failure at nowMs is to be reported.
bool koBackoff_isReportDue(const KoBackoff& b, uint64_t nowMs);
// Counts a failure at nowMs. When it is reported, returns the number of
// failures the report covers (this one included) and doubles the wait;
// otherwise 0.
uint32_t koBackoff_fail(KoBackoff& b, uint64_t nowMs);
// A request was answered: true when that ends a run of failures, with
// *unreported the failures since the last report.
bool koBackoff_answered(KoBackoff& b, uint32_t* unreported);
// The wait until the next report after the last one, in ms.
inline uint32_t koBackoff_nextWaitMs(const KoBackoff& b) { return b.intervalMs; }
