#include "myAes67Route/p2p_c.h"

#include <cstdio>
#include <cstring>

#include "myAes67Comm/Json.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/routeNet.h"

namespace {

constexpr const char* kFile = "myAes67Route/p2p_c";
// The handler's helpers report as the handler.
#define P2P_DIAG() ROUTE_DIAG_OP(kFile, "p2p_handle")

bool getText(const char* text, const char* key, char* out, size_t cap) {
  int32_t status = 0;
  out[0] = 0;
  Json_readValue(text, &status, key, out, cap);
  return status == JSON_STRING;
}

// A field of the description: a value outside 0..max becomes 0, so that the
// description is refused as invalid instead of wrapping ("chNum":"264" would
// otherwise read as 8).
bool getField(const char* obj, const char* key, uint32_t max, uint32_t* v) {
  char t[JSON_ELEMENT_TEXT_BYTES];
  if (!getText(obj, key, t, sizeof t)) return false;
  const int32_t n = Json_toInt(t);
  *v = n >= 0 && static_cast<uint32_t>(n) <= max ? static_cast<uint32_t>(n) : 0;
  return true;
}

// "sdp" and its six keys, in order; false at the first missing one.
bool readSdp(const char* text, sdpInfo& sdp) {
  memset(&sdp, 0, sizeof sdp);
  const char* obj = nullptr;
  if (!Json_getRaw(text, "sdp", &obj) || *obj != '{') return false;
  char t[JSON_ELEMENT_TEXT_BYTES];
  uint32_t v = 0;
  if (!getText(obj, "srcIp", t, sizeof t)) return false;
  sdp.srcIp = route_ipFromText(t);
  if (!getText(obj, "dstIp", t, sizeof t)) return false;
  sdp.dstIp = route_ipFromText(t);
  if (!getField(obj, "dstPort", 0xffff, &v)) return false;
  sdp.dstPort = static_cast<uint16_t>(v);
  if (!getField(obj, "chNum", 0xff, &v)) return false;
  sdp.chNum = static_cast<uint8_t>(v);
  if (!getField(obj, "sampleByteNum", 0xff, &v)) return false;
  sdp.sampleByteNum = static_cast<uint8_t>(v);
  if (!getText(obj, "rtpTsOffset", t, sizeof t)) return false;
  sdp.rtpTsOffset = static_cast<int32_t>(Json_toUint(t));
  return true;
}

// The answer envelope: the request text with its last character replaced by
// ",", then "result", "reason" for failures, "}". Sent back to the sender;
// an answer that would not fit one receive buffer is not sent.
void answer(Dev& dev, char* buf, bool ok, const char* reason, uint32_t ip, uint16_t port) {
  size_t n = strnlen(buf, ROUTE_RX_BUF_BYTES);
  if (n == 0 || n >= ROUTE_RX_BUF_BYTES) return;
  char tail[ROUTE_REASON_BYTES + 48];
  const int t = ok ? snprintf(tail, sizeof tail, "\"result\":\"succ\"}")
                   : snprintf(tail, sizeof tail, "\"result\":\"fail\",\"reason\":\"%s\"}", reason);
  // "{...}" of n bytes becomes "{...," and the tail: n + t bytes and a 0.
  if (t < 0 || n + static_cast<size_t>(t) + 1 > ROUTE_RX_BUF_BYTES) {
    P2P_DIAG();
    return;
  }
  buf[n - 1] = ',';
  memcpy(buf + n, tail, static_cast<size_t>(t) + 1);
  n += static_cast<size_t>(t);
  routeNet().sendFrom(dev.ctlSock, buf, n, dev.ip, ip, port);
}

void handleSetUcastTx(Dev& dev, char* buf, uint32_t ip, uint16_t port) {
  sdpInfo sdp;
  if (!readSdp(buf, sdp)) return;
  const char* cursor = buf;
  int32_t status = 0;
  int32_t count = 0;
  Json_arrayBegin(&cursor, &status, &count, "srcChIdArr");
  if (status < 0) return;
  char reason[ROUTE_REASON_BYTES] = "";
  if (count != sdp.chNum) {
    answer(dev, buf, false, "invalid chNum", ip, port);
    return;
  }
  int32_t chans[ROUTE_SDP_MAX_CH_NUM];
  for (int32_t& c : chans) c = -1;
  bool ok = false;
  if (count > ROUTE_SDP_MAX_CH_NUM) {
    // More slots than a stream has: the description itself is not valid.
    route_copyText(reason, sizeof reason, "invalid sdpInfo");
    P2P_DIAG();
  } else {
    int32_t got = ROUTE_SDP_MAX_CH_NUM;
    if (count > 0 && !Json_getIntArray(buf, "srcChIdArr", chans, &got)) got = 0;
    // Slot values name this device's transmit channels; anything else is an
    // empty slot, so that no outside number reaches the driver as an index.
    bool anySlot = false;
    for (int k = 0; k < ROUTE_SDP_MAX_CH_NUM; ++k) {
      if (k >= got || chans[k] < 0 || chans[k] >= dev.chNumTx) chans[k] = -1;
      anySlot = anySlot || (k < count && chans[k] >= 0);
    }
    // A stream without one channel to send would be stored as a free entry
    // and answered "succ" although nothing is ever sent.
    // Tested after the table's own checks so that their reasons come first.
    const bool tableWouldTake = sdpInfo_isValid(sdp) && !Dev_isMcastIp(sdp.dstIp) &&
                                sdp.chNum <= Dev_udpLimit(sdp.sampleByteNum, dev.pFrameNum);
    if (tableWouldTake && !anySlot) {
      route_copyText(reason, sizeof reason, "invalid srcChIdArr");
      P2P_DIAG();
    } else if (tableWouldTake && sdp.dstIp != ip) {
      // A receiver asks for its own stream, from its own address. Serving a
      // description that names someone else would let any sender point up
      // to 64 streams of audio at an address of its choice.
      route_copyText(reason, sizeof reason, "invalid dstIp");
      P2P_DIAG();
    } else {
      ok = Dev_setSdpTx_ucast(dev, sdp, chans, reason);
    }
  }
  answer(dev, buf, ok, reason, ip, port);
}

void handleClrUcastTx(Dev& dev, char* buf, uint32_t ip, uint16_t port) {
  sdpInfo sdp;
  if (!readSdp(buf, sdp)) return;
  char reason[ROUTE_REASON_BYTES] = "";
  const bool ok = Dev_clrSdpTx_ucast(dev, sdp, reason);
  answer(dev, buf, ok, reason, ip, port);
}

bool addText(char* out, size_t cap, const char* key, long v) {
  char t[24];
  snprintf(t, sizeof t, "%ld", v);
  return Json_addString(out, cap, key, t);
}

}  // namespace

