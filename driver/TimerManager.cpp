#include "driver/TimerManager.h"

#include <cstring>

#include "driver/TimerPark.h"
#include "myAes67Comm/Relaxed.h"

using sonvex::ld;
using sonvex::st;

const int32_t TimerManager_toneTable[TONE_TABLE_LEN] = {
    0,          55619826,   107374182,  151827093,  185972083,  207446919,  214748364,  207446919,
    185972083,  151827093,  107374182,  55619826,   0,          -55619826,  -107374182, -151827093,
    -185972083, -207446919, -214748364, -207446919, -185972083, -151827093, -107374182, -55619826};

namespace {

constexpr const char* kFile = "TimerManager";
constexpr const char* kStepFunc = "TimerManager_stepStatus";
constexpr uint64_t kFirstExpiryNs = 1000000;  // 1 ms, relative
constexpr uint64_t kPeriodWordIndexMask = 1023;
constexpr int64_t kLastIntMinStepNs = 10000000;  // record the last interrupt every 10 ms

uint64_t nowNs(Engine* engine) { return static_cast<uint64_t>(TimerManager_sysNs(engine)); }

void tickThunk(void* ctx) { TimerManager_tick(static_cast<Engine*>(ctx)); }

void clientCameThunk(void* ctx) { TimerPark_wakeForWork(static_cast<Engine*>(ctx)); }

bool receiveThunk(void* ctx, const uint8_t* datagram, size_t len) {
  return RtpAudio_receive(static_cast<Engine*>(ctx), datagram, len);
}

bool failStep(Engine* engine, int line, const char* msg) {
  Engine_reasonAt(engine, kFile, kStepFunc, line, msg);
  return false;
}

void raise(PerfCounter& c, int64_t value) {
  if (value < 0) value = 0;
  if (value > INT32_MAX) value = INT32_MAX;
  const auto v = static_cast<int32_t>(value);
  st(c.cur, v);
  if (v > ld(c.max)) st(c.max, v);
}

int32_t* frameAt(const AudioBlock& block, int32_t f) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(block.first) +
                                    static_cast<ptrdiff_t>(f) * block.strideBytes);
}

// Loopback in place of the network: the first min(render, capture) channels of
// every frame of R go to K.
void copyRenderToCapture(const AudioBlock& render, const AudioBlock& capture) {
  const int32_t ch = render.chNum < capture.chNum ? render.chNum : capture.chNum;
  if (ch <= 0) return;
  for (int32_t f = 0; f < capture.frameNum && f < render.frameNum; ++f) {
    std::memcpy(frameAt(capture, f), frameAt(render, f), static_cast<size_t>(ch) * 4u);
  }
}

// State 0 -> 1: endpoints, socket, format check, then the network side.
bool startPrepare(Engine* engine) {
  PhyCard* phy = &engine->phy;
  const EnginePlatform& plat = engine->plat;
  const int32_t rate = ld(phy->sampleRate);
  const int32_t rx = ld(phy->phyRx);
  const int32_t tx = ld(phy->phyTx);
  if (plat.endpoints == nullptr) return failStep(engine, 197, "");
  plat.endpoints->setSampleRate(rate);
  if (!plat.endpoints->registerEndpoints(rx, tx)) return failStep(engine, 197, "");
  if (plat.transport == nullptr || !plat.transport->isOpen()) return failStep(engine, 199, "");
  if (phy->formatCheck == nullptr || !phy->formatCheck(phy)) return failStep(engine, 201, "");
  // The receive path sweeps the rings a period at a time and divides by the
  // periods per ring: a ring shorter than one period (48000 Hz with 1000
  // frames per period gives 576 frames, rounded down to 0 periods) cannot run.
  const int32_t frames = ld(phy->frameNumPerPeriod);
  if (RTP_CH_BUF_IN_FRAME(rate, frames) < frames) {
    return failStep(engine, TM_LINE_RING_TOO_SHORT, "channel ring shorter than one period");
  }
  if (static_cast<int64_t>(frames) * PERIODS_MAX_PER_SECOND < rate) {
    return failStep(engine, TM_LINE_PERIOD_TOO_SHORT, "period shorter than 0.125 ms");
  }
  const uint32_t mask = ld(phy->ringMask);
  const uint32_t index = static_cast<uint32_t>(ld(phy->periodWord) & kPeriodWordIndexMask);
  const AudioBlock capture = PhyCard_block(phy, phy->captureRing, tx, (index + 1u) & mask);
  RtpAudio_start(&engine->tm.rtp, rx, capture, rate);
  st(engine->tm.state, TM_PREPARED);
  return true;
}

