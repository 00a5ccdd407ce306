// The driver's command code in process, behind the daemon's request channel:
// each request goes to an engine on the fake platform (EngineOnFake), as the
// control device answers it, without a socket. For the fuzz target and the
// benches.
#pragma once

#include <cstring>

#include "myAes67Route/reqKo.h"
#include "support/EngineOnFake.h"

struct InProcEngine {
  static inline InProcEngine* s_self = nullptr;
  EngineOnFake rig;
  long requests = 0;
  long sets = 0;  // requests whose ops begins with "set"

  static int list(char (*paths)[REQKO_PATH_BYTES], int max) {
    if (max < 1) return 0;
    strcpy(paths[0], "in-process");
    return 1;
  }
  static int exchange(const char*, const char* request, char* out, size_t cap) {
    InProcEngine& s = *s_self;
    ++s.requests;
    if (strncmp(request, "{\"ops\":\"set", 11) == 0) ++s.sets;
    return s.rig.exchange(request, out, cap);
  }
  static inline const ReqKoChannel kChannel = {list, exchange};

  InProcEngine() {
    s_self = this;
    reqKo_forgetDevicePath();
    reqKo_setChannel(&kChannel);
  }
  ~InProcEngine() {
    reqKo_setChannel(nullptr);
    reqKo_forgetDevicePath();
    s_self = nullptr;
  }
  // Counts (channels per direction, stream slots per table), address, start;
  // requests of the test itself (not counted).
  bool start(int chNum, int ucastNum, int mcastNum) {
    EngineSetup s;
    s.phyRx = s.phyTx = chNum;
    s.ucastNumRx = s.ucastNumTx = ucastNum;
    s.mcastNumRx = s.mcastNumTx = mcastNum;
    return rig.start(s).empty();
  }
};
