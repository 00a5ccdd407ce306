// The SonvexAudio executable in a private namespace: a 10 s run on its timer
// thread in the running state with its timing figures, a clean stop on
// SIGINT, and clear refusals of a bad address or command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/Netns.h"

namespace {

const std::string kExe = SONVEX_AUDIO_EXE;

// The number that follows the first occurrence of label, or -1.
long firstNumberAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  const char* start = text.c_str() + at + label.size();
  char* end = nullptr;
  const long v = std::strtol(start, &end, 10);
  return end == start ? -1 : v;
}

TEST(SonvexAudio, RunsTenSecondsOnItsTimerThreadAndPrintsTimingFigures) {
  NetnsLab lab(1, "audio");
  ASSERT_TRUE(lab.ok()) << lab.error();
  std::string out;
  const int rc = lab.sh(0, kExe + " --address " + lab.address(0) + " --seconds 10", &out);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("running on " + lab.address(0) + ":5004, 2 render + 2 capture channels, 48000 Hz, 48 frames"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("in state 2"), std::string::npos) << "not running at the end\n" << out;
  // One line of counters per second.
  size_t perSecond = 0;
  for (size_t at = out.find(" s: tick lateness (i2s_poll)"); at != std::string::npos;
       at = out.find(" s: tick lateness (i2s_poll)", at + 1)) {
    ++perSecond;
  }
  EXPECT_GE(perSecond, 9u) << out;
  EXPECT_GE(firstNumberAfter(out, "tick lateness (i2s_poll): max"), 0) << out;
  // A period step that ran has a cost above zero.
  EXPECT_GT(firstNumberAfter(out, "nsCost_dspToRtp: max"), 0) << out;
  EXPECT_GT(firstNumberAfter(out, "nsCost_rtpToDsp: max"), 0) << out;
  // 10 s at 1010 us is about 9900 ticks; far fewer means the timer did not run.
  EXPECT_GT(firstNumberAfter(out, "timer lateness over"), 5000) << out;
}

TEST(SonvexAudio, StopsCleanlyOnSigint) {
  NetnsLab lab(1, "audio");
  ASSERT_TRUE(lab.ok()) << lab.error();
  const std::string log = "/tmp/sx-audio-" + std::to_string(getpid()) + ".log";
  const pid_t pid = lab.start(0, "exec " + kExe + " --address " + lab.address(0), log);
  ASSERT_GT(pid, 0);
  std::string out;
  for (int i = 0; i < 1000 && out.find("1 s: tick") == std::string::npos; ++i) {
    usleep(10000);
    out.clear();
    lab.sh(0, "cat " + log, &out);
  }
  ASSERT_NE(out.find("1 s: tick"), std::string::npos) << out;
  EXPECT_EQ(lab.stop(pid, SIGINT, 5000), 0);
  out.clear();
  lab.sh(0, "cat " + log, &out);
  EXPECT_NE(out.find("in state 2"), std::string::npos) << out;
  EXPECT_NE(out.find("timer lateness over"), std::string::npos) << out;
  std::remove(log.c_str());
}

TEST(SonvexAudio, RefusesABadAddressOrCommandLine) {
  NetnsLab lab(1, "audio");
  ASSERT_TRUE(lab.ok()) << lab.error();
  struct Case {
    const char* name;
    std::string args;
    int rc;
    const char* says;
  };
  const Case cases[] = {
      {"address of no host here", "--address 10.20.0.77 --seconds 1", 1, "cannot open 10.20.0.77:5004"},
      {"no address", "--seconds 1", 2, "usage: SonvexAudio"},
      {"unknown option", "--address " + lab.address(0) + " --colour red", 2, "bad argument --colour"},
      {"rate not a number", "--address=" + lab.address(0) + " --rate=fast", 2, "bad argument --rate"},
      {"channel count the format check refuses", "--address " + lab.address(0) + " --render 3 --seconds 1", 1,
       "start failed: error at: file=TimerManager func=TimerManager_stepStatus line=197"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(lab.sh(0, kExe + " " + c.args, &out), c.rc) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

}  // namespace
