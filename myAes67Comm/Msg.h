// The driver's control request dispatch and answer envelope.
//
// One request is a NUL-terminated JSON object whose "ops" names one of the 69
// commands; every scalar value in both directions is a JSON string. A handler
// that answers data writes one JSON object into the payload buffer; a failing
// step leaves its message in the engine's reason text, which is never cleared.
// Context: control request (one at a time, under the control device's mutex).
#pragma once

#include <cstddef>

struct Engine;

inline constexpr size_t MSG_PAYLOAD_BYTES = 16384;
inline constexpr size_t MSG_ANSWER_BYTES = 16384;
inline constexpr size_t MSG_OPS_BYTES = 128;

// Runs one command. payload (payloadCap bytes, emptied by the caller) receives
// the getter's members; false is failure, with the reason in engine->reason.
bool Msg_device_handleJson(Engine* engine, const char* request, char* payload, size_t payloadCap);

// The flat answer object: "result" ("succ"/"fail"), on failure "reason", then
// the payload's members (its opening brace dropped). Returns the answer length
// without terminator, or -1 when it would not fit answerCap (answer emptied).
int Msg_buildRespond(char* answer, size_t answerCap, bool ok, const char* reason, const char* payload,
                     int payloadLength);
