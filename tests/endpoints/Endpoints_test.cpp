// The endpoint rules of the model: registration, format, streams, states,
// positions and the period copies.
#include "driver/Endpoints.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Hooks backed by one arena per subdevice; counts waits and allocations.
struct Platform {
  std::vector<std::vector<uint8_t>> arena = std::vector<std::vector<uint8_t>>(ENDPOINT_SUBDEVICE_NUM);
  // The largest request the fake allocator grants, 65536 bytes; anything above it gets a null
  // buffer, which is how a test provokes an allocation failure.
  int32_t arenaCap = 1 << 16;
  int waits = 0;
  int waitedMs = 0;
  int created = 0;
  // Subdevice whose port creation fails. The default -1 matches no valid index, so creation
  // succeeds until a test sets it.
  int failCreateAt = -1;
  // The clock stands still, so a run's start time can be compared exactly.
  uint64_t now = 5000;
  EndpointHooks hooks() {
    EndpointHooks h{};
    // The lambdas below capture nothing and find their Platform through ctx, so the Platform must
    // stay at the same address for as long as a set uses these hooks.
    h.ctx = this;
    h.nowNs = [](void* c) { return static_cast<Platform*>(c)->now; };
    h.waitMs = [](void* c, int ms) {
      static_cast<Platform*>(c)->waits++;
      static_cast<Platform*>(c)->waitedMs += ms;
    };
    h.createPort = [](void* c, int sub) {
      auto* p = static_cast<Platform*>(c);
      // A refused port returns before the count, so created holds successes alone.
      if (sub == p->failCreateAt) return false;
      p->created++;
      return true;
    };
    h.allocateBuffer = [](void* c, int sub, int32_t bytes) -> uint8_t* {
      auto* p = static_cast<Platform*>(c);
      if (bytes > p->arenaCap) return nullptr;
      // The non-zero fill tells untouched buffer bytes from silence. Assigning may move the
      // memory, so tests take their arena pointer after the allocation.
      p->arena[sub].assign(static_cast<size_t>(bytes), 0xab);
      return p->arena[sub].data();
    };
    return h;
  }
};

struct EndpointsTest : ::testing::Test {
  Platform plat;
  EndpointSet set{};
  void SetUp() override { Endpoints_init(&set, plat.hooks()); }
  // Takes a subdevice through the whole sequence: register, open, allocate, acquire, run. Odd
  // subdevices are capture, so the low bit of sub gives the direction to open.
  void openRunning(int sub, int32_t bytes) {
    ASSERT_TRUE(Endpoints_register(&set, 64, 64));
    ASSERT_TRUE(Endpoints_newStream(&set, sub, (sub & 1) != 0));
    int32_t size = 0;
    ASSERT_TRUE(Endpoints_allocateBuffer(&set, sub, bytes, &size));
    Endpoints_setState(&set, sub, ENDPOINT_ACQUIRE);
    Endpoints_setState(&set, sub, ENDPOINT_RUN);
  }
};

// Names come out in subdevice order, so render and capture alternate for as long as both
// directions have pairs.
std::vector<std::string> registeredNames(const EndpointSet& set) {
  std::vector<std::string> names;
  for (const auto& s : set.sub) {
    if (s.registered != 0) names.emplace_back(s.name);
  }
  return names;
}

