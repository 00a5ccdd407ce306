// Per-block algorithms: gain and mute, the level meter, the test tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "EngineRig.h"

namespace {

// An interleaved block in a vector the test owns.
struct Block {
  // Samples lie frame by frame, all channels of frame 0 first. b points into this vector, so
  // resizing s or copying a Block would leave b.first aimed at the wrong memory.
  std::vector<int32_t> s;
  AudioBlock b{};
  Block(int32_t ch, int32_t frames, int32_t fill = 0)
      : s(static_cast<size_t>(ch) * static_cast<size_t>(frames), fill) {
    // Set in the body, once s has its storage. The last field is the stride in bytes, four per
    // sample and no padding, so a frame's channels sit next to each other as MeterModel::frame
    // needs.
    b = AudioBlock{ch, frames, s.data(), ch * 4};
  }
  int32_t& at(int32_t f, int32_t c) { return s[static_cast<size_t>(f * b.chNum + c)]; }
};

// Gains are fixed point with 20 fraction bits: the result is sample * gain shifted right by 20,
// rounded down and clamped to int32. Half of -1001 is -500.5 and gives -501. At 1048575 the sample
// 0x12345679 loses its own 2^20th part, 0x123 and a fraction, which rounding down makes 0x124:
// 0x12345555 is left.
TEST(GainMute, TableOfSamples) {
  constexpr int32_t U = PHY_GAIN_UNITY;
  const struct {
    const char* name;
    int32_t sample, gain;
    uint8_t mute;
    int32_t expect;
  } cases[] = {
      {"unity keeps max", INT32_MAX, U, 0, INT32_MAX},
      {"unity keeps min", INT32_MIN, U, 0, INT32_MIN},
      {"unity keeps low bits", 0x12345679, U, 0, 0x12345679},
      {"unity keeps -1", -1, U, 0, -1},
      {"1048575 changes 2^20", 1 << 20, U - 1, 0, (1 << 20) - 1},
      {"1048575 changes the low bits", 0x12345679, U - 1, 0, 0x12345555},
      {"1048575 shifts -1 arithmetically", -1, U - 1, 0, -1},
      {"1048575 on 1 gives 0", 1, U - 1, 0, 0},
      {"half", 1001, U / 2, 0, 500},
      {"half of a negative rounds down", -1001, U / 2, 0, -501},
      {"double saturates high", 0x40000000, 2 * U, 0, INT32_MAX},
      {"double saturates low", INT32_MIN, 2 * U, 0, INT32_MIN},
      {"double reaches min exactly", -0x40000000, 2 * U, 0, INT32_MIN},
      {"double just below the top", 0x3fffffff, 2 * U, 0, 0x7ffffffe},
      {"negative unity of min saturates high", INT32_MIN, -U, 0, INT32_MAX},
      {"largest gain on max saturates", INT32_MAX, INT32_MAX, 0, INT32_MAX},
      {"largest gain on min saturates", INT32_MIN, INT32_MAX, 0, INT32_MIN},
      {"gain 0 silences", 123456789, 0, 0, 0},
      {"mute with unity", 123456789, U, 1, 0},
      {"mute with double", INT32_MAX, 2 * U, 255, 0},
  };
  constexpr int32_t n = static_cast<int32_t>(sizeof(cases) / sizeof(cases[0]));
  static_assert(n <= PHY_MAX_CH_NUM);
  // One case per channel of one block, so a channel mix-up shows as well.
  Block blk(n, 4);
  int32_t gains[PHY_MAX_CH_NUM] = {};
  uint8_t mutes[PHY_MAX_CH_NUM] = {};
  for (int32_t c = 0; c < n; ++c) {
    gains[c] = cases[c].gain;
    mutes[c] = cases[c].mute;
    for (int32_t f = 0; f < 4; ++f) blk.at(f, c) = cases[c].sample;
  }
  PhyCard_applyGainMute(blk.b, gains, mutes);
  for (int32_t c = 0; c < n; ++c) {
    SCOPED_TRACE(cases[c].name);
    for (int32_t f = 0; f < 4; ++f) EXPECT_EQ(blk.at(f, c), cases[c].expect) << "frame " << f;
  }
}

TEST(GainMute, AllUnityBlockIsBitExact) {
  Block blk(64, 48);
  // The odd multiplier modulo 2^32 gives each of the 3072 samples a different value, so a sample
  // moved to the wrong place shows as well as a changed one.
  for (size_t i = 0; i < blk.s.size(); ++i) blk.s[i] = static_cast<int32_t>(0x9e3779b9u * static_cast<uint32_t>(i + 1));
  const std::vector<int32_t> before = blk.s;
  int32_t gains[PHY_MAX_CH_NUM];
  uint8_t mutes[PHY_MAX_CH_NUM] = {};
  for (auto& g : gains) g = PHY_GAIN_UNITY;
  PhyCard_applyGainMute(blk.b, gains, mutes);
  EXPECT_EQ(blk.s, before);
  // One channel just below unity must be scaled without touching its 63 neighbours. The step is
  // small but visible: at 1048575 every positive sample drops by at least 1.
  gains[17] = PHY_GAIN_UNITY - 1;
  PhyCard_applyGainMute(blk.b, gains, mutes);
  EXPECT_NE(blk.s, before);
  for (int32_t f = 0; f < 48; ++f) {
    for (int32_t c = 0; c < 64; ++c) {
      if (c != 17) {
        EXPECT_EQ(blk.at(f, c), before[static_cast<size_t>(f * 64 + c)]);
      }
    }
  }
}

// Random blocks against the definition, for gains that can and cannot leave
// the int32 range, odd channel counts included.
TEST(GainMute, AgreesWithDefinitionOnRandomBlocks) {
  const struct {
    const char* name;
    int32_t ch, gainLo, gainHi;
  } cases[] = {
      {"attenuation only, 37 channels", 37, 0, PHY_GAIN_UNITY},
      {"boost and attenuation, 64 channels", 64, 0, 4 * PHY_GAIN_UNITY},
      {"negative gains, 5 channels", 5, -2 * PHY_GAIN_UNITY, PHY_GAIN_UNITY},
      {"full range of gains, 16 channels", 16, INT32_MIN, INT32_MAX},
  };
  uint32_t seed = 99;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Block blk(c.ch, 48);
    for (auto& x : blk.s) x = static_cast<int32_t>(next());
    const std::vector<int32_t> before = blk.s;
    int32_t gains[PHY_MAX_CH_NUM] = {};
    uint8_t mutes[PHY_MAX_CH_NUM] = {};
    // Taken in 64 bits because the full range of gains spans 2^32 values, one more than a uint32_t
    // can hold. The 48-bit draw below is reduced by it, so both gainLo and gainHi can come up.
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(c.gainHi) - c.gainLo) + 1;
    for (int32_t ch = 0; ch < c.ch; ++ch) {
      gains[ch] = static_cast<int32_t>(c.gainLo + static_cast<int64_t>((uint64_t{next()} << 16 ^ next()) % span));
      mutes[ch] = ch % 7 == 3;
    }
    PhyCard_applyGainMute(blk.b, gains, mutes);
    for (int32_t f = 0; f < 48; ++f) {
      for (int32_t ch = 0; ch < c.ch; ++ch) {
        // The product of two int32 values is at most 2^62, so it fits before the shift; only then
        // is it clamped. Mute comes last and overrides whatever the gain gave.
        int64_t v = (static_cast<int64_t>(before[static_cast<size_t>(f * c.ch + ch)]) * gains[ch]) >> 20;
        v = std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, v));
        if (mutes[ch] != 0) v = 0;
        ASSERT_EQ(blk.at(f, ch), v) << "frame " << f << " channel " << ch << " gain " << gains[ch];
      }
    }
  }
}

