#include "myAes67Route/sap_c.h"

// SAP and SDP are not built yet.
void sap_sendStream(Dev&, int, bool) {}
bool sap_handleRx(Dev&, char*, long, uint32_t, uint16_t) { return false; }
