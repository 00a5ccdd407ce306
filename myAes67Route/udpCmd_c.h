// UDP control protocol on port 9995: numeric level commands and JSON commands.
//
// Answers repeat the request: its text with the last character overwritten
// by ",", then "result", "reason" (failures only), the command's data keys
// and "}". They are built in place in the receive buffer and never exceed one
// unfragmented datagram (UDPCMD_ANSWER_MAX bytes of UDP payload):
//   - a request longer than UDPCMD_REQUEST_MAX is not acted on and gets no
//     answer (its echo plus the longest fixed tail could not be sent);
//   - an answer whose data do not fit is replaced by "fail" with
//     "answer too long" (getters only: setter answers carry no data);
//   - "setCustomStr" refuses ("invalid str") a text that "getCustomStr"
//     could not send back;
//   - list pages stop before an element that would not fit;
//   - a level command is echoed only when it is at most UDPCMD_ANSWER_MAX
//     bytes long (a longer datagram is passed on, and so gets no answer).
// Context: the daemon's only thread (main loop dispatch).
#pragma once

#include <cstddef>
#include <cstdint>

struct Dev;

inline constexpr size_t UDPCMD_ANSWER_MAX = 1472;  // 1500 - 20 (IPv4) - 8 (UDP)
// The tail a too-long answer needs after the request's text (last character
// overwritten): "result":"fail","reason":"answer too long"} is 43 bytes.
inline constexpr size_t UDPCMD_REQUEST_MAX = UDPCMD_ANSWER_MAX - 43;  // 1429
inline constexpr int UDPCMD_LIST_MARGIN = 100;
inline constexpr int UDPCMD_STREAM_LIST_MARGIN = 200;

// "1110" .. "8880" followed by a channel index; true when taken and echoed.
bool udpCmd_handleLevel(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort);
// A JSON command; true when taken (answered).
bool udpCmd_handleJson(Dev& dev, char* buf, long len, uint32_t srcIp, uint16_t srcPort);
