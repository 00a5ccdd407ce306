// Arbitrary datagrams of the control socket through its three handlers in
// dispatch order (numeric level commands, peer negotiation, JSON commands) on
// a populated route table, with the driver's command code in process and the
// network replaced (nothing leaves the process). Checks that every answer
// fits one datagram and that nothing is written past the answer's bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "myAes67Route/p2p_c.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/routeNet.h"
#include "myAes67Route/udpCmd_c.h"
#include "proto/InProcEngine.h"

namespace {

constexpr int kCtlSock = 6;
constexpr int kGroupSock = 7;
size_t s_maxAnswer = 0;

bool fakeMembership(int, uint32_t, uint32_t, bool) { return true; }
long fakeSendTo(int sock, const void*, size_t len, uint32_t, uint16_t) {
  if (sock == kCtlSock && len > s_maxAnswer) s_maxAnswer = len;
  return static_cast<long>(len);
}
long fakeSendFrom(int sock, const void* data, size_t len, uint32_t, uint32_t ip, uint16_t port) {
  return fakeSendTo(sock, data, len, ip, port);
}
long fakeRecvFrom(int, char*, size_t, uint32_t*, uint16_t*) { return -1; }
void fakeSleep(uint32_t) {}
const RouteNet kNet = {fakeMembership, fakeSendTo, fakeSendFrom, fakeRecvFrom, fakeSleep};
void quiet(const char*, void*) {}

struct World {
  InProcEngine drv;
  std::unique_ptr<Dev> pristine = std::make_unique<Dev>();
  std::unique_ptr<Dev> dev = std::make_unique<Dev>();
  World() {
    routeNet_set(&kNet);
    routeLog_setSink(quiet, nullptr);
    if (!drv.start(16, 8, 4)) abort();
    Dev& d = *pristine;
    Dev_reset(d);
    strcpy(d.devId, "dUvuZuze-00000001");
    strcpy(d.name, "fuzz");
    d.ip = 0x0A000001;
    d.port = 9995;
    d.chNumRx = d.chNumTx = d.phyChNumRx = d.phyChNumTx = 16;
    d.ucastNumRx = d.ucastNumTx = 8;
    d.mcastNumRx = d.mcastNumTx = 4;
    d.sampleRate = 48000;
    d.sampleByteNum = 3;
    d.pFrameNum = 48;
    d.delayUs = 5000;
    d.dscp = 34;
    d.canWork = 1;
    d.ctlSock = kCtlSock;
    d.groupSock = kGroupSock;
    d.mcastIp = 0xEF0000BC;
    char reason[ROUTE_REASON_BYTES];
    const int32_t chans[2] = {0, 1};
    sdpInfo m{0x0A000002, 0xEF010101, 5004, 2, 3, 0};
    Dev_setRxCh_mcast(d, m, 1, 2, reason);
    Dev_setRxCh_ucast(d, "peer-1", 3, 4, reason);
    Dev_setRxCh_ucast(d, d.devId, 5, 6, reason);
    sdpInfo t{0x0A000001, 0xEF020202, 5004, 2, 3, 0};
    Dev_setSdpTx_mcast(d, "main", t, chans, reason);
    sdpInfo u{0x0A000001, 0x0A000003, 5004, 2, 3, 0x10001};
    Dev_setSdpTx_ucast(d, u, chans, reason);
    SdpRx& r = d.ucastArrRx[0];
    r.sdp = sdpInfo{0x0A000005, 0x0A000001, 5004, 1, 3, 0};
    r.rtpChIdArr[0] = d.rxChArr[4];
    r.active = 1;
    for (int c = 0; c < 16; ++c) snprintf(d.chNameArrRx[c], ROUTE_TEXT_BYTES, "rx %d", c);
    strcpy(d.customStr, "rack");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  memcpy(w.dev.get(), w.pristine.get(), sizeof(Dev));
  Dev& dev = *w.dev;
  // As the socket layer hands it over: at most 1499 bytes and a NUL, in the
  // 1500-byte receive buffer; the rest poisoned to catch writes past the bound.
  if (size > ROUTE_RX_BUF_BYTES - 1) size = ROUTE_RX_BUF_BYTES - 1;
  char buf[ROUTE_RX_BUF_BYTES];
  memset(buf, 0xab, sizeof buf);
  if (size > 0) memcpy(buf, data, size);
  buf[size] = 0;
  const long len = static_cast<long>(size);
  s_maxAnswer = 0;
  const bool level = udpCmd_handleLevel(dev, buf, len, 0x0A000063, 40000);
  const bool peer = !level && p2p_handle(dev, buf, len, 0x0A000063, 40000);
  if (!level && !peer) udpCmd_handleJson(dev, buf, len, 0x0A000063, 40000);
  if (peer) {
    // The negotiation bounds its answers by the receive buffer.
    if (s_maxAnswer >= ROUTE_RX_BUF_BYTES) abort();
    return 0;
  }
  if (s_maxAnswer > UDPCMD_ANSWER_MAX) abort();
  // The level and JSON answers never reach beyond 1472 characters and a NUL.
  for (size_t k = size + 1 > UDPCMD_ANSWER_MAX + 1 ? size + 1 : UDPCMD_ANSWER_MAX + 1; k < sizeof buf; ++k)
    if (static_cast<unsigned char>(buf[k]) != 0xab) abort();
  return 0;
}
