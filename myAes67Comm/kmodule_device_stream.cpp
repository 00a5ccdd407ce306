// Stream and channel commands: the unicast and multicast stream tables, the
// channel maps, receive statistics and activity, slot counts.
#include <cstring>

#include "myAes67Comm/Json.h"
#include "myAes67Comm/Relaxed.h"
#include "myAes67Comm/SdpJson.h"
#include "myAes67Comm/kmodule_device.h"
#include "myAes67Comm/rtp/RtpWire.h"

using sonvex::ld;
using sonvex::st;

namespace {

RtpAudio& rtpOf(KmRequest& r) { return r.engine->tm.rtp; }

// The "sdp" object of a request: each member a string of its field's range
// ("chNum" "264" is refused, not 8 channels), rtpTsOffset an unsigned text or
// "%d" of one; a member that is missing or refused fails with its name.
bool readSdp(KmRequest& r, sdpInfo* sdp) {
  // Scratch space for the member texts; how keeps a pointer to it, so it must outlive the
  // SdpJson_read call.
  char text[KM_VALUE_BYTES];
  const SdpJsonRead how{.object = SdpObject::kAny,
                        .values = SdpValues::kAnyAsText,
                        .field = SdpField::kRefuse,
                        .offset = SdpOffsetRead::kRefuse,
                        .ipFromText = km_parseDotted,
                        .scratch = text,
                        .scratchCap = sizeof(text)};
  const char* failed = nullptr;
  if (!SdpJson_read(r.text, how, sdp, &failed)) return km_keyFail(r, failed);
  return true;
}

// The offset goes out as signed text, a form readSdp accepts, so an answered "sdp" can be sent
// back in a set request: 4294967295 is written as "-1".
void addSdp(KmRequest& r, const sdpInfo& sdp) { SdpJson_write(r.payload, "sdp", sdp, SdpOffsetText::kSigned); }

// Everything is read and checked into locals first, and the RtpAudio call at the end is the only
// step that touches the stream table, so a refused member changes nothing. Checks run in the order
// sdp, srcChIdArr, dstMac, counts, sdpId, and the first failure gives the reason. The result of
// the RtpAudio call is the result of the command.
bool setTx(KmRequest& r, bool multicast) {
  sdpInfo sdp{};
  if (!readSdp(r, &sdp)) return false;
  int32_t chIds[STREAM_MAX_CH_NUM];
  int32_t chCount = 0;
  // Channel ids are kept in 16 bits, MAC bytes in 8.
  if (!km_readFieldArray(r, "srcChIdArr", INT16_MIN, INT16_MAX, chIds, STREAM_MAX_CH_NUM, &chCount)) return false;
  int32_t mac[MAC_ADDR_LEN];
  int32_t macCount = 0;
  if (!km_readFieldArray(r, "dstMac", 0, UINT8_MAX, mac, MAC_ADDR_LEN, &macCount)) return false;
  // The list must match the description exactly: chNum 2 with three ids fails, and so does chNum 2
  // with one.
  if (chCount != sdp.chNum) return km_fail(r, __LINE__, "chNum != sdpInfo.chNum");
  // The reader accepts fewer elements than its capacity, so a short address is caught here, before
  // the loop below would copy unset bytes.
  if (macCount != MAC_ADDR_LEN) return km_fail(r, __LINE__, "dstMacNum == MAC_ADDR_LEN");
  uint8_t dstMac[MAC_ADDR_LEN];
  // The cast loses nothing, since each element was read with the range 0..255.
  for (int i = 0; i < MAC_ADDR_LEN; ++i) dstMac[i] = static_cast<uint8_t>(mac[i]);
  int32_t slot = 0;
  if (!km_readInt(r, "sdpId", &slot)) return false;
  return multicast ? RtpAudio_setMcastTx(r.engine, slot, sdp, chIds, dstMac)
                   : RtpAudio_setUcastTx(r.engine, slot, sdp, chIds, dstMac);
}

// The receive twin of setTx: the ids come from "rtpChIdArr" and there is no MAC address to read.
// Again nothing is stored before the final call.
bool setRx(KmRequest& r, bool multicast) {
  sdpInfo sdp{};
  if (!readSdp(r, &sdp)) return false;
  int32_t chIds[STREAM_MAX_CH_NUM];
  int32_t chCount = 0;
  if (!km_readFieldArray(r, "rtpChIdArr", INT16_MIN, INT16_MAX, chIds, STREAM_MAX_CH_NUM, &chCount)) return false;
  if (chCount != sdp.chNum) return km_fail(r, __LINE__, "chNum != sdpInfo.chNum");
  int32_t slot = 0;
  if (!km_readInt(r, "sdpId", &slot)) return false;
  return multicast ? RtpAudio_setMcastRx(r.engine, slot, sdp, chIds) : RtpAudio_setUcastRx(r.engine, slot, sdp, chIds);
}

// "sdpId" of a slot read: 0 <= id < count of the table named.
bool readSlot(KmRequest& r, const int32_t& countField, int32_t tableSize, int32_t* slot) {
  // The count is passed by reference and loaded here, at the time of the check. With a count of 4,
  // id 3 passes and id 4 fails with "sdpId error"; with a count of 0 every id fails. km_bound
  // keeps an accepted id inside the table even if the count is larger than the table.
  if (!km_readInt(r, "sdpId", slot)) return false;
  if (*slot < 0) return km_fail(r, __LINE__, "sdpId < 0");
  if (*slot >= km_bound(ld(countField), tableSize)) return km_fail(r, __LINE__, "sdpId error");
  return true;
}

// Channel ids of a record as answered: chNum entries (at most 8).
int32_t recordChNum(const sdpInfo& sdp) { return sdp.chNum <= STREAM_MAX_CH_NUM ? sdp.chNum : STREAM_MAX_CH_NUM; }

// multicast chooses the count, the table size and the table; the three choices must stay in step,
// or an id checked against one table would index the other.
bool getTx(KmRequest& r, bool multicast) {
  RtpAudio& rtp = rtpOf(r);
  int32_t slot = 0;
  if (!readSlot(r, multicast ? rtp.mcastNumTx : rtp.ucastNumTx, multicast ? RTP_MAX_MCAST_NUM : RTP_MAX_CH_NUM,
                &slot))
    return false;
  const RtpTxStream& rec = multicast ? rtp.mcastTx[slot] : rtp.ucastTx[slot];
  // A local copy, so the chNum answered in "sdp" and the number of channel ids printed after it
  // come from the same load, even if the record is rewritten meanwhile.
  const sdpInfo sdp = rtpwire::loadSdp(rec.sdp);
  km_begin(r);
  addSdp(r, sdp);
  km_int16Array(r, "srcChIdArr", rec.srcChIdArr, recordChNum(sdp));
  km_uint8Array(r, "dstMac", rec.dstMac, MAC_ADDR_LEN);
  return km_end(r, __LINE__);
}

// Same path as getTx on the receive tables; the ids are answered under "rtpChIdArr", the key setRx
// reads, and there is no "dstMac".
bool getRx(KmRequest& r, bool multicast) {
  RtpAudio& rtp = rtpOf(r);
  int32_t slot = 0;
  if (!readSlot(r, multicast ? rtp.mcastNumRx : rtp.ucastNumRx, multicast ? RTP_MAX_MCAST_NUM : RTP_MAX_CH_NUM,
                &slot))
    return false;
  const RtpRxStream& rec = multicast ? rtp.mcastRx[slot] : rtp.ucastRx[slot];
  const sdpInfo sdp = rtpwire::loadSdp(rec.sdp);
  km_begin(r);
  addSdp(r, sdp);
  km_int16Array(r, "rtpChIdArr", rec.rtpChIdArr, recordChNum(sdp));
  return km_end(r, __LINE__);
}

// Returns a pointer into the live table, not a copy, so readers still load each field through ld.
// nullptr means readSlot has refused the id and left the reason; callers just return false.
RxStreamStats* statsOf(KmRequest& r, bool multicast) {
  RtpAudio& rtp = rtpOf(r);
  int32_t slot = 0;
  if (!readSlot(r, multicast ? rtp.mcastNumRx : rtp.ucastNumRx, multicast ? RTP_MAX_MCAST_NUM : RTP_MAX_CH_NUM,
                &slot))
    return nullptr;
  return multicast ? &rtp.mcastRx[slot].stats : &rtp.ucastRx[slot].stats;
}

bool clrStats(KmRequest& r, bool multicast) {
  RxStreamStats* s = statsOf(r, multicast);
  if (s == nullptr) return false;
  RxStreamStats_clear(s);
  return true;
}

bool getStats(KmRequest& r, bool multicast) {
  const RxStreamStats* s = statsOf(r, multicast);
  if (s == nullptr) return false;
  // Loaded once, so the printed total and the divisor of avgUs are the same number. The other
  // counters are loaded one by one while packets may still arrive, so they need not add up to it.
  const uint32_t total = ld(s->total);
  km_begin(r);
  // Printed as signed 32-bit text: a total of 3000000000 reads as -1294967296, and a client gets
  // the count back by taking it as unsigned.
  km_int(r, "total", static_cast<int32_t>(total));
  km_int(r, "in125", static_cast<int32_t>(ld(s->in125)));
  km_int(r, "in250", static_cast<int32_t>(ld(s->in250)));
  km_int(r, "in500", static_cast<int32_t>(ld(s->in500)));
  km_int(r, "in1ms", static_cast<int32_t>(ld(s->in1ms)));
  km_int(r, "in2ms", static_cast<int32_t>(ld(s->in2ms)));
  km_int(r, "in4ms", static_cast<int32_t>(ld(s->in4ms)));
  km_int(r, "out4ms", static_cast<int32_t>(ld(s->out4ms)));
  // Divided by (total | 1): 4 packets divide by 5, none by 1.
  km_int64(r, "avgUs", static_cast<int64_t>(ld(s->delaySumUs) / (total | 1u)));
  km_int(r, "maxUs", ld(s->maxUs));
  km_int(r, "maxRtpTsOffset", ld(s->maxRtpTsOffset));
  km_int(r, "notContinue", static_cast<int32_t>(ld(s->notContinue)));
  km_int(r, "exceedDelay", static_cast<int32_t>(ld(s->exceedDelay)));
  km_int(r, "tooEarly", static_cast<int32_t>(ld(s->tooEarly)));
  km_int64(r, "lostFrames", static_cast<int64_t>(ld(s->lostFrames)));
  return km_end(r, __LINE__);
}

// Entry i of the list is the ring for channel i, so the position in the array matters. Range and
// length are checked before the first channel is set; a bad list changes none of them.
bool setAllCh(KmRequest& r, bool tx) {
  RtpAudio& rtp = rtpOf(r);
  int32_t rings[RTP_MAX_CH_NUM];
  int32_t n = 0;
  if (!km_readFieldArray(r, "rtpChIdArr", INT16_MIN, INT16_MAX, rings, RTP_MAX_CH_NUM, &n)) return false;
  // The whole map has to be sent: the length must equal the current channel count of the chosen
  // direction, so set that count first when both change.
  if (n != ld(tx ? rtp.rtpChNumTx : rtp.rtpChNumRx)) return km_fail(r, __LINE__, "chNum error");
  for (int32_t i = 0; i < n; ++i) {
    if (tx) {
      RtpAudio_setChTx(r.engine, i, rings[i]);
    } else {
      RtpAudio_setChRx(r.engine, i, rings[i]);
    }
  }
  return true;
}

// Answers under the same key setAllCh reads. The count is bounded here because it is used as the
// length of a fixed table.
bool getAllCh(KmRequest& r, bool tx) {
  RtpAudio& rtp = rtpOf(r);
  km_begin(r);
  if (tx) {
    km_int16Array(r, "rtpChIdArr", rtp.chTx, km_bound(ld(rtp.rtpChNumTx), RTP_MAX_CH_NUM));
  } else {
    km_int16Array(r, "rtpChIdArr", rtp.chRx, km_bound(ld(rtp.rtpChNumRx), RTP_MAX_CH_NUM));
  }
  return km_end(r, __LINE__);
}

// Slots whose last packet arrived within the last second of media time:
// last arrival + sampleRate > media clock now (unsigned 64-bit frames).
// At 48000 Hz a packet at frame 9952001 keeps the slot listed until 10000000.
void activeIds(KmRequest& r, const char* key, const RtpRxStream* table, int32_t n) {
  const RtpAudio& rtp = rtpOf(r);
  // One clock value for the whole table, so its slots are judged against the same moment; the
  // unicast and multicast lists each load their own.
  const uint64_t now = ld(rtp.mediaClockNow);
  const auto second = static_cast<uint64_t>(static_cast<int64_t>(ld(rtp.sampleRate)));
  // One entry per possible slot; n must not exceed RTP_MAX_CH_NUM, or ids would overrun.
  int32_t ids[RTP_MAX_CH_NUM];
  int32_t k = 0;
  for (int32_t i = 0; i < n; ++i) {
    // 0 is "no packet yet": such a slot is not active even while the media
    // clock is still below one second (before the first period step).
    const uint64_t last = ld(table[i].stats.lastArrival);
    // Added rather than subtracted: a packet that arrives after now was loaded can have last >
    // now, and now - last would wrap to a huge age, while the sum still counts it as active.
    if (last != 0 && last + second > now) ids[k++] = i;
  }
  km_intArray(r, key, ids, k);
}

// The ids are slot indices, usable as "sdpId" in the stream commands. A table without active slots
// gives an empty array, not a missing member.
bool getAllActiveSdpId(KmRequest& r) {
  RtpAudio& rtp = rtpOf(r);
  km_begin(r);
  activeIds(r, "ucastIdArr", rtp.ucastRx, km_bound(ld(rtp.ucastNumRx), RTP_MAX_CH_NUM));
  activeIds(r, "mcastIdArr", rtp.mcastRx, km_bound(ld(rtp.mcastNumRx), RTP_MAX_MCAST_NUM));
  return km_end(r, __LINE__);
}

// Takes the count by reference and answers it as stored, without the bound that index uses apply.
bool getNum(KmRequest& r, const int32_t& field) {
  km_begin(r);
  km_int(r, "num", ld(field));
  return km_end(r, __LINE__);
}

// The setters return nothing, so success here means that "num" was read as a 32-bit integer; read
// the count back with the matching get command to see what is in force.
bool setNum(KmRequest& r, void (*setter)(Engine*, int32_t)) {
  int32_t num = 0;
  if (!km_readInt(r, "num", &num)) return false;
  setter(r.engine, num);
  return true;
}

}  // namespace

