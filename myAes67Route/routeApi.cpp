#include "myAes67Route/routeApi.h"

#include <cstdio>
#include <cstring>

#include "myAes67Route/reqKo.h"
#include "myAes67Route/routeImpl_c.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/routeNet.h"
#include "myAes67Route/routeTasks.h"

namespace {

constexpr const char* kFile = "myAes67Route/routeApi";

// Writes the reason, prints the diagnostic line of the calling operation and
// makes it return false.
#define DEV_FAIL(text)                        \
  do {                                        \
    route_copyText(reason, ROUTE_REASON_BYTES, text); \
    ROUTE_DIAG(kFile);                        \
    return false;                             \
  } while (0)

bool isEmptyText(const char* s) { return s == nullptr || s[0] == 0; }

bool rtpChInUse(const RtpCh& ch) { return ch.srcChId >= 0; }

void rtpChFree(RtpCh& ch) {
  memset(ch.srcDevId, 0, sizeof ch.srcDevId);
  ch.srcChId = -1;
}

int lowestFreeRtpCh(const Dev& dev) {
  for (int j = 0; j < dev.chNumRx; ++j)
    if (!rtpChInUse(dev.rtpChArr[j])) return j;
  return -1;
}

int lowestFreeRx(const SdpRx* arr, int n) {
  for (int i = 0; i < n; ++i)
    if (!SdpRx_isActive(arr[i])) return i;
  return -1;
}

int lowestFreeTx(const SdpTx* arr, int n) {
  for (int i = 0; i < n; ++i)
    if (!SdpTx_isActive(arr[i])) return i;
  return -1;
}

// The first active multicast receive entry carrying the same stream; srcIp
// and rtpTsOffset do not take part (SAP keeps those current).
int findMcastRx(const Dev& dev, const sdpInfo& sdp) {
  for (int i = 0; i < dev.mcastNumRx; ++i) {
    const SdpRx& e = dev.mcastArrRx[i];
    if (!SdpRx_isActive(e)) continue;
    if (e.sdp.dstIp == sdp.dstIp && e.sdp.dstPort == sdp.dstPort && e.sdp.chNum == sdp.chNum &&
        e.sdp.sampleByteNum == sdp.sampleByteNum)
      return i;
  }
  return -1;
}

// Removes RTP channel r from every slot; entries left without a slot are
// reset, a multicast one after leaving its group.
void dropRtpChFromStreams(Dev& dev, int32_t r) {
  for (int i = 0; i < dev.ucastNumRx; ++i) {
    SdpRx& e = dev.ucastArrRx[i];
    if (!SdpRx_isActive(e)) continue;
    for (int32_t& slot : e.rtpChIdArr)
      if (slot == r) slot = -1;
    if (!SdpRx_isActive(e)) SdpRx_reset(e);
  }
  for (int i = 0; i < dev.mcastNumRx; ++i) {
    SdpRx& e = dev.mcastArrRx[i];
    if (!SdpRx_isActive(e)) continue;
    for (int32_t& slot : e.rtpChIdArr)
      if (slot == r) slot = -1;
    if (!SdpRx_isActive(e)) {
      libCallUser_mcastJoin(dev.groupSock, e.sdp.dstIp, 0);
      SdpRx_reset(e);
    }
  }
}

int32_t minInt(int32_t a, int32_t b) { return a < b ? a : b; }

}  // namespace

// ---------------------------------------------------------------- helpers

bool sdpInfo_isValid(const sdpInfo& sdp) {
  return sdp.chNum >= 1 && sdp.chNum <= ROUTE_SDP_MAX_CH_NUM && sdp.sampleByteNum >= 1 &&
         sdp.sampleByteNum <= 4 && sdp.srcIp != 0 && sdp.dstIp != 0 && sdp.dstPort != 0;
}

