// Stands in for the audio endpoints until the shared-memory endpoints are
// wired in: it accepts the registration counts the real set accepts (even,
// 2..64 each) and moves no audio.
#pragma once

#include "myAes67Comm/EnginePlatform.h"

class PlaceholderEndpoints final : public EngineEndpoints {
 public:
  void setSampleRate(int32_t) override {}
  bool registerEndpoints(int32_t renderChNum, int32_t captureChNum) override;
  void renderPull(const AudioBlock&) override {}
  void capturePush(const AudioBlock&) override {}
};
