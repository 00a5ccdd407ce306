// Timer manager: state machine, tick and period step. Platform-free: it sees
// the clock, timer, transport and endpoints only through EnginePlatform.
#pragma once

#include <cstdint>

#include "myAes67Comm/Engine.h"

// Load defaults for every record (PhyCard, RtpAudio with dscp 34, the timer
// manager), allocates the timer with the tick as callback. Context: driver load.
void TimerManager_init(Engine* engine, const EnginePlatform& platform);

// Steps until stopped, runs the PhyCard reset hook, deletes the timer (waiting
// for a running tick) and closes the transport. Context: driver unload.
void TimerManager_stop(Engine* engine);

// One step of the state machine 0 -> 1 -> 2 -> 0; a failed step leaves the
// state and writes the reason text. Context: control request.
bool TimerManager_stepStatus(Engine* engine);

// Timer callback. A card with nothing to move parks the timer instead of
// stepping (driver/TimerPark). Context: timer thread.
void TimerManager_tick(Engine* engine);

// One period with time tt (ns, PTP offset included). Context: timer thread.
void TimerManager_periodStep(Engine* engine, uint64_t tt);

// What a tick does for lateness d (media frames past the start of the period
// after the last one run): the number of periods whose start has passed
// (0 for an early tick), or TM_TICK_RESYNC when the clock went more than
// three periods back or d is beyond the catch-up bound (at least three
// periods). Pure; the tick uses it. 48 frames, bound 144: d -24 -> 0,
// 0..47 -> 1, 48..95 -> 2, 96..143 -> 3, 144 -> 4, 145 -> resync.
inline constexpr int TM_TICK_RESYNC = -1;
int TimerManager_periodsForLateness(int64_t d, int32_t frameNumPerPeriod, int64_t catchUpFrames);

// Of the periods a late tick owes, how many it leaves for a second tick
// TM_PEER_GRACE_NS later: those whose peers' datagrams were due after the
// start of the period before the first owed one, that is while this card
// was held up too (or in the step a peer was running when it was). The
// capture of period T' reads what the peers sent at T' - latencyFrames; when
// the whole machine stalled, the peers send what they owe only as they
// resume, and a card that read those periods at once would find them empty.
// 0 unless owed > 1 and held is 0 (a tick that comes after a hold runs all it
// owes). Pure. 48 frames, latency 144: owed 2 -> 0, 3 -> 1, 4 -> 2;
// latency 96: owed 2 -> 1, 3 -> 2.
int TimerManager_periodsHeldForPeers(int owed, int32_t frameNumPerPeriod, int32_t latencyFrames, bool held);
inline constexpr uint64_t TM_PEER_GRACE_NS = 300000;
// A late tick (owing two periods or more) also holds the owed periods from
// the first whose capture still waits for a live peer's datagrams (a peer
// whose stall began before this card's); a tick after a hold runs the
// periods it owes oldest first while their capture has what the peers owe
// it, and holds the rest another grace while a live peer's datagrams are
// still on their way (its catch-up after the stall may take most of a
// millisecond), up to this long from the hold's first tick; then it runs all
// it owes. The held periods' own datagrams leave that much later.
inline constexpr uint64_t TM_PEER_HOLD_MOST_NS = 1200000;

// Catch-up bound of the tick in frames: the channel ring less one period,
// within half the period ring, at least three periods. Context: tick.
int64_t TimerManager_catchUpFrames(const Engine* engine);

// Earliest time in ns whose media clock frame count is frames (the inverse
// of TimerManager_frames). Any context.
uint64_t TimerManager_nsOfFrames(uint64_t frames, int32_t sampleRate);

// Start of the period of the media clock's grid of whole periods that holds
// clockFrames: a resync anchors the period timestamp there. Pure.
uint64_t TimerManager_gridFrames(uint64_t clockFrames, int32_t frameNumPerPeriod);

// The card's latency in media frames, render pull to capture push through
// the network (or the local route): a frame pulled at place f of the period
// step of media frame T is pushed at place f of the step of T + linkOffset -
// 2 periods. Before a start, the link offset that the start will use (at
// least four periods). Any context.
int32_t TimerManager_latencyFrames(const Engine* engine);

// Test tone into the block when isTx equals side (0 render, 1 capture) and
// phyChId is one of the block's channels; the phase runs on across periods.
// Context: period step.
void TimerManager_testTone(Engine* engine, const AudioBlock& block, uint8_t side);

// One cycle of the 2000 Hz test tone at 48000 Hz, 0.1 of full scale.
inline constexpr int TONE_TABLE_LEN = 24;
extern const int32_t TimerManager_toneTable[TONE_TABLE_LEN];

// Line of the start step's refusal when a channel ring is shorter than one
// period (e.g. 48000 Hz with 1000 frames per period).
inline constexpr int TM_LINE_RING_TOO_SHORT = 204;
// ... and when a period is shorter than 0.125 ms (a rate set after the packet
// size: 96000 Hz with 6 frames per period).
inline constexpr int TM_LINE_PERIOD_TOO_SHORT = 206;

// Tick period P in ns and the timer period in 100-ns units (about 1 % longer).
// 48000 Hz / 48 frames -> P 1000000, timer 10100; 44100 / 48 -> 11002.
int64_t TimerManager_periodNs(int32_t sampleRate, int32_t frameNumPerPeriod);
int64_t TimerManager_timerPeriod100ns(int32_t sampleRate, int32_t frameNumPerPeriod);
