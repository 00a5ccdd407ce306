// Msg_device_handleJson and the answer envelope on an engine record with the
// fake platform: arbitrary requests, a few per input so that sequences reach
// states (started engine, changed counts) that single requests do not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/TimerManager.h"
#include "myAes67Comm/Engine.h"
#include "myAes67Comm/Json.h"
#include "myAes67Comm/Msg.h"
#include "support/FakePlatform.h"

namespace {

struct World {
  FakePlatform fake;
  std::unique_ptr<Engine> engine = std::make_unique<Engine>();
  std::vector<char> payload = std::vector<char>(MSG_PAYLOAD_BYTES);
  std::vector<char> answer = std::vector<char>(MSG_ANSWER_BYTES);
};

void serve(World& w, const char* request) {
  w.payload[0] = '\0';
  w.answer[0] = '\0';
  const bool ok = Msg_device_handleJson(w.engine.get(), request, w.payload.data(), w.payload.size());
  const size_t plen = std::strlen(w.payload.data());
  if (plen >= w.payload.size()) std::abort();
  if (std::strlen(w.engine->reason) >= sizeof(w.engine->reason)) std::abort();
  const int n = Msg_buildRespond(w.answer.data(), w.answer.size(), ok, w.engine->reason, w.payload.data(),
                                 static_cast<int>(plen));
  // Every answer of the command set fits the 4096-byte room of the protocol
  // and is readable by the codec.
  if (n < 0 || n >= 4096) std::abort();
  char result[8];
  if (!Json_getValue(w.answer.data(), "result", result, sizeof(result))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  TimerManager_init(w.engine.get(), w.fake.platform());
  w.fake.transport.opened = false;
  serve(w, "{\"ops\":\"setEthName\",\"name\":\"127.0.0.1\"}");
  if (size > 0 && (data[0] & 1) != 0) {  // half the inputs on a running engine
    serve(w, "{\"ops\":\"stepDeviceStatus\"}");
    serve(w, "{\"ops\":\"stepDeviceStatus\"}");
  }
  // Requests separated by a NUL byte.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const char* p = text.data() + (size > 0 ? 1 : 0);
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4 && p < end; ++i) {
    serve(w, p);
    p += std::strlen(p) + 1;
  }
  w.fake.transport.sent.clear();
  return 0;
}
