// What the CPU offers the vector kernels (PhyKernels, RtpRxKernels). One way
// to ask for all of them: the record is read once, and each kernel file
// copies what it needs into a constant of its own at start and branches on
// that constant per call. That costs one predictable branch in the period
// step, no CPU query and no call through a pointer, and lets a one-
// instruction kernel (a prefetch) stay inline.
// Context: any; the first call reads the CPU (in practice during static
// initialisation), later ones a plain load.
#pragma once

struct CpuFeatures {
  bool avx512;  // F, DQ, VL and BW: what the AVX-512 variants are built for
  bool avx2;
  bool ssse3Sse41;  // PSHUFB and PEXTRD
  bool prefetchW;   // PREFETCHW
};

const CpuFeatures& CpuFeatures_get();
