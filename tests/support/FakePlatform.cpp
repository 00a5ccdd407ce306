/*
 * Builds the IPv4 and UDP headers by hand in network byte order, so that tests can feed the engine
 * datagrams without a socket.
 */
#include "support/FakePlatform.h"

std::vector<uint8_t> makeIpv4Udp(uint32_t srcIp, uint32_t dstIp, uint16_t dstPort, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> d(28 + payload.size());
  const size_t udpLen = 8 + payload.size();
  const size_t ipLen = 20 + udpLen;
  // Version 4 with a header of five 32-bit words, 20 bytes. A 4-byte payload gives udpLen 12 and
  // ipLen 32; both checksums stay zero.
  d[0] = 0x45;
  d[2] = static_cast<uint8_t>(ipLen >> 8);
  d[3] = static_cast<uint8_t>(ipLen);
  d[8] = 64;
  d[9] = 17;
  for (int i = 0; i < 4; ++i) {
    d[12 + i] = static_cast<uint8_t>(srcIp >> (24 - 8 * i));
    d[16 + i] = static_cast<uint8_t>(dstIp >> (24 - 8 * i));
  }
  d[20] = static_cast<uint8_t>(RTP_PORT >> 8);
  d[21] = static_cast<uint8_t>(RTP_PORT & 0xff);
  d[22] = static_cast<uint8_t>(dstPort >> 8);
  d[23] = static_cast<uint8_t>(dstPort);
  d[24] = static_cast<uint8_t>(udpLen >> 8);
  d[25] = static_cast<uint8_t>(udpLen);
  std::memcpy(d.data() + 28, payload.data(), payload.size());
  return d;
}
