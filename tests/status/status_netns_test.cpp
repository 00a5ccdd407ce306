// The status model and the status command against a real card in a private
// network: SonvexAudio configured like the start task does it, SonvexRoute,
// the endpoint switcher, the panel's PTP follower and the status poller in
// this process (inside the card's namespace), ptp4l as grandmaster, aplay
// into the first playback pair, ffmpeg announcing a stream by SAP and arecord
// on the recording endpoint. Every field is judged by polling until a
// deadline, the audio by its frames. Needs root.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QThread>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "panel/Dev.h"
#include "panel/PanelPlatform.h"
#include "panel/Ptp.h"
#include "panel/app/statusview.h"
#include "panel/status/StatusPoll.h"
#include "panel/utils.h"
#include "panel/workflow/ServiceControl.h"
#include "support/Netns.h"
#include "support/ProgramKit.h"
#include "support/Wav.h"

namespace {

const std::string kBuild = Kit_buildDir();

// Stereo S32_LE WAV: a 1 kHz sine of peak amplitude (full scale 1.0).
void writeSine(const std::string& path, double amplitude, int seconds) {
  const uint32_t frames = 48000u * static_cast<uint32_t>(seconds);
  std::ofstream f(path, std::ios::binary);
  f << Wav_header(48000, 2, 32, size_t{frames} * 8);
  for (uint32_t n = 0; n < frames; ++n) {
    const auto v = static_cast<int32_t>(std::lround(amplitude * 2147483647.0 * std::sin(2.0 * M_PI * 1000.0 * n / 48000.0)));
    f.write(reinterpret_cast<const char*>(&v), 4);
    f.write(reinterpret_cast<const char*>(&v), 4);
  }
}

// The sender's signal: a 1 kHz sine at half scale (-6 dBFS) in 24 bits whose
// lowest 8 bits are a pseudo-random label of the frame and channel, so that a
// few frames of a recording find their place in it and every sample after
// that has one right value.
int32_t labelled(uint32_t n, int ch) {
  uint32_t x = n * 2u + static_cast<uint32_t>(ch);
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  const auto sine = static_cast<int32_t>(std::lround(0.5 * 8388607.0 * std::sin(2.0 * M_PI * 1000.0 * n / 48000.0)));
  return (sine & ~0xff) | static_cast<int32_t>(x & 0xffu);
}

// The labelled signal as a stereo 24-bit WAV.
void writeLabelled(const std::string& path, uint32_t frames) {
  std::ofstream f(path, std::ios::binary);
  f << Wav_header(48000, 2, 24, size_t{frames} * 6);
  for (uint32_t n = 0; n < frames; ++n) {
    for (int ch = 0; ch < 2; ++ch) {
      const auto v = static_cast<uint32_t>(labelled(n, ch));
      const char b[3] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff)};
      f.write(b, 3);
    }
  }
}

// A 24-bit sample as the capture endpoint gives it: the top 24 bits of S32.
int32_t asS32(int32_t v24) { return static_cast<int32_t>(static_cast<uint32_t>(v24) << 8); }

struct Match {
  size_t firstSound = 0;  // recorded frames before the signal
  long at = -1;           // the signal's frame of the first recorded one
  size_t equal = 0;       // frames from there equal to the signal on its timeline
  size_t silent = 0;      // frames from there silent in the signal's place
  size_t other = 0;       // frames from there that are neither
  size_t firstOther = 0;  // the first of those
};

bool equalAt(const std::vector<int32_t>& rec, size_t i, uint32_t n) {
  return asS32(labelled(n, 0)) == rec[2 * i] && asS32(labelled(n, 1)) == rec[2 * i + 1];
}

