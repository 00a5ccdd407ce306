#include "myAes67Route/udpCmd_c.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "myAes67Comm/Json.h"
#include "myAes67Comm/SdpJson.h"
#include "myAes67Route/discovery_c.h"
#include "myAes67Route/reqKo.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeImpl_c.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/routeNet.h"

namespace {

constexpr const char* kFile = "myAes67Route/udpCmd_c";
constexpr size_t kCap = UDPCMD_ANSWER_MAX + 1;  // builder capacity: 1472 characters + NUL
// Kept free at the end of a list page for "],"idNext":"-2147483648"}".
constexpr size_t kPageTail = 25;
constexpr const char* kTooLong = "answer too long";

char s_value[ROUTE_RX_BUF_BYTES];    // one request value, unescaped
char s_piece[REQKO_BUF_BYTES];       // driver answers; getCustomStr trial answers

// One request being handled.
struct Req {
  Dev& dev;
  char* buf;       // the request text, then the answer
  size_t textLen;  // the request text's length
  uint32_t ip;
  uint16_t port;
  char reason[ROUTE_REASON_BYTES];
};

// ---------------------------------------------------------------- reading

// A string member into s_value. A missing member, a value that is not a
// string or malformed text all count as missing (no answer).
const char* readText(const char* obj, const char* key) {
  int32_t status = 0;
  s_value[0] = 0;
  Json_readValue(obj, &status, key, s_value, sizeof s_value);
  return status == JSON_STRING ? s_value : nullptr;
}

// An integer member. A text that is no 32-bit integer ("4294967296", "x1")
// reads as INT32_MIN, which every range check of these commands refuses
// with that member's reason ("invalid id"), never as its low 32 bits.
bool readInt(const char* obj, const char* key, int32_t* v) {
  const char* t = readText(obj, key);
  if (t == nullptr) return false;
  if (!Json_parseInt(t, v)) *v = INT32_MIN;
  return true;
}

// The "sdp" object of a controller's request: a whole object of six string
// members. A number outside its field gives 0 and an rtpTsOffset wider than
// 32 bits gives chNum 0, so the description is refused with the command's
// own reason ("invalid sdpInfo"; "264" must not become chNum 8).
bool readSdp(const char* text, sdpInfo& sdp) {
  const SdpJsonRead how{.object = SdpObject::kWhole,
                        .values = SdpValues::kStrings,
                        .field = SdpField::kZero,
                        .offset = SdpOffsetRead::kInvalidate,
                        .ipFromText = route_ipFromText,
                        .scratch = s_value,
                        .scratchCap = sizeof s_value};
  return SdpJson_read(text, how, &sdp, nullptr);
}

// ---------------------------------------------------------------- answering

void send(const Req& r) {
  routeNet().sendTo(r.dev.ctlSock, r.buf, strlen(r.buf), r.ip, r.port);
}

// The request text with its last character overwritten: {"ops":"x"} -> {"ops":"x",
// and the answer's members appended after it.
JsonOut openAnswer(Req& r) {
  r.buf[r.textLen - 1] = ',';
  r.buf[r.textLen] = 0;
  return JsonOut_resume(r.buf, kCap);
}

// "fail" and the reason, or "answer too long" when that reason does not fit
// (UDPCMD_REQUEST_MAX keeps room for it).
void sendFail(Req& r, const char* reason) {
  JsonOut o = openAnswer(r);
  JsonOut_string(o, "result", "fail");
  JsonOut_string(o, "reason", reason);
  if (!JsonOut_close(o)) {
    o = openAnswer(r);
    JsonOut_string(o, "result", "fail");
    JsonOut_string(o, "reason", kTooLong);
    JsonOut_close(o);
  }
  send(r);
}

void sendResult(Req& r, bool ok, const char* reason) {
  if (!ok) {
    sendFail(r, reason);
    return;
  }
  JsonOut o = openAnswer(r);
  JsonOut_string(o, "result", "succ");
  JsonOut_close(o);
  send(r);
}

// Success with data: the data go to the builder beginData gives; an answer
// that did not fit becomes "answer too long".
JsonOut beginData(Req& r) {
  JsonOut o = openAnswer(r);
  JsonOut_string(o, "result", "succ");
  return o;
}
void endData(Req& r, JsonOut& o) {
  if (!JsonOut_close(o)) {
    sendFail(r, kTooLong);
    return;
  }
  send(r);
}

void logResult(const Req& r, bool ok) { route_printf("result=%d json=%s\n", ok ? 1 : 0, r.buf); }

// The first five setters: log, and on success save and notify before the answer.
void routeChanged(Req& r, bool ok) {
  logResult(r, ok);
  if (ok) {
    r.dev.needSave = 1;
    discovery_sendUpdateRoute(r.dev);
  }
  sendResult(r, ok, r.reason);
}

// The other setters: log and save on success only.
void settingChanged(Req& r, bool ok, const char* reason) {
  if (ok) {
    logResult(r, true);
    r.dev.needSave = 1;
  }
  sendResult(r, ok, reason);
}

// ---------------------------------------------------------------- list pages

// The first chNum slots of a stream (at most 8).
void addSlots(JsonOut& o, const char* key, const sdpInfo& sdp, const int32_t* slots) {
  const int n = sdp.chNum < ROUTE_SDP_MAX_CH_NUM ? sdp.chNum : ROUTE_SDP_MAX_CH_NUM;
  JsonOut_beginArray(o, key);
  for (int k = 0; k < n; ++k) JsonOut_int(o, nullptr, slots[k]);
  JsonOut_endArray(o);
}

// The same builder held to the first cap bytes of its buffer.
JsonOut within(const JsonOut& o, size_t cap) {
  JsonOut part = o;
  part.cap = cap < o.cap ? cap : o.cap;
  return part;
}

// One page of a getAll list. inUse(i) says whether index i is reported;
// add(o, i) appends its element. Example with margin 100 and a
// 1350-byte answer so far: 1350 + 100 > 1472, so the page ends there and
// idNext is the index that was not appended.
template <typename InUse, typename Add>
void listPage(Req& r, int32_t idStart, int32_t count, int margin, InUse inUse, Add add) {
  if (idStart < 0) {
    sendFail(r, "invalid idStart");
    return;
  }
  JsonOut o = beginData(r);
  JsonOut_beginArray(o, "arr");
  const size_t elemCap = kCap - kPageTail;
  int32_t i = idStart;
  for (; JsonOut_ok(o) && i < count; ++i) {
    if (!inUse(i)) continue;
    if (o.len + static_cast<size_t>(margin) > UDPCMD_ANSWER_MAX) break;
    JsonOut elem = within(o, elemCap);
    add(elem, i);
    if (!JsonOut_ok(elem)) {  // an element larger than the margin: the page ends before it
      JsonOut_rewind(o, o.len);
      break;
    }
    o.len = elem.len;
  }
  const int32_t idNext = i > idStart ? i : idStart;
  JsonOut_endArray(o);
  JsonOut_int(o, "idNext", idNext);
  endData(r, o);
}

// "%g" (gains, levels) or "%d" (mutes) texts of every index below count.
void listFloats(Req& r, int32_t idStart, int32_t count, const float* v) {
  listPage(
      r, idStart, count, UDPCMD_LIST_MARGIN, [](int32_t) { return true; },
      [v](JsonOut& o, int32_t i) {
        char t[32];
        snprintf(t, sizeof t, "%g", static_cast<double>(v[i]));
        JsonOut_string(o, nullptr, t);
      });
}

void listInts(Req& r, int32_t idStart, int32_t count, const int32_t* v) {
  listPage(
      r, idStart, count, UDPCMD_LIST_MARGIN, [](int32_t) { return true; },
      [v](JsonOut& o, int32_t i) { JsonOut_int(o, nullptr, v[i]); });
}

void listNames(Req& r, int32_t idStart, int32_t count, const char (*names)[ROUTE_TEXT_BYTES]) {
  listPage(
      r, idStart, count, UDPCMD_LIST_MARGIN, [names](int32_t i) { return names[i][0] != 0; },
      [names](JsonOut& o, int32_t i) {
        JsonOut_beginObject(o, nullptr);
        JsonOut_int(o, "id", i);
        JsonOut_string(o, "name", names[i]);
        JsonOut_endObject(o);
      });
}

void listRx(Req& r, int32_t idStart, int32_t count, const SdpRx* arr) {
  listPage(
      r, idStart, count, UDPCMD_STREAM_LIST_MARGIN, [arr](int32_t i) { return SdpRx_isActive(arr[i]); },
      [arr](JsonOut& o, int32_t i) {
        const SdpRx& e = arr[i];
        JsonOut_beginObject(o, nullptr);
        JsonOut_int(o, "id", i);
        SdpJson_write(o, "sdp", e.sdp, SdpOffsetText::kUnsigned);
        addSlots(o, "rtpChIdArr", e.sdp, e.rtpChIdArr);
        JsonOut_int(o, "active", e.active);
        JsonOut_endObject(o);
      });
}

void listTx(Req& r, int32_t idStart, int32_t count, const SdpTx* arr) {
  listPage(
      r, idStart, count, UDPCMD_STREAM_LIST_MARGIN, [arr](int32_t i) { return SdpTx_isActive(arr[i]); },
      [arr](JsonOut& o, int32_t i) {
        const SdpTx& e = arr[i];
        JsonOut_beginObject(o, nullptr);
        JsonOut_int(o, "id", i);
        SdpJson_write(o, "sdp", e.sdp, SdpOffsetText::kUnsigned);
        addSlots(o, "srcChIdArr", e.sdp, e.srcChIdArr);
        JsonOut_string(o, "name", e.name);
        JsonOut_endObject(o);
      });
}

void listActiveIds(Req& r, int32_t idStart, int32_t count, const SdpRx* arr) {
  listPage(
      r, idStart, count, UDPCMD_LIST_MARGIN,
      [arr](int32_t i) { return SdpRx_isActive(arr[i]) && arr[i].active != 0; },
      [](JsonOut& o, int32_t i) { JsonOut_int(o, nullptr, i); });
}

// ---------------------------------------------------------------- commands

int32_t clampCount(int32_t n) { return n < 0 ? 0 : (n > ROUTE_MAX_CH_NUM ? ROUTE_MAX_CH_NUM : n); }

bool cmdSetMcastTx(Req& r) {
  sdpInfo sdp;
  if (!readSdp(r.buf, sdp)) return false;
  const char* cursor = r.buf;
  int32_t status = 0, count = 0;
  Json_arrayBegin(&cursor, &status, &count, "srcChIdArr");
  if (status < 0) return false;
  // Only 8 slots exist: a longer array is refused like any other count that
  // is not the stream's chNum (even when chNum claims as many).
  if (count != sdp.chNum || count > ROUTE_SDP_MAX_CH_NUM) {
    sendFail(r, "invalid chNum");
    return true;
  }
  int32_t chans[ROUTE_SDP_MAX_CH_NUM];
  for (int32_t& c : chans) c = -1;
  int32_t n = ROUTE_SDP_MAX_CH_NUM;
  if (count > 0 && !Json_getIntArray(r.buf, "srcChIdArr", chans, &n)) {
    logResult(r, false);  // an element that is no 32-bit integer
    sendFail(r, "invalid srcChId");
    return true;
  }
  if (n != count) return false;
  const char* name = readText(r.buf, "name");
  if (name == nullptr) return false;
  char nameCopy[ROUTE_RX_BUF_BYTES];
  route_copyText(nameCopy, sizeof nameCopy, name);
  // A slot names a transmit channel or -1. Anything else could not be sent,
  // and a value the driver stores cut to 16 bits would be pushed again every
  // sync pass.
  for (int32_t k = 0; k < count; ++k) {
    if (chans[k] < -1 || chans[k] >= clampCount(r.dev.chNumTx)) {
      logResult(r, false);
      sendFail(r, "invalid srcChId");
      return true;
    }
  }
  routeChanged(r, Dev_setSdpTx_mcast(r.dev, nameCopy, sdp, chans, r.reason));
  return true;
}

bool cmdStats(Req& r, const char* ops, int32_t slotNum, bool isClear) {
  int32_t sdpId = 0;
  if (!readInt(r.buf, "sdpId", &sdpId)) return false;
  if (sdpId < 0 || sdpId >= slotNum) {
    sendFail(r, "invalid sdpId");
    return true;
  }
  if (isClear) {
    sendResult(r, reqKo_clrStats(ops, sdpId), "clear fail");
    return true;
  }
  if (!reqKo_getStats(ops, sdpId, s_piece, sizeof s_piece)) {
    sendFail(r, "get fail");
    return true;
  }
  // The driver's members, its own "result" first: {"result":"succ","total":"4",...}
  // is appended from its second character on.
  const size_t n = strlen(s_piece);
  if (n < 2 || s_piece[0] != '{' || s_piece[n - 1] != '}') {
    sendFail(r, "get fail");
    return true;
  }
  if (r.textLen + n - 1 > UDPCMD_ANSWER_MAX) {
    sendFail(r, kTooLong);
    return true;
  }
  openAnswer(r);
  memcpy(r.buf + r.textLen, s_piece + 1, n);  // with the NUL
  send(r);
  return true;
}

// setChName*, setPhyChName*: the name is tested before the id.
bool cmdSetName(Req& r, char (*names)[ROUTE_TEXT_BYTES], int32_t count) {
  const char* name = readText(r.buf, "name");
  if (name == nullptr) return false;
  char nameCopy[ROUTE_TEXT_BYTES];
  const bool nameOk = name[0] != 0 && route_copyText(nameCopy, sizeof nameCopy, name);
  int32_t id = 0;
  if (!readInt(r.buf, "id", &id)) return false;
  if (!nameOk) {
    sendFail(r, "invalid name");
    return true;
  }
  if (id < 0 || id >= clampCount(count)) {
    sendFail(r, "invalid id");
    return true;
  }
  route_copyText(names[id], ROUTE_TEXT_BYTES, nameCopy);
  settingChanged(r, true, nullptr);
  return true;
}

bool cmdSetGain(Req& r, float* gains, int32_t count) {
  int32_t id = 0;
  if (!readInt(r.buf, "id", &id)) return false;
  const char* t = readText(r.buf, "val");
  if (t == nullptr) return false;
  const double val = strtod(t, nullptr);
  if (id < 0 || id >= clampCount(count)) {
    sendFail(r, "invalid id");
    return true;
  }
  // "nan" and "inf" would reach the driver as a factor with no meaning.
  if (!std::isfinite(static_cast<float>(val))) {
    sendFail(r, "invalid val");
    return true;
  }
  gains[id] = static_cast<float>(val);
  settingChanged(r, true, nullptr);
  return true;
}

bool cmdSetMute(Req& r, int32_t* mutes, int32_t count) {
  int32_t id = 0, val = 0;
  if (!readInt(r.buf, "id", &id) || !readInt(r.buf, "val", &val)) return false;
  if (id < 0 || id >= clampCount(count)) {
    sendFail(r, "invalid id");
    return true;
  }
  int32_t fits = 0;
  if (!Json_parseInt(readText(r.buf, "val"), &fits)) {
    sendFail(r, "invalid val");
    return true;
  }
  mutes[id] = val != 0 ? 1 : 0;
  settingChanged(r, true, nullptr);
  return true;
}

// True when {"ops":"getCustomStr"} could carry str back in one datagram.
bool customStrFits(const char* str) {
  if (!route_copyText(s_piece, kCap, R"({"ops":"getCustomStr",)")) return false;
  JsonOut o = JsonOut_resume(s_piece, kCap);
  JsonOut_string(o, "result", "succ");
  JsonOut_string(o, "str", str);
  return JsonOut_close(o);
}

bool cmdSetCustomStr(Req& r) {
  const char* str = readText(r.buf, "str");
  if (str == nullptr) return false;
  if (strlen(str) >= ROUTE_CUSTOM_STR_BYTES || !customStrFits(str)) {
    sendFail(r, "invalid str");
    return true;
  }
  route_copyText(r.dev.customStr, sizeof r.dev.customStr, str);
  settingChanged(r, true, nullptr);
  return true;
}

bool cmdSetDelayUs(Req& r) {
  int32_t us = 0;
  if (!readInt(r.buf, "us", &us)) return false;
  Dev& dev = r.dev;
  const bool ok = dev.sampleRate > 0 && dev.pFrameNum > 0 &&
                  Dev_correctDelayUs(us, dev.sampleRate, dev.pFrameNum) == us;
  if (ok) {
    reqKo_setLinkOffset(Dev_linkFrames(us, dev.sampleRate, dev.pFrameNum));
    dev.delayUs = us;
  }
  settingChanged(r, ok, "invalid us");
  return true;
}

// ---------------------------------------------------------------- routing commands

bool cmdSetUcastRx(Req& r) {
  const char* t = readText(r.buf, "srcDevId");
  if (t == nullptr) return false;
  char srcDevId[ROUTE_RX_BUF_BYTES];
  route_copyText(srcDevId, sizeof srcDevId, t);
  int32_t srcChId = 0, dstChId = 0;
  if (!readInt(r.buf, "srcChId", &srcChId) || !readInt(r.buf, "dstChId", &dstChId)) return false;
  routeChanged(r, Dev_setRxCh_ucast(r.dev, srcDevId, srcChId, dstChId, r.reason));
  return true;
}

bool cmdSetMcastRx(Req& r) {
  sdpInfo sdp;
  int32_t srcChId = 0, dstChId = 0;
  if (!readSdp(r.buf, sdp) || !readInt(r.buf, "srcChId", &srcChId) || !readInt(r.buf, "dstChId", &dstChId))
    return false;
  routeChanged(r, Dev_setRxCh_mcast(r.dev, sdp, srcChId, dstChId, r.reason));
  return true;
}

bool cmdClrRxCh(Req& r) {
  int32_t v = 0;
  if (!readInt(r.buf, "dstChId", &v)) return false;
  routeChanged(r, Dev_clrRxCh(r.dev, v, r.reason));
  return true;
}

bool cmdClrMcastTx(Req& r) {
  const char* name = readText(r.buf, "name");
  if (name == nullptr) return false;
  char nameCopy[ROUTE_RX_BUF_BYTES];
  route_copyText(nameCopy, sizeof nameCopy, name);
  routeChanged(r, Dev_clrSdpTx_mcast(r.dev, nameCopy, r.reason));
  return true;
}

// ---------------------------------------------------------------- device settings

bool cmdSetDevName(Req& r) {
  const char* name = readText(r.buf, "name");
  if (name == nullptr) return false;
  const size_t n = strlen(name);
  const bool ok = n >= 1 && n < ROUTE_TEXT_BYTES;
  if (ok) route_copyText(r.dev.name, sizeof r.dev.name, name);
  settingChanged(r, ok, "invalid name");
  return true;
}

bool cmdSetSampleByteNum(Req& r) {
  int32_t v = 0;
  if (!readInt(r.buf, "sampleByteNum", &v)) return false;
  const bool ok = v >= 1 && v <= 4;
  if (ok) r.dev.sampleByteNum = v;
  settingChanged(r, ok, "invalid sampleByteNum");
  return true;
}

bool cmdSetDscp(Req& r) {
  int32_t v = 0;
  if (!readInt(r.buf, "dscp", &v)) return false;
  const bool ok = v >= 1 && v <= 62;
  if (ok) {
    reqKo_setDscp(v);
    r.dev.dscp = v;
  }
  settingChanged(r, ok, "invalid dscp");
  return true;
}

bool cmdGetCustomStr(Req& r) {
  JsonOut o = beginData(r);
  JsonOut_string(o, "str", r.dev.customStr);
  endData(r, o);
  return true;
}

// ---------------------------------------------------------------- the command tables

// A command: reads its keys, acts and answers; false when a key is missing
// (no answer).
struct Command {
  const char* name;
  bool (*run)(Req& r);
};

// Every name but the lists, grouped by subject. Adding a command is one row.
const Command kCommands[] = {
    // Routing: log, save and notify (routeChanged).
    {"setUcastRx", cmdSetUcastRx},
    {"setMcastRx", cmdSetMcastRx},
    {"clrRxCh", cmdClrRxCh},
    {"setMcastTx", cmdSetMcastTx},
    {"clrMcastTx", cmdClrMcastTx},
    // Receive statistics, relayed from the driver.
    {"getUcastStats", [](Req& r) { return cmdStats(r, "getUcastStats", r.dev.ucastNumRx, false); }},
    {"getMcastStats", [](Req& r) { return cmdStats(r, "getMcastStats", r.dev.mcastNumRx, false); }},
    {"clrUcastStats", [](Req& r) { return cmdStats(r, "clrUcastStats", r.dev.ucastNumRx, true); }},
    {"clrMcastStats", [](Req& r) { return cmdStats(r, "clrMcastStats", r.dev.mcastNumRx, true); }},
    // Device settings.
    {"setDevName", cmdSetDevName},
    {"setSampleByteNum", cmdSetSampleByteNum},
    {"setDelayUs", cmdSetDelayUs},
    {"setDscp", cmdSetDscp},
    // Channel names, gains and mutes.
    {"setChNameRx", [](Req& r) { return cmdSetName(r, r.dev.chNameArrRx, r.dev.chNumRx); }},
    {"setChNameTx", [](Req& r) { return cmdSetName(r, r.dev.chNameArrTx, r.dev.chNumTx); }},
    {"setPhyChNameRx", [](Req& r) { return cmdSetName(r, r.dev.phyChNameArrRx, r.dev.phyChNumRx); }},
    {"setPhyChNameTx", [](Req& r) { return cmdSetName(r, r.dev.phyChNameArrTx, r.dev.phyChNumTx); }},
    {"setPhyGainDbRx", [](Req& r) { return cmdSetGain(r, r.dev.phyGainArrRx, r.dev.phyChNumRx); }},
    {"setPhyGainDbTx", [](Req& r) { return cmdSetGain(r, r.dev.phyGainArrTx, r.dev.phyChNumTx); }},
    {"setPhyMuteRx", [](Req& r) { return cmdSetMute(r, r.dev.phyMuteArrRx, r.dev.phyChNumRx); }},
    {"setPhyMuteTx", [](Req& r) { return cmdSetMute(r, r.dev.phyMuteArrTx, r.dev.phyChNumTx); }},
    // Free text for controllers.
    {"getCustomStr", cmdGetCustomStr},
    {"setCustomStr", cmdSetCustomStr},
};

// The table's counts as the lists page them: within the table's capacities.
struct Counts {
  int32_t rx, tx, phyRx, phyTx, ucastRx, ucastTx, mcastRx, mcastTx;
};

Counts countsOf(const Dev& dev) {
  const auto within = [](int32_t n, int32_t max) { return n < 0 ? 0 : (n > max ? max : n); };
  return {clampCount(dev.chNumRx),
          clampCount(dev.chNumTx),
          clampCount(dev.phyChNumRx),
          clampCount(dev.phyChNumTx),
          within(dev.ucastNumRx, ROUTE_MAX_UCAST_NUM),
          within(dev.ucastNumTx, ROUTE_MAX_UCAST_NUM),
          within(dev.mcastNumRx, ROUTE_MAX_MCAST_NUM),
          within(dev.mcastNumTx, ROUTE_MAX_MCAST_NUM)};
}

void listRxCh(Req& r, int32_t idStart, const Counts& n) {
  const Dev& dev = r.dev;
  listPage(
      r, idStart, n.rx, UDPCMD_LIST_MARGIN, [&dev](int32_t i) { return dev.rxChArr[i] >= 0; },
      [&dev](JsonOut& o, int32_t i) {
        JsonOut_beginObject(o, nullptr);
        JsonOut_int(o, "id", i);
        JsonOut_int(o, "rtpChId", dev.rxChArr[i]);
        JsonOut_endObject(o);
      });
}

void listRtpCh(Req& r, int32_t idStart, const Counts& n) {
  const Dev& dev = r.dev;
  listPage(
      r, idStart, n.rx, UDPCMD_LIST_MARGIN, [&dev](int32_t i) { return dev.rtpChArr[i].srcChId >= 0; },
      [&dev](JsonOut& o, int32_t i) {
        JsonOut_beginObject(o, nullptr);
        JsonOut_int(o, "id", i);
        JsonOut_int(o, "srcChId", dev.rtpChArr[i].srcChId);
        JsonOut_string(o, "srcDevId", dev.rtpChArr[i].srcDevId);
        JsonOut_endObject(o);
      });
}

// A list: one page of it from idStart (answered).
struct Lister {
  const char* name;
  void (*list)(Req& r, int32_t idStart, const Counts& n);
};

// Every getAll name (each takes "idStart"), grouped by subject.
const Lister kLists[] = {
    // Routing.
    {"getAllRxCh", listRxCh},
    {"getAllRtpCh", listRtpCh},
    // Streams and their activity.
    {"getAllUcastRx", [](Req& r, int32_t id, const Counts& n) { listRx(r, id, n.ucastRx, r.dev.ucastArrRx); }},
    {"getAllMcastRx", [](Req& r, int32_t id, const Counts& n) { listRx(r, id, n.mcastRx, r.dev.mcastArrRx); }},
    {"getAllUcastTx", [](Req& r, int32_t id, const Counts& n) { listTx(r, id, n.ucastTx, r.dev.ucastArrTx); }},
    {"getAllMcastTx", [](Req& r, int32_t id, const Counts& n) { listTx(r, id, n.mcastTx, r.dev.mcastArrTx); }},
    {"getAllActiveUcastId",
     [](Req& r, int32_t id, const Counts& n) { listActiveIds(r, id, n.ucastRx, r.dev.ucastArrRx); }},
    {"getAllActiveMcastId",
     [](Req& r, int32_t id, const Counts& n) { listActiveIds(r, id, n.mcastRx, r.dev.mcastArrRx); }},
    // Channel names.
    {"getAllChNameRx", [](Req& r, int32_t id, const Counts& n) { listNames(r, id, n.rx, r.dev.chNameArrRx); }},
    {"getAllChNameTx", [](Req& r, int32_t id, const Counts& n) { listNames(r, id, n.tx, r.dev.chNameArrTx); }},
    {"getAllPhyChNameRx", [](Req& r, int32_t id, const Counts& n) { listNames(r, id, n.phyRx, r.dev.phyChNameArrRx); }},
    {"getAllPhyChNameTx", [](Req& r, int32_t id, const Counts& n) { listNames(r, id, n.phyTx, r.dev.phyChNameArrTx); }},
    // Levels, gains and mutes.
    {"getAllVolumeDbRx", [](Req& r, int32_t id, const Counts& n) { listFloats(r, id, n.rx, r.dev.volumeDbRx); }},
    {"getAllVolumeDbTx", [](Req& r, int32_t id, const Counts& n) { listFloats(r, id, n.tx, r.dev.volumeDbTx); }},
    {"getAllPhyVolumeDbRx",
     [](Req& r, int32_t id, const Counts& n) { listFloats(r, id, n.phyRx, r.dev.phyVolumeDbRx); }},
    {"getAllPhyVolumeDbTx",
     [](Req& r, int32_t id, const Counts& n) { listFloats(r, id, n.phyTx, r.dev.phyVolumeDbTx); }},
    {"getAllPhyGainDbRx", [](Req& r, int32_t id, const Counts& n) { listFloats(r, id, n.phyRx, r.dev.phyGainArrRx); }},
    {"getAllPhyGainDbTx", [](Req& r, int32_t id, const Counts& n) { listFloats(r, id, n.phyTx, r.dev.phyGainArrTx); }},
    {"getAllPhyMuteRx", [](Req& r, int32_t id, const Counts& n) { listInts(r, id, n.phyRx, r.dev.phyMuteArrRx); }},
    {"getAllPhyMuteTx", [](Req& r, int32_t id, const Counts& n) { listInts(r, id, n.phyTx, r.dev.phyMuteArrTx); }},
};

// Runs the command named ops; false when the request is not taken (an
// unknown name or a missing key: no answer).
bool dispatch(Req& r, const char* ops) {
  for (const Lister& l : kLists) {
    if (strcmp(ops, l.name) != 0) continue;
    int32_t idStart = 0;
    if (!readInt(r.buf, "idStart", &idStart)) return false;
    l.list(r, idStart, countsOf(r.dev));
    return true;
  }
  for (const Command& c : kCommands)
    if (strcmp(ops, c.name) == 0) return c.run(r);
  return false;
}

}  // namespace

