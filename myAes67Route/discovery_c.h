// Discovery on the group mcastIp, port 9996: iAmSonvex, whoIsSonvex,
// updateRoute, updateActive. The daemon keeps no list of peers: each
// announcement is applied at once (Dev_sync_newSrcDev) and forgotten.
// Every message goes out from the group socket; send errors are ignored
// (the periodic messages repeat).
// Context: the daemon's only thread (handlers, control requests, periodic work).
#pragma once

#include <cstddef>
#include <cstdint>

struct Dev;
struct DevInfo;

inline constexpr size_t DISCOVERY_MSG_BYTES = 1500;

// The own announcement, keys in their fixed order ("ops", "protVer",
// "devId", "name", "ip", ..., "canWork"), every value a JSON string. Length,
// or 0 when out (cap bytes) cannot hold it.
size_t discovery_buildIAmSonvex(const Dev& dev, char* out, size_t cap);
// {"ops":"whoIsSonvex","devId":"<devId>"}; an empty devId asks every device.
size_t discovery_buildWhoIsSonvex(const char* devId, char* out, size_t cap);

// Sends the announcement to ip:port (the group every 5000 ms, or the sender
// of a query for this device).
void discovery_sendIAmSonvex(Dev& dev, uint32_t ip, uint16_t port);
// Asks the group for devId.
void discovery_sendWhoIsSonvex(Dev& dev, const char* devId);
// {"ops":"updateRoute"} / {"ops":"updateActive"} to the group: notifications
// for controllers (a daemon ignores them).
void discovery_sendUpdateRoute(Dev& dev);
void discovery_sendUpdateActive(Dev& dev);

// Queries the source devices whose streams are missing (every 120000 ms of
// idle time): for each RTP channel that a capture channel uses, named by
// another device, the lowest-numbered one of its device, when no active
// unicast receive entry holds it or its entry's active flag is 0.
void discovery_lookupSources(Dev& dev);

// Reads the required keys of an iAmSonvex text ("devId", "name", "ip",
// "port", "chNumRx", "chNumTx", "ucastNumRx", "ucastNumTx", "mcastNumRx",
// "mcastNumTx", "sampleRate", "sampleByteNum", "pFrameNum", in this order)
// into info. False at the first one that is missing or not a string (later
// keys are not read). A devId that does not fit its field is refused (a cut
// id could name another device); a longer name is cut at a character
// boundary.
bool discovery_parseIAmSonvex(const char* text, DevInfo& info);

// Datagrams of the group socket: "whoIsSonvex" for this device (or an empty
// devId) is answered to the sender, "iAmSonvex" is applied; updateRoute and
// updateActive are taken and ignored. True when the datagram was one of the
// four messages.
bool discovery_handle(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort);
