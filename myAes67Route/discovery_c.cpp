/*
 * Builds, sends and interprets the small JSON datagrams by which devices on the network find each
 * other. Incoming text enters at discovery_handle, which picks the action by "ops": a query is
 * answered with a freshly built announcement, and an announcement is parsed into a temporary
 * DevInfo and applied to the Dev. The builders return a length, where 0 means the text did not fit
 * and nothing is sent. discovery_lookupSources closes the circle: it queries missing sources, and
 * their answers come back through discovery_handle as announcements.
 */
#include "myAes67Route/discovery_c.h"

#include <cstdio>
#include <cstring>

#include "myAes67Comm/Json.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/routeNet.h"
#include "myAes67Route/sap.h"

namespace {

// A member that must be a JSON string fitting cap bytes (a number or an
// object would leave binary or nothing in out).
bool getText(const char* text, const char* key, char* out, size_t cap) {
  int32_t status = 0;
  // Emptied first, so that out is a terminated text even when the read finds nothing to store.
  out[0] = 0;
  Json_readValue(text, &status, key, out, cap);
  return status == JSON_STRING;
}

// Takes numbers in string form: "port":"9995" is read, while a bare "port":9995 gives false and
// leaves *v as it was.
bool getInt(const char* text, const char* key, int32_t* v) {
  char t[JSON_ELEMENT_TEXT_BYTES];
  if (!getText(text, key, t, sizeof t)) return false;
  *v = Json_toInt(t);
  return true;
}

void sendText(const Dev& dev, const char* text, size_t len, uint32_t ip, uint16_t port) {
  if (len == 0) return;
  routeNet().sendTo(dev.groupSock, text, len, ip, port);
}

void sendOpsOnly(const Dev& dev, const char* ops) {
  char msg[64];
  // n goes to the send unchecked, so ops must be short enough for msg; "updateActive" makes 22
  // bytes.
  const int n = snprintf(msg, sizeof msg, "{\"ops\":\"%s\"}", ops);
  sendText(dev, msg, static_cast<size_t>(n), dev.mcastIp, ROUTE_GROUP_PORT);
}

// The entry of ucastArrRx that carries RTP channel r in one of its slots, or -1.
int rxEntryHolding(const Dev& dev, int32_t r) {
  for (int i = 0; i < dev.ucastNumRx && i < ROUTE_MAX_UCAST_NUM; ++i) {
    const SdpRx& e = dev.ucastArrRx[i];
    // The slots of an inactive entry do not count as holding a channel.
    if (!SdpRx_isActive(e)) continue;
    for (int k = 0; k < e.sdp.chNum && k < ROUTE_SDP_MAX_CH_NUM; ++k)
      if (e.rtpChIdArr[k] == r) return i;
  }
  return -1;
}

bool rtpChListened(const Dev& dev, int32_t r) {
  for (int c = 0; c < dev.chNumRx && c < ROUTE_MAX_CH_NUM; ++c)
    if (dev.rxChArr[c] == r) return true;
  return false;
}

}  // namespace

namespace {

// The message's length, or 0 (out emptied) when it did not fit.
size_t closeMessage(JsonOut& o, char* out, size_t cap) {
  // Overflow is tested once, here, which is why the builders append members without checking each
  // one.
  if (JsonOut_close(o)) return o.len;
  if (cap > 0) out[0] = 0;
  return 0;
}

}  // namespace

// The keys that discovery_parseIAmSonvex requires must keep their names and string form here, or a
// receiver running that parser drops the announcement. It does not read "protVer", nor the members
// from "delayUs" on.
size_t discovery_buildIAmSonvex(const Dev& dev, char* out, size_t cap) {
  JsonOut o = JsonOut_open(out, cap);
  JsonOut_string(o, "ops", "iAmSonvex");
  JsonOut_string(o, "protVer", "0.1");
  JsonOut_string(o, "devId", dev.devId);
  JsonOut_string(o, "name", dev.name);
  JsonOut_ip(o, "ip", dev.ip);
  JsonOut_int(o, "port", dev.port);
  JsonOut_int(o, "chNumRx", dev.chNumRx);
  JsonOut_int(o, "chNumTx", dev.chNumTx);
  JsonOut_int(o, "ucastNumRx", dev.ucastNumRx);
  JsonOut_int(o, "ucastNumTx", dev.ucastNumTx);
  JsonOut_int(o, "mcastNumRx", dev.mcastNumRx);
  JsonOut_int(o, "mcastNumTx", dev.mcastNumTx);
  JsonOut_int(o, "sampleRate", dev.sampleRate);
  JsonOut_int(o, "sampleByteNum", dev.sampleByteNum);
  JsonOut_int(o, "pFrameNum", dev.pFrameNum);
  JsonOut_int(o, "delayUs", dev.delayUs);
  JsonOut_int(o, "dscp", dev.dscp);
  JsonOut_string(o, "myClkId", dev.myClkId);
  JsonOut_string(o, "gmClkId", dev.gmClkId);
  JsonOut_string(o, "model", dev.model);
  JsonOut_int(o, "phyChNumRx", dev.phyChNumRx);
  JsonOut_int(o, "phyChNumTx", dev.phyChNumTx);
  JsonOut_uint(o, "canWork", dev.canWork);
  return closeMessage(o, out, cap);
}

