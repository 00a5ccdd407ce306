// The shared-memory endpoints with real ALSA programs as clients: aplay and
// arecord run through the plugin against a fake engine thread that does the
// period step's endpoint copies every millisecond.
#include "driver/linux/ShmEndpoints.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>

#include "EndpointHarness.h"
#include "driver/linux/LinuxMemory.h"
#include "myAes67Comm/Relaxed.h"
#include "support/ProgramKit.h"
#include "support/Smaps.h"

namespace {

namespace fs = std::filesystem;
using Frames = std::vector<std::pair<int32_t, int32_t>>;

// Uses the steady clock, so a change of the wall clock can't distort the time limits in the tests.
double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A raw client of one endpoint file, as the plugin is.
struct RawClient {
  int fd = -1;
  EndpointShmHeader* hdr = nullptr;
  // The last request number used. The engine answers a request by setting runAck to its number.
  uint32_t number = 0;
  // Stays 0 unless the lock itself was refused, which tells a busy endpoint from a file that can't
  // be opened or mapped.
  int lockErrno = 0;
  // Opens, locks, then maps, in that order, so a client that is refused the lock never touches the
  // shared header. After a false return the descriptor may still be open; close() or the
  // destructor ends it.
  bool open(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    // An open file description lock belongs to this open of the file, not to the process. That is
    // why two RawClients in one test process exclude each other, and why closing the descriptor
    // releases the lock. It needs l_pid to be 0, which the empty initializer gives.
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      lockErrno = errno;
      return false;
    }
    // One mapping holds the header and, ENDPOINT_SHM_HEADER_BYTES after its start, the ring.
    void* m = mmap(nullptr, ENDPOINT_SHM_HEADER_BYTES + ENDPOINT_SHM_CAPACITY_BYTES, PROT_READ | PROT_WRITE,
                   MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return false;
    hdr = static_cast<EndpointShmHeader*>(m);
    // Goes on from the number answered last. Starting at 0 could repeat a number already
    // acknowledged, and request() would then take the old result for its own.
    number = shmLoad(hdr->runAck);
    return true;
  }
  // Sends one request and waits for its answer: the engine's result, or -ETIMEDOUT after 2000
  // polls a millisecond apart, so about two seconds or more.
  int request(uint32_t what, int32_t bytes, bool capture) {
    shmStore(hdr->requestBufferBytes, bytes);
    shmStore(hdr->requestCapture, capture ? 1u : 0u);
    shmStore(hdr->runRequest, what);
    // The number goes last and with release order: whoever sees the new number with an acquire
    // load also sees the three fields written above.
    shmStore(hdr->runNumber, ++number, std::memory_order_release);
    for (int i = 0; i < 2000; ++i) {
      // The acquire load pairs with the write of runAck, so runResult is read only once this
      // request's number is acknowledged.
      if (shmLoad(hdr->runAck, std::memory_order_acquire) == number) return shmLoad(hdr->runResult);
      usleep(1000);
    }
    return -ETIMEDOUT;
  }
  // Sends no ENDPOINT_REQ_CLOSE, so to the engine this looks like a client that died. The fields
  // are reset, which makes a second call, such as the destructor's, do nothing.
  void close() {
    if (hdr != nullptr) munmap(hdr, ENDPOINT_SHM_HEADER_BYTES + ENDPOINT_SHM_CAPACITY_BYTES);
    if (fd >= 0) ::close(fd);
    hdr = nullptr;
    fd = -1;
  }
  ~RawClient() { close(); }
};

class ShmEndpointsTest : public ::testing::Test {
 protected:
  // Gives each test its own directory, endpoints and engine thread. 16 channels each way make
  // eight stereo pairs, 00 to 07. The engine starts only after registration, when there is
  // something to copy.
  void SetUp() override {
    char tmpl[] = "/dev/shm/sonvex-ep-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    eps = std::make_unique<ShmEndpoints>(dir.c_str());
    eps->setSampleRate(48000);
    ASSERT_TRUE(eps->registerEndpoints(16, 16));
    engine = std::make_unique<FakeEngine>(eps.get());
    engine->start();
    conf = Kit_inBuild("alsa/sonvex.conf");
    // Leads the child programs to this test's ALSA configuration and directory, whatever is set up
    // on the machine.
    env = {Kit_alsaConfigEnv(), "SONVEX_RUN_DIR=" + dir};
  }
  // The clients end first, then the engine, which works on eps through a plain pointer, and only
  // then eps itself.
  void TearDown() override {
    children.killRunning();
    engine.reset();
    eps.reset();
    // With an error code, remove_all reports a failure there and doesn't throw out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string file(const std::string& name) const { return dir + "/" + name; }
  // The reference stays in use while more children are started (some tests keep pointers to eight
  // players and eight recorders), so Children must not move its elements when it grows.
  Child& run(const std::vector<std::string>& argv) {
    Child& c = children.run(argv, env, dir);
    EXPECT_GT(c.pid, 0) << argv[0];
    return c;
  }
  // waitMs gives -1 when the child has not ended in time; that is no wait status and is ruled out
  // first. Death by a signal doesn't count as success either.
  static bool exitedOk(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  // Waits (bounded) until cond holds; returns whether it did.
  template <typename F>
  static bool eventually(F cond) {
    // Bounded, generous: a loaded machine may hold the engine's threads back.
    for (int i = 0; i < 2000; ++i) {
      if (cond()) return true;
      usleep(5000);
    }
    // One last look after the final sleep. The loop sleeps 2000 times 5 ms, so a condition that
    // never holds costs about ten seconds.
    return cond();
  }

  std::string dir, conf;
  std::vector<std::string> env;
  std::unique_ptr<ShmEndpoints> eps;
  // Declared after eps, so that it is destroyed before it even without the resets in TearDown.
  std::unique_ptr<FakeEngine> engine;
  Children children;
};

// Pairs 00 to 07 are registered, so 08 is the first name that must be missing. The suffix is
// hexadecimal: 1f is pair 31.
TEST_F(ShmEndpointsTest, FilesExistForRegisteredEndpointsOnly) {
  const struct {
    const char* name;
    bool present;
  } cases[] = {{"out_stereo-00", true}, {"in_stereo-00", true}, {"out_stereo-07", true},
               {"in_stereo-07", true},  {"out_stereo-08", false}, {"in_stereo-1f", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(file(c.name)), c.present);
    if (!c.present) continue;
    RawClient cl;
    ASSERT_TRUE(cl.open(file(c.name)));
    EXPECT_EQ(cl.hdr->magic, ENDPOINT_SHM_MAGIC);
    EXPECT_EQ(cl.hdr->sampleRate, 48000);
    EXPECT_EQ(cl.hdr->capacityBytes, ENDPOINT_SHM_CAPACITY_BYTES);
    EXPECT_EQ(cl.hdr->capture, std::strncmp(c.name, "in_", 3) == 0 ? 1u : 0u);
  }
}

// Takes one endpoint through busy, buffer, run, pause and the loss of its client. Render pair 1 is
// stream 2 in the model: twice the pair, plus one for capture.
TEST_F(ShmEndpointsTest, OneClientPerEndpointAndADeadClientFreesIt) {
  RawClient first, second;
  ASSERT_TRUE(first.open(file("out_stereo-01")));
  EXPECT_FALSE(second.open(file("out_stereo-01")));
  EXPECT_EQ(second.lockErrno, EAGAIN) << "busy";
  second.close();

  // A STOP request with a size sets the buffer without starting the stream. A frame is two 32-bit
  // samples, 8 bytes, so 9601 bytes hold 1200 whole frames, 9600 bytes.
  EXPECT_EQ(first.request(ENDPOINT_REQ_STOP, 9601, false), 0);
  EXPECT_EQ(shmLoad(first.hdr->bufferBytes), 9600) << "rounded down to whole frames";
  EXPECT_EQ(first.request(ENDPOINT_REQ_RUN, 0, false), 0);
  EXPECT_EQ(sonvex::ld(eps->model().stream[2].state), ENDPOINT_RUN);
  // 480 frames are 10 ms at 48000 Hz: the position moves, so the pause below has something to
  // reset.
  EXPECT_TRUE(eventually([&] { return shmLoad(first.hdr->frameCount) >= 480; }));
  EXPECT_EQ(first.request(ENDPOINT_REQ_PAUSE, 0, false), 0);
  EXPECT_EQ(shmLoad(first.hdr->positionBytes), 0) << "a paused stream reports position 0";

  first.close();  // the client dies: its lock goes with its descriptor
  // The lock is free as soon as the descriptor closes, but the engine has to notice it by itself,
  // hence the wait before the next client comes.
  EXPECT_TRUE(eventually([&] { return sonvex::ld(eps->model().stream[2].refCount) == 0; }));
  ASSERT_TRUE(second.open(file("out_stereo-01")));
  EXPECT_EQ(second.request(ENDPOINT_REQ_STOP, 384, false), 0);
}

// The sizes sit at the limits: 7 bytes are less than one 8-byte frame, capacity + 8 is one frame
// too many, and the exact capacity is still accepted. The run without a buffer uses an endpoint no
// earlier row has given one.
TEST_F(ShmEndpointsTest, RequestsThatTheEngineRefuses) {
  const struct {
    const char* name;
    const char* endpoint;
    uint32_t request;
    int32_t bytes;
    bool capture;
    int32_t result;
  } cases[] = {
      {"render opened as capture", "out_stereo-00", ENDPOINT_REQ_STOP, 384, true, -EINVAL},
      {"capture opened as render", "in_stereo-00", ENDPOINT_REQ_STOP, 384, false, -EINVAL},
      {"buffer of 7 bytes", "out_stereo-00", ENDPOINT_REQ_STOP, 7, false, -EINVAL},
      {"buffer beyond capacity", "in_stereo-00", ENDPOINT_REQ_STOP, ENDPOINT_SHM_CAPACITY_BYTES + 8, true, -EINVAL},
      {"run without a buffer", "out_stereo-02", ENDPOINT_REQ_RUN, 0, false, -EINVAL},
      {"unknown request", "out_stereo-03", 9, 0, false, -EINVAL},
      {"exact capacity", "out_stereo-04", ENDPOINT_REQ_STOP, ENDPOINT_SHM_CAPACITY_BYTES, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl;
    ASSERT_TRUE(cl.open(file(c.endpoint)));
    EXPECT_EQ(cl.request(c.request, c.bytes, c.capture), c.result);
    // Lets go of the endpoint in order, since out_stereo-00 comes up in two rows.
    cl.request(ENDPOINT_REQ_CLOSE, 0, c.capture);
  }
}

TEST_F(ShmEndpointsTest, AplayOfTwoSecondsDeliversExactlyItsFrames) {
  // 96000 frames are two seconds at 48000 Hz. A run much shorter than that would mean that aplay
  // was not held to the engine's pace.
  const Frames sent = counterFrames(96000, 0);
  writeWav32(file("two.wav"), 48000, sent);
  const auto t0 = std::chrono::steady_clock::now();
  Child& c = run({"aplay", "-q", "-D", "out_stereo-00", file("two.wav")});
  const int status = c.waitMs(10000);
  const double took = secondsSince(t0);
  ASSERT_TRUE(exitedOk(status)) << c.stderrText();
  EXPECT_GE(took, 1.9) << "paced by the engine";
  EXPECT_LT(took, 6.0);
  // The engine steps once a millisecond; 20 ms leave it time to take the last frames before its
  // record is read.
  usleep(20000);
  // Only silence at the ends is trimmed, so a gap in the middle would fail the comparison too.
  EXPECT_EQ(trimSilence(engine->rendered(0)), sent) << "no frame lost, repeated or altered";
  EXPECT_TRUE(trimSilence(engine->rendered(1)).empty()) << "other pairs stay silent";
}

TEST_F(ShmEndpointsTest, ArecordGetsTheCaptureBlockBitExact) {
  Child& c = run({"arecord", "-q", "-D", "in_stereo-03", "-f", "S32_LE", "-c", "2", "-r", "48000", "-t", "raw",
                  "-s", "24000", file("rec.raw")});
  ASSERT_TRUE(exitedOk(c.waitMs(10000))) << c.stderrText();
  const Frames got = readRaw32(file("rec.raw"));
  ASSERT_EQ(got.size(), 24000u);
  // The recording starts wherever the engine's frame counter stands. Its value is taken from the
  // first frame (left is the counter shifted up by 8, with the pair in the low byte), and each
  // later frame must be one higher.
  const auto first = static_cast<uint32_t>(got[0].first) >> 8;
  for (size_t i = 0; i < got.size(); ++i) {
    const int32_t left = FakeEngine::captureLeft(first + i, 3);
    if (got[i].first != left || got[i].second != ~left) {
      ADD_FAILURE() << "frame " << i << " is " << got[i].first << ", expected " << left;
      // After a slip every further frame would differ as well; one failure is enough.
      break;
    }
  }
}

// The plug name converts both format and rate, so the result can't be compared bit by bit. The
// right channel is constant because a constant keeps its level through resampling, while the left
// one alternates at the highest frequency the file can hold.
TEST_F(ShmEndpointsTest, SixteenBitWavAt44100PlaysThroughThePlugName) {
  std::vector<std::pair<int16_t, int16_t>> tone;
  for (int n = 0; n < 44100; ++n) tone.emplace_back(static_cast<int16_t>(n % 2 == 0 ? 16000 : -16000), int16_t{8000});
  writeWav16(file("cd.wav"), 44100, tone);
  Child& c = run({"aplay", "-q", "-D", "plug_out_stereo-02", file("cd.wav")});
  ASSERT_TRUE(exitedOk(c.waitMs(10000))) << c.stderrText();
  usleep(20000);
  const Frames got = trimSilence(engine->rendered(2));
  // One second at the engine's 48000 Hz, within the converter's edges.
  EXPECT_NEAR(static_cast<double>(got.size()), 48000.0, 480.0);
  // The constant right channel keeps its level: 8000 in 16 bits is 8000 << 16.
  ASSERT_GT(got.size(), 1000u);
  // Looks at the middle frame, away from the converter's edges, and allows 2 percent.
  EXPECT_NEAR(static_cast<double>(got[got.size() / 2].second), 8000.0 * 65536.0, 8000.0 * 65536.0 * 0.02);
}

// Each pair gets its own counter pattern, so frames that end up on another pair show as a
// mismatch. All sixteen programs are started before the first wait, so they overlap.
TEST_F(ShmEndpointsTest, EightPlayersAndEightRecordersAtOnceStayBitExact) {
  std::vector<Frames> sent;
  for (int k = 0; k < 8; ++k) {
    sent.push_back(counterFrames(48000, k));
    writeWav32(file("p" + std::to_string(k) + ".wav"), 48000, sent.back());
  }
  std::vector<Child*> kids;
  for (int k = 0; k < 8; ++k) {
    char n[32];
    // Endpoint names carry the pair as two hexadecimal digits.
    std::snprintf(n, sizeof n, "out_stereo-%02x", k);
    kids.push_back(&run({"aplay", "-q", "-D", n, file("p" + std::to_string(k) + ".wav")}));
    std::snprintf(n, sizeof n, "in_stereo-%02x", k);
    kids.push_back(&run({"arecord", "-q", "-D", n, "-f", "S32_LE", "-c", "2", "-r", "48000", "-t", "raw", "-s",
                         "48000", file("r" + std::to_string(k) + ".raw")}));
  }
  for (size_t i = 0; i < kids.size(); ++i) {
    ASSERT_TRUE(exitedOk(kids[i]->waitMs(15000))) << i << ": " << kids[i]->stderrText();
  }
  usleep(20000);
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(trimSilence(engine->rendered(k)), sent[static_cast<size_t>(k)]);
    const Frames got = readRaw32(file("r" + std::to_string(k) + ".raw"));
    ASSERT_EQ(got.size(), 48000u);
    // Each recorder started at its own moment, so each has its own first counter value.
    const auto first = static_cast<uint32_t>(got[0].first) >> 8;
    int bad = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const int32_t left = FakeEngine::captureLeft(first + i, k);
      bad += got[i].first != left || got[i].second != ~left;
    }
    EXPECT_EQ(bad, 0);
  }
}

// The buffer holds 100 ms and the player is stopped for a second, so the ring runs dry and some
// 0.9 s, about 43000 frames, go out silent. The limit of 24000 leaves room for a loaded machine.
TEST_F(ShmEndpointsTest, StoppedClientReportsAnXrunAndRecovers) {
  const Frames sent = counterFrames(48000 * 3, 1);
  writeWav32(file("long.wav"), 48000, sent);
  Child& c = run({"aplay", "-D", "out_stereo-01", "--buffer-time=100000", file("long.wav")});
  usleep(500000);
  kill(c.pid, SIGSTOP);
  usleep(1000000);
  kill(c.pid, SIGCONT);
  const int status = c.waitMs(15000);
  ASSERT_TRUE(exitedOk(status)) << c.stderrText();
  EXPECT_NE(c.stderrText().find("underrun"), std::string::npos) << c.stderrText();
  usleep(20000);
  // What reached the engine: an unbroken counter before the stop, silence
  // (not the stale ring) during it, and the rest of the file up to its end.
  const Frames got = trimSilence(engine->rendered(1));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), sent.front());
  EXPECT_EQ(got.back(), sent.back());
  size_t silent = 0, repeated = 0;
  int32_t last = 0;
  for (const auto& f : got) {
    if (f.first == 0 && f.second == 0) {
      ++silent;
      continue;
    }
    // A jump forward is allowed, as frames may be lost in the underrun; a counter that stands
    // still or goes back means old ring content was played again.
    repeated += f.first <= last;
    last = f.first;
  }
  EXPECT_GT(silent, 24000u) << "about a second of silence while stopped";
  EXPECT_EQ(repeated, 0u) << "no frame went out twice";
}

