// Crafted PTP (IEEE 1588-2008) messages for the follower's tests.
#pragma once

#include <cstdint>
#include <vector>

struct PtpMsgSpec {
  uint8_t type = 0;      // 0 Sync, 8 Follow_Up
  bool twoStep = false;  // flagField bit 1 of byte 6
  uint16_t seq = 0;
  uint64_t sec = 0;  // 48 bits
  uint32_t ns = 0;
  uint8_t version = 2;
  uint8_t transportSpecific = 0;  // upper nibble of byte 0
  size_t len = 44;
};

inline std::vector<uint8_t> ptpMsg(const PtpMsgSpec& s) {
  std::vector<uint8_t> m(s.len < 44 ? 44 : s.len, 0);
  m[0] = static_cast<uint8_t>(s.transportSpecific << 4 | (s.type & 0x0f));
  m[1] = s.version;
  m[2] = 0;
  m[3] = 44;  // messageLength
  m[4] = 0;   // domain
  m[6] = s.twoStep ? 0x02 : 0x00;
  m[7] = 0x08;                                                                                  // ptpTimescale
  for (int i = 0; i < 8; ++i) m[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(0x10 + i);   // correction
  for (int i = 0; i < 8; ++i) m[20 + static_cast<size_t>(i)] = static_cast<uint8_t>(0xc0 + i);  // clockIdentity
  m[28] = 0;
  m[29] = 1;  // portNumber
  m[30] = static_cast<uint8_t>(s.seq >> 8);
  m[31] = static_cast<uint8_t>(s.seq);
  m[32] = s.type == 8 ? 2 : 0;  // controlField
  m[33] = 0xfd;                 // logMessageInterval -3
  for (int i = 0; i < 6; ++i) m[34 + static_cast<size_t>(i)] = static_cast<uint8_t>(s.sec >> (40 - 8 * i));
  for (int i = 0; i < 4; ++i) m[40 + static_cast<size_t>(i)] = static_cast<uint8_t>(s.ns >> (24 - 8 * i));
  m.resize(s.len);
  return m;
}
