// Level, gain, mute, remap and diagnostic commands.
#include <cstdint>

#include "myAes67Comm/Relaxed.h"
#include "myAes67Comm/TimerManager_c.h"
#include "myAes67Comm/kmodule_device.h"

using sonvex::ld;
using sonvex::st;

namespace {

PhyCard& phyOf(KmRequest& r) { return r.engine->phy; }
TimerManager& tmOf(KmRequest& r) { return r.engine->tm; }

// Channel counts as index bounds of the 64-entry tables (setChNum stores
// counts unchecked until the next start's format check).
int32_t phyTxNum(KmRequest& r) { return km_bound(ld(phyOf(r).phyTx), PHY_MAX_CH_NUM); }
int32_t phyRxNum(KmRequest& r) { return km_bound(ld(phyOf(r).phyRx), PHY_MAX_CH_NUM); }

// A channel outside [0, count) changes nothing and fails without a message.
bool setGain(KmRequest& r, int32_t* gains, int32_t count) {
  int32_t ch = 0;
  int32_t ppm = 0;
  // Both members are read before the channel is checked, so a missing "ppm" is reported by name
  // even when the channel is out of range. A missing "chId" stops the reading first.
  if (!km_readInt(r, "chId", &ch) || !km_readInt(r, "ppm", &ppm)) return false;
  if (ch < 0 || ch >= count) return false;
  st(gains[ch], ppm);
  return true;
}

// Same channel rule as setGain. Any nonzero "mute" is stored as 1, so the getters answer only 0 or
// 1 for entries set here.
bool setMute(KmRequest& r, uint8_t* mutes, int32_t count) {
  int32_t ch = 0;
  int32_t mute = 0;
  if (!km_readInt(r, "chId", &ch) || !km_readInt(r, "mute", &mute)) return false;
  if (ch < 0 || ch >= count) return false;
  st(mutes[ch], static_cast<uint8_t>(mute != 0 ? 1 : 0));
  return true;
}

// Picks the builder from the element type at compile time: one byte goes to the uint8 builder,
// four unsigned bytes to the uint32 one, the rest to the int32 one. static_cast<T>(-1) > 0 holds
// only for unsigned types. A table of 16-bit values would not compile here, since its pointer does
// not convert to const int32_t*.
template <typename T>
bool getArr(KmRequest& r, const T* values, int32_t n) {
  km_begin(r);
  if constexpr (sizeof(T) == 1) {
    km_uint8Array(r, "arr", values, n);
  } else if constexpr (sizeof(T) == 4 && static_cast<T>(-1) > 0) {
    km_uint32Array(r, "arr", values, n);
  } else {
    km_intArray(r, "arr", values, n);
  }
  return km_end(r, __LINE__);
}

// The flag is loaded once, so the answered "hasChRemap" and the presence of the two arrays agree
// even if the flag changes meanwhile. With the remap off the arrays are left out, not sent empty.
bool getPhyChRemap(KmRequest& r) {
  const uint8_t has = ld(phyOf(r).hasChRemap);
  km_begin(r);
  km_int(r, "hasChRemap", has);
  if (has == 1) {
    km_intArray(r, "chRemapArrRx", phyOf(r).chRemapArrRx, phyRxNum(r));
    km_intArray(r, "chRemapArrTx", phyOf(r).chRemapArrTx, phyTxNum(r));
  }
  return km_end(r, __LINE__);
}

// Takes the whole map or nothing: both arrays are read into locals and their lengths checked
// before the first store, so a refused request leaves the old map and flag as they were. Switching
// off needs only "hasChRemap" 0 and keeps the stored tables; switching on needs both arrays every
// time.
bool setPhyChRemap(KmRequest& r) {
  int32_t has = 0;
  if (!km_readInt(r, "hasChRemap", &has)) return false;
  PhyCard& phy = phyOf(r);
  if (has == 0) {
    st(phy.hasChRemap, 0);
    return true;
  }
  int32_t rx[PHY_MAX_CH_NUM];
  int32_t tx[PHY_MAX_CH_NUM];
  int32_t rxNum = 0;
  int32_t txNum = 0;
  if (!km_readIntArray(r, "chRemapArrRx", rx, PHY_MAX_CH_NUM, &rxNum)) return false;
  if (!km_readIntArray(r, "chRemapArrTx", tx, PHY_MAX_CH_NUM, &txNum)) return false;
  // Lengths must equal the configured counts exactly: with phyRx 8 and phyTx 2, the request needs
  // 8 and 2 entries. The raw counts are compared, not the bounded ones, so a stored count beyond
  // the table size matches no array that fits the locals.
  if (rxNum != ld(phy.phyRx) || txNum != ld(phy.phyTx)) return false;  // no message
  for (int32_t i = 0; i < rxNum; ++i) st(phy.chRemapArrRx[i], rx[i]);
  for (int32_t i = 0; i < txNum; ++i) st(phy.chRemapArrTx[i], tx[i]);
  // Stored after both tables, as the last step of an accepted map. Any nonzero request value
  // becomes 1, the one value for which getPhyChRemap sends the arrays.
  st(phy.hasChRemap, 1);
  return true;
}

bool getIsRxDirectTx(KmRequest& r) {
  km_begin(r);
  km_int(r, "isRxDirectTx", ld(tmOf(r).isRxDirectTx));
  return km_end(r, __LINE__);
}

bool setIsRxDirectTx(KmRequest& r) {
  int32_t v = 0;
  if (!km_readInt(r, "isRxDirectTx", &v)) return false;
  st(tmOf(r).isRxDirectTx, static_cast<uint8_t>(v != 0 ? 1 : 0));
  return true;
}

// Adds one nested object. cur and max are loaded one after the other, so a pair read while the
// counter is being updated may show a cur above its max.
void perfPair(KmRequest& r, const char* key, const PerfCounter& c) {
  km_beginObject(r, key);
  km_int(r, "cur", ld(c.cur));
  km_int(r, "max", ld(c.max));
  km_endObject(r);
}

bool getPerformStats(KmRequest& r) {
  km_begin(r);
  perfPair(r, "nsCost_dspToRtp", tmOf(r).nsCost_dspToRtp);
  perfPair(r, "nsCost_rtpToDsp", tmOf(r).nsCost_rtpToDsp);
  perfPair(r, "i2s_poll", tmOf(r).i2s_poll);
  return km_end(r, __LINE__);
}

// Without a timer the answer is "other", the same word used for a policy that is neither fifo nor
// rtkit, so a client cannot tell these cases apart.
const char* rtPolicyName(const Engine* engine) {
  const EngineRtPolicy p = engine->plat.timer != nullptr ? engine->plat.timer->rtPolicy() : EngineRtPolicy::other;
  return p == EngineRtPolicy::fifo ? "fifo" : p == EngineRtPolicy::rtkit ? "rtkit" : "other";
}

// The builder takes signed values, so larger ones are held at INT64_MAX: 2^63 is answered as
// 9223372036854775807 instead of a negative number.
void u64Field(KmRequest& r, const char* key, uint64_t value) {
  km_int64(r, key, value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value));
}

