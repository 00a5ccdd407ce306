#include "myAes67Route/discovery_c.h"

// Discovery messages are not built yet.
void discovery_sendIAmSonvex(Dev&, uint32_t, uint16_t) {}
void discovery_sendWhoIsSonvex(Dev&, const char*) {}
void discovery_lookupSources(Dev&) {}
bool discovery_handle(Dev&, char*, long, uint32_t, uint16_t) { return false; }
