#include "myAes67Route/p2p_c.h"

#include <cstdio>
#include <cstring>

#include "myAes67Comm/Json.h"
#include "myAes67Comm/SdpJson.h"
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

// "sdp" of a peer's request and its six string members; false at the first
// missing one. A field outside its range becomes 0, so that the description
// is refused as invalid instead of wrapping ("chNum":"264" would otherwise
// read as 8); rtpTsOffset is held within 32 bits.
bool readSdp(const char* text, sdpInfo& sdp) {
  char t[JSON_ELEMENT_TEXT_BYTES];
  const SdpJsonRead how{.object = SdpObject::kBrace,
                        .values = SdpValues::kStrings,
                        .field = SdpField::kZero,
                        .offset = SdpOffsetRead::kSaturate,
                        .ipFromText = route_ipFromText,
                        .scratch = t,
                        .scratchCap = sizeof t};
  return SdpJson_read(text, how, &sdp, nullptr);
}

// The answer envelope: the request text with its last character replaced by
// ",", then "result", "reason" for failures, "}". Sent back to the sender;
// an answer that would not fit one receive buffer is not sent.
void answer(Dev& dev, char* buf, bool ok, const char* reason, uint32_t ip, uint16_t port) {
  const size_t n = strnlen(buf, ROUTE_RX_BUF_BYTES);
  if (n == 0 || n >= ROUTE_RX_BUF_BYTES) return;
  const char last = buf[n - 1];
  buf[n - 1] = ',';  // "{...}" becomes "{...," and the members follow
  JsonOut o = JsonOut_resume(buf, ROUTE_RX_BUF_BYTES);
  JsonOut_string(o, "result", ok ? "succ" : "fail");
  if (!ok) JsonOut_string(o, "reason", reason);
  if (!JsonOut_close(o)) {  // the request is left as it came
    JsonOut_rewind(o, n);
    buf[n - 1] = last;
    P2P_DIAG();
    return;
  }
  routeNet().sendFrom(dev.ctlSock, buf, o.len, dev.ip, ip, port);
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

}  // namespace

size_t p2p_buildSetUcastTx(const Dev& dev, int sdpId, char* out, size_t cap) {
  if (sdpId < 0 || sdpId >= ROUTE_MAX_UCAST_NUM || cap == 0) return 0;
  const SdpRx& e = dev.ucastArrRx[sdpId];
  const int chNum = e.sdp.chNum <= ROUTE_SDP_MAX_CH_NUM ? e.sdp.chNum : ROUTE_SDP_MAX_CH_NUM;
  JsonOut o = JsonOut_open(out, cap);
  JsonOut_string(o, "ops", "setUcastTx");
  SdpJson_write(o, "sdp", e.sdp, SdpOffsetText::kUnsigned);
  JsonOut_beginArray(o, "srcChIdArr");
  for (int k = 0; k < chNum; ++k) {
    const int32_t r = e.rtpChIdArr[k];
    JsonOut_int(o, nullptr, r >= 0 && r < ROUTE_MAX_CH_NUM ? dev.rtpChArr[r].srcChId : -1);
  }
  JsonOut_endArray(o);
  if (!JsonOut_close(o)) {
    out[0] = 0;
    return 0;
  }
  return o.len;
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