// Finds the recording's first non-zero frame in the signal (the place that
// the most frames after it agree with) and sorts every later frame against
// the signal's timeline from there.
Match matchLabelled(const std::vector<int32_t>& rec, uint32_t signalFrames) {
  Match m;
  const size_t frames = rec.size() / 2;
  while (m.firstSound < frames && rec[2 * m.firstSound] == 0 && rec[2 * m.firstSound + 1] == 0) ++m.firstSound;
  if (m.firstSound == frames) return m;
  const size_t i0 = m.firstSound;
  size_t best = 0;
  for (uint32_t n = 0; n < signalFrames; ++n) {
    size_t k = 0;
    while (i0 + k < frames && n + k < signalFrames && equalAt(rec, i0 + k, static_cast<uint32_t>(n + k))) ++k;
    if (k > best) {
      best = k;
      m.at = n;
    }
  }
  if (m.at < 0) return m;
  for (size_t i = i0; i < frames; ++i) {
    const auto n = static_cast<uint32_t>(m.at + static_cast<long>(i - i0));
    if (n < signalFrames && equalAt(rec, i, n)) ++m.equal;
    else if (rec[2 * i] == 0 && rec[2 * i + 1] == 0) ++m.silent;
    else if (m.other++ == 0) m.firstOther = i;
  }
  return m;
}

long number(const std::string& json, const char* key) {
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
  return o.value(QLatin1String(key)).toString().toLong();
}

class StatusNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    lab = std::make_unique<NetnsLab>(3, "sts", "10.74.0");
    ASSERT_TRUE(lab->ok()) << lab->error();
    dir = tmp.path().toStdString();
    run = dir + "/run";
    QDir().mkpath(QString::fromStdString(run));
    QDir().mkpath(QString::fromStdString(dir + "/data"));
    qputenv("SONVEX_RUN_DIR", run.c_str());
    qputenv("SONVEX_DATA_DIR", (dir + "/data").c_str());
    bridge_setLibraryPath(QString::fromStdString(kBuild + "/tav/tavAudio/libtavAudio.so"));
    cardIp = lab->address(0);
    engine = lab->start(0, "exec '" + Kit_audioExe() + "' --run-dir '" + run + "'", dir + "/engine.log");
    ASSERT_GT(engine, 0);
    ASSERT_TRUE(Kit_waitUntil([] { return service_engineReady(); }, 10000, 50)) << Kit_readFile(dir + "/engine.log");
    // The start task's bridge commands: stop, address, counts, rate, packet, two steps.
    const std::string counts = "52 " + std::to_string(channels) + " " + std::to_string(channels) + " 0 0";
    for (const std::string& c : std::vector<std::string>{"9", "5 " + cardIp, counts, "54 48000", "56 48", "12", "12"}) {
      char answer[1024];
      ASSERT_TRUE(runShellAndGetPrint(("tavAudio " + c).c_str(), answer, sizeof answer)) << c;
    }
    route = lab->start(0,
                       "exec env SONVEX_RUN_DIR='" + run + "' '" + Kit_routeExe() + "' bindIp=" + cardIp +
                           " model=dUvuZuze devId=dUvuZuze-0000abcd filePath='" + dir + "/data/_route'",
                       dir + "/route.log");
    ASSERT_GT(route, 0);
    ASSERT_EQ(lab->sh(0, "SONVEX_RUN_DIR='" + run + "' '" + kBuild + "/tav/SonvexAudioCh/SonvexAudioCh' -sonvEnable48"), 0);
    // The follower and the poller live in the card's namespace.
    g_dev.ip = lab->addressHost(0);
    ASSERT_TRUE(lab->runIn(0, [] {
      s_thread_319.port = 319;
      s_thread_319.func = handleUdp_319;
      s_thread_320.port = 320;
      s_thread_320.func = handleUdp_320;
      MyThread_start(s_thread_319);
      MyThread_start(s_thread_320);
      StatusPoller::instance().start();
    }));
    StatusPoller::instance().setFast(true);
  }

  void TearDown() override {
    if (!lab) return;
    StatusPoller::instance().setFast(false);
    StatusPoller::instance().stop();
    MyThread_stop(s_thread_319);
    MyThread_stop(s_thread_320);
    for (pid_t p : {ffmpeg, aplay, gm, route, engine}) {
      if (p > 0) lab->stop(p);
    }
    if (HasFailure()) {
      tmp.setAutoRemove(false);
      std::printf("kept %s\n", dir.c_str());
    }
    qunsetenv("SONVEX_RUN_DIR");
    qunsetenv("SONVEX_DATA_DIR");
  }

  CardStatus now() const { return StatusPoller::instance().snapshot(); }
  bool until(const std::function<bool(const CardStatus&)>& pred, int ms) {
    return Kit_waitUntil([&] { return pred(now()); }, ms, 50);
  }
  std::string dump() const { return QJsonDocument(status_toJson(now())).toJson().toStdString(); }

  pid_t startGrandmaster() {
    std::ofstream(dir + "/gm.cfg") << "[global]\ndomainNumber 0\ntwoStepFlag 1\ntime_stamping software\nnetwork_transport UDPv4\n"
                                      "delay_mechanism E2E\npriority1 1\nmasterOnly 1\nlogSyncInterval -3\n";
    return lab->start(1, "exec chrt -f 60 ptp4l -f '" + dir + "/gm.cfg' -i veth0 -m --uds_address='" + dir + "/gm.uds'", dir + "/ptp4l.log");
  }
  // The grandmaster's clock identity from its log, as the view writes it.
  QString gmIdentity() const {
    const std::string log = Kit_readFile(dir + "/ptp4l.log");
    const size_t at = log.find("local clock ");
    if (at == std::string::npos) return QString();
    QString id = QString::fromStdString(log.substr(at + 12, 18)).remove(QLatin1Char('.')).toUpper();
    for (int i = 14; i > 0; i -= 2) id.insert(i, QLatin1Char('-'));
    return id;
  }
  static constexpr uint32_t kSignalFrames = 48000u * 60u;
  pid_t startFfmpeg() {
    // The labelled stereo sine (-6 dBFS) from a WAV, L24 in 1 ms packets
    // paced by arealtime, announced by SAP. It stands for a sender on another
    // machine: SCHED_FIFO, so that the load on this one does not hold its
    // packets back beyond the link delay.
    writeLabelled(dir + "/labelled.wav", kSignalFrames);
    return lab->start(2,
                      "exec timeout 120 chrt -f 50 ffmpeg -hide_banner -nostdin -loglevel error -i '" + dir +
                          "/labelled.wav' -af 'asetnsamples=n=48:p=0,arealtime' "
                          "-metadata title=ffsine -c:a pcm_s24be -payload_type 96 -f sap "
                          "'sap://239.74.0.20:5004?announce_addr=239.255.255.255&announce_port=9875&ttl=16'",
                      dir + "/ffmpeg.log");
  }
  // arecord from the capture endpoint in the card's namespace: frames of raw
  // S32_LE stereo. A buffer of 400 ms, as the main job records, and not quiet:
  // an overrun on the recording side is written to arecord.log.
  std::vector<int32_t> record(const char* device, uint32_t frames) {
    const std::string path = dir + "/" + device + ".raw";
    const int rc = lab->sh(0, "timeout 60 env ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + kBuild + "/alsa/sonvex.conf SONVEX_RUN_DIR='" +
                                  run + "' arecord -B 400000 -D " + device + " -t raw -f S32_LE -r 48000 -c 2 -s " + std::to_string(frames) +
                                  " '" + path + "' >'" + dir + "/arecord.log' 2>&1");
    EXPECT_EQ(rc, 0) << Kit_readFile(dir + "/arecord.log");
    std::ifstream f(path, std::ios::binary);
    std::vector<int32_t> rec(2 * static_cast<size_t>(frames));
    f.read(reinterpret_cast<char*>(rec.data()), static_cast<std::streamsize>(rec.size() * 4));
    rec.resize(static_cast<size_t>(f.gcount()) / 4);
    return rec;
  }
  // The status command inside the card's namespace: exit status and output.
  int command(const std::string& args, std::string* out) {
    out->clear();
    return lab->sh(0, "env SONVEX_RUN_DIR='" + run + "' SONVEX_DATA_DIR='" + dir + "/data' '" + kBuild +
                          "/panel/app/SonvexLinkVSC' " + args + " 2>&1",
                   out);
  }
  static std::string engineText(const char* req) {
    QByteArray a;
    statusPoll_engineRequest(req, &a);
    return a.toStdString() + "\n";
  }
  // One daemon request from inside the card's namespace.
  QJsonObject ask(const QByteArray& req) {
    QJsonObject a;
    lab->runIn(0, [&] { a = statusPoll_daemonRequest(lab->addressHost(0), req); });
    return a;
  }
  const StreamRow* receiveRow(const CardStatus& s) {
    for (const StreamRow& r : s.streams)
      if (r.receive) return &r;
    return nullptr;
  }

  int channels = 2;
  std::unique_ptr<NetnsLab> lab;
  QTemporaryDir tmp;
  std::string dir, run, cardIp;
  pid_t engine = -1, route = -1, gm = -1, aplay = -1, ffmpeg = -1;
};