// The file lasts ten seconds, so aplay is still in the middle of it when the engine stops, and an
// exit within three seconds can't be the normal end.
TEST_F(ShmEndpointsTest, EngineThatStopsMakesAplayFail) {
  writeWav32(file("ten.wav"), 48000, counterFrames(48000 * 10, 0));
  Child& c = run({"aplay", "-q", "-D", "out_stereo-00", file("ten.wav")});
  usleep(500000);
  const auto t0 = std::chrono::steady_clock::now();
  engine->stop();  // as if SonvexAudio died: no more period steps, no heartbeat
  const int status = c.waitMs(8000);
  // Told apart from a failing exit: aplay must end by itself, not merely be unsuccessful.
  ASSERT_NE(status, -1) << "aplay hangs";
  EXPECT_FALSE(exitedOk(status));
  EXPECT_LT(secondsSince(t0), 3.0);
}

TEST_F(ShmEndpointsTest, AlsaOpenErrors) {
  // Keeps the lock on out_stereo-05 for the whole test, which makes the first case busy.
  RawClient holder;
  ASSERT_TRUE(holder.open(file("out_stereo-05")));
  writeWav32(file("short.wav"), 48000, counterFrames(480, 0));
  writeWav16(file("short16.wav"), 48000, std::vector<std::pair<int16_t, int16_t>>(480, {100, -100}));
  const struct {
    const char* name;
    std::vector<std::string> argv;
    const char* message;
  } cases[] = {
      {"busy", {"aplay", "-D", "out_stereo-05", file("short.wav")}, "busy"},
      {"render endpoint for capture", {"arecord", "-D", "out_stereo-00", "-d", "1", file("x.wav")}, "Invalid argument"},
      {"not registered", {"aplay", "-D", "out_stereo-1f", file("short.wav")}, "No such device"},
      {"raw takes only S32_LE", {"aplay", "-D", "sonvex_out:06", file("short16.wav")}, "format"},
  };
  // Each case must fail and also name the right reason on stderr, so that a failure from another
  // cause doesn't pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child& ch = run(c.argv);
    const int status = ch.waitMs(10000);
    EXPECT_FALSE(exitedOk(status));
    EXPECT_NE(ch.stderrText().find(c.message), std::string::npos) << ch.stderrText();
  }
}