// State 1 -> 2: the first period re-anchors the timestamp to the media clock.
bool startRunning(Engine* engine) {
  TimerManager* tm = &engine->tm;
  const PhyCard* phy = &engine->phy;
  st(tm->resync, 1);
  st(tm->nextDueNs, 0);
  st(tm->parked, 0);
  st(tm->idleSinceNs, 0);
  st(tm->heldForPeers, 0);
  st(tm->heldSinceNs, 0);
  TimingStats_clear(&tm->timing);
  const int64_t period100ns = TimerManager_timerPeriod100ns(ld(phy->sampleRate), ld(phy->frameNumPerPeriod));
  engine->plat.timer->arm(kFirstExpiryNs, static_cast<uint64_t>(period100ns) * 100u);
  if (engine->plat.transport != nullptr) engine->plat.transport->receiveOn(receiveThunk, engine);
  st(tm->state, TM_RUNNING);
  return true;
}

void stopRunning(Engine* engine) {
  if (engine->plat.transport != nullptr) engine->plat.transport->receiveOff();
  st(engine->tm.state, TM_STOPPED);
  engine->plat.timer->cancel();
}

}  // namespace

void TimerManager_init(Engine* engine, const EnginePlatform& platform) {
  std::memset(engine, 0, sizeof(*engine));
  engine->plat = platform;
  PhyCard_init(&engine->phy, engine->renderArea, engine->captureArea);
  engine->tm.phy = &engine->phy;
  RtpAudio_init(&engine->tm.rtp);
  engine->tm.tonePhyChId = -1;
  if (platform.timer != nullptr) platform.timer->allocate(tickThunk, engine);
  if (platform.endpoints != nullptr) platform.endpoints->onClientCome(clientCameThunk, engine);
}

void TimerManager_stop(Engine* engine) {
  for (int i = 0; i < 3 && ld(engine->tm.state) != TM_STOPPED; ++i) {
    if (!TimerManager_stepStatus(engine)) break;
  }
  // A state that cannot step (no timer, unknown value) is forced down, so that
  // nothing runs on records that are being torn down.
  if (ld(engine->tm.state) != TM_STOPPED && engine->plat.timer != nullptr) stopRunning(engine);
  if (engine->phy.resetHook != nullptr) engine->phy.resetHook(&engine->phy);
  if (engine->plat.timer != nullptr) engine->plat.timer->destroy();
  if (engine->plat.transport != nullptr) engine->plat.transport->close();
}

bool TimerManager_stepStatus(Engine* engine) {
  if (engine->plat.timer == nullptr || !engine->plat.timer->isAllocated()) return failStep(engine, 189, "");
  switch (ld(engine->tm.state)) {
    case TM_STOPPED:
      return startPrepare(engine);
    case TM_PREPARED:
      return startRunning(engine);
    case TM_RUNNING:
      stopRunning(engine);
      return true;
    default:
      return failStep(engine, 228, "");
  }
}

int TimerManager_periodsHeldForPeers(int owed, int32_t frameNumPerPeriod, int32_t latencyFrames, bool held) {
  if (held || owed < 2 || frameNumPerPeriod <= 0) return 0;
  // The periods read before ceil(latency) less one period passed hold data
  // sent before the stall; one less because a peer may have been inside the
  // step of the period before when its stall began.
  const int32_t safe = latencyFrames <= 0 ? 1 : (latencyFrames + frameNumPerPeriod - 1) / frameNumPerPeriod - 1;
  return owed > safe && safe > 0 ? owed - safe : 0;
}

