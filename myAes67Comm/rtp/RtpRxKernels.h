// The receive path's kernels: network samples into ring frames, and the
// prefetch of the ring lines about to be stored to. On x86-64 a block of
// one channel is turned around by byte shuffles and the lines are asked for
// with PREFETCHW where the CPU has them (CpuFeatures.h: chosen once at
// start). Inline here, so that the receive handler's loops keep them inline.
// Context: the receive handler (receive thread or period step).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "myAes67Comm/CpuFeatures.h"
#include "myAes67Comm/Relaxed.h"
#include "myAes67Comm/rtp/RtpWire.h"

namespace rtpkernels {

using rtpwire::getSample;
using sonvex::st;

// n network samples, strideBytes apart, into n ring frames from dst on (no
// wrap inside).
template <int SBN>
inline void storeScalar(const uint8_t* src, int32_t strideBytes, int32_t n, int32_t* dst) {
  for (int32_t i = 0; i < n; ++i) st(dst[i], getSample<SBN>(src + static_cast<ptrdiff_t>(i) * strideBytes));
}

#if defined(__x86_64__) && !defined(SONVEX_NO_MULTIVERSION)
#define SONVEX_RX_SHUFFLE 1
// A block of one channel (unicast: samples back to back) is turned around
// by byte shuffles, 16 bytes a step: each sample's bytes go to the top of its
// 32-bit lane and the rest is zero, as getSample does. The lanes go to the
// ring one by one from the register, as relaxed atomic stores like every
// other ring write (the capture fill reads the rings from another thread); a
// detour through memory cost more than the shuffles saved. A step reads 16
// bytes, so the last samples, whose step would read past the block, go one
// by one.
__attribute__((target("sse4.1"))) inline void storeLanes(__m128i v, int32_t* dst) {
  st(dst[0], _mm_cvtsi128_si32(v));
  st(dst[1], _mm_extract_epi32(v, 1));
  st(dst[2], _mm_extract_epi32(v, 2));
  st(dst[3], _mm_extract_epi32(v, 3));
}

template <int SBN>
__attribute__((target("sse4.1"))) inline void storePacked(const uint8_t* src, int32_t n, int32_t* dst) {
  constexpr int32_t kPerStep = SBN == 2 ? 8 : 4;
  int32_t i = 0;
  for (; i * SBN + 16 <= n * SBN; i += kPerStep) {  // its samples lie within the 16 bytes read
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<ptrdiff_t>(i) * SBN));
    if constexpr (SBN == 2) {
      const __m128i lo = _mm_setr_epi8(-1, -1, 1, 0, -1, -1, 3, 2, -1, -1, 5, 4, -1, -1, 7, 6);
      const __m128i hi = _mm_setr_epi8(-1, -1, 9, 8, -1, -1, 11, 10, -1, -1, 13, 12, -1, -1, 15, 14);
      storeLanes(_mm_shuffle_epi8(v, lo), dst + i);
      storeLanes(_mm_shuffle_epi8(v, hi), dst + i + 4);
    } else if constexpr (SBN == 3) {
      const __m128i m = _mm_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9);
      storeLanes(_mm_shuffle_epi8(v, m), dst + i);
    } else {
      const __m128i m = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
      storeLanes(_mm_shuffle_epi8(v, m), dst + i);
    }
  }
  storeScalar<SBN>(src + static_cast<ptrdiff_t>(i) * SBN, SBN, n - i, dst + i);
}

// Chosen once at start.
inline const bool kShuffle = CpuFeatures_get().ssse3Sse41;
#endif

template <int SBN>
inline void storeRun(const uint8_t* src, int32_t strideBytes, int32_t n, int32_t* dst) {
#ifdef SONVEX_RX_SHUFFLE
  if constexpr (SBN > 1) {
    if (strideBytes == SBN && kShuffle) return storePacked<SBN>(src, n, dst);
  }
#endif
  storeScalar<SBN>(src, strideBytes, n, dst);
}

#if defined(__x86_64__) && !defined(SONVEX_NO_MULTIVERSION)
// PREFETCHW asks for a line in the state a store needs; without it a read
// prefetch still brings the line closer. Chosen once at start.
inline const bool kPrefetchW = CpuFeatures_get().prefetchW;
__attribute__((target("prfchw"))) inline void prefetchLineW(const int32_t* line) { __builtin_prefetch(line, 1); }
inline void prefetchLine(const int32_t* line) {
  if (kPrefetchW) {
    prefetchLineW(line);
  } else {
    __builtin_prefetch(line, 0);
  }
}
#else
inline void prefetchLine(const int32_t* line) { __builtin_prefetch(line, 1); }
#endif

}  // namespace rtpkernels
