// Device, configuration and timing commands: identity, the sound card's
// shape, the network address, link offset, DSCP, pause, the timer manager's
// state steps and the timing values.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver/TimerManager.h"
#include "myAes67Comm/Relaxed.h"
#include "myAes67Comm/TimerManager_c.h"
#include "myAes67Comm/kmodule_device.h"

using sonvex::ld;
using sonvex::st;

#ifndef SONVEX_OWNER_WEBSITE
#define SONVEX_OWNER_WEBSITE "https://www.maravel.example"
#endif
#ifndef SONVEX_BRAND_WEBSITE
#define SONVEX_BRAND_WEBSITE "https://www.sonvexlink.example"
#endif

namespace {

PhyCard& phyOf(KmRequest& r) { return r.engine->phy; }

bool getVersion(KmRequest& r) {
  km_begin(r);
  km_text(r, "version", "2.0");
  km_text(r, "owner", "Maravel");
  km_text(r, "website", SONVEX_OWNER_WEBSITE);
  km_text(r, "owner2", "SonvexLink");
  km_text(r, "website2", SONVEX_BRAND_WEBSITE);
  km_int(r, "PHY_MAX_CH_NUM", PHY_MAX_CH_NUM);
  km_int(r, "RTP_MAX_CH_NUM", RTP_MAX_CH_NUM);
  km_int(r, "RTP_MAX_MCAST_NUM", RTP_MAX_MCAST_NUM);
  km_int(r, "RTP_CH_MAX_BUF_IN_MS", RTP_CH_MAX_BUF_IN_MS);
  return km_end(r, __LINE__);
}

bool getEthName(KmRequest& r) {
  km_begin(r);
  km_text(r, "name", r.engine->drv.ethName);
  return km_end(r, __LINE__);
}

// Rebinds the transport; the stored name changes only when the bind works.
// A failed bind leaves no socket; its reason is the transport's words
// ("10.1.2.3 is not an address of this host", "port 5004 is in use by ..."),
// so a wrong address and a taken port never answer a stale reason.
bool setEthName(KmRequest& r) {
  if (!km_stopped(r, __LINE__)) return false;
  char name[sizeof(r.engine->drv.ethName)];
  if (!km_readText(r, "name", name, sizeof(name))) return false;
  EngineTransport* transport = r.engine->plat.transport;
  if (transport == nullptr) return false;
  if (!transport->open(name)) {
    const char* why = transport->lastError();
    return why != nullptr && why[0] != '\0' ? km_fail(r, __LINE__, why) : false;
  }
  std::memcpy(r.engine->drv.ethName, name, sizeof(name));
  return true;
}

// No adapter-information source on this system: fails without a message.
bool getCustomEthInfo(KmRequest&) { return false; }

bool getChNum(KmRequest& r) {
  km_begin(r);
  km_int(r, "phyRx", ld(phyOf(r).phyRx));
  km_int(r, "phyTx", ld(phyOf(r).phyTx));
  km_int(r, "dspFromNet", ld(r.engine->drv.dspFromNet));
  km_int(r, "dspToNet", ld(r.engine->drv.dspToNet));
  km_int(r, "isDspEnabled", 0);
  return km_end(r, __LINE__);
}

// Stores each count as it is read: a missing member leaves the earlier ones
// stored. The next start's format check rejects counts it cannot run.
bool setChNum(KmRequest& r) {
  if (!km_stopped(r, __LINE__)) return false;
  int32_t v = 0;
  if (!km_readInt(r, "phyRx", &v)) return false;
  st(phyOf(r).phyRx, v);
  if (!km_readInt(r, "phyTx", &v)) return false;
  st(phyOf(r).phyTx, v);
  if (!km_readInt(r, "dspFromNet", &v)) return false;
  st(r.engine->drv.dspFromNet, v);
  if (!km_readInt(r, "dspToNet", &v)) return false;
  st(r.engine->drv.dspToNet, v);
  return true;
}

bool getInt(KmRequest& r, const char* key, int32_t value) {
  km_begin(r);
  km_int(r, key, value);
  return km_end(r, __LINE__);
}

// The rates the engine serves: those of AES67 and its neighbours. Others
// (12345 Hz) would run with rings too short for any link offset, or with a
// media clock no peer shares; they are refused with the list.
constexpr int32_t kSampleRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

bool setSampleRate(KmRequest& r) {
  if (!km_stopped(r, __LINE__)) return false;
  int32_t v = 0;
  if (!km_readInt(r, "sampleRate", &v)) return false;
  if (v < 1) return false;
  bool served = false;
  for (const int32_t rate : kSampleRates) served = served || rate == v;
  if (!served) {
    char msg[96];
    std::snprintf(msg, sizeof(msg), "sampleRate %d not supported (44100, 48000, 88200, 96000, 176400 or 192000)",
                  static_cast<int>(v));
    return km_fail(r, __LINE__, msg);
  }
  st(phyOf(r).sampleRate, v);
  return true;
}

// A value of 1 or more (below 1 fails without a message), and only a packet
// size the card can run with (a ring of six periods).
bool setPacketSize(KmRequest& r) {
  if (!km_stopped(r, __LINE__)) return false;
  int32_t v = 0;
  if (!km_readInt(r, "frameNum", &v)) return false;
  if (v < 1) return false;
  if (!RtpAudio_checkPacketSize(r.engine, v)) return false;
  st(phyOf(r).frameNumPerPeriod, v);
  return true;
}

bool setLinkOffset(KmRequest& r) {
  int32_t v = 0;
  if (!km_readInt(r, "frameNum", &v)) return false;
  return RtpAudio_setLinkOffset(r.engine, v, ld(phyOf(r).sampleRate), ld(phyOf(r).frameNumPerPeriod));
}

// Stored as given, unchecked within its 8 bits: "70" is stored and read back;
// what goes on the wire is its low 6 bits (DSCP 6, TOS byte 24). A value
// beyond 8 bits is refused, not cut.
bool setDscp(KmRequest& r) {
  int32_t v = 0;
  if (!km_readField(r, "dscp", 0, UINT8_MAX, &v)) return false;
  st(r.engine->tm.rtp.dscp, static_cast<uint8_t>(v));
  return true;
}

bool resetKernel(KmRequest& r) {
  // From 1: 1 -> 2 -> 0; from 2: one step. Bounded, so a step that fails
  // (timer gone) cannot loop forever.
  for (int i = 0; i < 3 && ld(r.engine->tm.state) != TM_STOPPED; ++i) TimerManager_stepStatus(r.engine);
  return true;
}

bool getLastInterruptTime(KmRequest& r) {
  LastInterruptRecord rec{};
  if (!TimerManager_getLastInterruptTime(r.engine, &rec)) return false;
  km_begin(r);
  km_int(r, "rtpTs", static_cast<int32_t>(rec.expectedTs));
  km_int64(r, "ns64", static_cast<int64_t>(rec.periodWord));
  km_int(r, "nsRtpTs_minus_expectedRtpTs", rec.diff);
  return km_end(r, __LINE__);
}

bool getPtpOffset(KmRequest& r) {
  km_begin(r);
  km_int64(r, "us", TimerManager_getPtpOffsetUs(r.engine));
  return km_end(r, __LINE__);
}

bool setPtpOffset(KmRequest& r) {
  char text[KM_VALUE_BYTES];
  if (!km_readText(r, "us", text, sizeof(text))) return false;
  // Kept where value x 1000 ns still fits 64 bits (about +-292 years).
  constexpr int64_t limitUs = INT64_MAX / 1000;
  int64_t us = km_parseUs(text);
  us = us > limitUs ? limitUs : (us < -limitUs ? -limitUs : us);
  TimerManager_setPtpOffsetUs(r.engine, us);
  return true;
}

bool getSysNs(KmRequest& r) {
  km_begin(r);
  km_int64(r, "ns", TimerManager_sysNs(r.engine));
  return km_end(r, __LINE__);
}

// The card's latency, render pull to capture push (TimerManager_latencyFrames),
// with the link offset and period it follows from: at 240 and 48, 144.
bool getLatency(KmRequest& r) {
  const int32_t frames = ld(phyOf(r).frameNumPerPeriod);
  const int32_t latency = TimerManager_latencyFrames(r.engine);
  km_begin(r);
  km_int64(r, "frameNum", latency);
  km_int64(r, "linkOffset", latency + 2 * frames);
  km_int64(r, "periodFrames", frames);
  return km_end(r, __LINE__);
}

bool setRtpPause(KmRequest& r) {
  int32_t v = 0;
  if (!km_readInt(r, "pause", &v)) return false;
  st(r.engine->tm.rtp.rtpPause, static_cast<uint8_t>(v != 0 ? 1 : 0));
  return true;
}

}  // namespace

