// Peer unicast negotiation on port 9995. The receiver of a unicast stream
// asks its source with setUcastTx about every 500 ms while it wants the
// stream (the periodic work calls p2p_sendSetUcastTx); the source keeps one
// ucastArrTx entry per described stream and the periodic work ages it out
// 3000 ms after the last request. The handler runs after the numeric level
// commands and before the JSON commands.
// Context: the daemon's only thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct Dev;

// The request for receive entry ucastArrRx[sdpId]:
//   {"ops":"setUcastTx","sdp":{"srcIp":"10.0.0.2","dstIp":"10.0.0.1",
//    "dstPort":"5004","chNum":"2","sampleByteNum":"3","rtpTsOffset":"0"},
//    "srcChIdArr":["3","-1"]}
// Slot k names the source channel of the RTP channel in that slot, -1 for an
// empty one. Length, or 0 when sdpId is out of range or out too small.
size_t p2p_buildSetUcastTx(const Dev& dev, int sdpId, char* out, size_t cap);
// Sends that request to the entry's srcIp, port 9995, from the control socket
// with the own ip (bindIp) as its source address, as the answers of the
// handler below are.
void p2p_sendSetUcastTx(Dev& dev, int sdpId);

// Datagrams of the control socket. Takes (true):
//  - answers (a "result" key): one that is not "succ" prints
//    "p2p() srcDev resp error, json=%s \n"; the table does not change;
//  - "setUcastTx": the source role (Dev_setSdpTx_ucast), answered; only
//    for a description whose dstIp is the requester's own address ("invalid
//    dstIp" otherwise), and with at least one slot naming a transmit channel
//    ("invalid srcChIdArr"); other slot values are taken as empty;
//  - "clrUcastTx": Dev_clrSdpTx_ucast, answered.
// A request missing a key is taken without an answer. Anything else, and a
// datagram without "ops", is passed on (false). buf holds len bytes and a
// terminating 0 within ROUTE_RX_BUF_BYTES; the answer is built in place.
bool p2p_handle(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort);
