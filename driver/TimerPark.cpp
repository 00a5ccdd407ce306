#include "driver/TimerPark.h"

#include "myAes67Comm/Relaxed.h"

using sonvex::ld;
using sonvex::st;

namespace {

template <int N>
bool anyActive(const RtpTxStream (&streams)[N], int32_t num) {
  for (int32_t i = 0; i < num && i < N; ++i) {
    if (sdpInfo_isActive(streams[i].sdp)) return true;
  }
  return false;
}

template <int N>
bool anyActive(const RtpRxStream (&streams)[N], int32_t num) {
  for (int32_t i = 0; i < num && i < N; ++i) {
    if (sdpInfo_isActive(streams[i].sdp)) return true;
  }
  return false;
}

// A tick (or the platform's timer, if it cannot park) again at the latest
// after TM_PARK_BEAT_NS.
void parkUntilBeat(Engine* engine, uint64_t t) {
  if (engine->plat.endpoints != nullptr) engine->plat.endpoints->keepAlive();
  engine->plat.timer->park(t + TM_PARK_BEAT_NS);
}

}  // namespace

bool TimerPark_hasWork(const Engine* engine) {
  if (engine->plat.endpoints != nullptr && engine->plat.endpoints->clientsThere()) return true;
  const TimerManager& tm = engine->tm;
  if (ld(tm.tonePhyChId) >= 0) return true;
  const RtpAudio& rtp = tm.rtp;
  return anyActive(rtp.ucastTx, ld(rtp.ucastNumTx)) || anyActive(rtp.mcastTx, ld(rtp.mcastNumTx)) ||
         anyActive(rtp.ucastRx, ld(rtp.ucastNumRx)) || anyActive(rtp.mcastRx, ld(rtp.mcastNumRx));
}

// Not only when parked: a tick that has just found no work and is about to
// park would miss the work otherwise; the timer refuses that park instead.
void TimerPark_wakeForWork(Engine* engine) {
  if (ld(engine->tm.state) != TM_RUNNING || engine->plat.timer == nullptr) return;
  if (TimerPark_hasWork(engine)) engine->plat.timer->wake();
}

// Parking sets the resync flag, so the first period after it starts on the
// media grid (and the receive path drops what comes for a ring window that
// has not moved yet), and clears the deadline, so the resume counts no
// lateness. Example: idle since t0, ticks at t0 + 199 ms run, the tick at
// t0 + 200 ms parks.
TmParkTick TimerPark_tick(Engine* engine, uint64_t t) {
  TimerManager* tm = &engine->tm;
  const bool work = TimerPark_hasWork(engine);
  if (ld(tm->parked) != 0) {
    if (!work) {
      parkUntilBeat(engine, t);
      return TmParkTick::parked;
    }
    st(tm->parked, 0);
    st(tm->idleSinceNs, 0);
    return TmParkTick::resumed;
  }
  const uint64_t since = ld(tm->idleSinceNs);
  if (work) {
    if (since != 0) st(tm->idleSinceNs, 0);
    return TmParkTick::run;
  }
  if (since == 0) {
    st(tm->idleSinceNs, t);
    return TmParkTick::run;
  }
  if (t - since < TM_PARK_AFTER_NS) return TmParkTick::run;
  st(tm->resync, 1);
  st(tm->nextDueNs, 0);
  st(tm->parked, 1);
  parkUntilBeat(engine, t);
  return TmParkTick::parked;
}
