#include "myAes67Comm/CpuFeatures.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

CpuFeatures detect() {
  CpuFeatures f{};
#if defined(__x86_64__)
  // The runtime fills the CPU model in a constructor; a caller in another
  // constructor may come first, so ask it to do so now (it does so once).
  __builtin_cpu_init();
  f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.ssse3Sse41 = __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
  // CPUID 8000_0001h ECX bit 8: clang's builtin has no name for it.
  unsigned a = 0, b = 0, c = 0, d = 0;
  f.prefetchW = __get_cpuid(0x80000001u, &a, &b, &c, &d) != 0 && (c & (1u << 8)) != 0;
#endif
  return f;
}

}  // namespace

const CpuFeatures& CpuFeatures_get() {
  static const CpuFeatures features = detect();
  return features;
}
