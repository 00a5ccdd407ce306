// The virtual sound card as the endpoints see it: channel counts, rate,
// period, the two interleaved period rings, gains, mutes and level meters.
#pragma once

#include <cstdint>

#include "myAes67Comm/Limits.h"

// One period of one interleaved ring: channel c of frame f lives at
// first + f * strideBytes + 4 * c.
struct AudioBlock {
  int32_t chNum;
  int32_t frameNum;
  int32_t* first;
  int32_t strideBytes;
};

struct LevelMeter {
  int32_t frameCount;
  uint64_t acc[PHY_MAX_CH_NUM];
  uint32_t level[PHY_MAX_CH_NUM];  // mean square in (1/32768 FS)^2, 0 .. 2^30
};

struct PhyCard {
  uint64_t periodWord;  // low 10 bits: period index; rest: period time in ns
  int32_t phyRx;        // render channels
  int32_t phyTx;        // capture channels
  int32_t sampleRate;
  int32_t frameNumPerPeriod;
  uint8_t* renderRing;   // PHY_RING_AREA_BYTES
  uint8_t* captureRing;  // PHY_RING_AREA_BYTES
  uint32_t ringMask;
  int32_t captureLead;
  int32_t phyGainRx[PHY_MAX_CH_NUM];  // 20 fraction bits; 1048576 is unity
  int32_t phyGainTx[PHY_MAX_CH_NUM];
  uint8_t phyMuteRx[PHY_MAX_CH_NUM];
  uint8_t phyMuteTx[PHY_MAX_CH_NUM];
  LevelMeter meterRx;  // render side
  LevelMeter meterTx;  // capture side
  uint8_t hasChRemap;
  int32_t chRemapArrRx[PHY_MAX_CH_NUM];
  int32_t chRemapArrTx[PHY_MAX_CH_NUM];
  bool (*formatCheck)(PhyCard*);
  void (*resetHook)(PhyCard*);
};

inline constexpr int32_t PHY_GAIN_UNITY = 1 << 20;

// Load defaults: zero everything, 2 + 2 channels, 48000 Hz, 48 frames,
// capture lead 1, the ring areas given, hooks set.
void PhyCard_init(PhyCard* phy, uint8_t* renderArea, uint8_t* captureArea);

// Validates the shape and sets ringMask. Context: control request (start step).
bool PhyCard_formatCheck(PhyCard* phy);

// Clears both ring pointers (driver unload).
void PhyCard_reset(PhyCard* phy);

// Block of period p of a ring with chNum channels.
AudioBlock PhyCard_block(const PhyCard* phy, uint8_t* ring, int32_t chNum, uint32_t period);

// In place, per frame and channel. Context: period step.
void PhyCard_applyGainMute(const AudioBlock& block, const int32_t* gains, const uint8_t* mutes);

// Accumulates one block into the meter with window windowBase / 40 frames.
// Context: period step.
void PhyCard_meter(LevelMeter* meter, const AudioBlock& block, int32_t windowBase);
