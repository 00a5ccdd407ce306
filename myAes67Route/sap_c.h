// SAP announcements with SDP on 239.255.255.255 port 9875.
// Context: the daemon's only thread.
#pragma once

#include <cstdint>

struct Dev;

// Announces (or deletes) multicast transmit stream mcastArrTx[sdpId].
void sap_sendStream(Dev& dev, int sdpId, bool isDelete);
// Datagrams of the announcement socket.
bool sap_handleRx(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort);
