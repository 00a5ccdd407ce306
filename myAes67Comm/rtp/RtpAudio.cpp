#include "myAes67Comm/rtp/RtpAudio.h"

// Placeholder bodies; the engine core replaces them.
bool sdpInfo_isActive(const sdpInfo&) { return false; }
void RtpAudio_init(RtpAudio*) {}
void RtpAudio_start(RtpAudio*, int32_t, const AudioBlock&, int32_t) {}
