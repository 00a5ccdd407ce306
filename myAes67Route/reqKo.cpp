#include "myAes67Route/reqKo.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ipc/ControlChannel.h"
#include "myAes67Comm/Json.h"
#include "myAes67Comm/SdpJson.h"
#include "myAes67Route/koBackoff.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/routeNet.h"

namespace {

constexpr const char* kFile = "myAes67Route/routeImpl_c";
constexpr int kListMax = 8;
constexpr size_t kValueBytes = 64;

// The daemon's loop waits for each request: a keep-alive every 500 ms and a
// peer that ages our streams out after 3 s leave no room for long waits. A
// healthy engine answers in microseconds (a sync pass of 200 requests takes a
// few ms); one that does not answer in time is left alone for REQKO_PAUSE_MS,
// and one that answers slowly is left alone for the rest of a window once
// the window's budget is spent. So a stuck or slow engine holds the loop for
// at most about half of each second, whatever a sync pass asks for.
// The shape reads of start-up come before any timed work, and a wrong shape
// would last as long as the daemon: they wait the client's usual time.
int s_timeoutMs = REQKO_EXCHANGE_TIMEOUT_MS;

int daemonExchange(const char* path, const char* request, char* answer, size_t answerCap) {
  return ControlChannel_exchangeWithin(path, request, answer, answerCap, s_timeoutMs);
}

const ReqKoChannel s_controlChannel = {ControlChannel_list, daemonExchange};
const ReqKoChannel* s_channel = &s_controlChannel;

uint64_t steadyMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}
uint64_t (*s_nowMs)() = steadyMs;
uint64_t s_pausedUntilMs = 0;  // no request before this after a timeout
uint64_t s_windowStartMs = 0;  // the budget's window
uint64_t s_spentMs = 0;        // time spent in exchanges within it
int s_lastCause = 0;           // errno of the last failure told in words
int s_lastCauseTimeoutMs = 0;  // and the time limit it was told with

bool exchange(char* buf, uint64_t startMs);

// While the engine does not answer, its failure lines are said only when a
// report is due (koBackoff), not at every request of every sync pass.
KoBackoff s_backoff;
bool s_quiet = false;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  if (s_quiet) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  route_printf("%s", text);
}

char G_DevicePath[REQKO_PATH_BYTES];
char s_buf[REQKO_BUF_BYTES];  // the exchange buffer of every request function

// Errors of connect(): the driver's socket is gone or not served; the open
// of the device failed.
bool isOpenError(int err) {
  return err == ENOENT || err == ECONNREFUSED || err == EACCES || err == ENOTSOCK ||
         err == EPROTOTYPE || err == ENAMETOOLONG || err == ENOTDIR;
}

JsonOut s_out;  // the request being built in s_buf

void begin(const char* ops) {
  s_out = JsonOut_open(s_buf, sizeof s_buf);
  JsonOut_string(s_out, "ops", ops);
}

void addInt(const char* key, int32_t v) { JsonOut_int(s_out, key, v); }

// Entries as "%d", or as "0x%x" (MAC bytes) when hex.
void addArr(const char* key, const int32_t* v, int n, bool hex = false) {
  JsonOut_beginArray(s_out, key);
  for (int k = 0; k < n; ++k) {
    char t[16];
    if (hex)
      snprintf(t, sizeof t, "0x%x", static_cast<uint32_t>(v[k]));
    else
      snprintf(t, sizeof t, "%d", v[k]);
    JsonOut_string(s_out, nullptr, t);
  }
  JsonOut_endArray(s_out);
}

// Closes the request and checks that it fitted the buffer.
bool end() {
  if (!JsonOut_close(s_out) || s_out.len + 1 >= sizeof s_buf) {
    ROUTE_DIAG(kFile);
    return false;
  }
  return true;
}

bool getText(const char* text, const char* key, char* out, size_t cap) {
  memset(out, 0, cap);
  return Json_getValue(text, key, out, cap);
}

bool getInt(const char* text, const char* key, int32_t* v) {
  char t[kValueBytes];
  if (!getText(text, key, t, sizeof t)) return false;
  *v = Json_toInt(t);
  return true;
}

bool resultIsSucc(const char* text) {
  char t[kValueBytes];
  return getText(text, "result", t, sizeof t) && strcmp(t, "succ") == 0;
}

bool sendForResult() { return end() && reqKo_send(s_buf) && resultIsSucc(s_buf); }

// The "sdp" object of an engine answer. The engine wrote it ("%d" of each
// field, rtpTsOffset signed), so its numbers are taken as they come: the
// offset's text as unsigned, a field's low bits.
bool readSdp(const char* text, sdpInfo& sdp) {
  char t[kValueBytes];
  const SdpJsonRead how{.object = SdpObject::kAny,
                        .values = SdpValues::kAnyAsText,
                        .field = SdpField::kLowBits,
                        .offset = SdpOffsetRead::kSaturate,
                        .ipFromText = route_ipFromText,
                        .scratch = t,
                        .scratchCap = sizeof t};
  return SdpJson_read(text, how, &sdp, nullptr);
}