// Each program has an endpoint of its own, so the four run at the same time. Playing and recording
// on the same pair don't meet, since they use different files.
TEST_F(ShmEndpointsTest, SoxAndFfmpegPlayAndRecord) {
  const Frames sent = counterFrames(24000, 4);
  writeWav32(file("c4.wav"), 48000, sent);
  const Frames sent5 = counterFrames(24000, 5);
  writeWav32(file("c5.wav"), 48000, sent5);
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"sox plays S32 on the raw name", {"sox", "-q", file("c4.wav"), "-t", "alsa", "out_stereo-04"}},
      {"ffmpeg plays S32 on the raw name",
       {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file("c5.wav"), "-c:a", "pcm_s32le", "-f", "alsa",
        "out_stereo-05"}},
      {"sox records the raw name",
       {"sox", "-q", "-t", "alsa", "-r", "48000", "-c", "2", "-b", "32", "-e", "signed", "in_stereo-04", "-t", "raw",
        file("sox.raw"), "trim", "0", "0.5"}},
      {"ffmpeg records through plug",
       {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "alsa", "-sample_rate", "48000", "-channels", "2", "-i",
        "plug_in_stereo-05", "-t", "0.5", "-f", "s16le", file("ff.raw")}},
  };
  std::vector<Child*> kids;
  for (const auto& c : cases) kids.push_back(&run(c.argv));
  for (size_t i = 0; i < kids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(exitedOk(kids[i]->waitMs(15000))) << kids[i]->stderrText();
  }
  usleep(20000);
  EXPECT_EQ(trimSilence(engine->rendered(4)), sent);
  EXPECT_EQ(trimSilence(engine->rendered(5)), sent5);
  const Frames rec = readRaw32(file("sox.raw"));
  ASSERT_EQ(rec.size(), 24000u);
  // As with arecord, the counter of the first frame sets what the rest must be.
  const auto first = static_cast<uint32_t>(rec[0].first) >> 8;
  size_t bad = 0;
  for (size_t i = 0; i < rec.size(); ++i) bad += rec[i].first != FakeEngine::captureLeft(first + i, 4);
  EXPECT_EQ(bad, 0u) << "sox recording";
  // ffmpeg stops at the first packet boundary past 0.5 s of 16-bit stereo.
  EXPECT_GE(fs::file_size(file("ff.raw")), 24000u * 4 * 98 / 100);
  // 24000 frames of 4 bytes are 96000 bytes; the two limits accept 94080 to 105600.
  EXPECT_LE(fs::file_size(file("ff.raw")), 24000u * 4 * 110 / 100);
}

