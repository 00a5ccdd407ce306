// The route table: what this device is, which streams it receives and sends,
// which received channel feeds which capture channel, names and levels.
// One Dev per process (g_dev in main_c); the operations below are the only
// writers besides the route file and the driver sync.
// Context: every function runs in the daemon's only thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "myAes67Comm/rtp/RtpAudio.h"  // sdpInfo

inline constexpr int ROUTE_TEXT_BYTES = 64;        // ids and names, NUL included
inline constexpr int ROUTE_CLK_ID_BYTES = 32;
inline constexpr int ROUTE_MAX_CH_NUM = 64;        // network and physical channels
inline constexpr int ROUTE_MAX_UCAST_NUM = 64;
inline constexpr int ROUTE_MAX_MCAST_NUM = 16;
inline constexpr int ROUTE_SDP_MAX_CH_NUM = 8;     // channels per stream
inline constexpr int ROUTE_CUSTOM_STR_BYTES = 1500;
inline constexpr int ROUTE_REASON_BYTES = 64;      // reason texts of the operations
inline constexpr int ROUTE_CTL_PORT = 9995;
inline constexpr int ROUTE_GROUP_PORT = 9996;
inline constexpr int ROUTE_SAP_PORT = 9875;
inline constexpr const char* ROUTE_CLK_ID_NONE = "00-00-00-00-00-00-00-00";

struct DevInfo {
  char devId[ROUTE_TEXT_BYTES];
  char name[ROUTE_TEXT_BYTES];
  uint32_t ip;  // host order
  int32_t port;
  int32_t chNumRx;  // network receive channels = RTP channels
  int32_t chNumTx;
  int32_t ucastNumRx, ucastNumTx;  // 0..64
  int32_t mcastNumRx, mcastNumTx;  // 0..16
  int32_t sampleRate;
  int32_t sampleByteNum;  // 1..4
  int32_t pFrameNum;
  int32_t delayUs;
  int32_t dscp;
  char myClkId[ROUTE_CLK_ID_BYTES];
  char gmClkId[ROUTE_CLK_ID_BYTES];
  char model[ROUTE_TEXT_BYTES];
  int32_t phyChNumRx;  // playback endpoint channels
  int32_t phyChNumTx;  // capture endpoint channels
  uint32_t canWork;
};

struct RtpCh {
  char srcDevId[ROUTE_TEXT_BYTES];  // empty for a channel fed by multicast
  int32_t srcChId;                  // source channel or stream slot; -1: free
};

struct SdpRx {
  sdpInfo sdp;
  int32_t rtpChIdArr[ROUTE_SDP_MAX_CH_NUM];  // RTP channel fed by slot k, -1 none
  int32_t keepAliveMs;                       // unicast only
  uint8_t active;                            // packets arriving (driver sync)
};

struct SdpTx {
  sdpInfo sdp;
  int32_t srcChIdArr[ROUTE_SDP_MAX_CH_NUM];  // transmit channel in slot k, -1 none
  char name[ROUTE_TEXT_BYTES];               // multicast only
  uint8_t dstMac[6];
  int32_t ageMs;
};

struct Dev : DevInfo {
  int32_t rxChArr[ROUTE_MAX_CH_NUM];  // capture channel -> RTP channel, -1 none
  RtpCh rtpChArr[ROUTE_MAX_CH_NUM];
  SdpRx ucastArrRx[ROUTE_MAX_UCAST_NUM];
  SdpTx ucastArrTx[ROUTE_MAX_UCAST_NUM];
  SdpRx mcastArrRx[ROUTE_MAX_MCAST_NUM];
  SdpTx mcastArrTx[ROUTE_MAX_MCAST_NUM];
  char chNameArrRx[ROUTE_MAX_CH_NUM][ROUTE_TEXT_BYTES];
  char chNameArrTx[ROUTE_MAX_CH_NUM][ROUTE_TEXT_BYTES];
  char phyChNameArrRx[ROUTE_MAX_CH_NUM][ROUTE_TEXT_BYTES];
  char phyChNameArrTx[ROUTE_MAX_CH_NUM][ROUTE_TEXT_BYTES];
  float volumeDbRx[ROUTE_MAX_CH_NUM];
  float volumeDbTx[ROUTE_MAX_CH_NUM];
  float phyVolumeDbRx[ROUTE_MAX_CH_NUM];
  float phyVolumeDbTx[ROUTE_MAX_CH_NUM];
  float phyGainArrRx[ROUTE_MAX_CH_NUM];  // dB
  float phyGainArrTx[ROUTE_MAX_CH_NUM];
  int32_t phyMuteArrRx[ROUTE_MAX_CH_NUM];  // 0 or 1
  int32_t phyMuteArrTx[ROUTE_MAX_CH_NUM];
  int groupSock;    // port 9996: discovery, SAP sending, multicast joins
  int ctlSock;      // port 9995
  uint32_t timeMs;  // accumulated idle time of the main loop
  uint32_t workCount;  // periodic-work calls
  const char* filePath;
  char customStr[ROUTE_CUSTOM_STR_BYTES];
  uint32_t mcastIp;  // discovery group
  uint8_t needSave;
};

