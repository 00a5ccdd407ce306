#include "myAes67Route/udpCmd_c.h"

// The command set is not built yet: nothing is taken, so nothing is answered.
bool udpCmd_handleLevel(Dev&, char*, long, uint32_t, uint16_t) { return false; }
bool udpCmd_handleJson(Dev&, char*, long, uint32_t, uint16_t) { return false; }