void addSdp(const sdpInfo& sdp) { SdpJson_write(s_out, "sdp", sdp, SdpOffsetText::kUnsigned); }

// The first n entries of a stream's slot array (n within the 8 slots).
int slotCount(const sdpInfo& sdp) {
  return sdp.chNum < ROUTE_SDP_MAX_CH_NUM ? sdp.chNum : ROUTE_SDP_MAX_CH_NUM;
}

// A failure's cause in words, once each time the cause changes (the fixed
// lines beside it repeat with every request).
void tellCause(int err, const char* path) {
  if (err == s_lastCause && s_timeoutMs == s_lastCauseTimeoutMs) return;
  s_lastCause = err;
  s_lastCauseTimeoutMs = s_timeoutMs;
  char why[REQKO_PATH_BYTES + 96];
  ControlChannel_describe(err, path, s_timeoutMs, why, sizeof why);
  route_printf("driver access: %s\n", why);
}

}  // namespace

void reqKo_setChannel(const ReqKoChannel* channel) {
  s_channel = channel != nullptr ? channel : &s_controlChannel;
  s_pausedUntilMs = 0;
  s_windowStartMs = s_spentMs = 0;
}

void reqKo_setClock(uint64_t (*nowMs)()) {
  s_nowMs = nowMs != nullptr ? nowMs : steadyMs;
  s_pausedUntilMs = 0;
  s_windowStartMs = s_spentMs = 0;
}

const char* reqKo_devicePath() { return G_DevicePath; }
void reqKo_forgetDevicePath() {
  G_DevicePath[0] = 0;
  s_backoff = KoBackoff{};
}

bool reqKo_findDevicePath(char* path, size_t cap) {
  char paths[kListMax][REQKO_PATH_BYTES];
  const int n = s_channel->list(paths, kListMax);
  if (n < 0) {
    const int err = errno;
    say("Error 0x%x retrieving device interface list size.\n", static_cast<unsigned>(err));
    tellCause(err, ControlChannel_runDir());
    return false;
  }
  if (n == 0) {
    say("Error: No active device interfaces found. Is the sample driver loaded? \n");
    return false;
  }
  if (n > 1)
    route_printf("Warning: More than one device interface instance found. \nSelecting first matching device.\n\n");
  if (!route_copyText(path, cap, paths[0])) {
    path[0] = 0;
    say("Error: StringCchCopy failed with HRESULT 0x%x \n", 0x8007007au);
    return false;
  }
  return true;
}

namespace {

// One request within the loop's time limits (see s_timeoutMs).
bool sendWithinLimits(char* buf) {
  const uint64_t startMs = s_nowMs();
  if (s_timeoutMs == REQKO_STARTUP_TIMEOUT_MS) return exchange(buf, startMs);
  if (s_pausedUntilMs != 0 && startMs < s_pausedUntilMs) return false;
  s_pausedUntilMs = 0;
  if (startMs - s_windowStartMs >= REQKO_BUDGET_WINDOW_MS) {
    s_windowStartMs = startMs;
    s_spentMs = 0;
  }
  if (s_spentMs >= REQKO_BUDGET_MS) {
    route_printf("driver access: the engine answers slowly; requests paused for %d ms\n",
                 static_cast<int>(s_windowStartMs + REQKO_BUDGET_WINDOW_MS - startMs));
    s_pausedUntilMs = s_windowStartMs + REQKO_BUDGET_WINDOW_MS;
    return false;
  }
  return exchange(buf, startMs);
}

bool exchange(char* buf, uint64_t startMs) {
  if (G_DevicePath[0] == 0) reqKo_findDevicePath(G_DevicePath, sizeof G_DevicePath);
  if (G_DevicePath[0] == 0) {
    say("error: G_DevicePath=%s \n", G_DevicePath);
    return false;
  }
  static char answer[REQKO_BUF_BYTES];
  errno = 0;
  const int n = s_channel->exchange(G_DevicePath, buf, answer, sizeof answer);
  const int exchangeErr = errno;
  s_spentMs += s_nowMs() - startMs;
  errno = exchangeErr;
  if (n < 0) {
    const int err = errno;
    if (isOpenError(err))
      say("error: CreateFileW() %d \n", err);
    else
      say("error: DeviceIoControl() %d \n", err);
    tellCause(err, G_DevicePath);
    if (err == ETIMEDOUT && s_timeoutMs != REQKO_STARTUP_TIMEOUT_MS) {
      route_printf("driver access: requests paused for %d ms\n", REQKO_PAUSE_MS);
      s_pausedUntilMs = s_nowMs() + REQKO_PAUSE_MS;
    }
    // Looked up again at the next request, so a driver that was restarted
    // (or now serves another socket) is found.
    G_DevicePath[0] = 0;
    return false;
  }
  s_lastCause = 0;
  const size_t len = static_cast<size_t>(n) < sizeof answer ? static_cast<size_t>(n) : sizeof answer - 1;
  memcpy(buf, answer, len);
  buf[len] = 0;
  return true;
}

// One start-up read with the patient limit.
bool sendPatiently(char* buf) {
  s_timeoutMs = REQKO_STARTUP_TIMEOUT_MS;
  const bool ok = reqKo_send(buf);
  s_timeoutMs = REQKO_EXCHANGE_TIMEOUT_MS;
  return ok;
}

}  // namespace

