#include "myAes67Comm/Engine.h"

// Placeholder body; the transmit path replaces it.
void RtpAudio_transmitStep(Engine*, const AudioBlock&, uint32_t) {}
