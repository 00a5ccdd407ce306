#include "myAes67Route/p2p_c.h"

// The negotiation is not built yet.
void p2p_sendSetUcastTx(Dev&, int) {}
bool p2p_handle(Dev&, char*, long, uint32_t, uint16_t) { return false; }
