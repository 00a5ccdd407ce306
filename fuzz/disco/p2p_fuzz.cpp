// Arbitrary datagrams of the control socket into the negotiation handler of
// a populated table: answers are built in place within the receive buffer,
// sent only to the sender, and the table keeps its rules.
#include <memory>

#include "DiscoFuzzKit.h"
#include "myAes67Route/p2p_c.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= ROUTE_RX_BUF_BYTES) return 0;
  static Dev dev;
  dev = discofuzz::populated();
  // Exactly the receive buffer: an answer written past it is caught.
  std::unique_ptr<char[]> buf(new char[ROUTE_RX_BUF_BYTES]);
  if (size) std::memcpy(buf.get(), data, size);
  buf[size] = 0;
  discofuzz::s_sent = 0;
  const uint32_t sender = discofuzz::ip4(10, 0, 0, 99);
  p2p_handle(dev, buf.get(), static_cast<long>(size), sender, 9995);
  if (discofuzz::s_sent > 1) std::abort();
  if (discofuzz::s_sent == 1 && discofuzz::s_lastIp != sender) std::abort();
  discofuzz::checkTable(dev);
  return 0;
}
