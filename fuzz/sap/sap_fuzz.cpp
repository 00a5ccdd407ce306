// Arbitrary datagrams into the SAP receiver: no crash, no read past the end,
// and a taken announcement is always a valid stream description.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "myAes67Route/sap.h"

namespace {

struct Entry {
  sdpInfo sdp;
  int32_t slot;
};

bool entryInUse(const void* e) { return static_cast<const Entry*>(e)->slot >= 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that AddressSanitizer catches reads past size.
  std::unique_ptr<uint8_t[]> d(new uint8_t[size == 0 ? 1 : size]);
  if (size) std::memcpy(d.get(), data, size);

  SapAnnounce a;
  const bool taken = Sap_parse(d.get(), size, &a);
  if (taken && (!Sap_isValidSdp(a.sdp) || a.reason[0] != '\0')) std::abort();
  if (std::strlen(a.name) > SAP_NAME_MAX_CHARS || std::strlen(a.gmClkId) > SAP_CLK_ID_CHARS) std::abort();

  // The announced stream is held: the receiver must update exactly it.
  Entry table[2] = {{sdpInfo{}, -1}, {a.sdp, 0}};
  table[1].sdp.srcIp ^= 1;
  const SapRxTable t{table, sizeof(Entry), offsetof(Entry, sdp), 2, entryInUse};
  const int updated = Sap_receive(d.get(), size, t);
  if (updated != (taken ? 1 : -1)) std::abort();
  if (taken && std::memcmp(&table[1].sdp, &a.sdp, sizeof(sdpInfo)) != 0) std::abort();

  // What we announce must be taken back by our own receiver, unless the name
  // holds a marker: its s= line comes before the real one (" L" in a name is
  // read from the name, by the receiver's rules).
  bool nameHasMarker = false;
  for (const char* m : {" L", "c=IN IP4 ", "m=audio ", "a=ptime:", "a=ts-refclk:ptp=IEEE1588-2008:", "a=mediaclk:direct="}) {
    nameHasMarker = nameHasMarker || std::strstr(a.name, m) != nullptr;
  }
  if (taken && a.sampleRate > 0 && !nameHasMarker) {
    uint8_t packet[SAP_MAX_DATAGRAM];
    const size_t n = Sap_buildPacket(packet, sizeof packet, (a.flags & 0x04) != 0, a.sdp, a.name, a.sampleRate,
                                     a.pFrameNum > 0 ? a.pFrameNum : 48, a.gmClkId);
    if (n == 0) std::abort();
    SapAnnounce back;
    if (!Sap_parse(packet, n, &back)) std::abort();
    sdpInfo want = a.sdp;
    want.rtpTsOffset = 0;  // we always announce direct=0
    if (std::memcmp(&back.sdp, &want, sizeof want) != 0) std::abort();
  }
  return 0;
}