bool reqKo_send(char* buf) {
  const uint64_t now = s_nowMs();
  s_quiet = !koBackoff_isReportDue(s_backoff, now);
  const bool ok = sendWithinLimits(buf);
  s_quiet = false;
  uint32_t n = 0;
  if (ok) {
    if (koBackoff_answered(s_backoff, &n))
      route_printf("=== engine answers again at %s (%u more failed requests) \n", G_DevicePath, n);
    return true;
  }
  n = koBackoff_fail(s_backoff, now);
  if (n != 0)
    route_printf(
        "=== engine not answering: its control socket is looked for in %s (%s), "
        "%u failed requests, next report in %u s \n",
        ControlChannel_runDir(), CONTROL_RUN_DIR_ENV, n, koBackoff_nextWaitMs(s_backoff) / 1000u);
  return false;
}

// ---------------------------------------------------------------- getters

bool reqKo_getChNum(Dev& dev) {
  begin("getChNum");
  if (!end() || !sendPatiently(s_buf)) return false;
  int32_t phyRx = 0, phyTx = 0, fromNet = 0, toNet = 0;
  if (!getInt(s_buf, "phyRx", &phyRx) || !getInt(s_buf, "phyTx", &phyTx) ||
      !getInt(s_buf, "dspFromNet", &fromNet) || !getInt(s_buf, "dspToNet", &toNet))
    return false;
  dev.phyChNumRx = phyRx;
  dev.phyChNumTx = phyTx;
  // No network counts of their own: receive into the capture channels, send
  // the playback channels.
  if (fromNet == 0 && toNet == 0) {
    dev.chNumRx = phyTx;
    dev.chNumTx = phyRx;
  } else {
    dev.chNumRx = fromNet;
    dev.chNumTx = toNet;
  }
  return true;
}

bool reqKo_getScalar(const char* ops, const char* member, int32_t* value) {
  begin(ops);
  if (!end() || !sendPatiently(s_buf)) return false;
  return getInt(s_buf, member, value);
}

bool reqKo_setLinkOffset(int32_t frameNum) {
  begin("setLinkOffset");
  addInt("frameNum", frameNum);
  return sendForResult();
}

bool reqKo_setDscp(int32_t dscp) {
  begin("setDscp");
  addInt("dscp", dscp);
  return sendForResult();
}

bool reqKo_getStats(const char* ops, int32_t sdpId, char* out, size_t cap) {
  begin(ops);
  addInt("sdpId", sdpId);
  if (!end() || !reqKo_send(s_buf)) return false;
  return route_copyText(out, cap, s_buf);
}

bool reqKo_clrStats(const char* ops, int32_t sdpId) {
  begin(ops);
  addInt("sdpId", sdpId);
  return sendForResult();
}

bool reqKo_getSdpTx(const char* ops, int32_t sdpId, SdpTx& e) {
  SdpTx_reset(e);
  begin(ops);
  addInt("sdpId", sdpId);
  if (!end() || !reqKo_send(s_buf)) return false;
  if (!readSdp(s_buf, e.sdp)) return false;
  int32_t n = ROUTE_SDP_MAX_CH_NUM;
  if (!Json_getIntArray(s_buf, "srcChIdArr", e.srcChIdArr, &n)) return false;
  for (int k = n; k < ROUTE_SDP_MAX_CH_NUM; ++k) e.srcChIdArr[k] = -1;
  if (n != e.sdp.chNum) ROUTE_DIAG(kFile);
  int32_t mac[6] = {};
  int32_t macNum = 6;
  if (!Json_getIntArray(s_buf, "dstMac", mac, &macNum)) return false;
  if (macNum != 6) ROUTE_DIAG(kFile);
  for (int k = 0; k < 6; ++k) e.dstMac[k] = static_cast<uint8_t>(mac[k] & 0xff);
  return resultIsSucc(s_buf);
}