// The meter by its definition, one frame at a time.
struct MeterModel {
  int32_t count = 0;
  uint64_t acc[PHY_MAX_CH_NUM] = {};
  uint32_t level[PHY_MAX_CH_NUM] = {};
  void frame(const int32_t* s, int32_t ch, int32_t window) {
    for (int32_t c = 0; c < ch; ++c) {
      // Only the top 16 bits count: INT32_MIN becomes -32768 and its square 2^30. A window of 1200
      // such frames sums to about 2^40, hence the 64-bit accumulators.
      const int64_t h = s[c] >> 16;
      acc[c] += static_cast<uint64_t>(h * h);
    }
    if (++count == window) {
      for (int32_t c = 0; c < ch; ++c) {
        level[c] = static_cast<uint32_t>(acc[c] / static_cast<uint64_t>(window));
        acc[c] = 0;
      }
      count = 0;
    }
  }
};

// The window is base / 40 frames, so 44100 gives 1102, which is 22 blocks of 48 and 46 frames
// more. Base 1600 gives 40 frames: the fifth block starts at count 32 and closes two windows,
// after 8 frames and after 48. Comparing count and levels after every block catches a window that
// ends in the wrong one.
TEST(LevelMeter, AgreesWithFrameByFrameModel) {
  const struct {
    const char* name;
    int32_t base, ch, frames, blocks;
  } cases[] = {
      {"phy meter 48000 Hz: 1200-frame window", 48000, 8, 48, 80},
      {"network meter 48000 Hz: 120-frame window", 4800, 8, 48, 20},
      {"44100 Hz: 1102-frame window ends inside a block", 44100, 4, 48, 100},
      {"window shorter than a block", 1600, 2, 48, 10},
      {"64 channels", 48000, 64, 48, 30},
      {"20 channels in 47-frame blocks", 48000, 20, 47, 60},
      {"33 channels, network window", 4800, 33, 48, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LevelMeter meter{};
    MeterModel model;
    uint32_t seed = 12345;
    for (int32_t k = 0; k < c.blocks; ++k) {
      Block blk(c.ch, c.frames);
      for (auto& s : blk.s) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<int32_t>(seed);
      }
      blk.s[0] = INT32_MIN;
      PhyCard_meter(&meter, blk.b, c.base);
      for (int32_t f = 0; f < c.frames; ++f) model.frame(&blk.at(f, 0), c.ch, c.base / 40);
      ASSERT_EQ(meter.frameCount, model.count) << "block " << k;
      for (int32_t ch = 0; ch < c.ch; ++ch) ASSERT_EQ(meter.level[ch], model.level[ch]) << "block " << k;
    }
    // Each case runs long enough to close a window, 64 channels with 1440 frames for 1200, so the
    // comparisons above are not just zero against zero.
    EXPECT_NE(meter.level[0], 0u);
  }
}

