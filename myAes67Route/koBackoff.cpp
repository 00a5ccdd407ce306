/*
 * Spaces out failure reports by doubling the wait in the caller's KoBackoff until an answer resets
 * it.
 */
#include "myAes67Route/koBackoff.h"

bool koBackoff_isReportDue(const KoBackoff& b, uint64_t nowMs) {
  return b.intervalMs == 0 || nowMs - b.lastReportMs >= b.intervalMs;
}

uint32_t koBackoff_fail(KoBackoff& b, uint64_t nowMs) {
  ++b.failed;
  // Suppressed failures stay counted: failures at 0, 300, 600 and 1000 ms return 1, 0, 0 and 3.
  if (!koBackoff_isReportDue(b, nowMs)) return 0;
  // 0 -> 1000 -> 2000 -> ... -> 64000, then 64000 for ever.
  if (b.intervalMs == 0)
    b.intervalMs = KOBACKOFF_FIRST_MS;
  else if (b.intervalMs < KOBACKOFF_MAX_MS)
    b.intervalMs *= 2;
  b.lastReportMs = nowMs;
  const uint32_t covered = b.failed;
  b.failed = 0;
  return covered;
}

bool koBackoff_answered(KoBackoff& b, uint32_t* unreported) {
  const bool endsRun = b.intervalMs != 0;
  *unreported = b.failed;
  // With intervalMs back at 0, the next failure is reported at once.
  b = KoBackoff{};
  return endsRun;
}
