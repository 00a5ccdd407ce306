// Arbitrary datagrams of the announcement socket into the daemon's SAP
// receiver on a populated table: no crash, no read past the datagram, only a
// matching active multicast receive entry may change, and only in its
// source address and timestamp offset.
#include <memory>

#include "DiscoFuzzKit.h"
#include "myAes67Route/sap_c.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= ROUTE_RX_BUF_BYTES) return 0;
  static Dev dev;
  const Dev& start = discofuzz::populated();
  dev = start;
  std::unique_ptr<char[]> buf(new char[size + 1]);
  if (size) std::memcpy(buf.get(), data, size);
  buf[size] = 0;
  discofuzz::s_sent = 0;
  sap_handleRx(dev, buf.get(), static_cast<long>(size), discofuzz::ip4(10, 0, 0, 99), 9875);
  if (discofuzz::s_sent != 0) std::abort();  // the receiver never sends
  for (int i = 0; i < ROUTE_MAX_MCAST_NUM; ++i) {
    const SdpRx& now = dev.mcastArrRx[i];
    const SdpRx& was = start.mcastArrRx[i];
    if (std::memcmp(&now, &was, sizeof now) == 0) continue;
    if (!SdpRx_isActive(was) || !SdpRx_isActive(now)) std::abort();
    if (now.sdp.dstIp != was.sdp.dstIp || now.sdp.dstPort != was.sdp.dstPort || now.sdp.chNum != was.sdp.chNum ||
        now.sdp.sampleByteNum != was.sdp.sampleByteNum)
      std::abort();
    if (std::memcmp(now.rtpChIdArr, was.rtpChIdArr, sizeof now.rtpChIdArr) != 0) std::abort();
  }
  if (std::memcmp(dev.ucastArrRx, start.ucastArrRx, sizeof dev.ucastArrRx) != 0) std::abort();
  if (std::memcmp(dev.mcastArrTx, start.mcastArrTx, sizeof dev.mcastArrTx) != 0) std::abort();
  discofuzz::checkTable(dev);
  return 0;
}
