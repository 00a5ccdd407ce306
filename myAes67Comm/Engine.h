// One engine: every record the driver keeps, in one place, so that two engines
// can live in one process (tests join two of them by an in-memory network).
#pragma once

#include <cstdint>

#include "myAes67Comm/EnginePlatform.h"
#include "myAes67Comm/Limits.h"
#include "myAes67Comm/PhyCard.h"
#include "myAes67Comm/TimerManager_c.h"
#include "myAes67Comm/rtp/RtpAudio.h"

// Driver-wide values kept for the control commands.
struct DriverValues {
  char ethName[128];  // address the transport is bound to; empty at load
  int32_t dspFromNet;
  int32_t dspToNet;
};

struct Engine {
  PhyCard phy;
  TimerManager tm;
  DriverValues drv;
  EnginePlatform plat;
  // Shared reason text: the last failure's message, never cleared.
  char reason[REASON_TEXT_BYTES];
  alignas(64) uint8_t renderArea[PHY_RING_AREA_BYTES];
  alignas(64) uint8_t captureArea[PHY_RING_AREA_BYTES];
};

// Engine init and shutdown are TimerManager_init / TimerManager_stop
// (driver/TimerManager.h).

// Reason text: "error at: file=%s func=%s line=%d msg=%s", cut at 1023 chars.
void Engine_reasonAt(Engine* engine, const char* file, const char* func, int line, const char* msg);
// Reason text: "error parsing key: %s".
void Engine_reasonKey(Engine* engine, const char* key);
