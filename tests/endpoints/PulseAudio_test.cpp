// PulseAudio clients on the card: paplay into the card's sink reaches the
// engine's render block bit-exact at 24 bits, and parec from its source gets
// the engine's capture frames in order. Two servers speak the protocol: the
// PulseAudio daemon itself (private: its own folders and socket, the card
// loaded by module-alsa-sink/-source on the PCM names) and PipeWire's
// pipewire-pulse with the drop-in sonvex-pipewire-conf writes. Each is
// skipped with a reason when its programs are not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "DesktopKit.h"

namespace {

using Frames = DesktopFrames;

struct Server {
  const char* name;
  std::vector<const char*> programs;
  const char* sink;  // the card's sink and source as the server names them
  const char* source;
  const char* socket;  // in the test's folder
  // The session: starts the server, runs `clients` (a shell line) once the
  // card's nodes are there, ends the server. dir is the test's folder.
  std::string (*session)(const std::string& dir, const std::string& clients);
};

// PulseAudio's own daemon, no system instance, no autospawn, no default.pa:
// the card's PCMs as a sink and a source at the engine's format, so streams
// of that format pass without conversion.
std::string pulseAudioSession(const std::string& dir, const std::string& clients) {
  std::ofstream(dir + "/card.pa") << "load-module module-alsa-sink device=out_stereo-00 sink_name=sonvex_out_00 "
                                     "format=s32le rate=48000 channels=2\n"
                                     "load-module module-alsa-source device=in_stereo-00 source_name=sonvex_in_00 "
                                     "format=s32le rate=48000 channels=2\n"
                                     "load-module module-native-protocol-unix socket="
                                  << dir << "/pulse.sock auth-anonymous=1\n";
  return "pulseaudio -n -F " + dir +
         "/card.pa --daemonize=no --system=false --exit-idle-time=-1 "
         "--use-pid-file=no --disable-shm=yes --log-target=stderr & pa=$!; "
         "for i in $(seq 50); do pactl -s " +
         dir +
         "/pulse.sock list short sinks 2>/dev/null | grep -q sonvex && break; "
         "sleep 0.2; done; " +
         clients + "; kill $pa; wait $pa";
}

// PipeWire, WirePlumber and pipewire-pulse in one session bus of their own.
std::string pipeWirePulseSession(const std::string& dir, const std::string& clients) {
  return "dbus-run-session -- sh -c '"
         "pipewire & pw=$!; sleep 1; wireplumber & wp=$!; pipewire-pulse & pp=$!; "
         "for i in $(seq 50); do pactl -s " +
         dir +
         "/rt/pulse/native list short sources 2>/dev/null | "
         "grep -q sonvex_in_stereo-00 && break; sleep 0.2; done; " +
         clients + "; kill $pp $wp $pw; wait'";
}

const Server kServers[] = {
    {"PulseAudio",
     {"pulseaudio", "pactl", "paplay", "parec"},
     "sonvex_out_00",
     "sonvex_in_00",
     "/pulse.sock",
     pulseAudioSession},
    // pipewire-pulse listens on $PULSE_RUNTIME_PATH/native.
    {"PipeWirePulse",
     {"pipewire", "wireplumber", "pipewire-pulse", "dbus-run-session", "pactl", "paplay", "parec"},
     "sonvex_out_stereo-00",
     "sonvex_in_stereo-00",
     "/rt/pulse/native",
     pipeWirePulseSession},
};

void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

class PulseClients : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    const std::string missing = Desktop_missing(GetParam().programs);
    if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/deps.sh installs it)";
    ASSERT_EQ(card.open(2), "");
    desk.env.push_back("PULSE_RUNTIME_PATH=" + desk.dir + "/rt/pulse");
  }
  void TearDown() override { card.close(); }

  DesktopCard card{"sonvex-pa"};
  DesktopSession& desk = card.desk;
  const std::string& runDir = card.runDir;
};

}  // namespace

TEST_P(PulseClients, PaplayReachesTheEngineAndParecGetsItsCaptureInOrder) {
  const Server& server = GetParam();
  const std::string& dir = desk.dir;
  if (std::string(server.name) == "PipeWirePulse") {
    ASSERT_EQ(desk.writeDropIn(runDir), "");
  }
  // 24-bit samples in 32: both servers carry them unchanged (PipeWire in
  // floats, PulseAudio without conversion at the sink's own format).
  const Frames sent = Desktop_writePlayed(dir + "/t.wav");
  const std::string s = " -s " + dir + server.socket;
  const std::string clients = "timeout 20 paplay" + s + " -d " + server.sink + " " + dir +
                              "/t.wav; echo \"paplay $?\"; "
                              // pipewire-pulse's default fragment is 2 s: parec asks for 20 ms.
                              "timeout -s INT 2 parec" +
                              s + " -d " + server.source +
                              " --format=s32le --rate=48000 --channels=2 --raw --latency-msec=20 " + dir +
                              "/rec.raw; echo \"parec done\"; sleep 0.3";
  Child& session = desk.run({"sh", "-c", server.session(dir, clients)});
  ASSERT_NE(session.waitMs(90000), -1) << session.stderrText();
  const std::string log = session.stderrText();
  ASSERT_NE(log.find("paplay 0"), std::string::npos) << log;
  ASSERT_NE(log.find("parec done"), std::string::npos) << log;

  usleep(20000);
  const Frames got = trimSilence(card.engine->rendered(0));
  const size_t same = Desktop_samePrefix(got, sent);
  EXPECT_EQ(got.size(), sent.size()) << log;
  EXPECT_EQ(same, sent.size()) << "first difference at frame " << same << " of " << got.size();

  // The capture pattern: left = n << 8 (24 bits) counts the engine's frames;
  // right = ~left, whose low byte only PulseAudio's unconverted path keeps
  // (PipeWire rounds it to 24 bits: its top 24 bits within one).
  const Frames rec = readRaw32(dir + "/rec.raw");
  size_t start = 0;
  while (start < rec.size() && rec[start].first == 0 && rec[start].second == 0) ++start;
  ASSERT_GT(rec.size() - start, 48000u) << "parec got " << rec.size() << " frames\n" << log;
  const bool exact = std::string(server.name) == "PulseAudio";
  size_t inOrder = 0, wrong = 0;
  const auto first = static_cast<uint32_t>(rec[start].first) >> 8;
  for (size_t i = start; i < rec.size(); ++i) {
    const auto left = static_cast<uint32_t>(rec[i].first);
    const int32_t want = FakeEngine::captureLeft(first + (i - start), 0);
    const int32_t r = rec[i].second, notLeft = ~rec[i].first;
    const bool rightOk = exact ? r == notLeft : std::abs((r >> 8) - (notLeft >> 8)) <= 1;
    if (static_cast<int32_t>(left) == want && rightOk) {
      ++inOrder;
    } else if (wrong++ == 0) {
      ADD_FAILURE() << "recorded frame " << i << ": " << rec[i].first << "/" << rec[i].second << ", expected " << want;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(inOrder, rec.size() - start);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseClients, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<Server>& i) { return std::string(i.param.name); });