int TimerManager_periodsForLateness(int64_t d, int32_t frameNumPerPeriod, int64_t catchUpFrames) {
  const int64_t p = frameNumPerPeriod;
  const int64_t most = catchUpFrames > 3 * p ? catchUpFrames : 3 * p;
  if (d < -3 * p || d > most) return TM_TICK_RESYNC;
  if (d < 0) return 0;
  return static_cast<int>(1 + d / p);
}

// A late tick catches up, rather than re-anchoring, as long as what it owes
// is still of use: datagrams sent later than a channel ring's length after
// their time are late at any receiver of this system, and half the period
// ring bounds the render periods owed. The link offset does not bound it:
// the receive path drops frames beyond the ring's end (too early) instead of
// overwriting unread ones, so a receiver that catches up past ring − link
// offset − 1 period loses only those frames, where a re-anchor would drop
// every period it owes. Catching up keeps the period timestamps on the media
// clock: a re-anchor skips periods, and an application that keeps its buffer
// full then plays that much later for good. 48 kHz, 48 frames, ring 576:
// 528 frames (11 periods) at 2 + 2 channels; 64 channels (8 ring periods):
// 192 frames; never under three periods.
int64_t TimerManager_catchUpFrames(const Engine* engine) {
  const int32_t rate = ld(engine->phy.sampleRate);
  const int64_t p = ld(engine->phy.frameNumPerPeriod);
  const int64_t ringPeriods = static_cast<int64_t>(ld(engine->phy.ringMask)) + 1;
  int64_t frames = static_cast<int64_t>(RTP_CH_BUF_IN_FRAME(rate, static_cast<int32_t>(p))) - p;
  if (frames > ringPeriods / 2 * p) frames = ringPeriods / 2 * p;
  return frames > 3 * p ? frames : 3 * p;
}

// Periods start on the media clock's grid of whole periods, so that every
// card under one grandmaster steps at the same media frames and a frame
// keeps its place in the period from one card to the next: render pull to
// capture push is then linkOffset - 2 periods in every run, card to card as
// on one card. Example: 48 frames, clock 1000 -> 960.
uint64_t TimerManager_gridFrames(uint64_t clockFrames, int32_t frameNumPerPeriod) {
  if (frameNumPerPeriod <= 0) return clockFrames;
  return clockFrames - clockFrames % static_cast<uint64_t>(frameNumPerPeriod);
}

// The transmit step sends the render block of step T with timestamp T - 1
// period; the receiver writes it at ring time + linkOffset, and the capture
// fill of step T' reads ring time T' + 1 period on: T' = T + linkOffset - 2
// periods. Example: 48 frames, link offset 240 -> 144.
int32_t TimerManager_latencyFrames(const Engine* engine) {
  const int32_t frames = ld(engine->phy.frameNumPerPeriod);
  int32_t offset = ld(engine->tm.rtp.linkOffsetFrameNum);
  if (offset < LINK_OFFSET_MIN_MULTIPLE_BY_PERIOD * frames) offset = LINK_OFFSET_MIN_MULTIPLE_BY_PERIOD * frames;
  return offset - 2 * frames;
}

// Example: 48000 Hz, frame 48000 * 5 + 1 -> 5 s + 20834 ns (rounded up, so
// that frames() of it gives the frame back).
uint64_t TimerManager_nsOfFrames(uint64_t frames, int32_t sampleRate) {
  const uint64_t rate = static_cast<uint64_t>(static_cast<uint32_t>(sampleRate));
  if (rate == 0) return 0;
  return frames / rate * 1000000000ull + (frames % rate * 1000000000ull + rate - 1) / rate;
}