double level(const QList<double>& db, int i) { return i < db.size() ? db[i] : STATUS_DB_FLOOR; }

TEST_F(StatusNetnsTest, ModelShowsTheTruthAndFollowsItsChanges) {
  // Engine and daemon as configured.
  ASSERT_TRUE(until([&](const CardStatus& s) { return status_running(s) && s.daemonUp; }, 10000)) << dump();
  CardStatus s = now();
  EXPECT_EQ(s.sampleRate, 48000);
  EXPECT_EQ(s.playbackChannels, 2);
  EXPECT_EQ(s.recordingChannels, 2);
  EXPECT_EQ(s.ip.toStdString(), cardIp);
  EXPECT_EQ(s.playbackDb.size(), 2);
  EXPECT_EQ(s.recordingDb.size(), 2);
  EXPECT_TRUE(s.sapListened);
  // The link offset follows the daemon's delay setting.
  for (const int us : {4000, 6000}) {
    const QJsonObject a = ask(QByteArray("{\"ops\":\"setDelayUs\",\"us\":\"") + QByteArray::number(us) + "\"}");
    ASSERT_EQ(a.value("result").toString(), "succ") << us;
    char answer[256];
    ASSERT_TRUE(runShellAndGetPrint("tavAudio -1p getLinkOffset", answer, sizeof answer));
    const long frames = Dev_answerNumber(answer, "\"frameNum\":\"", -1);
    // The card's latency with it: render pull to capture push, two periods less.
    EXPECT_TRUE(until([&](const CardStatus& c) { return c.linkOffsetFrames == frames && c.latencyFrames == frames - 2 * 48; }, 3000))
        << us << " us: " << answer;
  }

  // PTP: locked to ptp4l, then unlocked when it stops.
  EXPECT_EQ(now().ptp.lock, PtpLock::Unlocked);
  gm = startGrandmaster();
  ASSERT_GT(gm, 0);
  // Locked, and the engine has the follower's offset (it is handed over with
  // the sample that locks, so within a poll).
  ASSERT_TRUE(until(
      [](const CardStatus& c) {
        return c.ptp.lock == PtpLock::Locked && std::llabs(c.enginePtpOffsetUs - 1000 - c.ptp.offsetUs) <= 500;
      },
      30000))
      << dump() << Kit_readFile(dir + "/ptp4l.log");
  s = now();
  EXPECT_EQ(s.ptp.gmId, gmIdentity()) << Kit_readFile(dir + "/ptp4l.log");
  EXPECT_LT(s.ptp.spreadUs, 500);
  EXPECT_GE(s.ptp.sinceSyncMs, 0);
  EXPECT_LT(s.ptp.sinceSyncMs, 1000);
  lab->stop(gm, SIGTERM);
  gm = -1;
  EXPECT_TRUE(until([](const CardStatus& c) { return c.ptp.lock == PtpLock::Unlocked; }, 3000)) << dump();

  // aplay at -6 dBFS on the first playback pair: both meters near -6 dB.
  writeSine(dir + "/sine.wav", 0.5, 20);
  aplay = lab->start(0, "exec env ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + kBuild + "/alsa/sonvex.conf SONVEX_RUN_DIR='" + run +
                            "' aplay -q -D out_stereo-00 '" + dir + "/sine.wav'",
                     dir + "/aplay.log");
  ASSERT_GT(aplay, 0);
  EXPECT_TRUE(until(
      [](const CardStatus& c) {
        return std::fabs(level(c.playbackDb, 0) + 6.02) <= 0.5 && std::fabs(level(c.playbackDb, 1) + 6.02) <= 0.5;
      },
      10000))
      << dump() << Kit_readFile(dir + "/aplay.log");
  lab->stop(aplay, SIGTERM);
  aplay = -1;
  EXPECT_TRUE(until([](const CardStatus& c) { return level(c.playbackDb, 0) < -60 && level(c.playbackDb, 1) < -60; }, 3000)) << dump();

  // A transmit stream of ours: a send row, and its own SAP announcement.
  const QJsonObject tx = ask(
      QByteArray("{\"ops\":\"setMcastTx\",\"sdp\":{\"srcIp\":\"") + cardIp.c_str() +
                "\",\"dstIp\":\"239.74.0.10\",\"dstPort\":\"5004\",\"chNum\":\"2\",\"sampleByteNum\":\"3\",\"rtpTsOffset\":\"0\"},"
                "\"srcChIdArr\":[\"0\",\"1\"],\"name\":\"lab-out\"}");
  ASSERT_EQ(tx.value("result").toString(), "succ") << QJsonDocument(tx).toJson().toStdString();
  EXPECT_TRUE(until(
      [](const CardStatus& c) {
        for (const StreamRow& r : c.streams)
          if (!r.receive && r.name == "lab-out" && r.dstIp == "239.74.0.10" && r.channels == QList<int>{0, 1}) return true;
        return false;
      },
      3000))
      << dump();
  EXPECT_TRUE(until(
      [&](const CardStatus& c) {
        for (const NetStream& n : c.network)
          if (n.name == "lab-out" && n.srcIp.toStdString() == cardIp && n.group == "239.74.0.10" && n.chNum == 2 && n.bits == 24 && n.followable)
            return true;
        return false;
      },
      12000))
      << dump();

  // The engine killed: not running.
  lab->stop(engine, SIGKILL);
  engine = -1;
  EXPECT_TRUE(until([](const CardStatus& c) { return !c.engineUp && !status_running(c); }, 3000)) << dump();
}