size_t p2p_buildSetUcastTx(const Dev& dev, int sdpId, char* out, size_t cap) {
  if (sdpId < 0 || sdpId >= ROUTE_MAX_UCAST_NUM || cap == 0) return 0;
  const SdpRx& e = dev.ucastArrRx[sdpId];
  const int chNum = e.sdp.chNum <= ROUTE_SDP_MAX_CH_NUM ? e.sdp.chNum : ROUTE_SDP_MAX_CH_NUM;
  char src[16], dst[16], off[16];
  route_ipToText(e.sdp.srcIp, src, sizeof src);
  route_ipToText(e.sdp.dstIp, dst, sizeof dst);
  snprintf(off, sizeof off, "%u", static_cast<uint32_t>(e.sdp.rtpTsOffset));
  bool ok = Json_begin(out, cap) && Json_addString(out, cap, "ops", "setUcastTx") &&
            Json_beginObject(out, cap, "sdp") && Json_addString(out, cap, "srcIp", src) &&
            Json_addString(out, cap, "dstIp", dst) && addText(out, cap, "dstPort", e.sdp.dstPort) &&
            addText(out, cap, "chNum", e.sdp.chNum) &&
            addText(out, cap, "sampleByteNum", e.sdp.sampleByteNum) &&
            Json_addString(out, cap, "rtpTsOffset", off) && Json_endObject(out, cap) &&
            Json_beginArray(out, cap, "srcChIdArr");
  for (int k = 0; ok && k < chNum; ++k) {
    const int32_t r = e.rtpChIdArr[k];
    const long srcChId = r >= 0 && r < ROUTE_MAX_CH_NUM ? dev.rtpChArr[r].srcChId : -1;
    ok = addText(out, cap, nullptr, srcChId);
  }
  ok = ok && Json_endArray(out, cap) && Json_end(out, cap);
  if (!ok) {
    out[0] = 0;
    return 0;
  }
  return strlen(out);
}

void p2p_sendSetUcastTx(Dev& dev, int sdpId) {
  char msg[ROUTE_RX_BUF_BYTES];
  const size_t n = p2p_buildSetUcastTx(dev, sdpId, msg, sizeof msg);
  if (n == 0) return;
  // From bindIp: the source serves a request only from the stream's own
  // dstIp, and on a host with several addresses the kernel would pick the
  // interface's primary one.
  routeNet().sendFrom(dev.ctlSock, msg, n, dev.ip, dev.ucastArrRx[sdpId].sdp.srcIp, ROUTE_CTL_PORT);
}

bool p2p_handle(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort) {
  if (buf == nullptr || len <= 0) return false;
  const char* ops = nullptr;
  if (!Json_getRaw(buf, "ops", &ops)) return false;
  const char* result = nullptr;
  if (Json_getRaw(buf, "result", &result)) {
    char r[8];
    if (!getText(buf, "result", r, sizeof r) || strcmp(r, "succ") != 0)
      route_printf("p2p() srcDev resp error, json=%s \n", buf);
    return true;
  }
  char name[16];
  if (!getText(buf, "ops", name, sizeof name)) return false;
  if (strcmp(name, "setUcastTx") == 0) {
    handleSetUcastTx(dev, buf, srcIp, srcPort);
    return true;
  }
  if (strcmp(name, "clrUcastTx") == 0) {
    handleClrUcastTx(dev, buf, srcIp, srcPort);
    return true;
  }
  return false;
}