bool reqKo_getSdpRx(const char* ops, int32_t sdpId, SdpRx& e) {
  SdpRx_reset(e);
  begin(ops);
  addInt("sdpId", sdpId);
  if (!end() || !reqKo_send(s_buf)) return false;
  if (!readSdp(s_buf, e.sdp)) return false;
  int32_t n = ROUTE_SDP_MAX_CH_NUM;
  if (!Json_getIntArray(s_buf, "rtpChIdArr", e.rtpChIdArr, &n)) return false;
  for (int k = n; k < ROUTE_SDP_MAX_CH_NUM; ++k) e.rtpChIdArr[k] = -1;
  if (n != e.sdp.chNum) ROUTE_DIAG(kFile);
  return resultIsSucc(s_buf);
}

// ---------------------------------------------------------------- setters

bool reqKo_setSdpTx(const char* ops, int32_t sdpId, const SdpTx& e) {
  begin(ops);
  addInt("sdpId", sdpId);
  addSdp(e.sdp);
  addArr("srcChIdArr", e.srcChIdArr, slotCount(e.sdp));
  const int32_t mac[6] = {e.dstMac[0], e.dstMac[1], e.dstMac[2], e.dstMac[3], e.dstMac[4], e.dstMac[5]};
  addArr("dstMac", mac, 6, true);
  if (!end()) return false;
  route_printf("=== updateKo %s\n", s_buf);
  return reqKo_send(s_buf) && resultIsSucc(s_buf);
}

bool reqKo_setSdpRx(const char* ops, int32_t sdpId, const SdpRx& e) {
  begin(ops);
  addInt("sdpId", sdpId);
  addSdp(e.sdp);
  addArr("rtpChIdArr", e.rtpChIdArr, slotCount(e.sdp));
  if (!end()) return false;
  route_printf("=== updateKo %s\n", s_buf);
  return reqKo_send(s_buf) && resultIsSucc(s_buf);
}

bool reqKo_getAllCh(const char* ops, int32_t* arr, int* count) {
  const int cap = *count;
  *count = 0;
  begin(ops);
  if (!end() || !reqKo_send(s_buf)) return false;
  int32_t n = cap;
  if (!Json_getIntArray(s_buf, "rtpChIdArr", arr, &n)) return false;
  // A refused read holds no map, whatever entries its answer carries.
  if (!resultIsSucc(s_buf)) return false;
  *count = n;
  return true;
}

bool reqKo_setAllCh(const char* ops, const int32_t* arr, int n) {
  begin(ops);
  addArr("rtpChIdArr", arr, n);
  if (!end()) return false;
  route_printf("=== updateKo %s\n", s_buf);
  return reqKo_send(s_buf) && resultIsSucc(s_buf);
}

bool reqKo_getAllActiveSdpId(int32_t* ucastIds, int* ucastCount, int32_t* mcastIds,
                             int* mcastCount) {
  const int ucastCap = *ucastCount;
  const int mcastCap = *mcastCount;
  *ucastCount = *mcastCount = 0;
  begin("getAllActiveSdpId");
  if (!end() || !reqKo_send(s_buf)) return false;
  int32_t nu = ucastCap, nm = mcastCap;
  if (!Json_getIntArray(s_buf, "ucastIdArr", ucastIds, &nu)) return false;
  if (!Json_getIntArray(s_buf, "mcastIdArr", mcastIds, &nm)) return false;
  if (!resultIsSucc(s_buf)) return false;
  *ucastCount = nu;
  *mcastCount = nm;
  return true;
}

bool reqKo_getAllVolume(const char* ops, uint32_t* arr, int* count) {
  const int cap = *count;
  *count = 0;
  begin(ops);
  if (!end() || !reqKo_send(s_buf)) return false;
  int32_t n = cap;
  if (!Json_getUintArray(s_buf, "arr", arr, &n)) return false;
  if (!resultIsSucc(s_buf)) return false;
  *count = n;
  return true;
}

bool reqKo_getAllArr(const char* ops, int32_t* arr, int* count) {
  const int cap = *count;
  *count = 0;
  begin(ops);
  if (!end() || !reqKo_send(s_buf)) return false;
  int32_t n = cap;
  if (!Json_getIntArray(s_buf, "arr", arr, &n)) return false;
  if (!resultIsSucc(s_buf)) return false;
  *count = n;
  return true;
}

bool reqKo_setPhyGain(const char* ops, int32_t chId, int32_t ppm) {
  begin(ops);
  addInt("chId", chId);
  addInt("ppm", ppm);
  return sendForResult();
}

bool reqKo_setPhyMute(const char* ops, int32_t chId, int32_t mute) {
  begin(ops);
  addInt("chId", chId);
  addInt("mute", mute);
  return sendForResult();
}