// ---- helpers (pure) ----

// chNum 1..8, sampleByteNum 1..4, srcIp, dstIp and dstPort non-zero.
bool sdpInfo_isValid(const sdpInfo& sdp);
// Channels one datagram may carry: 1400 / (sampleByteNum * pFrameNum), or 1
// when either is 0. 3 bytes x 48 frames -> 9; 3 x 64 -> 7.
int Dev_udpLimit(int32_t sampleByteNum, int32_t pFrameNum);
// Valid and at least one of the first chNum slots is 0 or more.
bool SdpRx_isActive(const SdpRx& e);
bool SdpTx_isActive(const SdpTx& e);
void SdpRx_reset(SdpRx& e);  // all zero, slots -1
void SdpTx_reset(SdpTx& e);
// 01-00-5E and the low 23 bits of the group: 239.1.2.3 -> 01-00-5E-01-02-03.
void Dev_mcastMac(uint32_t dstIp, uint8_t mac[6]);
bool Dev_isMcastIp(uint32_t ip);  // 224.0.0.0 .. 239.255.255.255

// Zeroes the record: maps -1, RTP channels free, stream entries reset, clock
// identities "00-00-...". Step 1 of Dev_init; tests start tables with it.
void Dev_reset(Dev& dev);

// ---- operations ----
// Failing operations write a fixed reason text (ROUTE_REASON_BYTES) and print
// "error: file=myAes67Route/routeApi func=<operation> line=%d \n".

// Builds the table at start: asks the driver for its counts (failures only
// print), prints the "self:" lines, applies the no-multicast flags and loads
// the route file. False means the driver's counts exceed the tables ("error
// chNum, exit, avoid system crash \n" printed); the caller ends with status 1.
bool Dev_init(Dev& dev, int groupSock, int ctlSock, const char* model, const char* devId,
              uint32_t ip, int32_t port, const char* filePath, uint32_t mcastIp, bool noMcastRx,
              bool noMcastTx);

// Releases a capture channel's mapping; frees the RTP channel when no other
// capture channel uses it (and empties its stream slots, resetting entries
// left without a slot; a multicast entry first leaves its group).
void Dev_clearRxCh(Dev& dev, int32_t dstChId);
bool Dev_clrRxCh(Dev& dev, int32_t dstChId, char* reason);

// Feeds capture channel dstChId from channel srcChId of device srcDevId.
bool Dev_setRxCh_ucast(Dev& dev, const char* srcDevId, int32_t srcChId, int32_t dstChId,
                       char* reason);
// Feeds capture channel dstChId from slot sdpChId of a multicast stream.
bool Dev_setRxCh_mcast(Dev& dev, const sdpInfo& sdp, int32_t sdpChId, int32_t dstChId,
                       char* reason);
// srcChIdArr holds at least sdp.chNum entries (the caller checked the count).
bool Dev_setSdpTx_ucast(Dev& dev, const sdpInfo& sdp, const int32_t* srcChIdArr, char* reason);
bool Dev_clrSdpTx_ucast(Dev& dev, const sdpInfo& sdp, char* reason);
// The entry's srcIp is the own ip (when known), whatever sdp says.
bool Dev_setSdpTx_mcast(Dev& dev, const char* name, const sdpInfo& sdp,
                        const int32_t* srcChIdArr, char* reason);
bool Dev_clrSdpTx_mcast(Dev& dev, const char* name, char* reason);

// Applies a peer's discovery announcement to the unicast receive streams.
void Dev_sync_newSrcDev(Dev& dev, const DevInfo& info);
