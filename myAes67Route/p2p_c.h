// Peer unicast negotiation on port 9995: setUcastTx / clrUcastTx requests and
// their answers.
// Context: the daemon's only thread.
#pragma once

#include <cstdint>

struct Dev;

// Sends setUcastTx for receive entry ucastArrRx[sdpId] to its source.
void p2p_sendSetUcastTx(Dev& dev, int sdpId);
// True when the datagram was a negotiation request or answer.
bool p2p_handle(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort);