// Searched first, so a name repeated in a later table is answered from here. The bool means
// multicast for the stream and statistics handlers but transmit for setAllCh and getAllCh;
// swapping them still compiles.
const KmCommand km_streamCommands[] = {
    {"setUcastTx", [](KmRequest& r) { return setTx(r, false); }},
    {"setMcastTx", [](KmRequest& r) { return setTx(r, true); }},
    {"getUcastTx", [](KmRequest& r) { return getTx(r, false); }},
    {"getMcastTx", [](KmRequest& r) { return getTx(r, true); }},
    {"setUcastRx", [](KmRequest& r) { return setRx(r, false); }},
    {"setMcastRx", [](KmRequest& r) { return setRx(r, true); }},
    {"getUcastRx", [](KmRequest& r) { return getRx(r, false); }},
    {"getMcastRx", [](KmRequest& r) { return getRx(r, true); }},
    {"setAllChTx", [](KmRequest& r) { return setAllCh(r, true); }},
    {"setAllChRx", [](KmRequest& r) { return setAllCh(r, false); }},
    {"getAllChTx", [](KmRequest& r) { return getAllCh(r, true); }},
    {"getAllChRx", [](KmRequest& r) { return getAllCh(r, false); }},
    {"getAllActiveSdpId", getAllActiveSdpId},
    {"clrUcastStats", [](KmRequest& r) { return clrStats(r, false); }},
    {"clrMcastStats", [](KmRequest& r) { return clrStats(r, true); }},
    {"getUcastStats", [](KmRequest& r) { return getStats(r, false); }},
    {"getMcastStats", [](KmRequest& r) { return getStats(r, true); }},
    {"getUcastNumTx", [](KmRequest& r) { return getNum(r, r.engine->tm.rtp.ucastNumTx); }},
    {"getUcastNumRx", [](KmRequest& r) { return getNum(r, r.engine->tm.rtp.ucastNumRx); }},
    {"getMcastNumTx", [](KmRequest& r) { return getNum(r, r.engine->tm.rtp.mcastNumTx); }},
    {"getMcastNumRx", [](KmRequest& r) { return getNum(r, r.engine->tm.rtp.mcastNumRx); }},
    {"setUcastNumTx", [](KmRequest& r) { return setNum(r, RtpAudio_setUcastNumTx); }},
    {"setUcastNumRx", [](KmRequest& r) { return setNum(r, RtpAudio_setUcastNumRx); }},
    {"setMcastNumTx", [](KmRequest& r) { return setNum(r, RtpAudio_setMcastNumTx); }},
    {"setMcastNumRx", [](KmRequest& r) { return setNum(r, RtpAudio_setMcastNumRx); }},
};
// The dispatcher's loop bound. It is computed from the table, so a new row needs no other change.
const int km_streamCommandCount = sizeof(km_streamCommands) / sizeof(km_streamCommands[0]);