// Tick lateness since the start and over the last minute (min*); any state
// (stopped: the figures of the last run).
bool getTimingStats(KmRequest& r) {
  // Taken once before the answer is built, so the members all come from the same summary and the
  // same reading of the clock.
  const TimingSummary s = TimerManager_getTimingStats(r.engine);
  km_begin(r);
  km_text(r, "rtPolicy", rtPolicyName(r.engine));
  u64Field(r, "lateP99Us", s.lateP99Us);
  u64Field(r, "lateP999Us", s.lateP999Us);
  u64Field(r, "lateMaxUs", s.lateMaxUs);
  u64Field(r, "missedTicks", s.missedTicks);
  u64Field(r, "resyncs", s.resyncs);
  u64Field(r, "upS", s.upS);
  u64Field(r, "minLateMaxUs", s.minLateMaxUs);
  u64Field(r, "minMissedTicks", s.minMissedTicks);
  u64Field(r, "minResyncs", s.minResyncs);
  return km_end(r, __LINE__);
}

bool getPhyGenSin(KmRequest& r) {
  km_begin(r);
  km_int(r, "isTx", ld(tmOf(r).toneIsTx));
  km_int(r, "phyChId", ld(tmOf(r).tonePhyChId));
  return km_end(r, __LINE__);
}