namespace {

// Asks the timer for the next callback when the media clock reaches frame
// dueFrames: on a timer that can do it, ticks then wake on the media period
// grid instead of drifting a period behind it between double steps. The
// deadline in system time is kept to measure the next tick's lateness.
void askNextExpiry(Engine* engine, uint64_t dueFrames, int32_t rate) {
  const uint64_t dueTt = TimerManager_nsOfFrames(dueFrames, rate);
  const uint64_t dueNs = dueTt - static_cast<uint64_t>(ld(engine->tm.ptpOffsetNs));
  st(engine->tm.nextDueNs, dueNs);
  engine->plat.timer->nextExpiryAt(dueNs);
}

// How late the tick at system time t woke against the deadline it asked
// for, in system time: a step of the PTP offset moves the media clock, not
// the wake-up (it shows as periods caught up or a resync instead).
uint64_t latenessNs(const TimerManager* tm, uint64_t t) {
  const uint64_t due = ld(tm->nextDueNs);
  return due != 0 && t > due ? t - due : 0;
}

}  // namespace

// Each tick runs the periods whose start the media clock has passed, each
// with its own timestamp, and asks the timer to wake at the next one's start
// (after a stall, the periods whose peers' data was due during it a grace
// later: TimerManager_periodsHeldForPeers).
// Example: expected 48000000 (the last period run started there), a tick at
// F = 48000049 gives d = 49 - 48 = 1: one period (the one of 48000048), and
// the next wake-up at the start of 48000096. A tick at F = 48000145 owes
// three periods. A tick later than the rings can hold (catch-up bound), or a
// clock that went more than three periods back, re-anchors instead.
void TimerManager_tick(Engine* engine) {
  TimerManager* tm = &engine->tm;
  // A tick that races with the stop step finds the state already 0.
  if (ld(tm->state) != TM_RUNNING) return;
  const int32_t rate = ld(engine->phy.sampleRate);
  const int32_t frames = ld(engine->phy.frameNumPerPeriod);
  uint64_t t = nowNs(engine);
  st(tm->lastTickNs, t);
  const TmParkTick park = TimerPark_tick(engine, t);
  if (park == TmParkTick::parked) return;
  // The resync after a park is no fault: not counted, as the first.
  const bool first = ld(tm->timing.ticks) == 0 || park == TmParkTick::resumed;
  const uint64_t late = latenessNs(tm, t);
  // At most two passes: the second one runs with the resync flag set.
  for (int pass = 0; pass < 2; ++pass) {
    const uint64_t tt = t + static_cast<uint64_t>(ld(tm->ptpOffsetNs));
    const uint64_t f = TimerManager_frames(tt, rate);
    if (ld(tm->resync) != 0) {
      TimerManager_periodStep(engine, tt);
      // The period just run started on the grid, at or before f.
      const uint64_t start = ld(tm->periodTs);
      st(tm->expectedFrames, start);
      st(tm->heldForPeers, 0);
      askNextExpiry(engine, start + static_cast<uint64_t>(frames), rate);
      TimingStats_tick(&tm->timing, t, late, 0, first ? 0 : 1);
      return;
    }
    const uint64_t expected = ld(tm->expectedFrames);
    const int64_t d = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(f - expected))) - frames;
    raise(tm->i2s_poll, d < 0 ? -d : d);
    const int n = TimerManager_periodsForLateness(d, frames, TimerManager_catchUpFrames(engine));
    if (n == TM_TICK_RESYNC) {
      st(tm->resync, 1);
      t = nowNs(engine);
      st(tm->lastTickNs, t);
      continue;
    }
    const bool afterHold = ld(tm->heldForPeers) != 0;
    int held = TimerManager_periodsHeldForPeers(n, frames, TimerManager_latencyFrames(engine), afterHold);
    // A late tick (and each one after a hold, up to the most) also holds
    // the owed periods from the first whose capture still waits for a live
    // peer: a peer that stalled before this card did is still catching up.
    if (afterHold ? t < ld(tm->heldSinceNs) + TM_PEER_HOLD_MOST_NS : n > 1) {
      const int32_t stale = static_cast<int32_t>(TimerManager_catchUpFrames(engine)) + 2 * frames;
      int ready = 0;
      uint32_t ts = static_cast<uint32_t>(ld(tm->periodTs));
      while (ready < n) {
        ts += static_cast<uint32_t>(frames);
        if (RtpAudio_captureAwaits(tm->rtp, ts, stale)) break;
        ++ready;
      }
      if (afterHold || n - ready > held) held = n - ready;
    }
    if (held > 0 && !afterHold) st(tm->heldSinceNs, t);
    for (int i = 0; i < n - held; ++i) {
      TimerManager_periodStep(engine, tt);
      st(tm->expectedFrames, ld(tm->expectedFrames) + static_cast<uint64_t>(frames));
    }
    askNextExpiry(engine, ld(tm->expectedFrames) + static_cast<uint64_t>(frames), rate);
    st(tm->heldForPeers, static_cast<uint8_t>(held > 0 ? 1 : 0));
    // The periods held come a grace later (their lateness still counts from
    // their own start): the peers' catch-up is on its way by then.
    if (held > 0) engine->plat.timer->nextExpiryAt(t + TM_PEER_GRACE_NS);
    // Every period run here had a later one due, the held ones included.
    const int missed = held > 0 ? n - held : (n > 1 ? n - 1 : 0);
    TimingStats_tick(&tm->timing, t, late, static_cast<uint32_t>(missed), 0);
    return;
  }
}