// Full-scale blocks: three frames of (-32768)^2 are 3 * 2^30, the most that
// the three-frame sums hold in 32 bits, on the vector channel groups.
TEST(LevelMeter, FullScaleFillsTheNarrowSums) {
  // The 25 blocks of 48 frames make exactly one window of 1200, so the levels are final after the
  // loop. 3 * 2^30 is above INT32_MAX, so such a sum fits only as unsigned, and a fourth frame
  // would reach 2^32 and wrap.
  for (const int32_t ch : {16, 48, 64}) {
    SCOPED_TRACE(ch);
    LevelMeter meter{};
    MeterModel model;
    for (int32_t k = 0; k < 25; ++k) {
      Block blk(ch, 48, INT32_MIN);
      for (int32_t f = 0; f < 48; ++f) blk.at(f, ch - 1) = INT32_MAX;  // 32767^2
      PhyCard_meter(&meter, blk.b, 48000);
      for (int32_t f = 0; f < 48; ++f) model.frame(&blk.at(f, 0), ch, 1200);
    }
    ASSERT_EQ(meter.frameCount, model.count);
    for (int32_t c = 0; c < ch; ++c) ASSERT_EQ(meter.level[c], model.level[c]) << "channel " << c;
    EXPECT_EQ(meter.level[0], 1u << 30);
    EXPECT_EQ(meter.level[ch - 1], 32767u * 32767u);
  }
}