int Dev_udpLimit(int32_t sampleByteNum, int32_t pFrameNum) {
  // 64-bit product: a peer's announced packet size may be any 32-bit value;
  // a non-positive one gives no meaningful limit and counts like 0.
  const int64_t bytesPerChannel = static_cast<int64_t>(sampleByteNum) * pFrameNum;
  if (bytesPerChannel <= 0) return 1;
  return static_cast<int>(1400 / bytesPerChannel);
}

bool SdpRx_isActive(const SdpRx& e) {
  if (!sdpInfo_isValid(e.sdp)) return false;
  for (int k = 0; k < e.sdp.chNum; ++k)
    if (e.rtpChIdArr[k] >= 0) return true;
  return false;
}

bool SdpTx_isActive(const SdpTx& e) {
  if (!sdpInfo_isValid(e.sdp)) return false;
  for (int k = 0; k < e.sdp.chNum; ++k)
    if (e.srcChIdArr[k] >= 0) return true;
  return false;
}

void SdpRx_reset(SdpRx& e) {
  memset(&e, 0, sizeof e);
  for (int32_t& slot : e.rtpChIdArr) slot = -1;
}

void SdpTx_reset(SdpTx& e) {
  memset(&e, 0, sizeof e);
  for (int32_t& slot : e.srcChIdArr) slot = -1;
}

void Dev_mcastMac(uint32_t dstIp, uint8_t mac[6]) {
  mac[0] = 0x01;
  mac[1] = 0x00;
  mac[2] = 0x5e;
  mac[3] = static_cast<uint8_t>((dstIp >> 16) & 0x7fu);
  mac[4] = static_cast<uint8_t>((dstIp >> 8) & 0xffu);
  mac[5] = static_cast<uint8_t>(dstIp & 0xffu);
}

bool Dev_isMcastIp(uint32_t ip) { return (ip >> 28) == 0xEu; }

void Dev_reset(Dev& dev) {
  memset(&dev, 0, sizeof dev);
  for (int32_t& r : dev.rxChArr) r = -1;
  for (RtpCh& ch : dev.rtpChArr) rtpChFree(ch);
  for (SdpRx& e : dev.ucastArrRx) SdpRx_reset(e);
  for (SdpTx& e : dev.ucastArrTx) SdpTx_reset(e);
  for (SdpRx& e : dev.mcastArrRx) SdpRx_reset(e);
  for (SdpTx& e : dev.mcastArrTx) SdpTx_reset(e);
  route_copyText(dev.myClkId, sizeof dev.myClkId, ROUTE_CLK_ID_NONE);
  route_copyText(dev.gmClkId, sizeof dev.gmClkId, ROUTE_CLK_ID_NONE);
  dev.groupSock = -1;
  dev.ctlSock = -1;
}

// ---------------------------------------------------------------- Dev_init

namespace {

// A slot count from the driver; out of 0..max prints and is kept within the
// table (a larger count would index past it).
void askSlotCount(const char* ops, int32_t* field, int32_t max) {
  if (!reqKo_getScalar(ops, "num", field)) {
    *field = 0;
    ROUTE_DIAG_OP(kFile, "Dev_init");
    return;
  }
  if (*field < 0 || *field > max) {
    ROUTE_DIAG_OP(kFile, "Dev_init");
    *field = *field < 0 ? 0 : max;
  }
}

}  // namespace

