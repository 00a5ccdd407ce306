/*
 * Connects the socket-free SAP code to the device table: sending multicasts a packet built from
 * one transmit slot, and receiving lets a matching announcement overwrite an active receive
 * entry's sdp in place.
 */
#include "myAes67Route/sap_c.h"

#include <cstddef>

#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeNet.h"
#include "myAes67Route/sap.h"

namespace {
bool rxEntryInUse(const void* entry) { return SdpRx_isActive(*static_cast<const SdpRx*>(entry)); }
}  // namespace

void sap_sendStream(Dev& dev, int sdpId, bool isDelete) {
  if (sdpId < 0 || sdpId >= ROUTE_MAX_MCAST_NUM) return;
  const SdpTx& e = dev.mcastArrTx[sdpId];
  uint8_t packet[SAP_HEADER_BYTES + SDP_TEXT_MAX_BYTES];
  const size_t len = Sap_buildPacket(packet, sizeof packet, isDelete, e.sdp, e.name, dev.sampleRate,
                                     dev.pFrameNum, dev.gmClkId);
  // Zero also covers a sampleRate or pFrameNum that is not positive, so such a device announces
  // nothing.
  if (len == 0) return;
  routeNet().sendTo(dev.groupSock, packet, len, SAP_GROUP_IP, SAP_PORT);  // errors: the next period sends again
}

bool sap_handleRx(Dev& dev, char* buf, long len, uint32_t, uint16_t) {
  if (len < 0) return false;
  const SapRxTable table = {dev.mcastArrRx, sizeof(SdpRx), offsetof(SdpRx, sdp), dev.mcastNumRx, rxEntryInUse};
  Sap_receive(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(len), table);
  // Ignored or unmatched datagrams also return true; only a negative length gives false.
  return true;
}
