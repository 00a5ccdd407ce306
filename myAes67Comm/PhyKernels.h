// The per-sample kernels of the period step: gain and mute, and the sums of
// the level meter. They run 3072 samples per block at 64 channels, four
// times a period, and are written so that the compiler vectorizes the
// channel loop; on x86-64 they are built once more for AVX2 and AVX-512,
// and the variant is chosen once at start (CpuFeatures.h). The variants'
// results are identical: integer arithmetic.
// Context: the period step (no locks, no system calls).
#pragma once

#include <cstdint>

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

enum class PhyKernelLevel : int { baseline = 0, avx2 = 1, avx512 = 2 };

// The variant that PhyKernels_gain and PhyKernels_meter run: the best this
// build and CPU have.
PhyKernelLevel PhyKernels_level();

// Every sample s of channel c in the frames becomes (s * gain[c]) >> 20,
// clamped to int32 when saturate is set.
void PhyKernels_gain(const GainArgs& a);
// acc[c] += the sum over the frames of (s >> 16)^2 for channel c.
void PhyKernels_meter(const MeterArgs& a);

// The same by a given variant, at most PhyKernels_level(): for the tests that
// hold each variant to the baseline.
void PhyKernels_gainAt(PhyKernelLevel level, const GainArgs& a);
void PhyKernels_meterAt(PhyKernelLevel level, const MeterArgs& a);