bool Dev_init(Dev& dev, int groupSock, int ctlSock, const char* model, const char* devId,
              uint32_t ip, int32_t port, const char* filePath, uint32_t mcastIp, bool noMcastRx,
              bool noMcastTx) {
  Dev_reset(dev);
  dev.groupSock = groupSock;
  dev.ctlSock = ctlSock;

  if (!reqKo_getChNum(dev)) {
    dev.chNumRx = dev.chNumTx = dev.phyChNumRx = dev.phyChNumTx = 0;
    ROUTE_DIAG(kFile);
  }
  if (!reqKo_getScalar("getSampleRate", "sampleRate", &dev.sampleRate)) {
    dev.sampleRate = 0;
    ROUTE_DIAG(kFile);
  } else if (dev.sampleRate <= 0) {
    dev.sampleRate = 0;
    ROUTE_DIAG(kFile);
  }
  // Unicast counts above 64 are cut to the table; the multicast counts are
  // kept for the exit rule below (the table has 16 entries).
  askSlotCount("getUcastNumRx", &dev.ucastNumRx, ROUTE_MAX_UCAST_NUM);
  askSlotCount("getUcastNumTx", &dev.ucastNumTx, ROUTE_MAX_UCAST_NUM);
  askSlotCount("getMcastNumRx", &dev.mcastNumRx, ROUTE_MAX_UCAST_NUM);
  askSlotCount("getMcastNumTx", &dev.mcastNumTx, ROUTE_MAX_UCAST_NUM);
  if (!reqKo_getScalar("getPacketSize", "frameNum", &dev.pFrameNum)) {
    dev.pFrameNum = 0;
    ROUTE_DIAG(kFile);
  } else if (dev.pFrameNum <= 0) {
    dev.pFrameNum = 0;
    ROUTE_DIAG(kFile);
  }

  route_printf("self: sampleRate=%d chNumRx=%d chNumTx=%d pFrameNum=%d\n", dev.sampleRate,
               dev.chNumRx, dev.chNumTx, dev.pFrameNum);
  route_printf("self: ucastNumRx=%d ucastNumTx=%d mcastNumRx=%d mcastNumTx=%d\n", dev.ucastNumRx,
               dev.ucastNumTx, dev.mcastNumRx, dev.mcastNumTx);

  const int32_t chMax = dev.chNumRx > dev.chNumTx ? dev.chNumRx : dev.chNumTx;
  const int32_t phyMax = dev.phyChNumRx > dev.phyChNumTx ? dev.phyChNumRx : dev.phyChNumTx;
  const int32_t mcastMax = dev.mcastNumRx > dev.mcastNumTx ? dev.mcastNumRx : dev.mcastNumTx;
  if (chMax > ROUTE_MAX_CH_NUM || phyMax > ROUTE_MAX_CH_NUM || mcastMax > ROUTE_MAX_MCAST_NUM) {
    route_printf("error chNum, exit, avoid system crash \n");
    return false;
  }
  // Negative counts from a confused driver index nothing.
  if (dev.chNumRx < 0) dev.chNumRx = 0;
  if (dev.chNumTx < 0) dev.chNumTx = 0;
  if (dev.phyChNumRx < 0) dev.phyChNumRx = 0;
  if (dev.phyChNumTx < 0) dev.phyChNumTx = 0;

  if (noMcastRx) dev.mcastNumRx = 0;
  if (noMcastTx) dev.mcastNumTx = 0;

  route_copyText(dev.model, sizeof dev.model, model);
  route_copyText(dev.devId, sizeof dev.devId, devId);
  dev.ip = ip;
  dev.port = port;
  dev.canWork = 1;
  dev.filePath = filePath;
  routeNet_setIface(ip);

  if (!Dev_initFromFile(dev, dev.devId)) ROUTE_DIAG(kFile);
  dev.mcastIp = mcastIp;
  return true;
}

// ---------------------------------------------------------------- receive side

void Dev_clearRxCh(Dev& dev, int32_t dstChId) {
  if (dstChId < 0 || dstChId >= ROUTE_MAX_CH_NUM) return;
  const int32_t r = dev.rxChArr[dstChId];
  if (r < 0) return;
  dev.rxChArr[dstChId] = -1;
  for (int c = 0; c < dev.chNumRx; ++c)
    if (dev.rxChArr[c] == r) return;  // still listened to
  if (r < ROUTE_MAX_CH_NUM) rtpChFree(dev.rtpChArr[r]);
  dropRtpChFromStreams(dev, r);
}

bool Dev_clrRxCh(Dev& dev, int32_t dstChId, char* reason) {
  if (dstChId < 0 || dstChId >= dev.chNumRx) DEV_FAIL("invalid dstChId");
  Dev_clearRxCh(dev, dstChId);
  return true;
}

