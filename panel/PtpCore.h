// The PTP follower's decisions, without sockets, threads or clocks: parsing of
// Sync and Follow_Up (IEEE 1588-2008, UDP over IPv4), the nine-sample filter,
// the offset hand-off and the Delay_Req. The receiver threads (panel/Ptp) feed
// it; its effects leave through PtpOutputs. Builds without Qt (fuzz target).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

inline constexpr int PTP_FILTER_LEN = 9;
inline constexpr int64_t PTP_FILTER_SPREAD_MAX_US = 500;
inline constexpr int32_t PTP_STATUS_STEP_US = 100;
inline constexpr int PTP_STATUS_EVERY = 10;
inline constexpr int PTP_DELAY_REQ_EVERY = 10;
inline constexpr int64_t s_compensatePathDelayUs = 1000;
inline constexpr size_t PTP_MIN_INTAKE_BYTES = 34;
// Sync and Follow_Up carry their timestamp in bytes 34..43.
inline constexpr size_t PTP_TIMESTAMP_MSG_BYTES = 44;
inline constexpr size_t PTP_DELAY_REQ_BYTES = 44;

inline constexpr uint8_t PTP_MSG_SYNC = 0;
inline constexpr uint8_t PTP_MSG_DELAY_REQ = 1;
inline constexpr uint8_t PTP_MSG_FOLLOW_UP = 8;

// Nine signed offsets (us) used as a ring; cnt counts every push.
struct SampleFilter {
  int64_t sampleArr[PTP_FILTER_LEN];
  int cnt;
};
void SampleFilter_push(SampleFilter& f, int64_t us);
// True when nine samples are there and the largest minus the smallest is at
// most 500 us.
bool SampleFilter_agrees(const SampleFilter& f);

// Effects of the follower. ctx is the receiving socket's context of the
// message being handled (Delay_Req and status leave through it).
struct PtpOutputs {
  // Hands the offset to the driver (main_setPtpOffset adds the path delay).
  void (*setOffset)(void* user, int64_t offsetUs);
  // Status message with the step of the applied offset.
  void (*sendStatus)(void* user, void* ctx, int32_t stepUs);
  // Sends len bytes of a Delay_Req to 224.0.1.129:319.
  void (*sendDelayReq)(void* user, void* ctx, const uint8_t* msg, size_t len);
  void* user;
};

// Follower state shared by both receiver threads; every function below takes
// the lock itself. Never reset in the panel: it lives as long as the process.
struct PtpState {
  std::mutex lock;
  uint16_t s_sync_lastMsgSeqId = 0;  // as received (raw bytes 30..31)
  bool haveTwoStepSync = false;      // a Follow_Up before any Sync is meaningless
  uint64_t syncRxNs = 0;             // panel clock at the last Sync
  uint8_t gmClockId[8] = {};         // clockIdentity of the last Sync (status view)
  int64_t offset_last = 0;           // last applied offset, us
  uint32_t appliedCnt = 0;
  uint32_t followUpCnt = 0;
  SampleFilter s_filterUs_raw = {};
  // Sync and Follow_Up arrive on two sockets served by two threads, so the
  // Follow_Up (sent some 40 us after its Sync) may be handled first. It waits
  // here for the next Sync; a Sync with another sequenceId drops it.
  bool pendingFollowUp = false;
  uint16_t pendingSeqId = 0;
  uint8_t pendingMsg[PTP_TIMESTAMP_MSG_BYTES] = {};
  PtpOutputs out = {};
};

// Big-endian 48-bit seconds and 32-bit nanoseconds at ts -> ns.
uint64_t TV2Time_to_ns(const uint8_t* ts);

// One datagram received at rxNs (panel clock). Ignores everything but
// version-2 Sync and Follow_Up and datagrams shorter than 44 bytes. A
// Follow_Up pairs with the two-step Sync of its sequenceId, also when it is
// handled just before that Sync. msg is writable: a Follow_Up may become the
// Delay_Req in place.
// Context: PTP receiver threads.
void ptp_consumeMsg(PtpState& st, void* ctx, uint8_t* msg, size_t len, uint64_t rxNs);

// One sample t1Us (grandmaster) against t2Us (panel clock). Caller holds st.lock.
void ptp_handleOffset(PtpState& st, void* ctx, uint64_t t1Us, uint64_t t2Us);

// Every 10th Follow_Up becomes a Delay_Req (in place) and is sent.
// Caller holds st.lock.
void ptp_sendDelayReq(PtpState& st, void* ctx, uint8_t* msg, size_t len);