const KmCommand km_configCommands[] = {
    {"getVersion", getVersion},
    {"getEthName", getEthName},
    {"setEthName", setEthName},
    {"getCustomEthInfo", getCustomEthInfo},
    {"getChNum", getChNum},
    {"setChNum", setChNum},
    {"getSampleRate", [](KmRequest& r) { return getInt(r, "sampleRate", ld(phyOf(r).sampleRate)); }},
    {"setSampleRate", setSampleRate},
    {"getPacketSize", [](KmRequest& r) { return getInt(r, "frameNum", ld(phyOf(r).frameNumPerPeriod)); }},
    {"setPacketSize", setPacketSize},
    {"getLinkOffset", [](KmRequest& r) { return getInt(r, "frameNum", ld(r.engine->tm.rtp.linkOffsetFrameNum)); }},
    {"setLinkOffset", setLinkOffset},
    {"getLatency", getLatency},
    {"getDscp", [](KmRequest& r) { return getInt(r, "dscp", ld(r.engine->tm.rtp.dscp)); }},
    {"setDscp", setDscp},
    {"getDeviceStatus",
     [](KmRequest& r) { return getInt(r, "status", static_cast<int32_t>(ld(r.engine->tm.state))); }},
    {"stepDeviceStatus", [](KmRequest& r) { return TimerManager_stepStatus(r.engine); }},
    {"resetKernel", resetKernel},
    {"getLastInterruptTime", getLastInterruptTime},
    {"resetRtpTs", [](KmRequest& r) { return TimerManager_resetRtpTs(r.engine); }},
    {"getPtpOffset", getPtpOffset},
    {"setPtpOffset", setPtpOffset},
    {"getSysNs", getSysNs},
    {"getRtpPause", [](KmRequest& r) { return getInt(r, "pause", ld(r.engine->tm.rtp.rtpPause)); }},
    {"setRtpPause", setRtpPause},
};
const int km_configCommandCount = sizeof(km_configCommands) / sizeof(km_configCommands[0]);
