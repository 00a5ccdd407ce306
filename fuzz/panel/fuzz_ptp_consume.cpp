// The PTP intake on arbitrary datagrams: every datagram goes through
// ptp_consumeMsg with a receipt time taken from the input, in a state that
// lives across inputs (as in the panel), with outputs that touch what they get.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "panel/PtpCore.h"

namespace {
volatile uint64_t s_sink;
void onOffset(void*, int64_t us) { s_sink = s_sink + static_cast<uint64_t>(us); }
void onStatus(void*, void*, int32_t stepUs) { s_sink = s_sink + static_cast<uint32_t>(stepUs); }
void onDelayReq(void*, void*, const uint8_t* msg, size_t len) {
  for (size_t i = 0; i < len; ++i) s_sink = s_sink + msg[i];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PtpState st;
  st.out = PtpOutputs{onOffset, onStatus, onDelayReq, nullptr};
  // First 8 bytes: receipt time; the rest: one datagram, in a buffer of its
  // exact size so that any read past it is caught.
  uint64_t rxNs = 0;
  if (size >= 8) {
    std::memcpy(&rxNs, data, 8);
    data += 8;
    size -= 8;
  }
  std::vector<uint8_t> msg(data, data + size);
  if (size < PTP_MIN_INTAKE_BYTES) return 0;  // the intake drops these before consuming
  ptp_consumeMsg(st, nullptr, msg.data(), msg.size(), rxNs);
  return 0;
}
