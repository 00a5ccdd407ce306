// The engine's platform-free core on the fake platform, in this process: as
// SonvexAudio holds it, loaded and asked as its control socket answers, but
// without a process, a socket or a network. Header only: the fuzz targets
// and the benches use it too (with tests/support/FakePlatform.cpp).
//
//   EngineOnFake e;                          // loaded, stopped
//   EXPECT_EQ(e.start(), "");                // 2 + 2 channels on 127.0.0.1, running
//   EXPECT_EQ(e.call(R"({"ops":"getDeviceStatus"})"), ...);
//
// Everything runs on the caller's thread; the fake timer fires only when a
// test fires it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "driver/TimerManager.h"
#include "myAes67Comm/Engine.h"
#include "myAes67Comm/Msg.h"
#include "support/EngineSetup.h"
#include "support/FakePlatform.h"

struct EngineOnFake {
  FakePlatform fake;
  std::unique_ptr<Engine> engine = std::make_unique<Engine>();  // ~800 KB: never on the stack
  std::unique_ptr<char[]> payload = std::make_unique<char[]>(MSG_PAYLOAD_BYTES);
  std::unique_ptr<char[]> answer = std::make_unique<char[]>(MSG_ANSWER_BYTES);

  // endpoints, when given, replace the fake platform's (they must outlive
  // this: the stop at the end still calls them).
  explicit EngineOnFake(EngineEndpoints* endpoints = nullptr) { load(endpoints); }
  ~EngineOnFake() { TimerManager_stop(engine.get()); }
  EngineOnFake(const EngineOnFake&) = delete;
  EngineOnFake& operator=(const EngineOnFake&) = delete;

  Engine* get() { return engine.get(); }
  Engine* operator->() { return engine.get(); }

  // A freshly loaded engine, as at the process start (again: the transport
  // closed, the defaults back). endpoints, when given, replace the fake
  // platform's.
  void load(EngineEndpoints* endpoints = nullptr) {
    fake.transport.opened = false;
    EnginePlatform p = fake.platform();
    if (endpoints != nullptr) p.endpoints = endpoints;
    TimerManager_init(engine.get(), p);
  }

  // One request answered as the control socket answers it: its length in
  // out, or -1 when it does not fit cap.
  int exchange(const char* request, char* out, size_t cap) {
    const int n = respond(request);
    if (n < 0 || static_cast<size_t>(n) > cap) return -1;
    std::memcpy(out, answer.get(), static_cast<size_t>(n));
    return n;
  }
  // The answer text; "" when there is none.
  std::string call(const std::string& request) {
    const int n = respond(request.c_str());
    return n < 0 ? "" : std::string(answer.get(), static_cast<size_t>(n));
  }
  // The shape set directly, as the core's own tests set it (no requests).
  void shape(int32_t rx, int32_t tx, int32_t rate = 48000, int32_t frames = 48) {
    engine->phy.phyRx = rx;
    engine->phy.phyTx = tx;
    engine->phy.sampleRate = rate;
    engine->phy.frameNumPerPeriod = frames;
  }
  // The two status steps, stopped to running.
  bool stepToRunning() { return TimerManager_stepStatus(engine.get()) && TimerManager_stepStatus(engine.get()); }

  // The set-up as an engine process gets it, on 127.0.0.1 unless s names
  // another address: "" when it runs, else what failed.
  std::string start(const EngineSetup& s = {}) {
    return Kit_setUp([this](const std::string& r) { return call(r); }, s, "127.0.0.1");
  }

 private:
  // The answer in answer; its length, -1 when none was built.
  int respond(const char* request) {
    payload[0] = 0;
    answer[0] = 0;
    const bool ok = Msg_device_handleJson(engine.get(), request, payload.get(), MSG_PAYLOAD_BYTES);
    return Msg_buildRespond(answer.get(), MSG_ANSWER_BYTES, ok, engine->reason, payload.get(),
                            static_cast<int>(std::strlen(payload.get())));
  }
};
