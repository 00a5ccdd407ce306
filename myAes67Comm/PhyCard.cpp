#include "myAes67Comm/PhyCard.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "myAes67Comm/Relaxed.h"

void PhyCard_init(PhyCard* phy, uint8_t* renderArea, uint8_t* captureArea) {
  std::memset(phy, 0, sizeof(*phy));
  if (renderArea != nullptr) std::memset(renderArea, 0, PHY_RING_AREA_BYTES);
  if (captureArea != nullptr) std::memset(captureArea, 0, PHY_RING_AREA_BYTES);
  phy->phyRx = 2;
  phy->phyTx = 2;
  phy->sampleRate = 48000;
  phy->frameNumPerPeriod = 48;
  phy->captureLead = 1;
  phy->renderRing = renderArea;
  phy->captureRing = captureArea;
  phy->formatCheck = PhyCard_formatCheck;
  phy->resetHook = PhyCard_reset;
}

// Largest power of two not above n (n >= 1).
static uint32_t floorPow2(uint32_t n) {
  uint32_t p = 1;
  while (p <= n / 2) p *= 2;
  return p;
}

// Worked example: 2 + 2 channels at 48 frames -> a period is 2 * 48 * 4 = 384
// bytes, 98304 / 384 = 256 periods, ringMask 255. 64 channels at 480 frames
// need 122880 bytes per period: not even one fits, so the check fails.
bool PhyCard_formatCheck(PhyCard* phy) {
  const int64_t rx = sonvex::ld(phy->phyRx);
  const int64_t tx = sonvex::ld(phy->phyTx);
  const int64_t rate = sonvex::ld(phy->sampleRate);
  const int64_t frames = sonvex::ld(phy->frameNumPerPeriod);
  if ((rx == 0 && tx == 0) || rate == 0 || frames == 0) return false;
  // Negative shapes cannot come from a well-formed command; refuse them
  // instead of letting them turn into huge ring sizes.
  if (rx < 0 || tx < 0 || rate < 0 || frames < 0) return false;

  const int64_t rxPeriodBytes = rx * frames * 4;
  const int64_t txPeriodBytes = tx * frames * 4;
  const int64_t largerBytes = rxPeriodBytes >= txPeriodBytes ? rxPeriodBytes : txPeriodBytes;
  int64_t periods = PHY_RING_AREA_BYTES / largerBytes;
  if (periods > PHY_MAX_PERIODS) periods = PHY_MAX_PERIODS;
  // No period fits: ringMask becomes 0xffffffff and fails below.
  const uint32_t ringMask = periods >= 1 ? floorPow2(static_cast<uint32_t>(periods)) - 1u : 0xffffffffu;
  sonvex::st(phy->ringMask, ringMask);
  sonvex::st(phy->periodWord, 0);

  if (phy->renderRing == nullptr || phy->captureRing == nullptr) return false;
  if (ringMask > static_cast<uint32_t>(PHY_MAX_PERIODS - 1)) return false;
  const int64_t ringPeriods = static_cast<int64_t>(ringMask) + 1;
  if ((ringPeriods & (ringPeriods - 1)) != 0) return false;
  if (rxPeriodBytes * ringPeriods > PHY_RING_AREA_BYTES) return false;
  if (txPeriodBytes * ringPeriods > PHY_RING_AREA_BYTES) return false;
  if (rx > PHY_MAX_CH_NUM || tx > PHY_MAX_CH_NUM) return false;
  if (rate > MAX_SAMPLE_RATE) return false;
  return true;
}

void PhyCard_reset(PhyCard* phy) {
  phy->renderRing = nullptr;
  phy->captureRing = nullptr;
}

AudioBlock PhyCard_block(const PhyCard* phy, uint8_t* ring, int32_t chNum, uint32_t period) {
  const int32_t frames = sonvex::ld(phy->frameNumPerPeriod);
  AudioBlock b{};
  b.chNum = chNum;
  b.frameNum = frames;
  b.strideBytes = chNum * 4;
  const size_t offset = static_cast<size_t>(period) * static_cast<size_t>(frames) * static_cast<size_t>(chNum) * 4u;
  b.first = reinterpret_cast<int32_t*>(ring + offset);
  return b;
}

static inline int32_t* frameAt(const AudioBlock& block, int32_t f) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(block.first) +
                                    static_cast<ptrdiff_t>(f) * block.strideBytes);
}

