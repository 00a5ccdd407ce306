#include "myAes67Comm/PhyKernels.h"

#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "myAes67Comm/CpuFeatures.h"

namespace {

// 32 x 32 -> 64-bit product, arithmetic shift by 20, saturated. The clamp is
// done on the product (p >> 20 > INT32_MAX exactly when p >= 2^51, <
// INT32_MIN when p < -2^51); the low 32 bits of the shifted value then do not
// depend on the shift's sign fill, so a logical shift gives the same result
// and vectorizes without AVX-512.
template <bool kSaturate>
[[gnu::always_inline]] inline int32_t gainSample(int32_t sample, int32_t gain) {
  int64_t p = static_cast<int64_t>(sample) * static_cast<int64_t>(gain);
  if constexpr (kSaturate) {
    constexpr int64_t kTop = int64_t{1} << 51;
    p = p > kTop - 1 ? kTop - 1 : p;
    p = p < -kTop ? -kTop : p;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(p) >> 20));
}

// The arguments are copied to locals first: the sample stores could alias
// the argument record, which would keep the loops from vectorizing.
template <bool kSaturate>
[[gnu::always_inline]] inline void gainLoop(const GainArgs& a) {
  const int32_t* __restrict gain = a.gain;
  uint8_t* const first = a.first;
  const ptrdiff_t stride = a.strideBytes;
  const int32_t frames = a.frames;
  const int32_t chNum = a.chNum;
  for (int32_t f = 0; f < frames; ++f) {
    int32_t* __restrict s = reinterpret_cast<int32_t*>(first + f * stride);
    for (int32_t c = 0; c < chNum; ++c) s[c] = gainSample<kSaturate>(s[c], gain[c]);
  }
}

[[gnu::always_inline]] inline void gainKernel(const GainArgs& a) {
  if (a.saturate) {
    gainLoop<true>(a);
  } else {
    gainLoop<false>(a);
  }
}

// Channels c0 .. chNum - 1 one by one.
[[gnu::always_inline]] inline void meterTail(const MeterArgs& a, int32_t c0) {
  uint64_t* __restrict acc = a.acc;
  const uint8_t* const first = a.first;
  const ptrdiff_t stride = a.strideBytes;
  for (int32_t c = c0; c < a.chNum; ++c) {
    uint64_t sum = 0;
    for (int32_t f = 0; f < a.frames; ++f) {
      const int32_t h = reinterpret_cast<const int32_t*>(first + f * stride)[c] >> 16;
      sum += static_cast<uint32_t>(h * h);
    }
    acc[c] += sum;
  }
}

// Channels in groups of 16 whose sums stay in registers across the frames
// (two vector registers with AVX-512), then the rest one by one.
[[gnu::always_inline]] inline void meterKernel(const MeterArgs& a) {
  constexpr int32_t kGroup = 16;
  uint64_t* __restrict acc = a.acc;
  const uint8_t* const first = a.first;
  const ptrdiff_t stride = a.strideBytes;
  const int32_t frames = a.frames;
  const int32_t chNum = a.chNum;
  int32_t c0 = 0;
  for (; c0 + kGroup <= chNum; c0 += kGroup) {
    uint64_t sum[kGroup] = {};
    int32_t f = 0;
    // Three squares of at most 2^30 still fit 32 bits: add them narrow,
    // widen once per three frames.
    for (; f + 3 <= frames; f += 3) {
      const int32_t* __restrict s0 = reinterpret_cast<const int32_t*>(first + f * stride) + c0;
      const int32_t* __restrict s1 = reinterpret_cast<const int32_t*>(first + (f + 1) * stride) + c0;
      const int32_t* __restrict s2 = reinterpret_cast<const int32_t*>(first + (f + 2) * stride) + c0;
      for (int32_t k = 0; k < kGroup; ++k) {
        const int32_t h0 = s0[k] >> 16;
        const int32_t h1 = s1[k] >> 16;
        const int32_t h2 = s2[k] >> 16;
        sum[k] += static_cast<uint32_t>(h0 * h0) + static_cast<uint32_t>(h1 * h1) + static_cast<uint32_t>(h2 * h2);
      }
    }
    for (; f < frames; ++f) {
      const int32_t* __restrict s = reinterpret_cast<const int32_t*>(first + f * stride) + c0;
      for (int32_t k = 0; k < kGroup; ++k) {
        const int32_t h = s[k] >> 16;
        sum[k] += static_cast<uint32_t>(h * h);
      }
    }
    for (int32_t k = 0; k < kGroup; ++k) acc[c0 + k] += sum[k];
  }
  meterTail(a, c0);
}

