// The daemon's work that other modules provide: protocol handlers, discovery,
// SAP, unicast negotiation and the driver sync. The main loop, the periodic
// work and the route operations call them through this table so that tests
// can count and replace them.
// Context: the daemon's only thread.
#pragma once

#include <cstdint>

struct Dev;

// A received datagram: buf holds len bytes and a terminating 0, within
// ROUTE_RX_BUF_BYTES (answers are built in place).
using RouteHandler = bool (*)(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort);

struct RouteTasks {
  // control socket, in dispatch order; the first that returns true ends it
  RouteHandler handleLevelCmd;
  RouteHandler handlePeer;
  RouteHandler handleJsonCmd;
  RouteHandler handleDiscovery;  // group socket
  RouteHandler handleSap;        // announcement socket
  void (*sendIAmSonvex)(Dev& dev, uint32_t ip, uint16_t port);
  void (*sendWhoIsSonvex)(Dev& dev, const char* devId);
  void (*lookupSources)(Dev& dev);                  // every 120000 ms
  void (*sendUcastRequest)(Dev& dev, int sdpId);    // setUcastTx for ucastArrRx[sdpId]
  void (*sendSap)(Dev& dev, int sdpId, bool isDelete);  // mcastArrTx[sdpId]
  void (*syncToKo)(Dev& dev);                       // every 500 ms
};

// The table in use: the modules' functions unless a test set another.
const RouteTasks& routeTasks();
void routeTasks_set(const RouteTasks* tasks);  // null: back to the modules