// isTx is stored before phyChId is read: a request with only "isTx" changes the side, then fails
// with "error parsing key: phyChId" and keeps the old channel.
bool setPhyGenSin(KmRequest& r) {
  int32_t isTx = 0;
  int32_t ch = 0;
  if (!km_readInt(r, "isTx", &isTx)) return false;
  st(tmOf(r).toneIsTx, static_cast<uint8_t>(isTx != 0 ? 1 : 0));
  if (!km_readInt(r, "phyChId", &ch)) return false;
  st(tmOf(r).tonePhyChId, ch);
  return true;
}

}  // namespace

// The last table searched, so a name also used in the stream or configuration table would never
// reach its handler here. The extern declarations in the header give the table and its count
// external linkage; a const without them would be private to this file. Channel bounds are worked
// out inside each lambda, so they follow the counts at the time of the request.
const KmCommand km_levelCommands[] = {
    {"setPhyGainTx", [](KmRequest& r) { return setGain(r, phyOf(r).phyGainTx, phyTxNum(r)); }},
    {"setPhyGainRx", [](KmRequest& r) { return setGain(r, phyOf(r).phyGainRx, phyRxNum(r)); }},
    {"getAllPhyGainTx", [](KmRequest& r) { return getArr(r, phyOf(r).phyGainTx, phyTxNum(r)); }},
    {"getAllPhyGainRx", [](KmRequest& r) { return getArr(r, phyOf(r).phyGainRx, phyRxNum(r)); }},
    {"setPhyMuteTx", [](KmRequest& r) { return setMute(r, phyOf(r).phyMuteTx, phyTxNum(r)); }},
    {"setPhyMuteRx", [](KmRequest& r) { return setMute(r, phyOf(r).phyMuteRx, phyRxNum(r)); }},
    {"getAllPhyMuteTx", [](KmRequest& r) { return getArr(r, phyOf(r).phyMuteTx, phyTxNum(r)); }},
    {"getAllPhyMuteRx", [](KmRequest& r) { return getArr(r, phyOf(r).phyMuteRx, phyRxNum(r)); }},
    {"getAllPhyVolumeTx", [](KmRequest& r) { return getArr(r, phyOf(r).meterTx.level, phyTxNum(r)); }},
    {"getAllPhyVolumeRx", [](KmRequest& r) { return getArr(r, phyOf(r).meterRx.level, phyRxNum(r)); }},
    {"getAllVolumeTx",
     [](KmRequest& r) {
       // Stream channels have their own count and table size; the PHY bounds used above do not
       // apply to these meters.
       return getArr(r, tmOf(r).rtp.meterTx.level, km_bound(ld(tmOf(r).rtp.rtpChNumTx), RTP_MAX_CH_NUM));
     }},
    {"getAllVolumeRx",
     [](KmRequest& r) {
       return getArr(r, tmOf(r).rtp.meterRx.level, km_bound(ld(tmOf(r).rtp.rtpChNumRx), RTP_MAX_CH_NUM));
     }},
    {"getPhyChRemap", getPhyChRemap},
    {"setPhyChRemap", setPhyChRemap},
    {"debug_getIsRxDirectTx", getIsRxDirectTx},
    {"debug_setIsRxDirectTx", setIsRxDirectTx},
    {"getPerformStats", getPerformStats},
    {"resetPerformStats",
     [](KmRequest& r) {
       TimerManager_resetPerfStats(r.engine);
       return true;
     }},
    {"getTimingStats", getTimingStats},
    {"debug_getPhyGenSin", getPhyGenSin},
    {"debug_setPhyGenSin", setPhyGenSin},
};
// Has to follow the table in this file, because the header declares the array without a size and
// sizeof needs the full definition.
const int km_levelCommandCount = sizeof(km_levelCommands) / sizeof(km_levelCommands[0]);
