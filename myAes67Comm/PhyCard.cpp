#include "myAes67Comm/PhyCard.h"

// Placeholder bodies; the engine core replaces them.
void PhyCard_init(PhyCard*, uint8_t*, uint8_t*) {}
bool PhyCard_formatCheck(PhyCard*) { return false; }
void PhyCard_reset(PhyCard*) {}
AudioBlock PhyCard_block(const PhyCard*, uint8_t*, int32_t, uint32_t) { return AudioBlock{}; }
void PhyCard_applyGainMute(const AudioBlock&, const int32_t*, const uint8_t*) {}
void PhyCard_meter(LevelMeter*, const AudioBlock&, int32_t) {}