TEST_F(StatusNetnsTest, CommandExitCodesJsonAndSubscribe) {
  ASSERT_TRUE(until([&](const CardStatus& s) { return status_running(s) && s.daemonUp; }, 10000)) << dump();
  std::string out;
  // Running, PTP unlocked: 1.
  EXPECT_EQ(command("--status --json --listen 0.5", &out), 1) << out;
  QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
  EXPECT_EQ(o.value("running").toBool(), true) << out;
  EXPECT_EQ(o.value("engine").toObject().value("ip").toString().toStdString(), cardIp) << out;
  EXPECT_EQ(o.value("ptp").toObject().value("follower").toString(), "panel") << out;

  gm = startGrandmaster();
  ASSERT_TRUE(until([](const CardStatus& c) { return c.ptp.lock == PtpLock::Locked; }, 30000)) << dump();
  ffmpeg = startFfmpeg();
  ASSERT_GT(ffmpeg, 0);
  ASSERT_TRUE(until(
      [](const CardStatus& c) {
        for (const NetStream& n : c.network)
          if (n.name == "ffsine") return true;
        return false;
      },
      15000))
      << dump() << Kit_readFile(dir + "/ffmpeg.log");
  const CardStatus seen = now();
  for (const NetStream& n : seen.network) {
    if (n.name != "ffsine") continue;
    EXPECT_EQ(n.srcIp.toStdString(), lab->address(2));
    EXPECT_EQ(n.group, "239.74.0.20");
    EXPECT_EQ(n.chNum, 2);
    EXPECT_EQ(n.bits, 24);
    EXPECT_FALSE(n.followable);
    EXPECT_EQ(n.followMissing, "a=ptime:");
  }
  // The text lists it too.
  EXPECT_EQ(command("--status --listen 0.5", &out), 0) << out;
  EXPECT_NE(out.find("\"ffsine\" " + lab->address(2) + " -> 239.74.0.20:5004 L24/48000/2"), std::string::npos) << out;

  // A software sender paces within a few ms: the controller gives the card
  // a link delay of 10 ms for it, as one does on such a network.
  ASSERT_EQ(ask("{\"ops\":\"setDelayUs\",\"us\":\"10000\"}").value("result").toString(), "succ");
  ASSERT_TRUE(until([](const CardStatus& c) { return c.linkOffsetFrames == 480; }, 3000)) << dump();
  // One action routes it into recording channels 1 and 2.
  EXPECT_EQ(command("--subscribe ffsine 1:1 2:2", &out), 0) << out;
  ASSERT_TRUE(until(
      [&](const CardStatus& c) {
        const StreamRow* r = receiveRow(c);
        return r && r->active && r->channels == QList<int>{0, 1} && r->srcIp.toStdString() == lab->address(2);
      },
      5000))
      << dump() << out;
  // Its half-scale sine reaches recording channels 1 and 2 (the RTP offset
  // was measured: ffmpeg announces no a=mediaclk).
  EXPECT_NE(out.find("has no a=mediaclk"), std::string::npos) << out;
  EXPECT_TRUE(until([](const CardStatus& c) { return std::fabs(level(c.recordingDb, 0) + 6.02) <= 0.5 && std::fabs(level(c.recordingDb, 1) + 6.02) <= 0.5; },
                    5000))
      << dump() << engineText("{\"ops\":\"getMcastRx\",\"sdpId\":\"0\"}") << engineText("{\"ops\":\"getMcastStats\",\"sdpId\":\"0\"}")
      << engineText("{\"ops\":\"getAllChRx\"}") << engineText("{\"ops\":\"getLinkOffset\"}");
  EXPECT_EQ(command("--status --json --listen 0.5", &out), 0) << out;
  o = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
  for (const char* key : {"running", "exitCode", "summary", "engine", "timing", "daemon", "streams", "ptp", "task", "network"})
    EXPECT_TRUE(o.contains(QLatin1String(key))) << key;
  EXPECT_EQ(o.value("exitCode").toInt(), 0);
  EXPECT_EQ(o.value("ptp").toObject().value("lock").toString(), "locked") << out;

  // arecord from recording 1-2 gets ffmpeg's samples bit-exact: 4 s of
  // frames, each the sent 24 bits in the top of S32 on the sent timeline.
  // The one allowance: a packet that the card counts late (past the link
  // offset: the receiving side of a busy machine) is silence in its place.
  const uint32_t frames = 4 * 48000;
  const char* stats = "{\"ops\":\"getMcastStats\",\"sdpId\":\"0\"}";
  const std::string before = engineText(stats);
  const std::vector<int32_t> rec = record("in_stereo-00", frames);
  const std::string after = engineText(stats);
  ASSERT_EQ(rec.size(), 2u * frames);
  const Match m = matchLabelled(rec, kSignalFrames);
  const long late = number(after, "exceedDelay") - number(before, "exceedDelay");
  std::printf("arecord: %zu frames equal to ffmpeg's, %zu silent, %zu other; %ld packets late\n", m.equal, m.silent, m.other, late);
  EXPECT_LT(m.firstSound, 480u) << "silence before the stream";
  ASSERT_GE(m.at, 0) << "the recording's first frame is not in the signal";
  EXPECT_EQ(m.other, 0u) << "frame " << m.firstOther << " is neither the signal on its timeline nor silence; arecord: "
                         << Kit_readFile(dir + "/arecord.log")
                         << "timing: " << engineText("{\"ops\":\"getTimingStats\"}");
  EXPECT_LE(m.silent, static_cast<size_t>(48 * std::max(0L, late))) << m.silent << " silent frames, " << late << " late packets; before "
                                                                    << before << "after " << after;

  // The source stops: the receive stream goes inactive, the command says 1.
  lab->stop(ffmpeg, SIGTERM);
  ffmpeg = -1;
  ASSERT_TRUE(until([&](const CardStatus& c) { return receiveRow(c) && !receiveRow(c)->active; }, 5000)) << dump();
  EXPECT_EQ(command("--status --json --listen 0.5", &out), 1) << out;

  // No panel publishes: the command follows the grandmaster itself.
  StatusPoller::instance().stop();
  EXPECT_FALSE(QFile::exists(statusPoll_publishPath()));
  EXPECT_EQ(command("--status --json --listen 2", &out), 1) << out;
  o = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
  EXPECT_EQ(o.value("ptp").toObject().value("follower").toString(), "listener") << out;
  EXPECT_EQ(o.value("ptp").toObject().value("lock").toString(), "locked") << out;

  // Not running: 2.
  lab->stop(engine, SIGKILL);
  engine = -1;
  EXPECT_EQ(command("--status --listen 0", &out), 2) << out;
  EXPECT_EQ(command("--help", &out), 0) << out;  // the whole program answers it
  EXPECT_NE(out.find("SonvexLinkVSC --status [--json]"), std::string::npos) << out;
}

