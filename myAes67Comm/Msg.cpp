/*
 * Closes a complete envelope object first, then splices the payload's members over its closing
 * brace as plain bytes, without parsing them.
 */
#include "myAes67Comm/Msg.h"

#include <cstring>

#include "myAes67Comm/Json.h"

int Msg_buildRespond(char* answer, size_t answerCap, bool ok, const char* reason, const char* payload,
                     int payloadLength) {
  if (answer == nullptr || answerCap == 0) return -1;
  JsonOut o = JsonOut_open(answer, answerCap);
  JsonOut_string(o, "result", ok ? "succ" : "fail");
  if (!ok && reason != nullptr) JsonOut_string(o, "reason", reason);
  if (!JsonOut_close(o)) {
    answer[0] = '\0';
    return -1;
  }
  const size_t envelope = o.len;
  // Stopping below 1 also keeps payloadLength - 1 from wrapping to a huge size_t in the scan
  // below.
  if (payload == nullptr || payloadLength < 1) return static_cast<int>(envelope);

  // {"result":"succ"} + {"sampleRate":"48000"} -> {"result":"succ","sampleRate":"48000"}
  // The payload without its opening brace, never beyond its NUL.
  const size_t tail = strnlen(payload + 1, static_cast<size_t>(payloadLength) - 1);
  // The extra byte is the NUL: envelope 17 plus tail 21 in the example needs a capacity of 39 and
  // returns 38.
  if (envelope + tail + 1 > answerCap) {
    answer[0] = '\0';
    return -1;
  }
  // The payload's own last brace now closes the object.
  answer[envelope - 1] = ',';
  std::memcpy(answer + envelope, payload + 1, tail);
  answer[envelope + tail] = '\0';
  return static_cast<int>(envelope + tail);
}