bool Dev_setRxCh_ucast(Dev& dev, const char* srcDevId, int32_t srcChId, int32_t dstChId,
                       char* reason) {
  // An id that does not fit its field would be cut and could name another
  // device, so it is refused with the empty one.
  if (isEmptyText(srcDevId) || strnlen(srcDevId, ROUTE_TEXT_BYTES) >= ROUTE_TEXT_BYTES)
    DEV_FAIL("invalid srcDevId");
  // A negative source channel would store a free RTP channel in the map.
  if (srcChId < 0) DEV_FAIL("invalid srcChId");
  if (!Dev_clrRxCh(dev, dstChId, reason)) return false;

  int j = -1;
  for (int k = 0; k < dev.chNumRx; ++k) {
    const RtpCh& ch = dev.rtpChArr[k];
    if (rtpChInUse(ch) && ch.srcChId == srcChId && strcmp(ch.srcDevId, srcDevId) == 0) {
      j = k;
      break;
    }
  }
  if (j < 0) {
    j = lowestFreeRtpCh(dev);
    if (j < 0) DEV_FAIL("no free rtpChId");  // cannot happen: dstChId's channel was released
    route_copyText(dev.rtpChArr[j].srcDevId, ROUTE_TEXT_BYTES, srcDevId);
    dev.rtpChArr[j].srcChId = srcChId;
    if (strcmp(srcDevId, dev.devId) != 0) routeTasks().sendWhoIsSonvex(dev, srcDevId);
  }
  dev.rxChArr[dstChId] = j;
  return true;
}

bool Dev_setRxCh_mcast(Dev& dev, const sdpInfo& sdp, int32_t sdpChId, int32_t dstChId,
                       char* reason) {
  if (dev.mcastNumRx == 0) DEV_FAIL("not support");
  if (!Dev_clrRxCh(dev, dstChId, reason)) return false;
  // From here on the capture channel's old mapping is gone.
  if (!sdpInfo_isValid(sdp)) DEV_FAIL("invalid sdpInfo");
  // A slot at or beyond chNum would make an entry that counts as free.
  if (sdpChId < 0 || sdpChId >= ROUTE_SDP_MAX_CH_NUM || sdpChId >= sdp.chNum)
    DEV_FAIL("invalid sdpChId");

  int32_t j = -1;
  const int found = findMcastRx(dev, sdp);
  if (found < 0) {
    const int i = lowestFreeRx(dev.mcastArrRx, dev.mcastNumRx);
    if (i < 0) DEV_FAIL("no free sdpId");
    j = lowestFreeRtpCh(dev);
    if (j < 0) DEV_FAIL("no free rtpChId");
    const sdpInfo want = sdp;
    SdpRx& e = dev.mcastArrRx[i];
    SdpRx_reset(e);
    e.sdp = want;
    e.rtpChIdArr[sdpChId] = j;
    libCallUser_mcastJoin(dev.groupSock, want.dstIp, 1);
  } else {
    SdpRx& e = dev.mcastArrRx[found];
    j = e.rtpChIdArr[sdpChId];
    if (j < 0) {
      j = lowestFreeRtpCh(dev);
      if (j < 0) DEV_FAIL("no free rtpChId");
      e.rtpChIdArr[sdpChId] = j;
    }
  }
  memset(dev.rtpChArr[j].srcDevId, 0, ROUTE_TEXT_BYTES);
  dev.rtpChArr[j].srcChId = sdpChId;
  dev.rxChArr[dstChId] = j;
  return true;
}

// ---------------------------------------------------------------- transmit side