void TimerManager_testTone(Engine* engine, const AudioBlock& block, uint8_t side) {
  TimerManager* tm = &engine->tm;
  if (ld(tm->toneIsTx) != side) return;
  const int32_t ch = ld(tm->tonePhyChId);
  if (ch < 0 || ch >= block.chNum) return;
  uint32_t phase = ld(tm->tonePhase);
  for (int32_t f = 0; f < block.frameNum; ++f) {
    phase += 1;
    frameAt(block, f)[ch] = TimerManager_toneTable[phase % TONE_TABLE_LEN];
  }
  st(tm->tonePhase, phase);
}

// Period word: index in the low 10 bits, time above. Example: index 5 at
// tt = 3 * 1024 + 700 ns -> word 3 * 1024 + 5; read back as a time it is off
// by less than 1024 ns, below one frame at any rate up to 192000 Hz.
void TimerManager_periodStep(Engine* engine, uint64_t tt) {
  PhyCard* phy = &engine->phy;
  TimerManager* tm = &engine->tm;
  RtpAudio* rtp = &tm->rtp;
  EngineEndpoints* endpoints = engine->plat.endpoints;
  const int32_t rate = ld(phy->sampleRate);
  const int32_t frames = ld(phy->frameNumPerPeriod);
  const int32_t rx = ld(phy->phyRx);
  const int32_t tx = ld(phy->phyTx);
  const uint32_t mask = ld(phy->ringMask);
  const uint64_t ptp = static_cast<uint64_t>(ld(tm->ptpOffsetNs));

  // 1. Next period index and the period word.
  const uint32_t index = static_cast<uint32_t>((ld(phy->periodWord) & kPeriodWordIndexMask) + 1u) & mask;
  const uint64_t word = index | (tt & ~kPeriodWordIndexMask);
  st(phy->periodWord, word);

  // 2. Render block: the period before the index; the endpoints fill it.
  const AudioBlock render = PhyCard_block(phy, phy->renderRing, rx, (index - 1u) & mask);
  if (endpoints != nullptr) endpoints->renderPull(render);

  // 3.-5. Period timestamp: continues by one period, or jumps to the clock.
  const uint64_t clockFrames = TimerManager_frames(word, rate);
  uint64_t ts;
  if (ld(tm->resync) != 0) {
    st(tm->resync, 0);
    // From tt itself: the word's cleared low bits can put it a frame
    // before a grid line that tt has reached.
    ts = TimerManager_gridFrames(TimerManager_frames(tt, rate), frames);
  } else {
    ts = ld(tm->periodTs) + static_cast<uint64_t>(frames);
    const auto moved =
        static_cast<int32_t>(static_cast<uint32_t>(word) - static_cast<uint32_t>(ld(tm->lastInt.periodWord)));
    const int64_t movedAbs = moved < 0 ? -static_cast<int64_t>(moved) : moved;
    if (movedAbs >= kLastIntMinStepNs) {
      TimerManager_updateLastInterrupt(
          tm, LastInterruptRecord{word, static_cast<uint32_t>(ts), static_cast<int32_t>(clockFrames - ts)});
    }
  }
  st(tm->periodTs, ts);
  RtpAudio_prefetchCapture(*rtp, static_cast<uint32_t>(ts));

  // 6. Render side processing.
  TimerManager_testTone(engine, render, 0);
  PhyCard_applyGainMute(render, phy->phyGainRx, phy->phyMuteRx);
  PhyCard_meter(&phy->meterRx, render, rate);

  // 7.-8. Network transmit.
  uint64_t t0 = nowNs(engine);
  st(rtp->mediaClockNow, TimerManager_frames(t0 + ptp, rate));
  RtpAudio_transmitStep(engine, render, static_cast<uint32_t>(ts));
  uint64_t t1 = nowNs(engine);
  raise(tm->nsCost_dspToRtp, static_cast<int64_t>(t1 - t0));
  st(rtp->mediaClockNow, TimerManager_frames(t1 + ptp, rate));

  // 9. Capture block: the rings (or the loopback) fill it, after what has
  // arrived for them but still waits for a late receive thread.
  if (engine->plat.transport != nullptr) engine->plat.transport->receivePending();
  const AudioBlock capture =
      PhyCard_block(phy, phy->captureRing, tx, (index + static_cast<uint32_t>(ld(phy->captureLead))) & mask);
  t0 = nowNs(engine);
  st(rtp->mediaClockNow, TimerManager_frames(t0 + ptp, rate));
  RtpAudio_captureFill(engine, capture, static_cast<uint32_t>(ts));
  if (ld(tm->isRxDirectTx) != 0) copyRenderToCapture(render, capture);
  t1 = nowNs(engine);
  raise(tm->nsCost_rtpToDsp, static_cast<int64_t>(t1 - t0));

  // 10.-11. Capture side processing, then the endpoints take it.
  TimerManager_testTone(engine, capture, 1);
  PhyCard_applyGainMute(capture, phy->phyGainTx, phy->phyMuteTx);
  PhyCard_meter(&phy->meterTx, capture, rate);
  if (endpoints != nullptr) endpoints->capturePush(capture);

  // 12. A render period that no stream fills must be silent next time round.
  std::memset(render.first, 0, static_cast<size_t>(render.frameNum) * static_cast<size_t>(render.strideBytes));
}

// 48000 Hz / 48 frames: 1000 periods/s, P = 1000000 ns, timer (1000000 +
// 10000) / 100 = 10100 units. 44100 / 48 = 918 periods/s: P = 1089324 ns,
// timer (1089324 + 10893) / 100 = 11002 units.
int64_t TimerManager_periodNs(int32_t sampleRate, int32_t frameNumPerPeriod) {
  if (frameNumPerPeriod <= 0 || sampleRate <= 0) return 0;
  const int32_t perSecond = sampleRate / frameNumPerPeriod;
  if (perSecond <= 0) return 0;
  return static_cast<int64_t>(1e9 / static_cast<double>(perSecond));
}

int64_t TimerManager_timerPeriod100ns(int32_t sampleRate, int32_t frameNumPerPeriod) {
  const int64_t p = TimerManager_periodNs(sampleRate, frameNumPerPeriod);
  return (p + p / 100) / 100;
}
