// The ALSA plugin at the buffer sizes JACK and PipeWire use (periods of 48
// to 256 frames, two or three of them), against the fake engine thread: the
// wake-up that a start arms, and aplay/arecord runs whose xruns are counted
// from ALSA's own reports and from the frames that arrived.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>

#include "EndpointHarness.h"
#include "support/ProgramKit.h"

namespace {

namespace fs = std::filesystem;
using Frames = std::vector<std::pair<int32_t, int32_t>>;

struct SmallBuffer {
  int period;
  int periods;
};
// What JACK (-p 48..256 -n 2|3) and PipeWire (quantum 64..256) ask for.
constexpr SmallBuffer kSmallBuffers[] = {{48, 2},  {48, 3},  {64, 2},  {64, 3},  {96, 2},
                                         {96, 3},  {128, 2}, {128, 3}, {256, 2}, {256, 3}};
constexpr int kRate = 48000;
constexpr int kEnginePeriod = 48;

int countOf(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// Breaks in a counter pattern whose left sample carries the frame number
// above bit 8: each lost stretch of frames is one break.
int breaksIn(const Frames& v) {
  int breaks = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    const uint32_t a = static_cast<uint32_t>(v[i - 1].first) >> 8, b = static_cast<uint32_t>(v[i].first) >> 8;
    breaks += b != a + 1;
  }
  return breaks;
}

class SmallBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/dev/shm/sonvex-sb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    eps = std::make_unique<ShmEndpoints>(dir.c_str());
    eps->setSampleRate(kRate);
    ASSERT_TRUE(eps->registerEndpoints(4, 4));
    engine = std::make_unique<FakeEngine>(eps.get(), 4, kEnginePeriod, kRate);
    // Small buffers are for real-time clients, as JACK's and PipeWire's
    // threads are: the engine and the children run SCHED_FIFO where allowed.
    realtime = realtimeAllowed();
    engine->burstEvery = 100;  // SonvexAudio's catch-up step, two periods at once
    engine->start(realtime);
    const std::string conf = Kit_inBuild("alsa/sonvex.conf");
    env = {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + conf, "SONVEX_RUN_DIR=" + dir};
    usleep(20000);  // the period frames are published with the first heartbeat
  }
  void TearDown() override {
    children.killRunning();
    engine.reset();
    eps.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  Child& run(std::vector<std::string> argv) {
    if (realtime) argv.insert(argv.begin(), {"chrt", "-f", "20"});
    Child& c = children.run(argv, env, dir);
    EXPECT_GT(c.pid, 0) << argv[0];
    return c;
  }

  std::string dir;
  std::vector<std::string> env;
  bool realtime = false;
  std::unique_ptr<ShmEndpoints> eps;
  std::unique_ptr<FakeEngine> engine;
  Children children;
};

// The plugin in this process: the same conf as the children get.
class InProcessPcm {
 public:
  InProcessPcm(const std::vector<std::string>& env, const char* name, snd_pcm_stream_t stream) {
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    snd_config_update_free_global();  // reads ALSA_CONFIG_PATH anew
    err_ = snd_pcm_open(&pcm_, name, stream, 0);
  }
  ~InProcessPcm() {
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
  }
  int error() const { return err_; }
  snd_pcm_t* pcm() const { return pcm_; }
  // Exact period and buffer sizes; no start by writing.
  int configure(snd_pcm_uframes_t period, snd_pcm_uframes_t buffer) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    int e = snd_pcm_hw_params_any(pcm_, hw);
    if (e >= 0) e = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (e >= 0) e = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S32_LE);
    if (e >= 0) e = snd_pcm_hw_params_set_channels(pcm_, hw, 2);
    if (e >= 0) e = snd_pcm_hw_params_set_rate(pcm_, hw, kRate, 0);
    if (e >= 0) e = snd_pcm_hw_params_set_period_size(pcm_, hw, period, 0);
    if (e >= 0) e = snd_pcm_hw_params_set_buffer_size(pcm_, hw, buffer);
    if (e >= 0) e = snd_pcm_hw_params(pcm_, hw);
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (e >= 0) e = snd_pcm_sw_params_current(pcm_, sw);
    if (e >= 0) e = snd_pcm_sw_params_set_start_threshold(pcm_, sw, buffer * 2);
    if (e >= 0) e = snd_pcm_sw_params(pcm_, sw);
    return e;
  }
  // Nanoseconds until the wake-up that the plugin armed on its descriptor.
  int64_t armedNs() const {
    pollfd pfd{};
    if (snd_pcm_poll_descriptors(pcm_, &pfd, 1) != 1) return -1;
    itimerspec its{};
    if (timerfd_gettime(pfd.fd, &its) != 0) return -1;
    return static_cast<int64_t>(its.it_value.tv_sec) * 1'000'000'000 + its.it_value.tv_nsec;
  }

 private:
  snd_pcm_t* pcm_ = nullptr;
  int err_ = 0;
};

}  // namespace

