// Shared by the disco fuzz targets: a populated route table and a network
// that only records, so that any datagram can be handed to a handler.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/routeNet.h"

namespace discofuzz {

inline uint32_t ip4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

inline int s_sent = 0;
inline uint32_t s_lastIp = 0;

inline long recordSend(int, const void* data, size_t len, uint32_t ip, uint16_t) {
  // Every sent text stays within one datagram.
  if (len == 0 || len > ROUTE_RX_BUF_BYTES) std::abort();
  volatile uint8_t sink = 0;
  for (size_t k = 0; k < len; ++k) sink = static_cast<uint8_t>(sink ^ static_cast<const uint8_t*>(data)[k]);
  ++s_sent;
  s_lastIp = ip;
  return static_cast<long>(len);
}

inline const RouteNet kNet = {
    [](int, uint32_t, uint32_t, bool) { return true; },
    recordSend,
    [](int sock, const void* data, size_t len, uint32_t, uint32_t ip, uint16_t port) -> long {
      return recordSend(sock, data, len, ip, port);
    },
    [](int, char*, size_t, uint32_t*, uint16_t*) -> long { return -1; },
    [](uint32_t) {},
};

// A 48 kHz card with 8 channels each way, receiving from two peers by
// unicast and one group by multicast, sending one unicast and one multicast
// stream.
inline const Dev& populated() {
  static Dev dev;
  static bool made = false;
  if (made) return dev;
  made = true;
  routeLog_setSink([](const char*, void*) {}, nullptr);
  routeNet_set(&kNet);
  Dev_reset(dev);
  route_copyText(dev.devId, sizeof dev.devId, "dUvuZuze-00000001");
  route_copyText(dev.name, sizeof dev.name, "A");
  dev.ip = ip4(10, 0, 0, 1);
  dev.port = 9995;
  dev.chNumRx = dev.chNumTx = dev.phyChNumRx = dev.phyChNumTx = 8;
  dev.ucastNumRx = dev.ucastNumTx = 64;
  dev.mcastNumRx = dev.mcastNumTx = 16;
  dev.sampleRate = 48000;
  dev.sampleByteNum = 3;
  dev.pFrameNum = 48;
  dev.groupSock = 7;
  dev.ctlSock = 6;
  dev.mcastIp = ip4(239, 0, 0, 188);
  char reason[ROUTE_REASON_BYTES];
  Dev_setRxCh_ucast(dev, "dUvuZuze-0000000b", 3, 0, reason);
  Dev_setRxCh_ucast(dev, "dUvuZuze-0000000b", 4, 1, reason);
  Dev_setRxCh_ucast(dev, "dUvuZuze-0000000c", 0, 2, reason);
  sdpInfo m{ip4(10, 0, 0, 2), ip4(239, 1, 2, 3), 5004, 2, 3, 0};
  Dev_setRxCh_mcast(dev, m, 1, 3, reason);
  DevInfo b{};
  route_copyText(b.devId, sizeof b.devId, "dUvuZuze-0000000b");
  route_copyText(b.name, sizeof b.name, "B");
  b.ip = ip4(10, 0, 0, 2);
  b.chNumTx = 8;
  b.sampleRate = 48000;
  b.pFrameNum = 48;
  Dev_sync_newSrcDev(dev, b);
  const int32_t chans[2] = {0, 1};
  sdpInfo u{dev.ip, ip4(10, 0, 0, 2), 5004, 2, 3, 4};
  Dev_setSdpTx_ucast(dev, u, chans, reason);
  sdpInfo t{dev.ip, ip4(239, 9, 9, 9), 5004, 2, 3, 0};
  Dev_setSdpTx_mcast(dev, "abc", t, chans, reason);
  return dev;
}

// The table's own rules after any handler: entries keep to their limits and
// every slot names a channel of the table.
inline void checkTable(const Dev& dev) {
  auto checkRx = [&](const SdpRx* arr, int n) {
    for (int i = 0; i < n; ++i) {
      if (!SdpRx_isActive(arr[i])) continue;
      if (arr[i].sdp.chNum > ROUTE_SDP_MAX_CH_NUM) std::abort();
      for (int k = 0; k < arr[i].sdp.chNum; ++k)
        if (arr[i].rtpChIdArr[k] < -1 || arr[i].rtpChIdArr[k] >= dev.chNumRx) std::abort();
    }
  };
  checkRx(dev.ucastArrRx, dev.ucastNumRx);
  checkRx(dev.mcastArrRx, dev.mcastNumRx);
  for (int i = 0; i < dev.ucastNumTx; ++i) {
    const SdpTx& e = dev.ucastArrTx[i];
    if (!SdpTx_isActive(e)) continue;
    if (e.sdp.chNum > Dev_udpLimit(e.sdp.sampleByteNum, dev.pFrameNum)) std::abort();
    for (int k = 0; k < e.sdp.chNum; ++k)
      if (e.srcChIdArr[k] < -1 || e.srcChIdArr[k] >= dev.chNumTx) std::abort();
  }
  for (int c = 0; c < dev.chNumRx; ++c)
    if (dev.rxChArr[c] < -1 || dev.rxChArr[c] >= dev.chNumRx) std::abort();
}

}  // namespace discofuzz
