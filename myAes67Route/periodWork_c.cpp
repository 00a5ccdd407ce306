#include "myAes67Route/periodWork_c.h"

// The sync pass is not built yet.
void periodWork_syncToKo(Dev&) {}
