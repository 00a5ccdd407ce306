// The driver's command code in process, behind the daemon's request channel:
// each request goes through Msg_device_handleJson and Msg_buildRespond on an
// engine with the fake platform, as the control device answers it, without a
// socket. For the fuzz target and the benches.
#pragma once

#include <cstring>
#include <memory>

#include "driver/TimerManager.h"
#include "myAes67Comm/Engine.h"
#include "myAes67Comm/Msg.h"
#include "myAes67Route/reqKo.h"
#include "support/FakePlatform.h"

struct InProcEngine {
  static inline InProcEngine* s_self = nullptr;
  FakePlatform fake;
  std::unique_ptr<Engine> engine = std::make_unique<Engine>();
  std::unique_ptr<char[]> payload = std::make_unique<char[]>(MSG_PAYLOAD_BYTES);
  std::unique_ptr<char[]> answer = std::make_unique<char[]>(MSG_ANSWER_BYTES);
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
    s.payload[0] = 0;
    s.answer[0] = 0;
    const bool ok = Msg_device_handleJson(s.engine.get(), request, s.payload.get(), MSG_PAYLOAD_BYTES);
    const int n = Msg_buildRespond(s.answer.get(), MSG_ANSWER_BYTES, ok, s.engine->reason, s.payload.get(),
                                   static_cast<int>(strlen(s.payload.get())));
    if (n < 0 || static_cast<size_t>(n) > cap) return -1;
    memcpy(out, s.answer.get(), static_cast<size_t>(n));
    return n;
  }
  static inline const ReqKoChannel kChannel = {list, exchange};

  InProcEngine() {
    s_self = this;
    TimerManager_init(engine.get(), fake.platform());
    reqKo_forgetDevicePath();
    reqKo_setChannel(&kChannel);
  }
  ~InProcEngine() {
    reqKo_setChannel(nullptr);
    reqKo_forgetDevicePath();
    s_self = nullptr;
  }
  // A request of the test itself (not counted).
  bool say(const char* request) {
    char out[REQKO_BUF_BYTES];
    const long before = requests, beforeSets = sets;
    const int n = exchange("", request, out, sizeof out - 1);
    requests = before;
    sets = beforeSets;
    if (n < 0) return false;
    out[n] = 0;
    return strstr(out, "\"result\":\"succ\"") != nullptr;
  }
  // Counts (channels per direction, stream slots per table), address, start.
  bool start(int chNum, int ucastNum, int mcastNum) {
    char t[256];
    snprintf(t, sizeof t, "{\"ops\":\"setChNum\",\"phyRx\":\"%d\",\"phyTx\":\"%d\",\"dspFromNet\":\"0\",\"dspToNet\":\"0\"}",
             chNum, chNum);
    bool ok = say(t);
    const char* nums[] = {"setUcastNumRx", "setUcastNumTx", "setMcastNumRx", "setMcastNumTx"};
    for (int k = 0; k < 4; ++k) {
      snprintf(t, sizeof t, "{\"ops\":\"%s\",\"num\":\"%d\"}", nums[k], k < 2 ? ucastNum : mcastNum);
      ok = say(t) && ok;
    }
    ok = say("{\"ops\":\"setEthName\",\"name\":\"127.0.0.1\"}") && ok;
    ok = say("{\"ops\":\"stepDeviceStatus\"}") && ok;
    ok = say("{\"ops\":\"stepDeviceStatus\"}") && ok;
    return ok;
  }
};
