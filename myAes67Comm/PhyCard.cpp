#include "myAes67Comm/PhyCard.h"

#include <cstring>

#include "myAes67Comm/PhyKernels.h"
#include "myAes67Comm/Relaxed.h"

void PhyCard_init(PhyCard* phy, uint8_t* renderArea, uint8_t* captureArea) {
  std::memset(phy, 0, sizeof(*phy));
  if (renderArea != nullptr) std::memset(renderArea, 0, PHY_RING_AREA_BYTES);
  if (captureArea != nullptr) std::memset(captureArea, 0, PHY_RING_AREA_BYTES);
  phy->phyRx = 2;
  phy->phyTx = 2;
  phy->sampleRate = 48000;
  phy->frameNumPerPeriod = 48;
  phy->captureLead = 1;
  phy->renderRing = renderArea;
  phy->captureRing = captureArea;
  phy->formatCheck = PhyCard_formatCheck;
  phy->resetHook = PhyCard_reset;
}

// Largest power of two not above n (n >= 1).
static uint32_t floorPow2(uint32_t n) {
  uint32_t p = 1;
  while (p <= n / 2) p *= 2;
  return p;
}

// Worked example: 2 + 2 channels at 48 frames -> a period is 2 * 48 * 4 = 384
// bytes, 98304 / 384 = 256 periods, ringMask 255. 64 channels at 480 frames
// need 122880 bytes per period: not even one fits, so the check fails.
bool PhyCard_formatCheck(PhyCard* phy) {
  const int64_t rx = sonvex::ld(phy->phyRx);
  const int64_t tx = sonvex::ld(phy->phyTx);
  const int64_t rate = sonvex::ld(phy->sampleRate);
  const int64_t frames = sonvex::ld(phy->frameNumPerPeriod);
  if ((rx == 0 && tx == 0) || rate == 0 || frames == 0) return false;
  // Negative shapes cannot come from a well-formed command; refuse them
  // instead of letting them turn into huge ring sizes.
  if (rx < 0 || tx < 0 || rate < 0 || frames < 0) return false;

  const int64_t rxPeriodBytes = rx * frames * 4;
  const int64_t txPeriodBytes = tx * frames * 4;
  const int64_t largerBytes = rxPeriodBytes >= txPeriodBytes ? rxPeriodBytes : txPeriodBytes;
  int64_t periods = PHY_RING_AREA_BYTES / largerBytes;
  if (periods > PHY_MAX_PERIODS) periods = PHY_MAX_PERIODS;
  // No period fits: ringMask becomes 0xffffffff and fails below.
  const uint32_t ringMask = periods >= 1 ? floorPow2(static_cast<uint32_t>(periods)) - 1u : 0xffffffffu;
  sonvex::st(phy->ringMask, ringMask);
  sonvex::st(phy->periodWord, 0);

  if (phy->renderRing == nullptr || phy->captureRing == nullptr) return false;
  if (ringMask > static_cast<uint32_t>(PHY_MAX_PERIODS - 1)) return false;
  const int64_t ringPeriods = static_cast<int64_t>(ringMask) + 1;
  if ((ringPeriods & (ringPeriods - 1)) != 0) return false;
  if (rxPeriodBytes * ringPeriods > PHY_RING_AREA_BYTES) return false;
  if (txPeriodBytes * ringPeriods > PHY_RING_AREA_BYTES) return false;
  if (rx > PHY_MAX_CH_NUM || tx > PHY_MAX_CH_NUM) return false;
  if (rate > MAX_SAMPLE_RATE) return false;
  return true;
}

void PhyCard_reset(PhyCard* phy) {
  phy->renderRing = nullptr;
  phy->captureRing = nullptr;
}

AudioBlock PhyCard_block(const PhyCard* phy, uint8_t* ring, int32_t chNum, uint32_t period) {
  const int32_t frames = sonvex::ld(phy->frameNumPerPeriod);
  AudioBlock b{};
  b.chNum = chNum;
  b.frameNum = frames;
  b.strideBytes = chNum * 4;
  const size_t offset = static_cast<size_t>(period) * static_cast<size_t>(frames) * static_cast<size_t>(chNum) * 4u;
  b.first = reinterpret_cast<int32_t*>(ring + offset);
  return b;
}

static inline int32_t* frameAt(const AudioBlock& block, int32_t f) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(block.first) +
                                    static_cast<ptrdiff_t>(f) * block.strideBytes);
}

// Gains and mutes are read once per block: a command that changes them takes
// effect at the next period, which is what "read where used" means here.
void PhyCard_applyGainMute(const AudioBlock& block, const int32_t* gains, const uint8_t* mutes) {
  const int32_t chNum = block.chNum < PHY_MAX_CH_NUM ? block.chNum : PHY_MAX_CH_NUM;
  if (chNum <= 0 || block.first == nullptr || block.frameNum <= 0) return;
  int32_t gain[PHY_MAX_CH_NUM];
  bool anyWork = false;
  bool saturate = false;
  for (int32_t c = 0; c < chNum; ++c) {
    // A muted channel multiplies by 0. Unity needs no special case inside
    // the loop: (s * 2^20) >> 20 is s; a block at unity is skipped whole.
    gain[c] = sonvex::ld(mutes[c]) != 0 ? 0 : sonvex::ld(gains[c]);
    if (gain[c] != PHY_GAIN_UNITY) anyWork = true;
    if (gain[c] < 0 || gain[c] > PHY_GAIN_UNITY) saturate = true;
  }
  if (!anyWork) return;
  PhyKernels_gain(
      GainArgs{reinterpret_cast<uint8_t*>(block.first), block.strideBytes, block.frameNum, chNum, gain, saturate});
}

// Window W = base / 40 frames (1200 at 48000 Hz for the phy meters, 120 for
// the network meters with base 4800). A window may end inside a block (44100
// Hz: W = 1102, not a multiple of 48), so the block is taken in pieces that
// end at window boundaries.
void PhyCard_meter(LevelMeter* meter, const AudioBlock& block, int32_t windowBase) {
  const int32_t chNum = block.chNum < PHY_MAX_CH_NUM ? block.chNum : PHY_MAX_CH_NUM;
  if (chNum <= 0 || block.first == nullptr) return;
  int32_t window = windowBase / 40;
  if (window < 1) window = 1;
  int32_t count = meter->frameCount;
  if (count < 0 || count >= window) count = 0;
  int32_t f = 0;
  while (f < block.frameNum) {
    int32_t piece = window - count;
    if (piece > block.frameNum - f) piece = block.frameNum - f;
    PhyKernels_meter(
        MeterArgs{reinterpret_cast<const uint8_t*>(frameAt(block, f)), block.strideBytes, piece, chNum, meter->acc});
    f += piece;
    count += piece;
    if (count == window) {
      for (int32_t c = 0; c < chNum; ++c) {
        sonvex::st(meter->level[c], static_cast<uint32_t>(meter->acc[c] / static_cast<uint64_t>(window)));
        meter->acc[c] = 0;
      }
      count = 0;
    }
  }
  meter->frameCount = count;
}
