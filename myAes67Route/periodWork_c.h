// The periodic driver sync: makes the driver's stream tables and maps equal to
// the route table and brings back activity and levels. Each pass reads the
// driver back and sets only what differs, so a settled table costs reads only
// and a restarted driver (maps -1) is restored in one pass.
// Context: the daemon's only thread (periodic work, every 500 ms).
#pragma once

#include <cstdint>

struct Dev;
struct SdpRx;
struct SdpTx;

void periodWork_syncToKo(Dev& dev);

// ---- pieces of the pass (pure) ----

// Gain in dB to the driver's factor (20 fraction bits): 10^(dB/20) * 1048576
// in double precision, truncated toward zero; 0 dB -> 1048576, -6 dB ->
// 525532. Held within 0 .. INT32_MAX (NaN gives 0).
int32_t periodWork_gainFactor(float db);
// Mean square of the top 16 bits to dB: 20 log10((sqrt(level) / 0.70710677) /
// 32768); a full-scale sine reads about 0 dB, level 0 gives minus infinity.
float periodWork_levelDb(uint32_t level);
// True when the driver's slot (drv) differs from the route entry: sdpInfo,
// the entry's first chNum channel ids, or dstMac. A route entry with a
// non-zero dstIp and dstMac 00-00-00-00-00-nn (nn non-zero) counts as equal.
bool periodWork_txDiffers(const SdpTx& route, const SdpTx& drv);
bool periodWork_rxDiffers(const SdpRx& route, const SdpRx& drv);
// The transmit channel map of the local loopback: wanted[t] = k when RTP
// channel k takes transmit channel t of this device (the highest k wins),
// else -1; 64 entries.
void periodWork_loopbackMap(const Dev& dev, int32_t* wanted);