TEST_F(ShmEndpointsTest, ServiceSleepsWhileNoClientIsThereAndServesTheOneThatOpens) {
  const struct {
    const char* endpoint;
    // The stream's index: twice the pair, plus one for capture. So 6 is render pair 3 and 13 is
    // capture pair 6.
    int sub;
  } cases[] = {{"out_stereo-03", 6}, {"in_stereo-06", 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    ASSERT_TRUE(eventually([&] { return eps->parked(); })) << "no client: the service thread sleeps";
    // Asleep, it makes no pass of its own: a file event (the engine's own
    // files, a client's late close) may wake it for one, then it sleeps
    // again. A thread that polled would make some 30 passes in every 30 ms.
    EXPECT_TRUE(eventually([&] {
      // The count is taken before the sleep and compared after it. A stray wake only spoils this
      // try, and eventually() starts another; a polling thread would spoil them all.
      const uint32_t passes = eps->passes();
      usleep(30000);
      return eps->parked() && eps->passes() == passes;
    })) << "no pass while no program has an endpoint open";

    const bool capture = (c.sub & 1) != 0;
    const int pair = c.sub / 2;
    RawClient cl;
    ASSERT_TRUE(cl.open(file(c.endpoint)));
    // The buffer is exactly 480 frames of 8 bytes, 10 ms, so the frames written below fill the
    // ring once.
    ASSERT_EQ(cl.request(ENDPOINT_REQ_STOP, 480 * 8, capture), 0);
    auto* ring = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(cl.hdr) + ENDPOINT_SHM_HEADER_BYTES);
    const Frames sent = counterFrames(480, pair);
    if (!capture) {
      for (size_t i = 0; i < sent.size(); ++i) {
        ring[2 * i] = sent[i].first;
        ring[2 * i + 1] = sent[i].second;
      }
      // Tells the engine how many frames the client has written. The release order keeps the
      // samples ahead of the count, so they are in place when it is seen.
      shmStore(cl.hdr->clientFrames, uint64_t{480}, std::memory_order_release);
    }
    ASSERT_EQ(cl.request(ENDPOINT_REQ_RUN, 0, capture), 0);
    ASSERT_TRUE(eventually([&] { return shmLoad(cl.hdr->frameCount, std::memory_order_acquire) >= 480; }));
    if (capture) {
      // The capture pattern (left = (n << 8) | pair, right = ~left) frame
      // after frame, but where the engine's position is: the ring goes on
      // filling while this reads it.
      int bad = 0, breaks = 0;
      for (int i = 0; i < 480; ++i) {
        const int32_t left = ring[2 * i];
        // Holds for every frame wherever the engine is writing: the low byte is the pair and right
        // is the complement of left.
        bad += (left & 0xff) != pair || ring[2 * i + 1] != ~left;
        // Neighbours in the ring differ by one except where the newest frames meet the oldest.
        // That place can move while the loop reads, so up to two breaks are accepted.
        if (i > 0) breaks += (static_cast<uint32_t>(left) >> 8) != (static_cast<uint32_t>(ring[2 * i - 2]) >> 8) + 1;
      }
      EXPECT_EQ(bad, 0);
      EXPECT_LE(breaks, 2);
    } else {
      EXPECT_EQ(trimSilence(engine->rendered(pair)), sent) << "its frames went out";
    }
    // Ends this client's use, so that the next row can begin by finding the service asleep.
    cl.request(ENDPOINT_REQ_CLOSE, 0, capture);
  }
  EXPECT_TRUE(eventually([&] { return eps->parked(); })) << "the last client gone, it sleeps again";
}

