// Route file loader on arbitrary text: the table must keep its bounds and
// invariants, and what it saves must load again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "myAes67Route/reqKo.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeImpl_c.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/routeNet.h"

namespace {

void quiet(const char*, void*) {}
bool join(int, uint32_t, uint32_t, bool) { return true; }
long sendTo(int, const void*, size_t, uint32_t, uint16_t) { return 0; }
long recvFrom(int, char*, size_t, uint32_t*, uint16_t*) { return -1; }
void sleepMs(uint32_t) {}
long sendFrom(int, const void*, size_t, uint32_t, uint32_t, uint16_t) { return 0; }
const RouteNet kNet = {join, sendTo, sendFrom, recvFrom, sleepMs};
// Always offers exactly one path, so a request has one place to go and no real device is looked
// up.
int list(char (*paths)[REQKO_PATH_BYTES], int) {
  strcpy(paths[0], "fuzz");
  return 1;
}
// Every request succeeds: the 17 characters are copied with their NUL and 17 is returned, while
// room under 18 bytes gives -1 and leaves the answer untouched.
int exchange(const char*, const char*, char* answer, size_t cap) {
  const char ok[] = "{\"result\":\"succ\"}";
  if (cap < sizeof ok) return -1;
  memcpy(answer, ok, sizeof ok);
  return static_cast<int>(sizeof ok - 1);
}
const ReqKoChannel kChannel = {list, exchange};

// Both tables of a run start here, so the second load meets the same limits as the first and the
// two saved texts can be compared.
void fresh(Dev& dev) {
  Dev_reset(dev);
  dev.chNumRx = dev.chNumTx = dev.phyChNumRx = dev.phyChNumTx = 64;
  dev.ucastNumRx = dev.ucastNumTx = 64;
  dev.mcastNumRx = dev.mcastNumTx = 16;
  dev.sampleRate = 48000;
  dev.pFrameNum = 48;
  dev.ip = 0x0A000001u;
}

void checkInvariants(const Dev& dev) {
  for (int c = 0; c < 64; ++c) {
    const int32_t r = dev.rxChArr[c];
    // The range tests come first, so rtpChArr is indexed only with 0 to 63; -1 passes as a channel
    // without a slot, and a slot in use must have a source channel.
    if (r < -1 || r >= 64 || (r >= 0 && dev.rtpChArr[r].srcChId < 0)) abort();
  }
  for (const SdpRx& e : dev.mcastArrRx)
    for (int32_t slot : e.rtpChIdArr)
      if (slot < -1 || slot >= 64) abort();
  // strnlen returns the full field size when it finds no NUL, so equality means an unterminated
  // text.
  for (const SdpTx& e : dev.mcastArrTx)
    if (strnlen(e.name, sizeof e.name) >= sizeof e.name) abort();
  if (strnlen(dev.name, sizeof dev.name) >= sizeof dev.name) abort();
  if (strnlen(dev.customStr, sizeof dev.customStr) >= sizeof dev.customStr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initializer runs once per process, putting the fakes in place before the first
  // load.
  static bool once = [] {
    routeLog_setSink(quiet, nullptr);
    routeNet_set(&kNet);
    reqKo_setChannel(&kChannel);
    return true;
  }();
  (void)once;
  static auto dev = std::make_unique<Dev>();
  static auto again = std::make_unique<Dev>();
  static std::unique_ptr<char[]> out(new char[ROUTE_FILE_BUF_BYTES]);
  const std::string text(reinterpret_cast<const char*>(data), size);
  fresh(*dev);
  // The length stops at the first NUL of the input, and a refused text ends the run without checks
  // on the table.
  if (Dev_loadText(*dev, text.c_str(), strlen(text.c_str())) != 1) return 0;
  checkInvariants(*dev);
  const long n = Dev_buildFileText(*dev, out.get(), ROUTE_FILE_BUF_BYTES);
  if (n < 0) abort();
  // What we write loads again into the same text.
  const std::string first(out.get(), static_cast<size_t>(n));
  fresh(*again);
  if (Dev_loadText(*again, first.c_str(), first.size()) != 1) abort();
  checkInvariants(*again);
  // This overwrites out, so the first text had to be copied beforehand.
  const long m = Dev_buildFileText(*again, out.get(), ROUTE_FILE_BUF_BYTES);
  // Testing m against the non-negative n first keeps a failed save from being cast to a huge
  // length.
  if (m != n || first.compare(0, first.size(), out.get(), static_cast<size_t>(m)) != 0) abort();
  return 0;
}
