// The engine's platform on Linux: the monotonic clock, the timer thread and
// the UDP transport in one record, with the endpoint set supplied by the
// caller (it lives in the endpoints' own layer).
#pragma once

#include "driver/linux/LinuxClock.h"
#include "driver/linux/LinuxTimer.h"
#include "driver/linux/UdpTransport.h"
#include "myAes67Comm/EnginePlatform.h"

struct LinuxPlatform {
  LinuxClock clock;
  LinuxTimer timer;
  UdpTransport transport;
  EngineEndpoints* endpoints = nullptr;

  EnginePlatform platform() { return EnginePlatform{&clock, &timer, &transport, endpoints}; }
};
