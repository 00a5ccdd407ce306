// The periodic driver sync: makes the driver's stream tables and maps equal to
// the route table and brings back activity and levels.
// Context: the daemon's only thread (periodic work, every 500 ms).
#pragma once

struct Dev;

void periodWork_syncToKo(Dev& dev);
