/*
 * Runs one pass between the route table in Dev and the driver, over the reqKo request functions.
 * Streams, maps, gains and mutes flow from Dev to the driver: a step reads the driver's value,
 * compares it, and sends Dev's when they differ. Activity and levels flow the other way, into Dev.
 * Set answers are not looked at here; a set that did not take shows up as a difference again on
 * the next pass. The change flags gathered on the way choose the one discovery message sent at the
 * end.
 */
#include "myAes67Route/periodWork_c.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "myAes67Route/reqKo.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/discovery_c.h"

namespace {

constexpr const char* kFile = "myAes67Route/routeImpl_c";
constexpr const char* kFunc = "periodWork_syncToKo";

// A macro rather than a function, so that __LINE__ gives the line of the step that found the
// mismatch.
#define SYNC_DIAG() route_printf("error: file=%s func=%s line=%d \n", kFile, kFunc, __LINE__)

// Keeps a count usable as a loop bound over fixed arrays: -1 becomes 0 and the loop does nothing,
// 70 with max 64 becomes 64.
int32_t clampNum(int32_t n, int32_t max) { return n < 0 ? 0 : (n > max ? max : n); }

int slotCount(const sdpInfo& sdp) {
  return sdp.chNum < ROUTE_SDP_MAX_CH_NUM ? sdp.chNum : ROUTE_SDP_MAX_CH_NUM;
}

// Steps 1 and 2.
bool syncTx(SdpTx* arr, int32_t n, const char* getOps, const char* setOps) {
  bool changed = false;
  for (int32_t i = 0; i < n; ++i) {
    SdpTx drv;
    // A slot that could not be read is skipped, not taken for an empty one; it is compared again
    // on the next pass.
    if (!reqKo_getSdpTx(getOps, i, drv)) continue;
    if (!periodWork_txDiffers(arr[i], drv)) continue;
    reqKo_setSdpTx(setOps, i, arr[i]);
    changed = true;
  }
  return changed;
}

// Steps 3 and 4.
bool syncRx(SdpRx* arr, int32_t n, const char* getOps, const char* setOps) {
  bool changed = false;
  for (int32_t i = 0; i < n; ++i) {
    SdpRx drv;
    if (!reqKo_getSdpRx(getOps, i, drv)) continue;
    if (!periodWork_rxDiffers(arr[i], drv)) continue;
    reqKo_setSdpRx(setOps, i, arr[i]);
    changed = true;
  }
  return changed;
}

// Steps 5 and 6: wanted holds 64 entries; the driver's count decides how many
// are compared and sent (its entries beyond our count are wanted -1).
bool syncMap(const int32_t* wanted, int32_t expected, const char* getOps, const char* setOps) {
  int32_t drv[ROUTE_MAX_CH_NUM];
  // Capacity going in, number of entries read coming out; a failed read leaves 0.
  int n = ROUTE_MAX_CH_NUM;
  reqKo_getAllCh(getOps, drv, &n);
  if (n != expected) SYNC_DIAG();
  // Without this a failed read would go on to push a map of no entries.
  if (n <= 0) return false;
  if (memcmp(wanted, drv, sizeof(int32_t) * static_cast<size_t>(n)) == 0) return false;
  reqKo_setAllCh(setOps, wanted, n);
  return true;
}

// Step 7 for one table.
bool syncActive(SdpRx* arr, int32_t n, const uint8_t* flags) {
  bool changed = false;
  for (int32_t i = 0; i < n; ++i) {
    SdpRx& e = arr[i];
    // Entries that SdpRx_isActive rejects keep their flag and cause no announcement.
    if (!SdpRx_isActive(e) || e.active == flags[i]) continue;
    e.active = flags[i];
    changed = true;
  }
  return changed;
}

// Step 8 for one list.
void readLevels(const char* ops, int32_t expected, float* db) {
  uint32_t v[ROUTE_MAX_CH_NUM];
  int n = ROUTE_MAX_CH_NUM;
  reqKo_getAllVolume(ops, v, &n);
  if (n != expected) SYNC_DIAG();
  // After a failed read n is 0, so the previous levels stay in place.
  for (int i = 0; i < n; ++i) db[i] = periodWork_levelDb(v[i]);
}

// Step 9 for one direction.
void syncGains(const char* getOps, const char* setOps, const float* gains, int32_t expected) {
  int32_t drv[ROUTE_MAX_CH_NUM];
  int n = ROUTE_MAX_CH_NUM;
  reqKo_getAllArr(getOps, drv, &n);
  if (n != expected) SYNC_DIAG();
  for (int i = 0; i < n; ++i) {
    // Compared as the driver's whole-number factor, not in dB, so rounding cannot make a settled
    // gain look changed. drv is a local copy because each set overwrites reqKo's shared exchange
    // buffer.
    const int32_t want = periodWork_gainFactor(gains[i]);
    if (want != drv[i]) reqKo_setPhyGain(setOps, i, want);
  }
}

// Step 10 for one direction.
void syncMutes(const char* getOps, const char* setOps, const int32_t* mutes, int32_t expected) {
  int32_t drv[ROUTE_MAX_CH_NUM];
  int n = ROUTE_MAX_CH_NUM;
  reqKo_getAllArr(getOps, drv, &n);
  if (n != expected) SYNC_DIAG();
  for (int i = 0; i < n; ++i)
    if (mutes[i] != drv[i]) reqKo_setPhyMute(setOps, i, mutes[i]);
}

}  // namespace

