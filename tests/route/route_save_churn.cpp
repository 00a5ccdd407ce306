// A test program, never installed: SonvexRoute's start-up, then a loop that
// changes the table and saves it back to back, so that a test can kill the
// process in the middle of a save. Every changed field carries the same
// generation number k, so a file that holds one table is recognised as a
// whole: name "churn-K", customStr "K;K;...", chNameArrRx[c] "rx<c>-K",
// chNameArrTx[c] "tx<c>-K", dscp K % 60 + 1.
#include <cstdio>
#include <cstring>

#include "myAes67Route/main_c.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeImpl_c.h"

namespace {

void churnSave(Dev& dev) {
  long k = 0;
  sscanf(dev.name, "churn-%ld", &k);
  ++k;
  snprintf(dev.name, sizeof dev.name, "churn-%ld", k);
  char word[24];
  const int wordLen = snprintf(word, sizeof word, "%ld;", k);
  size_t pos = 0;
  while (pos + static_cast<size_t>(wordLen) < sizeof dev.customStr) {
    memcpy(dev.customStr + pos, word, static_cast<size_t>(wordLen));
    pos += static_cast<size_t>(wordLen);
  }
  dev.customStr[pos] = 0;
  for (int c = 0; c < dev.chNumRx; ++c) snprintf(dev.chNameArrRx[c], ROUTE_TEXT_BYTES, "rx%d-%ld", c, k);
  for (int c = 0; c < dev.chNumTx; ++c) snprintf(dev.chNameArrTx[c], ROUTE_TEXT_BYTES, "tx%d-%ld", c, k);
  dev.dscp = static_cast<int32_t>(k % 60) + 1;
  Dev_saveToFile(dev);
}

}  // namespace

int main(int argc, char** argv) {
  int annSock = -1;
  const int status = route_start(argc, argv, &annSock);
  if (status >= 0) return status;
  for (;;)
    if (route_pollOnce(g_dev, annSock) == 0) churnSave(g_dev);
}
