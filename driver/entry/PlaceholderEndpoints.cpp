/*
 * Accepts or refuses a pair of channel counts and stores neither.
 */
#include "driver/entry/PlaceholderEndpoints.h"

namespace {

// 2 and 64 pass; 0, 63 and 66 fail.
bool validCount(int32_t n) { return n >= 2 && n <= 64 && n % 2 == 0; }

}  // namespace

bool PlaceholderEndpoints::registerEndpoints(int32_t renderChNum, int32_t captureChNum) {
  return validCount(renderChNum) && validCount(captureChNum);
}
