#include "myAes67Comm/Engine.h"

// Placeholder bodies; the receive path replaces them.
void RtpAudio_captureFill(Engine*, const AudioBlock&, uint32_t) {}
bool RtpAudio_receive(Engine*, const uint8_t*, size_t) { return false; }