bool Dev_setSdpTx_ucast(Dev& dev, const sdpInfo& sdp, const int32_t* srcChIdArr, char* reason) {
  if (!sdpInfo_isValid(sdp) || srcChIdArr == nullptr) DEV_FAIL("invalid sdpInfo");
  if (sdp.chNum > Dev_udpLimit(sdp.sampleByteNum, dev.pFrameNum)) DEV_FAIL("exceed udp limit");
  if (Dev_isMcastIp(sdp.dstIp)) DEV_FAIL("invalid dstIp");
  int i = -1;
  for (int k = 0; k < dev.ucastNumTx; ++k) {
    const SdpTx& e = dev.ucastArrTx[k];
    if (SdpTx_isActive(e) && memcmp(&e.sdp, &sdp, sizeof sdp) == 0) {
      i = k;
      break;
    }
  }
  if (i < 0) i = lowestFreeTx(dev.ucastArrTx, dev.ucastNumTx);
  if (i < 0) DEV_FAIL("no free sdpId");
  // Copies first: the arguments may be the entry's own fields.
  const sdpInfo want = sdp;
  int32_t chans[ROUTE_SDP_MAX_CH_NUM];
  for (int k = 0; k < want.chNum; ++k) chans[k] = srcChIdArr[k];
  SdpTx& e = dev.ucastArrTx[i];
  SdpTx_reset(e);
  e.sdp = want;
  for (int k = 0; k < want.chNum; ++k) e.srcChIdArr[k] = chans[k];
  memset(e.dstMac, 0xff, sizeof e.dstMac);
  e.ageMs = 0;
  return true;
}

bool Dev_clrSdpTx_ucast(Dev& dev, const sdpInfo& sdp, char* reason) {
  for (int k = 0; k < dev.ucastNumTx; ++k) {
    SdpTx& e = dev.ucastArrTx[k];
    if (SdpTx_isActive(e) && memcmp(&e.sdp, &sdp, sizeof sdp) == 0) {
      SdpTx_reset(e);
      return true;
    }
  }
  DEV_FAIL("no match");
}

bool Dev_setSdpTx_mcast(Dev& dev, const char* name, const sdpInfo& sdp,
                        const int32_t* srcChIdArr, char* reason) {
  if (dev.mcastNumTx == 0) DEV_FAIL("not support");
  if (!sdpInfo_isValid(sdp) || srcChIdArr == nullptr) DEV_FAIL("invalid sdpInfo");
  if (sdp.chNum > Dev_udpLimit(sdp.sampleByteNum, dev.pFrameNum)) DEV_FAIL("exceed udp limit");
  if (!Dev_isMcastIp(sdp.dstIp)) DEV_FAIL("invalid dstIp");
  // Names are 63 characters at most (the field holds 64 bytes).
  if (isEmptyText(name) || strnlen(name, ROUTE_TEXT_BYTES) >= ROUTE_TEXT_BYTES)
    DEV_FAIL("invalid name");
  for (int k = 0; k < dev.mcastNumTx; ++k) {
    const SdpTx& e = dev.mcastArrTx[k];
    if (SdpTx_isActive(e) && strcmp(e.name, name) == 0) DEV_FAIL("duplicate name");
  }
  for (int k = 0; k < dev.mcastNumTx; ++k) {
    const SdpTx& e = dev.mcastArrTx[k];
    if (SdpTx_isActive(e) && e.sdp.dstIp == sdp.dstIp) DEV_FAIL("duplicate dstIp");
  }
  const int i = lowestFreeTx(dev.mcastArrTx, dev.mcastNumTx);
  if (i < 0) DEV_FAIL("no free sdpId");
  const sdpInfo want = sdp;
  int32_t chans[ROUTE_SDP_MAX_CH_NUM];
  for (int k = 0; k < want.chNum; ++k) chans[k] = srcChIdArr[k];
  SdpTx& e = dev.mcastArrTx[i];
  SdpTx_reset(e);
  e.sdp = want;
  // The stream leaves from this card whatever address the controller wrote;
  // SAP announces srcIp and receivers' engines match it, so it must be the
  // card's own (as for streams loaded from the route file).
  if (dev.ip != 0) e.sdp.srcIp = dev.ip;
  for (int k = 0; k < want.chNum; ++k) e.srcChIdArr[k] = chans[k];
  route_copyText(e.name, sizeof e.name, name);
  Dev_mcastMac(sdp.dstIp, e.dstMac);
  e.ageMs = 0;
  routeTasks().sendSap(dev, i, false);
  return true;
}