// The first wake-up after a start is the step that gives the application its
// first period, not the longest sleep: a small buffer has long overrun (or
// run dry) by then. The armed time only shrinks while the test runs, so the
// bound holds on a slow machine.
TEST_F(SmallBuffers, StartArmsTheWakeUpForTheFirstPeriod) {
  for (const snd_pcm_stream_t stream : {SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK}) {
    for (const SmallBuffer& b : kSmallBuffers) {
      const bool capture = stream == SND_PCM_STREAM_CAPTURE;
      SCOPED_TRACE(std::string(capture ? "capture " : "playback ") + std::to_string(b.period) + "x" +
                   std::to_string(b.periods));
      InProcessPcm p(env, capture ? "in_stereo-01" : "out_stereo-00", stream);
      ASSERT_EQ(p.error(), 0) << snd_strerror(p.error());
      const auto buffer = static_cast<snd_pcm_uframes_t>(b.period * b.periods);
      ASSERT_EQ(p.configure(static_cast<snd_pcm_uframes_t>(b.period), buffer), 0);
      ASSERT_EQ(snd_pcm_prepare(p.pcm()), 0);
      if (!capture) {
        const std::vector<int32_t> fill(buffer * 2, 0);
        ASSERT_EQ(snd_pcm_writei(p.pcm(), fill.data(), buffer), static_cast<snd_pcm_sframes_t>(buffer));
      }
      ASSERT_EQ(snd_pcm_start(p.pcm()), 0);
      const int64_t armed = p.armedNs();
      // A period of the application, rounded up to whole engine periods, and a margin.
      const int64_t steps = (b.period + kEnginePeriod - 1) / kEnginePeriod;
      const int64_t bound = steps * kEnginePeriod * 1'000'000'000LL / kRate + 1'000'000;
      EXPECT_GE(armed, 0);
      EXPECT_LE(armed, bound);
    }
  }
}

// The engine steps by hand: no thread, every step where the test says.
class SteppedEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/dev/shm/sonvex-se-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    eps = std::make_unique<ShmEndpoints>(dir.c_str());
    eps->setSampleRate(kRate);
    ASSERT_TRUE(eps->registerEndpoints(2, 2));
    step(1);  // heartbeat and period frames for the open
    const std::string conf = Kit_inBuild("alsa/sonvex.conf");
    env = {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + conf, "SONVEX_RUN_DIR=" + dir};
  }
  void TearDown() override {
    eps.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // n period steps at once, as one late tick of SonvexAudio's timer runs them.
  void step(int n) {
    for (int i = 0; i < n; ++i) {
      std::vector<int32_t> r(2 * kEnginePeriod, 0), k(2 * kEnginePeriod);
      eps->renderPull(AudioBlock{2, kEnginePeriod, r.data(), 8});
      for (int f = 0; f < kEnginePeriod; ++f) {
        k[static_cast<size_t>(2 * f)] = FakeEngine::captureLeft(captured + static_cast<uint64_t>(f), 0);
        k[static_cast<size_t>(2 * f + 1)] = ~k[static_cast<size_t>(2 * f)];
      }
      captured += kEnginePeriod;
      eps->capturePush(AudioBlock{2, kEnginePeriod, k.data(), 8});
      for (int f = 0; f < kEnginePeriod; ++f) rendered.emplace_back(r[static_cast<size_t>(2 * f)], r[static_cast<size_t>(2 * f + 1)]);
    }
  }

  std::string dir;
  std::vector<std::string> env;
  std::unique_ptr<ShmEndpoints> eps;
  uint64_t captured = 0;
  Frames rendered;
};

