// The receive path's sample kernels against the definition (the sample's
// big-endian bytes at the top of the engine word, the rest zero): every
// sample size, run lengths around the 16-byte step, sources at every byte
// offset from a vector's alignment, packed and strided, and the byte-shuffle
// variant by itself where the CPU has it.
#include "myAes67Comm/rtp/RtpRxKernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using StoreFn = void (*)(const uint8_t* src, int32_t strideBytes, int32_t n, int32_t* dst);

struct Kernel {
  const char* name;
  int sbn;
  StoreFn store;
  bool packedOnly;  // takes only samples back to back
};

#ifdef SONVEX_RX_SHUFFLE
template <int SBN>
void shuffled(const uint8_t* src, int32_t, int32_t n, int32_t* dst) {
  rtpkernels::storePacked<SBN>(src, n, dst);
}
#endif

std::vector<Kernel> kernels() {
  std::vector<Kernel> k = {
      {"run L8", 1, &rtpkernels::storeRun<1>, false},        {"run L16", 2, &rtpkernels::storeRun<2>, false},
      {"run L24", 3, &rtpkernels::storeRun<3>, false},       {"run L32", 4, &rtpkernels::storeRun<4>, false},
      {"scalar L16", 2, &rtpkernels::storeScalar<2>, false}, {"scalar L24", 3, &rtpkernels::storeScalar<3>, false},
  };
#ifdef SONVEX_RX_SHUFFLE
  if (rtpkernels::kShuffle) {
    k.push_back({"shuffle L16", 2, &shuffled<2>, true});
    k.push_back({"shuffle L24", 3, &shuffled<3>, true});
    k.push_back({"shuffle L32", 4, &shuffled<4>, true});
  }
#endif
  return k;
}

uint32_t want(const uint8_t* p, int sbn) {
  uint32_t v = 0;
  for (int b = 0; b < sbn; ++b) v |= static_cast<uint32_t>(p[b]) << (24 - 8 * b);
  return v;
}

}  // namespace

TEST(RtpRxKernels, EveryKernelAgreesWithTheDefinitionAtAnyLengthAndAlignment) {
  constexpr int32_t kGuard = 4;
  for (const Kernel& k : kernels()) {
    for (const int32_t extra : {0, 1, 5}) {  // bytes between samples beyond the sample
      if (k.packedOnly && extra != 0) continue;
      const int32_t stride = k.sbn + extra;
      for (const int32_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 15, 16, 17, 31, 47, 48, 49, 64}) {
        for (int32_t offset = 0; offset < 16; ++offset) {
          SCOPED_TRACE(::testing::Message() << k.name << " stride " << stride << " n " << n << " offset " << offset);
          // The source ends exactly at the last sample, so that ASan sees a read past it.
          const size_t bytes = n == 0 ? 0 : static_cast<size_t>((n - 1) * stride + k.sbn);
          auto mem = std::make_unique<uint8_t[]>(static_cast<size_t>(offset) + bytes + 1);
          uint8_t* src = mem.get() + offset;
          for (size_t i = 0; i < bytes; ++i) src[i] = static_cast<uint8_t>(0x9Eu * (i + 1) ^ (i >> 3) ^ 0x5Au);
          std::vector<int32_t> dst(static_cast<size_t>(n + 2 * kGuard), 0x3C3C3C3C);
          k.store(src, stride, n, dst.data() + kGuard);
          for (int32_t i = 0; i < kGuard; ++i) {
            ASSERT_EQ(dst[static_cast<size_t>(i)], 0x3C3C3C3C) << "before the run";
            ASSERT_EQ(dst[static_cast<size_t>(kGuard + n + i)], 0x3C3C3C3C) << "after the run";
          }
          for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(static_cast<uint32_t>(dst[static_cast<size_t>(kGuard + i)]),
                      want(src + static_cast<ptrdiff_t>(i) * stride, k.sbn))
                << "sample " << i;
          }
        }
      }
    }
  }
}