// Locked as the kernel reports it: the header page from registration, the
// ring's pages that a client's buffer uses; the file holds those pages only.
TEST_F(ShmEndpointsTest, HeaderAndTheRingInUseAreLockedAndTheFileHoldsOnlyThem) {
  if (geteuid() != 0) GTEST_SKIP() << "locking needs root";
  if (Smaps_sanitizerIgnoresMlock()) GTEST_SKIP() << "the sanitizer makes mlock a no-op";
  // SetUp has registered the endpoints already, so the switch alone changes nothing for them; the
  // second registration applies it.
  LinuxMemory_setLocking(true);
  ASSERT_TRUE(eps->registerEndpoints(16, 16));  // registered already: now locks what it has
  const int sub = 9;  // in_stereo-04
  const auto* map = static_cast<const uint8_t*>(eps->mappingOf(sub));
  ASSERT_NE(map, nullptr);
  const uint8_t* ring = map + ENDPOINT_SHM_HEADER_BYTES;
  // Counts the blocks allocated, which stat gives in units of 512 bytes, and not the file's
  // length: the length includes ring pages that take no memory.
  auto fileBytes = [&] {
    struct stat sb {};
    stat(file("in_stereo-04").c_str(), &sb);
    return static_cast<size_t>(sb.st_blocks) * 512;
  };
  EXPECT_EQ(Smaps_lockedBytes(Smaps_read(), map, ENDPOINT_SHM_HEADER_BYTES), ENDPOINT_SHM_HEADER_BYTES);
  EXPECT_EQ(Smaps_lockedBytes(Smaps_read(), ring, ENDPOINT_SHM_CAPACITY_BYTES), 0u) << "no buffer, nothing locked";

  RawClient cl;
  ASSERT_TRUE(cl.open(file("in_stereo-04")));
  // The steps build on each other, so their order matters. Sizes round up to whole 4096-byte
  // pages: 9600 bytes need 3, 100000 need 25 (24 would hold 98304) and 384 need 1.
  const struct {
    const char* name;
    uint32_t request;
    int32_t bytes;
    size_t lockedRing;  // whole pages from the ring's start
  } steps[] = {
      {"9600 bytes: three pages", ENDPOINT_REQ_STOP, 9600, 3 * 4096},
      {"grown to 100000 bytes", ENDPOINT_REQ_STOP, 100000, 25 * 4096},
      {"running", ENDPOINT_REQ_RUN, 0, 25 * 4096},
      {"shrunk to 384 bytes", ENDPOINT_REQ_STOP, 384, 4096},
      {"closed", ENDPOINT_REQ_CLOSE, 0, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(cl.request(s.request, s.bytes, true), 0);
    const auto maps = Smaps_read();
    EXPECT_EQ(Smaps_lockedBytes(maps, ring, ENDPOINT_SHM_CAPACITY_BYTES), s.lockedRing);
    // The line above gives the total for the ring. The same figure within its first pages shows
    // that the locked pages are those and no others.
    EXPECT_EQ(Smaps_lockedBytes(maps, ring, s.lockedRing), s.lockedRing) << "from the ring's start";
    EXPECT_EQ(Smaps_lockedBytes(maps, map, ENDPOINT_SHM_HEADER_BYTES), ENDPOINT_SHM_HEADER_BYTES);
    EXPECT_LE(fileBytes(), ENDPOINT_SHM_HEADER_BYTES + s.lockedRing) << "the file holds what its buffer needs";
  }
  // The setting is not part of the fixture, so it is turned off again for the tests that follow.
  LinuxMemory_setLocking(false);
}

std::string switcher() { return Kit_inBuild("tav/SonvexAudioCh/SonvexAudioCh"); }

TEST_F(ShmEndpointsTest, SwitcherWithdrawsAndRestoresTheEndpoints) {
  // Ten seconds long, so the player still has the endpoint open when it is withdrawn.
  writeWav32(file("ten.wav"), 48000, counterFrames(48000 * 10, 0));
  writeWav32(file("short.wav"), 48000, counterFrames(4800, 2));
  Child& playing = run({"aplay", "-q", "-D", "out_stereo-00", file("ten.wav")});
  usleep(300000);
  ASSERT_TRUE(exitedOk(run({switcher(), "-sonvDisable"}).waitMs(5000)));
  const int status = playing.waitMs(5000);
  ASSERT_NE(status, -1) << "a program that has the endpoint open is told it is gone";
  EXPECT_FALSE(exitedOk(status));
  EXPECT_TRUE(eventually([&] { return sonvex::ld(eps->model().stream[0].refCount) == 0; })) << "the engine let go";

  // A new client must be refused at opening, unlike the one above, which loses an endpoint it
  // already has.
  Child& refused = run({"aplay", "-q", "-D", "out_stereo-02", file("short.wav")});
  EXPECT_FALSE(exitedOk(refused.waitMs(5000)));
  EXPECT_NE(refused.stderrText().find("No such device"), std::string::npos) << refused.stderrText();

  // The panel's form: the rate in kHz appended without a blank.
  Child& on = run({switcher(), "-sonvEnable48"});
  ASSERT_TRUE(exitedOk(on.waitMs(5000))) << on.stderrText();
  EXPECT_EQ(on.stderrText().find("warning"), std::string::npos) << "48 kHz is the engine's rate";
  // The same endpoint and file that were refused before now play, and the frames arrive unchanged.
  Child& again = run({"aplay", "-q", "-D", "out_stereo-02", file("short.wav")});
  ASSERT_TRUE(exitedOk(again.waitMs(5000))) << again.stderrText();
  usleep(20000);
  EXPECT_EQ(trimSilence(engine->rendered(2)), counterFrames(4800, 2));
}

// The 16 endpoints in the messages are eight render and eight capture pairs. Another rate than the
// engine's only warns and still exits with 0, while a command line that can't be read gives the
// usage text and 2.
TEST_F(ShmEndpointsTest, SwitcherCommandLines) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  } cases[] = {
      {"enable appended", {"-sonvEnable48"}, 0, "16 endpoints enabled at 48000 Hz"},
      {"enable with a blank", {"-sonvEnable", "48"}, 0, "16 endpoints enabled at 48000 Hz"},
      {"enable at another rate warns", {"-sonvEnable96"}, 0, "warning: the endpoints run at 48000 Hz, not 96 kHz"},
      {"disable", {"-sonvDisable"}, 0, "16 endpoints withdrawn"},
      {"no rate", {"-sonvEnable"}, 2, "usage"},
      {"rate not a number", {"-sonvEnable4x"}, 2, "usage"},
      {"unknown switch", {"-sonvToggle"}, 2, "usage"},
      {"nothing", {}, 2, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{switcher()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string out = file("out.txt");
    Child ch = spawnChild(argv, env, out);
    const int status = ch.waitMs(5000);
    // Must come before WEXITSTATUS, which has no meaning for a child that hasn't ended.
    ASSERT_NE(status, -1);
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
    EXPECT_NE(ch.stderrText().find(c.says), std::string::npos) << ch.stderrText();
  }
}

}  // namespace
