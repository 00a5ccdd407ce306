#include "myAes67Route/reqKo.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <time.h>

#include "driver/linux/ControlChannel.h"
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

const ReqKoChannel s_controlChannel = {ControlChannel_list, ControlChannel_exchange};
const ReqKoChannel* s_channel = &s_controlChannel;

char G_DevicePath[REQKO_PATH_BYTES];
char s_buf[REQKO_BUF_BYTES];  // the exchange buffer of every request function

uint64_t systemNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
uint64_t (*s_nowMs)() = systemNowMs;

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

}  // namespace

void reqKo_setChannel(const ReqKoChannel* channel) {
  s_channel = channel != nullptr ? channel : &s_controlChannel;
}

const char* reqKo_devicePath() { return G_DevicePath; }
void reqKo_forgetDevicePath() {
  G_DevicePath[0] = 0;
  s_backoff = KoBackoff{};
}
void reqKo_setClock(uint64_t (*nowMs)()) { s_nowMs = nowMs != nullptr ? nowMs : systemNowMs; }

bool reqKo_findDevicePath(char* path, size_t cap) {
  char paths[kListMax][REQKO_PATH_BYTES];
  const int n = s_channel->list(paths, kListMax);
  if (n < 0) {
    say("Error 0x%x retrieving device interface list size.\n", static_cast<unsigned>(errno));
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

bool sendOnce(char* buf) {
  if (G_DevicePath[0] == 0) reqKo_findDevicePath(G_DevicePath, sizeof G_DevicePath);
  if (G_DevicePath[0] == 0) {
    say("error: G_DevicePath=%s \n", G_DevicePath);
    return false;
  }
  static char answer[REQKO_BUF_BYTES];
  errno = 0;
  const int n = s_channel->exchange(G_DevicePath, buf, answer, sizeof answer);
  if (n < 0) {
    const int err = errno;
    if (isOpenError(err))
      say("error: CreateFileW() %d \n", err);
    else
      say("error: DeviceIoControl() %d \n", err);
    // Looked up again at the next request, so a driver that was restarted
    // (or now serves another socket) is found.
    G_DevicePath[0] = 0;
    return false;
  }
  const size_t len = static_cast<size_t>(n) < sizeof answer ? static_cast<size_t>(n) : sizeof answer - 1;
  memcpy(buf, answer, len);
  buf[len] = 0;
  return true;
}

}  // namespace

bool reqKo_send(char* buf) {
  const uint64_t now = s_nowMs();
  s_quiet = !koBackoff_isReportDue(s_backoff, now);
  const bool ok = sendOnce(buf);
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
  if (!end() || !reqKo_send(s_buf)) return false;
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
  if (!end() || !reqKo_send(s_buf)) return false;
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
