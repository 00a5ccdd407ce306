// UDP control protocol on port 9995: numeric level commands and JSON commands.
// Context: the daemon's only thread (main loop dispatch).
#pragma once

#include <cstdint>

struct Dev;

// "1110" .. "8880" followed by a channel index; true when taken and echoed.
bool udpCmd_handleLevel(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort);
// A JSON command; true when taken (answered).
bool udpCmd_handleJson(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort);