size_t discovery_buildWhoIsSonvex(const char* devId, char* out, size_t cap) {
  JsonOut o = JsonOut_open(out, cap);
  JsonOut_string(o, "ops", "whoIsSonvex");
  JsonOut_string(o, "devId", devId != nullptr ? devId : "");
  return closeMessage(o, out, cap);
}

void discovery_sendIAmSonvex(Dev& dev, uint32_t ip, uint16_t port) {
  char msg[DISCOVERY_MSG_BYTES];
  sendText(dev, msg, discovery_buildIAmSonvex(dev, msg, sizeof msg), ip, port);
}

void discovery_sendWhoIsSonvex(Dev& dev, const char* devId) {
  char msg[DISCOVERY_MSG_BYTES];
  sendText(dev, msg, discovery_buildWhoIsSonvex(devId, msg, sizeof msg), dev.mcastIp, ROUTE_GROUP_PORT);
}

void discovery_sendUpdateRoute(Dev& dev) { sendOpsOnly(dev, "updateRoute"); }
void discovery_sendUpdateActive(Dev& dev) { sendOpsOnly(dev, "updateActive"); }

// Walks the RTP channels upwards and skips those without a source, those fed by this device itself
// and those no capture channel uses. What remains is reduced to one channel per source device
// before the receive entries are consulted.
void discovery_lookupSources(Dev& dev) {
  const int chNum = dev.chNumRx < ROUTE_MAX_CH_NUM ? dev.chNumRx : ROUTE_MAX_CH_NUM;
  for (int32_t r = 0; r < chNum; ++r) {
    const RtpCh& ch = dev.rtpChArr[r];
    if (ch.srcChId < 0 || ch.srcDevId[0] == 0) continue;
    if (strncmp(ch.srcDevId, dev.devId, ROUTE_TEXT_BYTES) == 0) continue;
    if (!rtpChListened(dev, r)) continue;
    // One query per source device: only its lowest-numbered listened channel.
    bool lower = false;
    // If channels 2 and 5 both come from one device and both are listened to, 5 is skipped here.
    // If nobody listens to 2, it does not count and 5 stands for the device.
    for (int32_t q = 0; q < r && !lower; ++q)
      lower = dev.rtpChArr[q].srcChId >= 0 && rtpChListened(dev, q) &&
              strncmp(dev.rtpChArr[q].srcDevId, ch.srcDevId, ROUTE_TEXT_BYTES) == 0;
    if (lower) continue;
    const int e = rxEntryHolding(dev, r);
    // The test for -1 must come first, since e is then used as an index. An entry can be
    // configured and still have its active flag at 0, which also calls for a query.
    if (e < 0 || dev.ucastArrRx[e].active == 0) discovery_sendWhoIsSonvex(dev, ch.srcDevId);
  }
}

bool discovery_parseIAmSonvex(const char* text, DevInfo& info) {
  // Fields after the first missing key stay 0, so info is complete only when the result is true.
  memset(&info, 0, sizeof info);
  if (!getText(text, "devId", info.devId, sizeof info.devId)) return false;
  // A name longer than its field is cut where a character ends.
  char name[DISCOVERY_MSG_BYTES];
  if (!getText(text, "name", name, sizeof name)) return false;
  // The limit leaves one byte of info.name for the terminator.
  const size_t n = Sdp_nameLen(name, ROUTE_TEXT_BYTES - 1);
  memcpy(info.name, name, n);
  info.name[n] = 0;
  char ip[32];
  if (!getText(text, "ip", ip, sizeof ip)) return false;
  info.ip = route_ipFromText(ip);
  // The && chain stops at the first key that fails, so the order of the calls is the order in
  // which keys are read.
  return getInt(text, "port", &info.port) && getInt(text, "chNumRx", &info.chNumRx) &&
         getInt(text, "chNumTx", &info.chNumTx) && getInt(text, "ucastNumRx", &info.ucastNumRx) &&
         getInt(text, "ucastNumTx", &info.ucastNumTx) && getInt(text, "mcastNumRx", &info.mcastNumRx) &&
         getInt(text, "mcastNumTx", &info.mcastNumTx) && getInt(text, "sampleRate", &info.sampleRate) &&
         getInt(text, "sampleByteNum", &info.sampleByteNum) && getInt(text, "pFrameNum", &info.pFrameNum);
}

// buf must be NUL-terminated, because len is tested for being positive and not used to bound the
// parsing. True means the datagram is taken, even if it was incomplete or meant for another
// device.
bool discovery_handle(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort) {
  if (buf == nullptr || len <= 0) return false;
  char ops[32];
  if (!getText(buf, "ops", ops, sizeof ops)) return false;
  if (strcmp(ops, "whoIsSonvex") == 0) {
    char devId[ROUTE_TEXT_BYTES];
    // A query without "devId" is taken but not answered, unlike one whose devId is empty.
    if (!getText(buf, "devId", devId, sizeof devId)) return true;
    if (devId[0] == 0 || strncmp(devId, dev.devId, ROUTE_TEXT_BYTES) == 0)
      discovery_sendIAmSonvex(dev, srcIp, srcPort);
    return true;
  }
  if (strcmp(ops, "iAmSonvex") == 0) {
    DevInfo info;
    // An announcement that lacks a required key changes nothing in dev.
    if (discovery_parseIAmSonvex(buf, info)) Dev_sync_newSrcDev(dev, info);
    return true;
  }
  return strcmp(ops, "updateRoute") == 0 || strcmp(ops, "updateActive") == 0;
}