// SonvexAudio's timer runs 1 % slow and catches up with two periods in one
// tick. At 64 x 2 frames that burst meets a buffer that holds 63 unread
// frames (capture) or only 80 written ones (playback), as the application
// transfers whole periods: the plugin's slack in the shared ring takes it,
// and nothing is lost or repeated.
TEST_F(SteppedEngine, ATwoPeriodStepAt64x2LosesNothing) {
  InProcessPcm in(env, "in_stereo-00", SND_PCM_STREAM_CAPTURE);
  InProcessPcm out(env, "out_stereo-00", SND_PCM_STREAM_PLAYBACK);
  ASSERT_EQ(in.error(), 0) << snd_strerror(in.error());
  ASSERT_EQ(out.error(), 0) << snd_strerror(out.error());
  ASSERT_EQ(in.configure(64, 128), 0);
  ASSERT_EQ(out.configure(64, 128), 0);
  ASSERT_EQ(snd_pcm_prepare(in.pcm()), 0);
  ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
  const Frames sent = counterFrames(64 * 40, 0);
  size_t written = 0;
  Frames got;
  // The application's side: whole periods, as much as avail allows.
  const auto transfer = [&] {
    std::vector<int32_t> buf(2 * 64);
    for (snd_pcm_sframes_t a = snd_pcm_avail_update(in.pcm()); a >= 64; a -= 64) {
      ASSERT_EQ(snd_pcm_readi(in.pcm(), buf.data(), 64), 64);
      for (int f = 0; f < 64; ++f) got.emplace_back(buf[static_cast<size_t>(2 * f)], buf[static_cast<size_t>(2 * f + 1)]);
    }
    for (snd_pcm_sframes_t a = snd_pcm_avail_update(out.pcm()); a >= 64 && written < sent.size(); a -= 64) {
      for (int f = 0; f < 64; ++f) {
        buf[static_cast<size_t>(2 * f)] = sent[written + static_cast<size_t>(f)].first;
        buf[static_cast<size_t>(2 * f + 1)] = sent[written + static_cast<size_t>(f)].second;
      }
      ASSERT_EQ(snd_pcm_writei(out.pcm(), buf.data(), 64), 64);
      written += 64;
    }
  };
  transfer();  // playback prefills its buffer
  ASSERT_EQ(snd_pcm_start(in.pcm()), 0);
  ASSERT_EQ(snd_pcm_start(out.pcm()), 0);
  const size_t renderedBefore = rendered.size();
  const uint64_t capturedBefore = captured;
  // 48-frame steps with a double step at each phase of the 64-frame periods.
  for (int i = 0; i < 36; ++i) {
    step(i % 4 == 3 ? 2 : 1);
    transfer();
    ASSERT_EQ(snd_pcm_state(in.pcm()), SND_PCM_STATE_RUNNING) << "capture overran at step " << i;
    ASSERT_EQ(snd_pcm_state(out.pcm()), SND_PCM_STATE_RUNNING) << "playback ran dry at step " << i;
  }
  ASSERT_GE(got.size(), 64u * 20);
  for (size_t i = 0; i < got.size(); ++i) {
    const int32_t left = FakeEngine::captureLeft(capturedBefore + i, 0);
    ASSERT_EQ(got[i], std::make_pair(left, ~left)) << "capture frame " << i;
  }
  const Frames played(rendered.begin() + static_cast<long>(renderedBefore), rendered.end());
  ASSERT_GE(played.size(), 64u * 20);
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], sent[i]) << "render frame " << i;
}