#if defined(__x86_64__) && !defined(SONVEX_NO_MULTIVERSION)
#define SONVEX_MULTIVERSION 1
#if defined(__clang__)
#define SONVEX_TARGET(t) __attribute__((target(t)))
#else
#define SONVEX_TARGET(t) __attribute__((target(t), optimize("O3")))
#endif
SONVEX_TARGET("avx512f,avx512dq,avx512vl,avx512bw") void gainAvx512(const GainArgs& a) { gainKernel(a); }
// AVX2 has no 64-bit arithmetic shift or 64-bit min/max, and the compiler's
// own vector code for the loop above is slow there. By hand: the even and odd
// lanes are multiplied apart (vpmuldq), clamped on the product, and bits
// 20..51 of each product are put back in place.
template <bool kSaturate>
SONVEX_TARGET("avx2")
inline __m256i gain8(__m256i s, __m256i g) {
  __m256i even = _mm256_mul_epi32(s, g);
  __m256i odd = _mm256_mul_epi32(_mm256_shuffle_epi32(s, 0xF5), _mm256_shuffle_epi32(g, 0xF5));
  if constexpr (kSaturate) {
    const __m256i hi = _mm256_set1_epi64x((int64_t{1} << 51) - 1);
    const __m256i lo = _mm256_set1_epi64x(-(int64_t{1} << 51));
    even = _mm256_blendv_epi8(even, hi, _mm256_cmpgt_epi64(even, hi));
    even = _mm256_blendv_epi8(even, lo, _mm256_cmpgt_epi64(lo, even));
    odd = _mm256_blendv_epi8(odd, hi, _mm256_cmpgt_epi64(odd, hi));
    odd = _mm256_blendv_epi8(odd, lo, _mm256_cmpgt_epi64(lo, odd));
  }
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 20), _mm256_slli_epi64(odd, 12), 0xAA);
}

template <bool kSaturate>
SONVEX_TARGET("avx2")
void gainLoopAvx2(const GainArgs& a) {
  const int32_t* __restrict gain = a.gain;
  uint8_t* const first = a.first;
  const ptrdiff_t stride = a.strideBytes;
  const int32_t frames = a.frames;
  const int32_t chNum = a.chNum;
  const int32_t vecCh = chNum & ~7;
  for (int32_t f = 0; f < frames; ++f) {
    int32_t* __restrict s = reinterpret_cast<int32_t*>(first + f * stride);
    for (int32_t c = 0; c < vecCh; c += 8) {
      const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gain + c));
      __m256i* p = reinterpret_cast<__m256i*>(s + c);
      _mm256_storeu_si256(p, gain8<kSaturate>(_mm256_loadu_si256(p), g));
    }
    for (int32_t c = vecCh; c < chNum; ++c) s[c] = gainSample<kSaturate>(s[c], gain[c]);
  }
}

SONVEX_TARGET("avx2") void gainAvx2(const GainArgs& a) {
  if (a.saturate) {
    gainLoopAvx2<true>(a);
  } else {
    gainLoopAvx2<false>(a);
  }
}
SONVEX_TARGET("avx512f,avx512dq,avx512vl,avx512bw") void meterAvx512(const MeterArgs& a) { meterKernel(a); }
// The square of the top half by vpmaddwd: with the low 16 bits cleared, each
// 32-bit lane gives 0 * 0 + h * h, h = s >> 16. Same grouping as above:
// three frames summed in 32 bits, then widened.
SONVEX_TARGET("avx2") inline __m256i square8(const uint8_t* p) {
  const __m256i x = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                     _mm256_set1_epi32(static_cast<int32_t>(0xFFFF0000u)));
  return _mm256_madd_epi16(x, x);
}

