// Arbitrary datagrams of the group socket into the discovery handler of a
// populated table: no crash, no read past the datagram, answers only to the
// sender, and the table keeps its rules.
#include <memory>

#include "DiscoFuzzKit.h"
#include "myAes67Route/discovery_c.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= ROUTE_RX_BUF_BYTES) return 0;  // the main loop never delivers more
  static Dev dev;
  dev = discofuzz::populated();
  // An exact-size copy with its terminating 0, as the main loop hands it on.
  std::unique_ptr<char[]> buf(new char[size + 1]);
  if (size) std::memcpy(buf.get(), data, size);
  buf[size] = 0;
  discofuzz::s_sent = 0;
  const uint32_t sender = discofuzz::ip4(10, 0, 0, 99);
  discovery_handle(dev, buf.get(), static_cast<long>(size), sender, 9996);
  if (discofuzz::s_sent > 1) std::abort();
  if (discofuzz::s_sent == 1 && discofuzz::s_lastIp != sender) std::abort();
  discofuzz::checkTable(dev);
  if (std::strcmp(dev.devId, discofuzz::populated().devId) != 0) std::abort();
  return 0;
}