// The subdevice is 2 * pair + direction, and the name carries the pair as two hex digits: 21 is
// pair 10 with the low bit set, hence in_stereo-0a.
TEST_F(EndpointsTest, NamesFollowPairAndDirection) {
  const struct {
    int sub;
    const char* name;
  } cases[] = {{0, "out_stereo-00"}, {1, "in_stereo-00"}, {2, "out_stereo-01"}, {21, "in_stereo-0a"},
               {62, "out_stereo-1f"}, {63, "in_stereo-1f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(set.sub[c.sub].name, c.name);
  }
}

TEST_F(EndpointsTest, RegistrationCounts) {
  // Counts are channels, two per pair: 8 render channels give subdevices 0, 2, 4, 6 and 4 capture
  // channels give 1, 3. An odd, zero, negative or too large count in one direction leaves the
  // other unregistered too.
  const struct {
    const char* name;
    int32_t render, capture;
    bool ok;
    std::vector<std::string> registered;
  } cases[] = {
      {"8 render 4 capture", 8, 4, true,
       {"out_stereo-00", "in_stereo-00", "out_stereo-01", "in_stereo-01", "out_stereo-02", "out_stereo-03"}},
      {"2 + 2", 2, 2, true, {"out_stereo-00", "in_stereo-00"}},
      {"render 3", 3, 4, false, {}},
      {"capture 0", 8, 0, false, {}},
      {"render 0", 0, 2, false, {}},
      {"render 66", 66, 2, false, {}},
      {"capture -2", 2, -2, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registrations persist within a set, so a case needs its own set to see just its own
    // endpoints.
    EndpointSet fresh{};
    Endpoints_init(&fresh, plat.hooks());
    EXPECT_EQ(Endpoints_register(&fresh, c.render, c.capture), c.ok);
    EXPECT_EQ(registeredNames(fresh), c.registered);
  }
}

TEST_F(EndpointsTest, RegisteredEndpointsStayAndAreCreatedOnce) {
  ASSERT_TRUE(Endpoints_register(&set, 64, 64));
  EXPECT_EQ(plat.created, 64);
  ASSERT_TRUE(Endpoints_register(&set, 2, 2));  // a later, smaller start
  EXPECT_EQ(registeredNames(set).size(), 64u);
  EXPECT_EQ(plat.created, 64);
}

TEST_F(EndpointsTest, PortFailureStopsRegistration) {
  plat.failCreateAt = 3;  // in_stereo-01
  EXPECT_FALSE(Endpoints_register(&set, 8, 8));
  // Capture pairs go first: in_stereo-00 made it, nothing after the failure.
  EXPECT_EQ(registeredNames(set), std::vector<std::string>{"in_stereo-00"});
}

TEST_F(EndpointsTest, FormatIsTheOnlyOneOffered) {
  Endpoints_setSampleRate(&set, 44100);
  EXPECT_EQ(set.format.channels, 2);
  EXPECT_EQ(set.format.bitsPerSample, 32);
  EXPECT_EQ(set.format.validBits, 32);
  EXPECT_EQ(set.format.blockAlign, 8);
  EXPECT_EQ(set.format.channelMask, 3u);
  EXPECT_EQ(set.format.sampleRate, 44100);
  EXPECT_EQ(set.format.byteRate, 352800);
  EXPECT_EQ(set.range.minRate, 44100);
  EXPECT_EQ(set.range.maxRate, 44100);
  const EndpointFormat good = set.format;
  // The 48000 Hz case is consistent in itself (48000 * 8 = 384000) and is refused because the set
  // is at 44100.
  const struct {
    const char* name;
    void (*change)(EndpointFormat&);
    bool ok;
  } cases[] = {
      {"as offered", [](EndpointFormat&) {}, true},
      {"48000 Hz", [](EndpointFormat& f) { f.sampleRate = 48000, f.byteRate = 384000; }, false},
      {"16 bit", [](EndpointFormat& f) { f.bitsPerSample = 16, f.validBits = 16, f.blockAlign = 4; }, false},
      {"24 valid bits", [](EndpointFormat& f) { f.validBits = 24; }, false},
      {"mono", [](EndpointFormat& f) { f.channels = 1, f.blockAlign = 4, f.channelMask = 4; }, false},
      {"byte rate", [](EndpointFormat& f) { f.byteRate = 352801; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a copy of the offered format keeps one case's change out of the next.
    EndpointFormat f = good;
    c.change(f);
    EXPECT_EQ(Endpoints_formatSupported(&set, f), c.ok);
  }
}

TEST_F(EndpointsTest, DefaultFormatIs48000) {
  EXPECT_EQ(set.format.sampleRate, 48000);
  EXPECT_EQ(set.format.byteRate, 384000);
}

TEST_F(EndpointsTest, StreamOpenRules) {
  ASSERT_TRUE(Endpoints_register(&set, 4, 4));
  // Cases share one set and run in order: the second open of subdevice 0 fails because the first
  // still holds it. Four channels per direction register subdevices 0 to 3, so 4 is in range but
  // unregistered.
  const struct {
    const char* name;
    int sub;
    bool capture;
    bool ok;
  } cases[] = {
      {"render as render", 0, false, true},  {"render again (second open)", 0, false, false},
      {"capture as capture", 1, true, true}, {"render as capture", 2, true, false},
      {"capture as render", 3, false, false}, {"not registered", 4, false, false},
      {"out of range", 64, false, false},    {"negative", -1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Endpoints_newStream(&set, c.sub, c.capture), c.ok);
  }
  Endpoints_release(&set, 0);
  EXPECT_TRUE(Endpoints_newStream(&set, 0, false)) << "a released subdevice opens again";
}

TEST_F(EndpointsTest, BufferSizes) {
  ASSERT_TRUE(Endpoints_register(&set, 2, 2));
  ASSERT_TRUE(Endpoints_newStream(&set, 0, false));
  // Sizes round down to whole 8-byte frames, and less than one frame is refused. The last request,
  // 65544 bytes, is a whole number of frames, so it is the allocator's limit that refuses it.
  const struct {
    const char* name;
    int32_t request;
    bool ok;
    int32_t size;
  } cases[] = {{"zero", 0, false, 0},        {"7 bytes", 7, false, 0},          {"exactly 8", 8, true, 8},
               {"15 -> 8", 15, true, 8},     {"9600", 9600, true, 9600},        {"9601 -> 9600", 9601, true, 9600},
               {"negative", -8, false, 0},   {"beyond memory", (1 << 16) + 8, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t size = -1;
    EXPECT_EQ(Endpoints_allocateBuffer(&set, 0, c.request, &size), c.ok);
    if (c.ok) {
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(set.stream[0].bufferBytes, c.size);
      EXPECT_EQ(set.stream[0].positionBytes, 0);
    }
  }
  EXPECT_FALSE(Endpoints_allocateBuffer(&set, 2, 64, nullptr)) << "no stream open";
}

TEST_F(EndpointsTest, StatesWaitOnStopAndPauseAndPositionIsZeroUnlessRunning) {
  openRunning(0, 9600);
  plat.waits = 0;
  const int32_t rx = 2;
  std::vector<int32_t> r(48 * rx);
  // The last field is the byte distance from one frame to the next across all channels, here 2 * 4
  // = 8.
  const AudioBlock block{rx, 48, r.data(), rx * 4};
  Endpoints_renderPull(&set, block);
  EXPECT_EQ(Endpoints_getPosition(&set, 0), 384);
  EXPECT_EQ(set.stream[0].runStartNs, 5000u);
  // The cases build on each other. Pause reports 0, yet running again without another pull reports
  // 384, so the position is kept through the pause and merely hidden.
  const struct {
    const char* name;
    uint32_t state;
    int waits;
    int32_t position;
  } cases[] = {{"pause", ENDPOINT_PAUSE, 1, 0},
               {"run again", ENDPOINT_RUN, 0, 384},
               {"acquire", ENDPOINT_ACQUIRE, 0, 0},
               {"stop", ENDPOINT_STOP, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plat.waits = 0;
    plat.waitedMs = 0;
    Endpoints_setState(&set, 0, c.state);
    EXPECT_EQ(set.stream[0].state, c.state);
    EXPECT_EQ(plat.waits, c.waits);
    EXPECT_EQ(plat.waitedMs, c.waits * ENDPOINT_STATE_WAIT_MS);
    EXPECT_EQ(Endpoints_getPosition(&set, 0), c.position);
  }
}

TEST_F(EndpointsTest, PausedStreamReportsZeroAndIsNotCopied) {
  openRunning(0, 9600);
  Endpoints_setState(&set, 0, ENDPOINT_PAUSE);
  // A non-zero pattern, so that both a copy and a write of silence would show.
  std::vector<int32_t> r(48 * 2, 0x11111111);
  EXPECT_EQ(Endpoints_renderPull(&set, AudioBlock{2, 48, r.data(), 8}), 0u);
  EXPECT_EQ(Endpoints_getPosition(&set, 0), 0);
  EXPECT_EQ(r[0], 0x11111111) << "a paused stream leaves its pair alone";
}

// 9600 bytes are 1200 frames, and 1200 / 48 = 25 periods.
TEST_F(EndpointsTest, RenderBufferOf9600BytesWrapsEvery25Periods) {
  openRunning(0, 9600);
  // Frame n of the buffer holds (n, -n).
  auto* buf = reinterpret_cast<int32_t*>(plat.arena[0].data());
  for (int n = 0; n < 1200; ++n) {
    buf[2 * n] = n;
    buf[2 * n + 1] = -n;
  }
  std::vector<int32_t> r(48 * 4);
  const AudioBlock block{4, 48, r.data(), 16};
  for (int period = 1; period <= 60; ++period) {
    SCOPED_TRACE(period);
    // Refilled before each pull, so samples left from the previous period cannot satisfy the
    // checks.
    std::fill(r.begin(), r.end(), 0x7e7e7e7e);
    ASSERT_EQ(Endpoints_renderPull(&set, block), 1u);
    // Buffer frame this period starts at: period 2 starts at 48, and period 26 at 25 * 48 % 1200 =
    // 0 again.
    const int first = ((period - 1) * 48) % 1200;
    EXPECT_EQ(r[0], first);
    EXPECT_EQ(r[1], -first);
    EXPECT_EQ(r[4 * 47], first + 47);
    EXPECT_EQ(r[2], 0x7e7e7e7e) << "channels 2, 3 are not this pair's";
    EXPECT_EQ(Endpoints_getPosition(&set, 0), (period * 384) % 9600);
    if (period % 25 == 0) {
      EXPECT_EQ(Endpoints_getPosition(&set, 0), 0);
    }
  }
}

TEST_F(EndpointsTest, CopiesUseFrameOffset8kAndWrapMidPeriod) {
  ASSERT_TRUE(Endpoints_register(&set, 8, 8));
  // Render pair 3 (subdevice 6) with a 40-byte buffer: 5 frames, so a
  // 48-frame period wraps inside the copy.
  ASSERT_TRUE(Endpoints_newStream(&set, 6, false));
  // 44 bytes round down to 40. The null size pointer is allowed when the caller doesn't need the
  // granted size.
  ASSERT_TRUE(Endpoints_allocateBuffer(&set, 6, 44, nullptr));
  auto* buf = reinterpret_cast<int32_t*>(plat.arena[6].data());
  for (int n = 0; n < 10; ++n) buf[n] = 100 + n;
  Endpoints_setState(&set, 6, ENDPOINT_RUN);
  // Capture pair 2 (subdevice 5).
  ASSERT_TRUE(Endpoints_newStream(&set, 5, true));
  ASSERT_TRUE(Endpoints_allocateBuffer(&set, 5, 48 * 8, nullptr));
  Endpoints_setState(&set, 5, ENDPOINT_RUN);

  std::vector<int32_t> r(48 * 8, 0), k(48 * 8);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<int32_t>(i);
  // The result is a bit mask of the subdevices copied, bit 6 for render pair 3.
  EXPECT_EQ(Endpoints_renderPull(&set, AudioBlock{8, 48, r.data(), 32}), uint64_t{1} << 6);
  EXPECT_EQ(Endpoints_capturePush(&set, AudioBlock{8, 48, k.data(), 32}), uint64_t{1} << 5);
  for (int f = 0; f < 48; ++f) {
    SCOPED_TRACE(f);
    // Frame 7 reads buffer frame 7 % 5 = 2, which holds 104 and 105.
    EXPECT_EQ(r[8 * f + 6], 100 + 2 * (f % 5));
    EXPECT_EQ(r[8 * f + 7], 101 + 2 * (f % 5));
    // Channel 5 belongs to pair 2, which has no render stream, so it keeps its zero.
    EXPECT_EQ(r[8 * f + 5], 0);
    const auto* cap = reinterpret_cast<const int32_t*>(plat.arena[5].data());
    // Pair 2 takes channels 4 and 5 of 8, and k holds its own indices: frame 3 must give 28 and
    // 29.
    EXPECT_EQ(cap[2 * f], 8 * f + 4);
    EXPECT_EQ(cap[2 * f + 1], 8 * f + 5);
  }
  // 48 frames go round the 5-frame buffer nine times and end 3 frames in, at byte 24. The capture
  // buffer holds exactly one period, so its position is back at 0.
  EXPECT_EQ(Endpoints_getPosition(&set, 6), (48 % 5) * 8);
  EXPECT_EQ(Endpoints_getPosition(&set, 5), 0);
}

TEST_F(EndpointsTest, PairsOutsideTheBlockAreSkipped) {
  openRunning(2, 384);  // pair 1: render channels 2 and 3
  std::vector<int32_t> r(48 * 2, 0);
  EXPECT_EQ(Endpoints_renderPull(&set, AudioBlock{2, 48, r.data(), 8}), 0u) << "2k + 1 = 3 is not < 2";
  // A skipped pair doesn't advance, although its stream is running.
  EXPECT_EQ(Endpoints_getPosition(&set, 2), 0);
}

TEST_F(EndpointsTest, ReleaseStopsAndFrees) {
  openRunning(1, 384);
  plat.waits = 0;
  Endpoints_release(&set, 1);
  EXPECT_EQ(set.stream[1].refCount, 0);
  EXPECT_EQ(set.stream[1].state, ENDPOINT_STOP);
  EXPECT_EQ(set.stream[1].buffer, nullptr);
  // Releasing a running stream goes through the same single wait as a stop.
  EXPECT_EQ(plat.waits, 1);
  std::vector<int32_t> k(48 * 2);
  EXPECT_EQ(Endpoints_capturePush(&set, AudioBlock{2, 48, k.data(), 8}), 0u);
}

}  // namespace