SONVEX_TARGET("avx2") inline __m256i widenAdd(__m256i acc, __m128i narrow) {
  return _mm256_add_epi64(acc, _mm256_cvtepu32_epi64(narrow));
}

SONVEX_TARGET("avx2") void meterAvx2(const MeterArgs& a) {
  constexpr int32_t kGroup = 16;
  uint64_t* __restrict acc = a.acc;
  const uint8_t* const first = a.first;
  const ptrdiff_t stride = a.strideBytes;
  const int32_t frames = a.frames;
  int32_t c0 = 0;
  for (; c0 + kGroup <= a.chNum; c0 += kGroup) {
    const uint8_t* const col = first + c0 * 4;
    __m256i w0 = _mm256_setzero_si256();  // channels c0 .. c0 + 3
    __m256i w1 = _mm256_setzero_si256();  // c0 + 4 .. c0 + 7
    __m256i w2 = _mm256_setzero_si256();  // c0 + 8 .. c0 + 11
    __m256i w3 = _mm256_setzero_si256();  // c0 + 12 .. c0 + 15
    for (int32_t f = 0; f < frames; f += 3) {
      const uint8_t* row = col + f * stride;
      __m256i lo = square8(row);
      __m256i hi = square8(row + 32);
      if (f + 1 < frames) {
        lo = _mm256_add_epi32(lo, square8(row + stride));
        hi = _mm256_add_epi32(hi, square8(row + stride + 32));
      }
      if (f + 2 < frames) {
        lo = _mm256_add_epi32(lo, square8(row + 2 * stride));
        hi = _mm256_add_epi32(hi, square8(row + 2 * stride + 32));
      }
      w0 = widenAdd(w0, _mm256_castsi256_si128(lo));
      w1 = widenAdd(w1, _mm256_extracti128_si256(lo, 1));
      w2 = widenAdd(w2, _mm256_castsi256_si128(hi));
      w3 = widenAdd(w3, _mm256_extracti128_si256(hi, 1));
    }
    __m256i* out = reinterpret_cast<__m256i*>(acc + c0);
    _mm256_storeu_si256(out, _mm256_add_epi64(_mm256_loadu_si256(out), w0));
    _mm256_storeu_si256(out + 1, _mm256_add_epi64(_mm256_loadu_si256(out + 1), w1));
    _mm256_storeu_si256(out + 2, _mm256_add_epi64(_mm256_loadu_si256(out + 2), w2));
    _mm256_storeu_si256(out + 3, _mm256_add_epi64(_mm256_loadu_si256(out + 3), w3));
  }
  meterTail(a, c0);
}
#endif

void gainBaseline(const GainArgs& a) { gainKernel(a); }
void meterBaseline(const MeterArgs& a) { meterKernel(a); }

PhyKernelLevel levelOf(const CpuFeatures& cpu) {
#ifdef SONVEX_MULTIVERSION
  if (cpu.avx512) return PhyKernelLevel::avx512;
  if (cpu.avx2) return PhyKernelLevel::avx2;
#else
  (void)cpu;
#endif
  return PhyKernelLevel::baseline;
}

const PhyKernelLevel s_level = levelOf(CpuFeatures_get());

}  // namespace

PhyKernelLevel PhyKernels_level() { return s_level; }

void PhyKernels_gainAt(PhyKernelLevel level, const GainArgs& a) {
#ifdef SONVEX_MULTIVERSION
  switch (level) {
    case PhyKernelLevel::avx512:
      return gainAvx512(a);
    case PhyKernelLevel::avx2:
      return gainAvx2(a);
    default:
      break;
  }
#else
  (void)level;
#endif
  gainBaseline(a);
}

void PhyKernels_meterAt(PhyKernelLevel level, const MeterArgs& a) {
#ifdef SONVEX_MULTIVERSION
  switch (level) {
    case PhyKernelLevel::avx512:
      return meterAvx512(a);
    case PhyKernelLevel::avx2:
      return meterAvx2(a);
    default:
      break;
  }
#else
  (void)level;
#endif
  meterBaseline(a);
}

void PhyKernels_gain(const GainArgs& a) { PhyKernels_gainAt(s_level, a); }
void PhyKernels_meter(const MeterArgs& a) { PhyKernels_meterAt(s_level, a); }