// A client driven by its own timer (PipeWire's ALSA sink at a quantum of
// 64) writes a quantum whenever ALSA's view of its buffer holds less than
// one. On a busy machine it wakes late now and then; the engine's two-period
// catch-up step comes every hundred steps. When one late wake-up (a step
// without a write) meets a catch-up step, the frames in the slack in front
// of ALSA's pointer are all that stand between the engine and frames never
// written: the slack takes a whole catch-up step beyond the client's own
// lateness of one engine period.
TEST_F(SteppedEngine, AQuantumClientOneStepLateLosesNothingToATwoPeriodStep) {
  InProcessPcm out(env, "out_stereo-00", SND_PCM_STREAM_PLAYBACK);
  ASSERT_EQ(out.error(), 0) << snd_strerror(out.error());
  ASSERT_EQ(out.configure(64, 128), 0);
  ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
  const Frames sent = counterFrames(48 * 160, 0);
  size_t written = 0;
  std::vector<int32_t> buf(2 * 128);
  const auto write = [&](snd_pcm_uframes_t n) {
    for (size_t i = 0; i < n; ++i) {
      buf[2 * i] = sent[written + i].first;
      buf[2 * i + 1] = sent[written + i].second;
    }
    ASSERT_EQ(snd_pcm_writei(out.pcm(), buf.data(), n), static_cast<snd_pcm_sframes_t>(n));
    written += n;
  };
  // One wake-up: a quantum when less than one is left, in ALSA's view.
  const auto wake = [&] {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(out.pcm());
    ASSERT_GE(avail, 0) << snd_strerror(static_cast<int>(avail));
    if (128 - avail < 64) write(64);
  };
  write(128);
  ASSERT_EQ(snd_pcm_start(out.pcm()), 0);
  const size_t renderedBefore = rendered.size();
  // Each round: on-time wake-ups (the client's fill settles again), one
  // missed, then the catch-up step.
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 10 + round % 3; ++i) {
      step(1);
      wake();
    }
    step(1);  // the client sleeps through this one
    step(2);
    SCOPED_TRACE(round);
    ASSERT_EQ(snd_pcm_state(out.pcm()), SND_PCM_STATE_RUNNING);
    snd_pcm_sframes_t d = -1;
    ASSERT_EQ(snd_pcm_delay(out.pcm(), &d), 0) << "the engine took frames that were never written";
    wake();
  }
  const Frames played(rendered.begin() + static_cast<long>(renderedBefore), rendered.end());
  ASSERT_GE(played.size(), 48u * 80);
  for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], sent[i]) << "render frame " << i;
}

// What snd_pcm_delay says, to the frame, at each point of a run with single
// and double steps: on playback, the frames written and not yet pulled, so
// the next frame written is pulled that many frames after the last one
// pulled; on capture, the frames pushed and not yet read, so the next frame
// read is the one pushed that many frames before the last one pushed.
TEST_F(SteppedEngine, DelayNamesTheFrameTheEngineTakesOrGaveNext) {
  InProcessPcm in(env, "in_stereo-00", SND_PCM_STREAM_CAPTURE);
  InProcessPcm out(env, "out_stereo-00", SND_PCM_STREAM_PLAYBACK);
  ASSERT_EQ(in.error(), 0) << snd_strerror(in.error());
  ASSERT_EQ(out.error(), 0) << snd_strerror(out.error());
  ASSERT_EQ(in.configure(48, 480), 0);
  ASSERT_EQ(out.configure(48, 480), 0);
  ASSERT_EQ(snd_pcm_prepare(in.pcm()), 0);
  ASSERT_EQ(snd_pcm_prepare(out.pcm()), 0);
  const Frames sent = counterFrames(48 * 80, 0);
  size_t written = 0, read = 0;
  std::vector<int32_t> buf(2 * 96);
  const auto write = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      buf[2 * i] = sent[written + i].first;
      buf[2 * i + 1] = sent[written + i].second;
    }
    ASSERT_EQ(snd_pcm_writei(out.pcm(), buf.data(), n), static_cast<snd_pcm_sframes_t>(n));
    written += n;
  };
  for (int i = 0; i < 5; ++i) write(96);
  ASSERT_EQ(snd_pcm_start(in.pcm()), 0);
  ASSERT_EQ(snd_pcm_start(out.pcm()), 0);
  const size_t renderedBefore = rendered.size();
  const uint64_t capturedBefore = captured;
  std::vector<std::pair<size_t, size_t>> promised;  // render frame of the stream, frame of sent
  const int stepsOf[] = {1, 1, 2, 1, 2, 2, 1, 1, 2, 1, 2, 1};
  for (size_t i = 0; i < std::size(stepsOf); ++i) {
    SCOPED_TRACE(i);
    step(stepsOf[i]);
    const size_t pulled = rendered.size() - renderedBefore;
    const size_t pushed = static_cast<size_t>(captured - capturedBefore);
    snd_pcm_sframes_t d = -1;
    ASSERT_EQ(snd_pcm_delay(out.pcm(), &d), 0);
    EXPECT_EQ(d, static_cast<snd_pcm_sframes_t>(written - pulled));
    // The next frame written goes out d frames after the last one pulled.
    if (snd_pcm_avail_update(out.pcm()) >= 96) {
      promised.emplace_back(pulled + static_cast<size_t>(d), written);
      write(96);
    }
    ASSERT_EQ(snd_pcm_delay(in.pcm(), &d), 0);
    EXPECT_EQ(d, static_cast<snd_pcm_sframes_t>(pushed - read));
    // The next frame read is the one pushed d frames before the last push ended.
    ASSERT_EQ(snd_pcm_readi(in.pcm(), buf.data(), 48), 48);
    EXPECT_EQ(buf[0], FakeEngine::captureLeft(capturedBefore + pushed - static_cast<uint64_t>(d), 0));
    read += 48;
  }
  ASSERT_GE(promised.size(), 6u);
  step(12);  // everything written goes out
  for (const auto& [at, frame] : promised) {
    ASSERT_LT(renderedBefore + at, rendered.size());
    EXPECT_EQ(rendered[renderedBefore + at], sent[frame]) << "render frame " << at;
  }
}