// The per-sample loops run 3072 samples per block at 64 channels, four times
// a period. They are written so that the compiler vectorizes the channel
// loop, and built once more for AVX2 and AVX-512 CPUs, picked per call (a
// cached CPU flag, no lock). The results are identical: integer arithmetic.
namespace {

struct GainArgs {
  uint8_t* first;
  int32_t strideBytes;
  int32_t frames;
  int32_t chNum;
  const int32_t* gain;
  bool saturate;  // false when every gain is in 0 .. unity: no result can leave int32
};

struct MeterArgs {
  const uint8_t* first;  // first frame of the piece
  int32_t strideBytes;
  int32_t frames;
  int32_t chNum;
  uint64_t* acc;
};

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
SONVEX_TARGET("avx2") inline __m256i gain8(__m256i s, __m256i g) {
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
SONVEX_TARGET("avx2") void gainLoopAvx2(const GainArgs& a) {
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

int cpuLevel() {
  // 2: AVX-512, 1: AVX2, 0: baseline. The CPU model is filled in by the
  // runtime's constructor; reading it is a plain load.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw")) {
    return 2;
  }
  return __builtin_cpu_supports("avx2") ? 1 : 0;
}
#endif

void gainBaseline(const GainArgs& a) { gainKernel(a); }
void meterBaseline(const MeterArgs& a) { meterKernel(a); }

void runGain(const GainArgs& a) {
#ifdef SONVEX_MULTIVERSION
  switch (cpuLevel()) {
    case 2:
      return gainAvx512(a);
    case 1:
      return gainAvx2(a);
    default:
      break;
  }
#endif
  gainBaseline(a);
}

void runMeter(const MeterArgs& a) {
#ifdef SONVEX_MULTIVERSION
  switch (cpuLevel()) {
    case 2:
      return meterAvx512(a);
    case 1:
      return meterAvx2(a);
    default:
      break;
  }
#endif
  meterBaseline(a);
}

}  // namespace

// Gains and mutes are read once per block: a command that changes them takes
// effect at the next period, which is what "read where used" means here.
void PhyCard_applyGainMute(const AudioBlock& block, const int32_t* gains, const uint8_t* mutes) {
  const int32_t chNum = block.chNum < PHY_MAX_CH_NUM ? block.chNum : PHY_MAX_CH_NUM;
  if (chNum <= 0 || block.first == nullptr || block.frameNum <= 0) return;
  int32_t gain[PHY_MAX_CH_NUM];
  bool anyWork = false;
  bool saturate = false;
  for (int32_t c = 0; c < chNum; ++c) {
    // A muted channel multiplies by 0. Unity needs no special case inside
    // the loop: (s * 2^20) >> 20 is s; a block at unity is skipped whole.
    gain[c] = sonvex::ld(mutes[c]) != 0 ? 0 : sonvex::ld(gains[c]);
    if (gain[c] != PHY_GAIN_UNITY) anyWork = true;
    if (gain[c] < 0 || gain[c] > PHY_GAIN_UNITY) saturate = true;
  }
  if (!anyWork) return;
  runGain(GainArgs{reinterpret_cast<uint8_t*>(block.first), block.strideBytes, block.frameNum, chNum, gain, saturate});
}

// Window W = base / 40 frames (1200 at 48000 Hz for the phy meters, 120 for
// the network meters with base 4800). A window may end inside a block (44100
// Hz: W = 1102, not a multiple of 48), so the block is taken in pieces that
// end at window boundaries.
void PhyCard_meter(LevelMeter* meter, const AudioBlock& block, int32_t windowBase) {
  const int32_t chNum = block.chNum < PHY_MAX_CH_NUM ? block.chNum : PHY_MAX_CH_NUM;
  if (chNum <= 0 || block.first == nullptr) return;
  int32_t window = windowBase / 40;
  if (window < 1) window = 1;
  int32_t count = meter->frameCount;
  if (count < 0 || count >= window) count = 0;
  int32_t f = 0;
  while (f < block.frameNum) {
    int32_t piece = window - count;
    if (piece > block.frameNum - f) piece = block.frameNum - f;
    runMeter(MeterArgs{reinterpret_cast<const uint8_t*>(frameAt(block, f)), block.strideBytes, piece, chNum,
                       meter->acc});
    f += piece;
    count += piece;
    if (count == window) {
      for (int32_t c = 0; c < chNum; ++c) {
        sonvex::st(meter->level[c], static_cast<uint32_t>(meter->acc[c] / static_cast<uint64_t>(window)));
        meter->acc[c] = 0;
      }
      count = 0;
    }
  }
  meter->frameCount = count;
}