int32_t periodWork_gainFactor(float db) {
  const double f = std::pow(10.0, static_cast<double>(db) / 20.0) * 1048576.0;
  // Must come before the cast, which is undefined for NaN. Minus infinity dB gives a factor of 0
  // and ends here too.
  if (!(f > 0.0)) return 0;  // also NaN
  // The factor stops fitting an int32_t at about 66.2 dB (2048 * 1048576).
  if (f >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(f);
}

float periodWork_levelDb(uint32_t level) {
  // level 0 -> log10(0) = -inf.
  const double amp = std::sqrt(static_cast<double>(level)) / 0.70710677 / 32768.0;
  return static_cast<float>(20.0 * std::log10(amp));
}

bool periodWork_txDiffers(const SdpTx& route, const SdpTx& drv) {
  // Tested before anything else, so other differences in such an entry are held back as well. With
  // dstIp 0 the test does not apply, so a cleared entry still reaches the driver; an all-zero
  // dstMac is compared normally.
  const uint8_t* m = route.dstMac;
  // 00-00-00-00-00-nn: a peer's placeholder address, never pushed.
  if (route.sdp.dstIp != 0 && m[0] == 0 && m[1] == 0 && m[2] == 0 && m[3] == 0 && m[4] == 0 && m[5] != 0)
    return false;
  // Compares raw bytes, so any padding in sdpInfo would have to match on both sides too.
  if (memcmp(&route.sdp, &drv.sdp, sizeof route.sdp) != 0) return true;
  // With chNum 2 just slots 0 and 1 count. The setter sends no more than these, so a leftover id
  // in a later slot would otherwise differ on every pass.
  for (int k = 0; k < slotCount(route.sdp); ++k)
    if (route.srcChIdArr[k] != drv.srcChIdArr[k]) return true;
  return memcmp(route.dstMac, drv.dstMac, sizeof route.dstMac) != 0;
}

bool periodWork_rxDiffers(const SdpRx& route, const SdpRx& drv) {
  if (memcmp(&route.sdp, &drv.sdp, sizeof route.sdp) != 0) return true;
  for (int k = 0; k < slotCount(route.sdp); ++k)
    if (route.rtpChIdArr[k] != drv.rtpChIdArr[k]) return true;
  return false;
}

void periodWork_loopbackMap(const Dev& dev, int32_t* wanted) {
  for (int t = 0; t < ROUTE_MAX_CH_NUM; ++t) wanted[t] = -1;
  const int32_t chNumTx = clampNum(dev.chNumTx, ROUTE_MAX_CH_NUM);
  const int32_t chNumRx = clampNum(dev.chNumRx, ROUTE_MAX_CH_NUM);
  // RTP channel 5 taking channel 2 of this very device: wanted[2] = 5, and the
  // driver copies render channel 2 into ring 5 without the network.
  for (int32_t k = 0; k < chNumRx; ++k) {
    const RtpCh& ch = dev.rtpChArr[k];
    // The range test keeps the write inside wanted and leaves channels the device does not have at
    // -1. A later k overwrites an earlier one: if RTP channels 5 and 9 both take channel 2,
    // wanted[2] ends as 9.
    if (ch.srcChId >= 0 && ch.srcChId < chNumTx && strcmp(ch.srcDevId, dev.devId) == 0)
      wanted[ch.srcChId] = k;
  }
}

void periodWork_syncToKo(Dev& dev) {
  const int32_t ucastNumTx = clampNum(dev.ucastNumTx, ROUTE_MAX_UCAST_NUM);
  const int32_t ucastNumRx = clampNum(dev.ucastNumRx, ROUTE_MAX_UCAST_NUM);
  const int32_t mcastNumTx = clampNum(dev.mcastNumTx, ROUTE_MAX_MCAST_NUM);
  const int32_t mcastNumRx = clampNum(dev.mcastNumRx, ROUTE_MAX_MCAST_NUM);
  const int32_t chNumRx = clampNum(dev.chNumRx, ROUTE_MAX_CH_NUM);
  bool routeChanged = false;
  // When both flags are set, only the route update is sent.
  bool activeChanged = false;

  // 1 .. 4: stream slots.
  routeChanged |= syncTx(dev.ucastArrTx, ucastNumTx, "getUcastTx", "setUcastTx");
  // The |= always evaluates its right side; a short-circuit || would skip the remaining tables
  // once one had changed.
  routeChanged |= syncTx(dev.mcastArrTx, mcastNumTx, "getMcastTx", "setMcastTx");
  routeChanged |= syncRx(dev.ucastArrRx, ucastNumRx, "getUcastRx", "setUcastRx");
  routeChanged |= syncRx(dev.mcastArrRx, mcastNumRx, "getMcastRx", "setMcastRx");

  // 5: capture channel -> RTP channel.
  int32_t wanted[ROUTE_MAX_CH_NUM];
  for (int c = 0; c < ROUTE_MAX_CH_NUM; ++c) wanted[c] = c < chNumRx ? dev.rxChArr[c] : -1;
  // The unclamped count is passed on purely for the mismatch line; the driver's own count sets how
  // much is compared.
  routeChanged |= syncMap(wanted, dev.chNumRx, "getAllChRx", "setAllChRx");

  // 6: transmit channel -> RTP channel (local loopback).
  periodWork_loopbackMap(dev, wanted);
  routeChanged |= syncMap(wanted, dev.chNumTx, "getAllChTx", "setAllChTx");

  // 7: activity. A failed read leaves every flag 0.
  int32_t ucastIds[ROUTE_MAX_UCAST_NUM], mcastIds[ROUTE_MAX_MCAST_NUM];
  int ucastCount = ROUTE_MAX_UCAST_NUM, mcastCount = ROUTE_MAX_MCAST_NUM;
  reqKo_getAllActiveSdpId(ucastIds, &ucastCount, mcastIds, &mcastCount);
  uint8_t ucastFlags[ROUTE_MAX_UCAST_NUM] = {};
  uint8_t mcastFlags[ROUTE_MAX_MCAST_NUM] = {};
  // Ids outside the table are dropped before they index the flags; a repeated id just sets the
  // same flag again.
  for (int k = 0; k < ucastCount; ++k)
    if (ucastIds[k] >= 0 && ucastIds[k] < ROUTE_MAX_UCAST_NUM) ucastFlags[ucastIds[k]] = 1;
  for (int k = 0; k < mcastCount; ++k)
    if (mcastIds[k] >= 0 && mcastIds[k] < ROUTE_MAX_MCAST_NUM) mcastFlags[mcastIds[k]] = 1;
  activeChanged |= syncActive(dev.ucastArrRx, ucastNumRx, ucastFlags);
  activeChanged |= syncActive(dev.mcastArrRx, mcastNumRx, mcastFlags);

  // 8: levels.
  readLevels("getAllVolumeTx", dev.chNumTx, dev.volumeDbTx);
  readLevels("getAllVolumeRx", dev.chNumRx, dev.volumeDbRx);
  readLevels("getAllPhyVolumeTx", dev.phyChNumTx, dev.phyVolumeDbTx);
  readLevels("getAllPhyVolumeRx", dev.phyChNumRx, dev.phyVolumeDbRx);

  // 9, 10: gains and mutes.
  syncGains("getAllPhyGainTx", "setPhyGainTx", dev.phyGainArrTx, dev.phyChNumTx);
  syncGains("getAllPhyGainRx", "setPhyGainRx", dev.phyGainArrRx, dev.phyChNumRx);
  syncMutes("getAllPhyMuteTx", "setPhyMuteTx", dev.phyMuteArrTx, dev.phyChNumTx);
  syncMutes("getAllPhyMuteRx", "setPhyMuteRx", dev.phyMuteArrRx, dev.phyChNumRx);

  // 11.
  if (routeChanged)
    discovery_sendUpdateRoute(dev);
  else if (activeChanged)
    discovery_sendUpdateActive(dev);
}