// aplay and arecord side by side at each size, for a bounded number of
// frames. Counted: ALSA's xrun reports, frames that did not arrive in order
// and recordings that do not finish. A busy machine may cost a stray xrun; a
// stream that xruns at every start, as a wake-up armed for the longest sleep
// makes it, costs one every few periods and finishes late or never. The
// bound is on all sizes together: one xrun per second of audio.
TEST_F(SmallBuffers, AplayAndArecordRunAtEachSize) {
  constexpr int kFrames = 24000;
  writeWav32(dir + "/play.wav", kRate, counterFrames(kFrames, 0));
  int totalXruns = 0;
  for (const SmallBuffer& b : kSmallBuffers) {
    const std::string sizes = std::to_string(b.period) + "x" + std::to_string(b.periods);
    SCOPED_TRACE(sizes);
    const std::vector<std::string> bufferArgs = {"--period-size=" + std::to_string(b.period),
                                                 "--buffer-size=" + std::to_string(b.period * b.periods)};
    std::vector<std::string> rec = {"arecord", "-D", "in_stereo-01", "-f", "S32_LE", "-c", "2", "-r", "48000",
                                    "-t", "raw", "-s", std::to_string(kFrames), dir + "/rec.raw"};
    std::vector<std::string> play = {"aplay", "-D", "out_stereo-00", dir + "/play.wav"};
    rec.insert(rec.begin() + 1, bufferArgs.begin(), bufferArgs.end());
    play.insert(play.begin() + 1, bufferArgs.begin(), bufferArgs.end());
    const size_t before = engine->rendered(0).size();
    Child& r = run(rec);
    Child& a = run(play);
    // Hang guards only: half a second of audio each.
    const int rs = r.waitMs(30000), as = a.waitMs(30000);
    ASSERT_TRUE(rs != -1 && WIFEXITED(rs) && WEXITSTATUS(rs) == 0) << "arecord did not finish\n" << r.stderrText();
    ASSERT_TRUE(as != -1 && WIFEXITED(as) && WEXITSTATUS(as) == 0) << a.stderrText();
    usleep(20000);
    const Frames got = readRaw32(dir + "/rec.raw");
    ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
    const Frames all = engine->rendered(0);
    const Frames played = trimSilence(Frames(all.begin() + static_cast<long>(before), all.end()));
    const int overruns = countOf(r.stderrText(), "overrun!!!");
    const int underruns = countOf(a.stderrText(), "underrun!!!");
    const int captureBreaks = breaksIn(got);
    Frames sounding;
    for (const auto& f : played) {
      if (f.first != 0 || f.second != 0) sounding.push_back(f);
    }
    const int silent = static_cast<int>(played.size() - sounding.size());
    const int playBreaks = breaksIn(sounding);
    std::printf("%-6s overruns %d (capture breaks %d), underruns %d (playback breaks %d, silent frames %d)\n",
                sizes.c_str(), overruns, captureBreaks, underruns, playBreaks, silent);
    // Every lost stretch of capture is an overrun that ALSA reported.
    EXPECT_LE(captureBreaks, overruns);
    // Playback loses nothing (an underrun pauses it): every frame once, in order.
    EXPECT_EQ(sounding, counterFrames(kFrames, 0)) << sounding.size() << " frames";
    if (underruns == 0) {
      EXPECT_EQ(silent, 0);
    }
    totalXruns += overruns + underruns;
  }
  const int seconds = static_cast<int>(std::size(kSmallBuffers)) * kFrames / kRate;
  std::printf("xruns in all: %d in %d s of playback and %d s of capture%s\n", totalXruns, seconds, seconds,
              realtime ? " (SCHED_FIFO)" : "");
  EXPECT_LE(totalXruns, 2 * seconds);
}