bool Dev_clrSdpTx_mcast(Dev& dev, const char* name, char* reason) {
  if (dev.mcastNumTx == 0) DEV_FAIL("not support");
  if (isEmptyText(name)) DEV_FAIL("invalid name");
  for (int k = 0; k < dev.mcastNumTx; ++k) {
    SdpTx& e = dev.mcastArrTx[k];
    if (SdpTx_isActive(e) && strcmp(e.name, name) == 0) {
      routeTasks().sendSap(dev, k, true);
      SdpTx_reset(e);
      return true;
    }
  }
  DEV_FAIL("no match");
}

// ---------------------------------------------------------------- discovery

void Dev_sync_newSrcDev(Dev& dev, const DevInfo& info) {
  if (info.name[0] == 0 || info.devId[0] == 0) return;
  if (info.sampleRate != dev.sampleRate) return;
  if (strncmp(info.devId, dev.devId, ROUTE_TEXT_BYTES) == 0) return;

  // Streams from this peer that no longer fit one datagram of the own format.
  const int ownLimit = Dev_udpLimit(dev.sampleByteNum, dev.pFrameNum);
  for (int i = 0; i < dev.ucastNumRx; ++i) {
    SdpRx& e = dev.ucastArrRx[i];
    if (SdpRx_isActive(e) && e.sdp.srcIp == info.ip && e.sdp.chNum > ownLimit) SdpRx_reset(e);
  }

  for (int32_t j = 0; j < dev.chNumRx; ++j) {
    const RtpCh& ch = dev.rtpChArr[j];
    if (!rtpChInUse(ch) || strncmp(ch.srcDevId, info.devId, ROUTE_TEXT_BYTES) != 0) continue;

    // a. already carried: follow the source's address
    bool done = false;
    for (int i = 0; i < dev.ucastNumRx && !done; ++i) {
      SdpRx& e = dev.ucastArrRx[i];
      if (!SdpRx_isActive(e)) continue;
      for (int32_t slot : e.rtpChIdArr)
        if (slot == j) {
          e.sdp.srcIp = info.ip;
          done = true;
          break;
        }
    }
    if (done) continue;

    // b. an empty slot in a stream from this source
    for (int i = 0; i < dev.ucastNumRx && !done; ++i) {
      SdpRx& e = dev.ucastArrRx[i];
      if (!SdpRx_isActive(e) || e.sdp.srcIp != info.ip) continue;
      for (int k = 0; k < e.sdp.chNum; ++k)
        if (e.rtpChIdArr[k] < 0) {
          e.rtpChIdArr[k] = j;
          done = true;
          break;
        }
    }
    if (done) continue;

    // c. a new stream
    const int i = lowestFreeRx(dev.ucastArrRx, dev.ucastNumRx);
    if (i < 0) {
      ROUTE_DIAG(kFile);  // table full: leave it as it is
      continue;
    }
    int32_t chNum = minInt(minInt(info.chNumTx, dev.chNumRx), ROUTE_SDP_MAX_CH_NUM);
    chNum = minInt(chNum, Dev_udpLimit(dev.sampleByteNum, info.pFrameNum));
    SdpRx e;
    SdpRx_reset(e);
    e.sdp.srcIp = info.ip;
    e.sdp.dstIp = dev.ip;
    e.sdp.dstPort = RTP_PORT;
    e.sdp.sampleByteNum = static_cast<uint8_t>(dev.sampleByteNum);
    e.sdp.chNum = static_cast<uint8_t>(chNum < 0 ? 0 : chNum);
    e.sdp.rtpTsOffset = i;
    e.rtpChIdArr[0] = j;
    // A peer announcing no transmit channels (or a zero address) gives no
    // usable stream; storing it would leave an entry that counts as free.
    if (!SdpRx_isActive(e)) {
      ROUTE_DIAG(kFile);
      continue;
    }
    dev.ucastArrRx[i] = e;
  }
}