// Not a check: the documentation's pictures of the status view, in Chinese
// and in English, of an 8-channel card locked to ptp4l, aplay playing into
// the first pair and ffmpeg's stream subscribed to recording 1 and 2. Runs
// only with SONVEX_STATUS_SHOTS=<folder> (scripts/screenshots.sh sets it).
class StatusShots : public StatusNetnsTest {
 protected:
  StatusShots() { channels = 8; }
};

TEST_F(StatusShots, StatusViewPictures) {
  const QString out = QString::fromLocal8Bit(qgetenv("SONVEX_STATUS_SHOTS"));
  if (out.isEmpty()) GTEST_SKIP() << "set SONVEX_STATUS_SHOTS to a folder for the pictures";
  ASSERT_TRUE(until([&](const CardStatus& s) { return status_running(s) && s.daemonUp; }, 10000)) << dump();
  ASSERT_EQ(ask("{\"ops\":\"setDelayUs\",\"us\":\"10000\"}").value("result").toString(), "succ");
  ASSERT_EQ(ask(QByteArray("{\"ops\":\"setMcastTx\",\"sdp\":{\"srcIp\":\"") + cardIp.c_str() +
                "\",\"dstIp\":\"239.74.0.10\",\"dstPort\":\"5004\",\"chNum\":\"2\",\"sampleByteNum\":\"3\",\"rtpTsOffset\":\"0\"},"
                "\"srcChIdArr\":[\"0\",\"1\"],\"name\":\"studio-out-1-2\"}")
                .value("result")
                .toString(),
            "succ");
  gm = startGrandmaster();
  writeSine(dir + "/sine.wav", 0.5, 60);
  aplay = lab->start(0, "exec env ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + kBuild + "/alsa/sonvex.conf SONVEX_RUN_DIR='" + run +
                            "' aplay -q -D out_stereo-00 '" + dir + "/sine.wav'",
                     dir + "/aplay.log");
  ffmpeg = startFfmpeg();
  ASSERT_TRUE(until([](const CardStatus& c) { return c.ptp.lock == PtpLock::Locked && c.network.size() >= 2; }, 30000)) << dump();
  std::string text;
  ASSERT_EQ(command("--subscribe ffsine 1:1 2:2", &text), 0) << text;
  ASSERT_TRUE(until([](const CardStatus& c) { return level(c.recordingDb, 0) > -10 && level(c.playbackDb, 0) > -10; }, 10000)) << dump();
  QThread::msleep(1500);  // a second of meter updates
  for (const bool zh : {true, false}) {
    StatusView v([zh] { return zh; });
    v.show();
    for (int i = 0; i < 5; ++i) {
      v.showStatus(now());
      QCoreApplication::processEvents();
      QThread::msleep(100);
    }
    const QString path = out + (zh ? QStringLiteral("/status_zh.png") : QStringLiteral("/status_en.png"));
    ASSERT_TRUE(v.grab().save(path)) << path.toStdString();
    std::printf("screenshots: %s\n", qPrintable(path));
  }
}

}  // namespace