// The window length shows at its edge: a level appears at frame W, not W - 1,
// and the next window starts from an empty accumulator.
TEST(LevelMeter, WindowEdges) {
  const struct {
    const char* name;
    int32_t base, window;
  } cases[] = {{"phy at 48000 Hz", 48000, 1200}, {"network at 48000 Hz", 4800, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LevelMeter meter{};
    Block loud(2, 1);
    loud.at(0, 0) = 0x40000000;  // top half 16384: level 2^28
    loud.at(0, 1) = INT32_MIN;   // full scale: level 2^30
    for (int32_t f = 0; f < c.window - 1; ++f) PhyCard_meter(&meter, loud.b, c.base);
    EXPECT_EQ(meter.level[0], 0u);
    PhyCard_meter(&meter, loud.b, c.base);
    EXPECT_EQ(meter.level[0], 1u << 28);
    EXPECT_EQ(meter.level[1], 1u << 30);
    Block quiet(2, 1);
    // Channel 1 stays at 0 here: had the loud window's sum been kept, its level would come out as
    // 2^30 again instead of 0.
    quiet.at(0, 0) = 0x20000000;  // 8192: level 2^26
    for (int32_t f = 0; f < c.window; ++f) PhyCard_meter(&meter, quiet.b, c.base);
    EXPECT_EQ(meter.level[0], 1u << 26);
    EXPECT_EQ(meter.level[1], 0u);
  }
}

TEST(TestTone, TableIsOneCycleOfTenthFullScale) {
  EXPECT_EQ(TimerManager_toneTable[0], 0);
  EXPECT_EQ(TimerManager_toneTable[6], 214748364);  // 0.1 * 2^31
  // The second quarter mirrors the first around the peak at entry 6, and the second half is the
  // first negated, so entry 1 fixes 11, 13 and 23 as well.
  for (int i = 1; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(TimerManager_toneTable[i], TimerManager_toneTable[12 - i]);
    EXPECT_EQ(TimerManager_toneTable[12 + i], -TimerManager_toneTable[i]);
  }
  EXPECT_EQ(TimerManager_toneTable[1], 55619826);
  EXPECT_EQ(TimerManager_toneTable[23], -55619826);
}

TEST(TestTone, ChannelSideAndPersistentPhase) {
  // Marks samples the tone must leave alone: the other channels, and whole blocks in the cases
  // that write nothing, must still hold it.
  constexpr int32_t kPoison = static_cast<int32_t>(0xabababab);
  const struct {
    const char* name;
    uint8_t isTx;
    int32_t chId;
    uint8_t side;
    bool writes;
  } cases[] = {
      {"render side channel 2", 0, 2, 0, true},  {"capture side channel 0", 1, 0, 1, true},
      {"other side", 1, 2, 0, false},             {"tone off (-1)", 0, -1, 0, false},
      {"channel beyond the block", 0, 3, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig->tm.toneIsTx = c.isTx;
    rig->tm.tonePhyChId = c.chId;
    uint32_t phase = 0;
    // Two blocks of 5 frames and one of 30: the phase runs on and wraps at 24.
    for (int32_t frames : {5, 5, 30}) {
      Block blk(3, frames, kPoison);
      TimerManager_testTone(rig.get(), blk.b, c.side);
      for (int32_t f = 0; f < frames; ++f) {
        for (int32_t ch = 0; ch < 3; ++ch) {
          if (c.writes && ch == c.chId) {
            // The phase steps before the table is read, so the first sample is entry 1 and not 0.
            ++phase;
            EXPECT_EQ(blk.at(f, ch), TimerManager_toneTable[phase % 24]) << "phase " << phase;
          } else {
            EXPECT_EQ(blk.at(f, ch), kPoison);
          }
        }
      }
    }
    // The stored phase is the plain count of frames written, not reduced to the table length: 40
    // after 5 + 5 + 30 frames, where the table index is 16. It stays 0 when the tone writes
    // nothing.
    EXPECT_EQ(rig->tm.tonePhase, phase);
  }
}

}  // namespace
