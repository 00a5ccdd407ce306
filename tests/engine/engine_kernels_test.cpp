// Every variant of the period step's kernels (baseline, AVX2, AVX-512: those
// this CPU runs) against the definition, on channel counts and frame counts
// around the vector widths and on blocks that start off the vectors'
// alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "myAes67Comm/PhyKernels.h"

namespace {

struct Shape {
  int32_t ch, frames, padCh, offsetCh;  // padCh: stride beyond the channels; offsetCh: start past the aligned buffer
};

// Channel counts sit on and beside multiples of 8 and 16, so full vectors and leftover channels
// both occur. Offsets and pads count samples: {31, 5, 2, 7} starts 28 bytes in, with 33 samples
// from frame to frame.
const Shape kShapes[] = {
    {1, 1, 0, 0},   {1, 5, 0, 1},  {3, 3, 0, 3},   {7, 2, 1, 1},   {8, 4, 0, 0},    {9, 7, 0, 5},
    {15, 3, 0, 2},  {16, 1, 0, 1}, {16, 48, 0, 0}, {17, 47, 0, 3}, {31, 5, 2, 7},   {32, 6, 0, 1},
    {33, 49, 0, 0}, {47, 4, 0, 9}, {63, 3, 1, 1},  {64, 48, 0, 0}, {64, 47, 0, 15},
};

// Counts up from 0 to the level PhyKernels_level() reports, so the enum's values must stay
// consecutive, with each level below the reported one able to run on this CPU too.
std::vector<PhyKernelLevel> levels() {
  std::vector<PhyKernelLevel> out;
  for (int l = 0; l <= static_cast<int>(PhyKernels_level()); ++l) out.push_back(static_cast<PhyKernelLevel>(l));
  return out;
}

uint32_t next(uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed;
}

}  // namespace

TEST(PhyKernels, EveryVariantAgreesWithTheDefinition) {
  const std::vector<PhyKernelLevel> all = levels();
  EXPECT_GE(all.size(), 1u);
  for (const PhyKernelLevel level : all) {
    for (const Shape& sh : kShapes) {
      for (const bool saturate : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "level " << static_cast<int>(level) << " ch " << sh.ch << " frames " << sh.frames << " pad "
                     << sh.padCh << " offset " << sh.offsetCh << (saturate ? " saturated" : ""));
        const int32_t stride = sh.ch + sh.padCh;
        const size_t used = static_cast<size_t>(stride) * static_cast<size_t>(sh.frames);
        // Sixteen samples before and after the block hold random data, so a write just outside it
        // shows in the last loop.
        std::vector<int32_t> mem(16 + static_cast<size_t>(sh.offsetCh) + used + 16);
        // The level is not part of the seed, so each variant gets the same samples and gains for a
        // shape.
        uint32_t seed = static_cast<uint32_t>(sh.ch * 131 + sh.frames + (saturate ? 7 : 0));
        for (auto& x : mem) x = static_cast<int32_t>(next(seed));
        mem[16 + static_cast<size_t>(sh.offsetCh)] = INT32_MIN;
        const std::vector<int32_t> before = mem;
        int32_t* first = mem.data() + 16 + sh.offsetCh;
        int32_t gain[64];
        for (int32_t c = 0; c < sh.ch; ++c) {
          // Without saturation every gain is in 0 .. unity, as the caller promises.
          gain[c] = saturate ? static_cast<int32_t>(next(seed)) : static_cast<int32_t>(next(seed) % (1u << 20) + 1);
        }

        uint64_t acc[64];
        // Distinct start values show that the kernel adds to the sums it is given; the entries
        // past sh.ch must keep theirs.
        for (int32_t c = 0; c < 64; ++c) acc[c] = c;
        // The meter has to run and be checked before the gain, which rewrites in place the samples
        // that the expected sums are read from.
        PhyKernels_meterAt(level,
                           MeterArgs{reinterpret_cast<const uint8_t*>(first), stride * 4, sh.frames, sh.ch, acc});
        for (int32_t c = 0; c < sh.ch; ++c) {
          uint64_t want = static_cast<uint64_t>(c);
          for (int32_t f = 0; f < sh.frames; ++f) {
            const int64_t h = first[f * stride + c] >> 16;
            want += static_cast<uint64_t>(h * h);
          }
          ASSERT_EQ(acc[c], want) << "meter, channel " << c;
        }
        for (int32_t c = sh.ch; c < 64; ++c) ASSERT_EQ(acc[c], static_cast<uint64_t>(c)) << "meter beyond the channels";

        PhyKernels_gainAt(level,
                          GainArgs{reinterpret_cast<uint8_t*>(first), stride * 4, sh.frames, sh.ch, gain, saturate});
        for (size_t i = 0; i < mem.size(); ++i) {
          // For {31, 5, 2, 7} the block starts at index 23: index 54 gives 31, which is padding
          // and must be unchanged, and index 56 gives 33, channel 0 of frame 1. Negative values
          // are the samples ahead of the block.
          const ptrdiff_t at = static_cast<ptrdiff_t>(i) - (16 + sh.offsetCh);
          const bool inBlock = at >= 0 && at < static_cast<ptrdiff_t>(used) && at % stride < sh.ch;
          int64_t want = before[i];
          if (inBlock) {
            want = (static_cast<int64_t>(before[i]) * gain[at % stride]) >> 20;
            // Clamped for both settings: unsaturated gains are at most 2^20, so the clamp changes
            // nothing there.
            want = std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, want));
          }
          ASSERT_EQ(mem[i], want) << "gain, sample " << at << (inBlock ? "" : " (outside the block)");
        }
      }
    }
  }
}
