#include "panel/PtpCore.h"

#include <algorithm>
#include <cstring>

void SampleFilter_push(SampleFilter& f, int64_t us) {
  f.sampleArr[f.cnt % PTP_FILTER_LEN] = us;
  ++f.cnt;
}

bool SampleFilter_agrees(const SampleFilter& f) {
  if (f.cnt < PTP_FILTER_LEN) return false;
  int64_t sorted[PTP_FILTER_LEN];
  std::copy(f.sampleArr, f.sampleArr + PTP_FILTER_LEN, sorted);
  std::sort(sorted, sorted + PTP_FILTER_LEN);
  return sorted[PTP_FILTER_LEN - 1] - sorted[0] <= PTP_FILTER_SPREAD_MAX_US;
}

uint64_t TV2Time_to_ns(const uint8_t* ts) {
  uint64_t sec = 0;
  for (int i = 0; i < 6; ++i) sec = sec << 8 | ts[i];
  uint32_t ns = 0;
  for (int i = 6; i < 10; ++i) ns = ns << 8 | ts[i];
  return sec * 1000000000ull + ns;
}

void ptp_handleOffset(PtpState& st, void* ctx, uint64_t t1Us, uint64_t t2Us) {
  // Grandmaster time minus panel clock; two's complement gives the signed
  // difference also when t1Us < t2Us.
  const int64_t d = static_cast<int64_t>(t1Us - t2Us);
  SampleFilter_push(st.s_filterUs_raw, d);
  if (!SampleFilter_agrees(st.s_filterUs_raw)) return;
  // The step reports the low 32 bits: the first applied sample reports (the
  // low bits of) the whole offset.
  const int32_t stepUs = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(d - st.offset_last)));
  st.offset_last = d;
  ++st.appliedCnt;
  const bool bigStep = stepUs > PTP_STATUS_STEP_US || stepUs < -PTP_STATUS_STEP_US;
  if ((st.appliedCnt % PTP_STATUS_EVERY == 0 || bigStep) && st.out.sendStatus)
    st.out.sendStatus(st.out.user, ctx, stepUs);
  if (st.out.setOffset) st.out.setOffset(st.out.user, d);
}

void ptp_sendDelayReq(PtpState& st, void* ctx, uint8_t* msg, size_t len) {
  if ((msg[0] & 0x0f) != PTP_MSG_FOLLOW_UP || len < PTP_DELAY_REQ_BYTES) return;
  if (++st.followUpCnt % PTP_DELAY_REQ_EVERY != 0) return;
  // Keep length, domain, correction, port number, sequenceId and log interval.
  msg[0] = static_cast<uint8_t>((msg[0] & 0xf0) | PTP_MSG_DELAY_REQ);
  msg[6] = 0;
  msg[7] = 0;
  std::memset(msg + 20, 0, 8);
  msg[32] = 1;
  std::memset(msg + 34, 0, 10);
  if (st.out.sendDelayReq) st.out.sendDelayReq(st.out.user, ctx, msg, PTP_DELAY_REQ_BYTES);
}

namespace {
// A matched pair (or a one-step Sync): the timestamp at bytes 34..43 against
// the Sync's receipt time.
void applyTimestamp(PtpState& st, void* ctx, uint8_t* msg, size_t len) {
  // Worked example: t1 = 1700000000 s + 500 ns -> 1700000000000000 us (the
  // division truncates); t2 = 2500000123456 ns -> 2500000123 us.
  const uint64_t t1Ns = TV2Time_to_ns(msg + 34);
  ptp_handleOffset(st, ctx, t1Ns / 1000, st.syncRxNs / 1000);
  ptp_sendDelayReq(st, ctx, msg, len);
}
}  // namespace

void ptp_consumeMsg(PtpState& st, void* ctx, uint8_t* msg, size_t len, uint64_t rxNs) {
  if (!msg || len < PTP_TIMESTAMP_MSG_BYTES) return;
  const uint8_t type = msg[0] & 0x0f;
  if ((msg[1] & 0x0f) != 2 || (type != PTP_MSG_SYNC && type != PTP_MSG_FOLLOW_UP)) return;
  const uint16_t seqId = static_cast<uint16_t>(msg[30] << 8 | msg[31]);
  std::lock_guard<std::mutex> guard(st.lock);
  if (type == PTP_MSG_FOLLOW_UP) {
    if (st.haveTwoStepSync && seqId == st.s_sync_lastMsgSeqId) {
      applyTimestamp(st, ctx, msg, len);
      return;
    }
    // Not (yet) its Sync: keep it for the next one.
    st.pendingFollowUp = true;
    st.pendingSeqId = seqId;
    std::memcpy(st.pendingMsg, msg, PTP_TIMESTAMP_MSG_BYTES);
    return;
  }
  st.syncRxNs = rxNs;
  std::memcpy(st.gmClockId, msg + 20, sizeof st.gmClockId);
  if (!(msg[6] & 0x02)) {  // one-step: the time is in this message
    applyTimestamp(st, ctx, msg, len);
    return;
  }
  st.s_sync_lastMsgSeqId = seqId;
  st.haveTwoStepSync = true;
  const bool completes = st.pendingFollowUp && st.pendingSeqId == seqId;
  st.pendingFollowUp = false;
  if (completes) applyTimestamp(st, ctx, st.pendingMsg, sizeof st.pendingMsg);
}