bool udpCmd_handleLevel(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort) {
  // An echo longer than one unfragmented datagram is not sent: such a
  // datagram is not a level command.
  if (buf == nullptr || len < 4 || static_cast<size_t>(len) > UDPCMD_ANSWER_MAX) return false;
  // "3330" + "1" -> channel 1; "77700x3" -> channel 3; "1110" alone -> -1.
  // The rest must be an integer that fits: "3330x" or "33304294967297" is
  // not a level command, so it reaches neither channel 0 nor channel 1.
  int32_t idx = -1;
  if (len > 4 && !Json_parseInt(buf + 4, &idx)) idx = -1;
  const bool tx = idx >= 0 && idx < dev.chNumTx && idx < ROUTE_MAX_CH_NUM;
  const bool rx = idx >= 0 && idx < dev.chNumRx && idx < ROUTE_MAX_CH_NUM;
  const auto is = [buf](const char* cmd) { return memcmp(buf, cmd, 4) == 0; };
  if (tx && is("1110")) {
    dev.phyMuteArrTx[idx] = 1;
  } else if (tx && is("2220")) {
    dev.phyMuteArrTx[idx] = 0;
  } else if (tx && is("3330")) {
    dev.phyGainArrTx[idx] += 1.0f;
  } else if (tx && is("4440")) {
    dev.phyGainArrTx[idx] -= 1.0f;
  } else if (rx && is("5550")) {
    dev.phyMuteArrRx[idx] = 1;
  } else if (rx && is("6660")) {
    dev.phyMuteArrRx[idx] = 0;
  } else if (rx && is("7770")) {
    dev.phyGainArrRx[idx] += 1.0f;
  } else if (rx && is("8880")) {
    dev.phyGainArrRx[idx] -= 1.0f;
  } else {
    return false;
  }
  routeNet().sendTo(dev.ctlSock, buf, static_cast<size_t>(len), srcIp, srcPort);
  return true;
}

bool udpCmd_handleJson(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort) {
  if (buf == nullptr || len <= 0) return false;
  // The text ends at the first NUL (the reader sees no further).
  const size_t textLen = strnlen(buf, static_cast<size_t>(len));
  if (textLen == 0) return false;
  // One whole object: {"ops":"clrRxCh","dstChId":"1" (no closer) is a JSON
  // error and gets no answer.
  const char* start = buf;
  while (*start == ' ' || *start == '\t' || *start == '\r' || *start == '\n') ++start;
  if (*start != '{') return false;
  const char* end = Json_containerEnd(start);
  if (end == nullptr || end <= start + 1 || end[-1] != '}') return false;
  char ops[ROUTE_TEXT_BYTES];
  int32_t status = 0;
  Json_readValue(buf, &status, "ops", ops, sizeof ops);
  if (status != JSON_STRING) return false;
  if (textLen > UDPCMD_REQUEST_MAX) {
    // Its echo could not go back in one datagram: not acted on, not answered.
    route_printf("error: file=%s func=%s line=%d \n", kFile, __func__, __LINE__);
    return false;
  }
  Req r{dev, buf, textLen, srcIp, srcPort, {}};
  return dispatch(r, ops);
}
