// Discovery on the group mcastIp, port 9996: iAmSonvex, whoIsSonvex,
// updateRoute, updateActive.
// Context: the daemon's only thread.
#pragma once

#include <cstdint>

struct Dev;

void discovery_sendIAmSonvex(Dev& dev, uint32_t ip, uint16_t port);
void discovery_sendWhoIsSonvex(Dev& dev, const char* devId);
// Queries the source devices whose streams are missing (every 120000 ms).
void discovery_lookupSources(Dev& dev);
// Datagrams of the group socket.
bool discovery_handle(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort);
