// Driver access: one JSON request per exchange on the driver's control
// channel, and the request functions the route daemon uses. "Ko" is the
// daemon's word for the driver.
// Context: the daemon's only thread; the exchange buffer and the cached
// control-socket path are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

struct Dev;
struct SdpRx;
struct SdpTx;

inline constexpr int REQKO_BUF_BYTES = 4096;
inline constexpr int REQKO_PATH_BYTES = 256;
// Each exchange ends within REQKO_EXCHANGE_TIMEOUT_MS; after one that timed
// out, requests fail at once for REQKO_PAUSE_MS, and once exchanges have
// taken REQKO_BUDGET_MS of a REQKO_BUDGET_WINDOW_MS window, for the rest of
// it (the daemon's loop goes on).
inline constexpr int REQKO_EXCHANGE_TIMEOUT_MS = 250;
inline constexpr int REQKO_PAUSE_MS = 1000;
inline constexpr int REQKO_BUDGET_MS = 250;
inline constexpr int REQKO_BUDGET_WINDOW_MS = 1000;
// The start-up reads of the card's shape (getChNum, the scalar getters) come
// before any timed work: they wait up to this, with no pause or budget.
inline constexpr int REQKO_STARTUP_TIMEOUT_MS = 2000;

// How the exchange reaches the driver; the control channel unless a test set
// another. Same contracts as ControlChannel_list / ControlChannel_exchange.
struct ReqKoChannel {
  int (*list)(char (*paths)[REQKO_PATH_BYTES], int max);
  int (*exchange)(const char* path, const char* request, char* answer, size_t answerCap);
};
void reqKo_setChannel(const ReqKoChannel* channel);  // null: the control channel
// The millisecond clock of the pauses; null: the steady clock.
void reqKo_setClock(uint64_t (*nowMs)());

// One exchange: buf (REQKO_BUF_BYTES) holds the request; on success it holds
// the NUL-terminated answer. Within the loop's limits (above). Looks the driver up while no path is cached; an
// open that fails forgets the path, so a restarted driver is found again.
// While the engine does not answer, the failure lines (and a line naming the
// run directory looked in) are printed at the first failure and then at a
// slowing interval (koBackoff.h); the first answer after a run of failures
// prints "=== engine answers again at <path> ...".
bool reqKo_send(char* buf);
// The lookup: the first present control socket into path (cap bytes).
bool reqKo_findDevicePath(char* path, size_t cap);
// The cached path ("" while none). Tests.
const char* reqKo_devicePath();
void reqKo_forgetDevicePath();  // also forgets a run of failures
// The clock of the failure reports, monotonic ms (null: the system's). Tests.
void reqKo_setClock(uint64_t (*nowMs)());

// ---- request functions: each builds its request, exchanges, reads the answer ----

// "getChNum": phyChNumRx/Tx from "phyRx"/"phyTx", chNumRx/Tx from
// "dspFromNet"/"dspToNet", or from "phyTx"/"phyRx" when both of those are 0.
bool reqKo_getChNum(Dev& dev);
// Scalar getters: "num" of getUcastNumRx, getUcastNumTx, getMcastNumRx,
// getMcastNumTx; "sampleRate" of getSampleRate; "frameNum" of getPacketSize.
bool reqKo_getScalar(const char* ops, const char* member, int32_t* value);
bool reqKo_setLinkOffset(int32_t frameNum);
bool reqKo_setDscp(int32_t dscp);
// getUcastStats / getMcastStats: the whole answer text into out (cap bytes).
bool reqKo_getStats(const char* ops, int32_t sdpId, char* out, size_t cap);
// clrUcastStats / clrMcastStats.
bool reqKo_clrStats(const char* ops, int32_t sdpId);
// getUcastTx / getMcastTx into e (zeroed first; slots beyond what was read -1).
bool reqKo_getSdpTx(const char* ops, int32_t sdpId, SdpTx& e);
// getUcastRx / getMcastRx.
bool reqKo_getSdpRx(const char* ops, int32_t sdpId, SdpRx& e);
// setUcastTx / setMcastTx, setUcastRx / setMcastRx; print "=== updateKo %s\n".
bool reqKo_setSdpTx(const char* ops, int32_t sdpId, const SdpTx& e);
bool reqKo_setSdpRx(const char* ops, int32_t sdpId, const SdpRx& e);
// getAllChTx / getAllChRx: "rtpChIdArr" with capacity *count (in), entries (out).
bool reqKo_getAllCh(const char* ops, int32_t* arr, int* count);
// setAllChTx / setAllChRx with n entries; prints "=== updateKo %s\n".
bool reqKo_setAllCh(const char* ops, const int32_t* arr, int n);
bool reqKo_getAllActiveSdpId(int32_t* ucastIds, int* ucastCount, int32_t* mcastIds,
                             int* mcastCount);
// getAllVolumeTx/Rx, getAllPhyVolumeTx/Rx: "arr" read as unsigned.
bool reqKo_getAllVolume(const char* ops, uint32_t* arr, int* count);
// getAllPhyGainTx/Rx, getAllPhyMuteTx/Rx: "arr".
bool reqKo_getAllArr(const char* ops, int32_t* arr, int* count);
// setPhyGainTx/Rx with "chId" and "ppm"; setPhyMuteTx/Rx with "chId" and "mute".
bool reqKo_setPhyGain(const char* ops, int32_t chId, int32_t ppm);
bool reqKo_setPhyMute(const char* ops, int32_t chId, int32_t mute);
