// The status model's pure parts: levels in dBFS, SAP announcements of our
// daemon and of other senders, the engine's timing answer (a recorded text),
// the PTP lock decision, the start task's phase, the exit code, the JSON
// members, the aligned text and the subscription requests.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringList>
#include <cstring>
#include <string>
#include <vector>

#include "myAes67Route/sap.h"
#include "panel/status/StatusCommand.h"
#include "panel/status/StatusModel.h"
#include "panel/status/StatusPoll.h"
#include "panel/workflow/Workflow.h"

namespace {

// Feeds hand-built input to the status functions and compares what they return, so no network,
// engine or daemon takes part. SAP datagrams come from Sap_buildPacket or from sapPacket and are
// parsed into a NetStream; the exit code, JSON and text tests start from a healthy CardStatus made
// by runningCard and change a field or two. Tables of named cases run under SCOPED_TRACE, so a
// failure names its row. The task test writes the shared state and startState, which outlive it,
// and has to set them back.
constexpr uint32_t ip4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// Builds an IPv4 SAP datagram by hand, to get headers and SDP texts that Sap_buildPacket would not
// write. Byte 1, the authentication length, stays zero, so the payload type follows the origin
// directly: 4 bytes of flags and hash, 4 of origin, 16 of type with its zero, then the SDP at 24.
std::vector<uint8_t> sapPacket(uint8_t flags, uint32_t origin, const std::string& sdp) {
  std::string p(24, '\0');
  p[0] = static_cast<char>(flags);
  p[2] = 0x12;
  p[3] = 0x34;
  for (int i = 0; i < 4; ++i) p[static_cast<size_t>(4 + i)] = static_cast<char>(origin >> (24 - 8 * i));
  std::memcpy(&p[8], "application/sdp", 15);  // and its zero at 23
  p += sdp;
  return std::vector<uint8_t>(p.begin(), p.end());
}

TEST(StatusLevel, MeanSquareToDbfs) {
  // 0 dB is a full-scale sine on a 16-bit scale. A square wave at full scale has the mean square
  // 32768 * 32768 = 2^30, a sine half of that, hence the 3.01 dB between them. Halving the peak
  // quarters the mean square: 2^27 / 2^29 = 1/4, or -6.02 dB. For a peak of 1/1000 the exact value
  // is 536.87; cut to 536 it gives -60.007, still inside the tolerance of 0.01.
  const struct {
    const char* name;
    int64_t meanSquare;
    double db;
  } cases[] = {
      {"full-scale sine", 1ll << 29, 0.0},
      {"sine of peak 0.5", 1ll << 27, -6.0206},
      {"full-scale square", 1ll << 30, 3.0103},
      {"sine of peak 1/1000", 536, -60.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(status_levelToDb(c.meanSquare), c.db, 0.01);
  }
  // Zero has no logarithm, so silence must give exactly the floor and not minus infinity.
  EXPECT_EQ(status_levelToDb(0), STATUS_DB_FLOOR);
}

TEST(StatusSap, OurAnnouncementIsFollowable) {
  sdpInfo sdp{};
  sdp.srcIp = ip4(10, 20, 0, 2);
  sdp.dstIp = ip4(239, 69, 11, 1);
  sdp.dstPort = 5004;
  sdp.chNum = 2;
  sdp.sampleByteNum = 3;
  sdp.rtpTsOffset = 0;
  uint8_t buf[SAP_MAX_DATAGRAM];
  // 48 frames a packet at 48000 Hz make the ptime of 1 ms expected below, and 3 bytes a sample
  // make L24.
  const size_t n = Sap_buildPacket(buf, sizeof buf, false, sdp, "A-out-0-1", 48000, 48, "00-1B-21-FF-FE-00-00-01");
  ASSERT_GT(n, 0u);
  NetStream s;
  // Starts at the opposite of the expected value, so the check fails if the parser leaves it
  // unwritten.
  bool deletion = true;
  ASSERT_TRUE(status_parseSap(buf, n, ip4(10, 20, 0, 2), &s, &deletion));
  EXPECT_FALSE(deletion);
  EXPECT_EQ(s.name, "A-out-0-1");
  EXPECT_EQ(s.srcIp, "10.20.0.2");
  EXPECT_EQ(s.group, "239.69.11.1");
  EXPECT_EQ(s.port, 5004);
  EXPECT_EQ(s.chNum, 2);
  EXPECT_EQ(s.encoding, "L24");
  EXPECT_EQ(s.bits, 24);
  EXPECT_EQ(s.rate, 48000);
  EXPECT_DOUBLE_EQ(s.ptimeMs, 1.0);
  EXPECT_TRUE(s.haveMediaclk);
  EXPECT_TRUE(s.followable);
  EXPECT_EQ(s.followMissing, "");
  // Same stream, but now built as a deletion: the parser still returns true and only the flag
  // tells the two apart, so a caller has to look at it before listing the stream.
  const size_t d = Sap_buildPacket(buf, sizeof buf, true, sdp, "A-out-0-1", 48000, 48, "00-1B-21-FF-FE-00-00-01");
  ASSERT_TRUE(status_parseSap(buf, d, 0, &s, &deletion));
  EXPECT_TRUE(deletion);
}

// Texts of other senders: ffmpeg's (CRLF, o= 127.0.0.1, no ptime, mediaclk
// or ts-refclk, an a=tool line with " L" in it) and a sender whose SDP has
// everything but ts-refclk, with a mediaclk offset.
TEST(StatusSap, OtherSenders) {
  const struct {
    const char* name;
    std::string sdp;
    // origin is the address in the SAP header, from the one the datagram came from. The second row
    // shows why both are passed: a loopback origin is useless to a receiver, so srcIp must then be
    // the sender's address.
    uint32_t origin, from;
    const char* srcIp;
    int chNum, bits;
    double ptime;
    uint32_t offset;
    bool followable;
    // Only one missing attribute is named even when several are: the ffmpeg texts also lack
    // mediaclk and ts-refclk, yet a=ptime: is reported.
    const char* missing;
  } cases[] = {
      {"ffmpeg",
       "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=ffsine\r\nc=IN IP4 239.73.0.20/16\r\nt=0 0\r\na=tool:libavformat "
       "LIBAVFORMAT_VERSION\r\nm=audio 5004 RTP/AVP 96\r\nb=AS:2304\r\na=rtpmap:96 L24/48000/2\r\n",
       ip4(10, 73, 0, 3), ip4(10, 73, 0, 3), "10.73.0.3", 2, 24, 0.0, 0, false, "a=ptime:"},
      {"ffmpeg with a loopback SAP origin",
       "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=ff\r\nc=IN IP4 239.73.0.21/16\r\nt=0 0\r\nm=audio 5004 RTP/AVP 96\r\n"
       "a=rtpmap:96 L16/48000/1\r\n",
       ip4(127, 0, 0, 1), ip4(10, 73, 0, 4), "10.73.0.4", 1, 16, 0.0, 0, false, "a=ptime:"},
      {"no reference clock",
       "v=0\no=- 1 1 IN IP4 10.73.0.5\ns=eight\nc=IN IP4 239.73.0.22/32\nt=0 0\nm=audio 5006 RTP/AVP 97\n"
       "a=rtpmap:97 L24/48000/8\na=ptime:0.125\na=mediaclk:direct=123456\n",
       ip4(10, 73, 0, 5), ip4(10, 73, 0, 5), "10.73.0.5", 8, 24, 0.125, 123456, false, "a=ts-refclk:ptp=IEEE1588-2008:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0x20 is SAP version 1 with the other flag bits clear: an IPv4 announcement, neither
    // encrypted nor compressed.
    const std::vector<uint8_t> p = sapPacket(0x20, c.origin, c.sdp);
    NetStream s;
    bool deletion = true;
    ASSERT_TRUE(status_parseSap(p.data(), p.size(), c.from, &s, &deletion));
    EXPECT_FALSE(deletion);
    EXPECT_EQ(s.srcIp.toStdString(), c.srcIp);
    EXPECT_EQ(s.chNum, c.chNum);
    EXPECT_EQ(s.bits, c.bits);
    EXPECT_DOUBLE_EQ(s.ptimeMs, c.ptime);
    EXPECT_EQ(s.rtpTsOffset, c.offset);
    EXPECT_EQ(s.followable, c.followable);
    EXPECT_EQ(s.followMissing.toStdString(), c.missing);
  }
}

// The first row's SDP has the same form as those accepted in OtherSenders, so its refusal rests on
// the flag byte 0x30, which is 0x20 plus the address type bit. With that bit set the origin takes
// 16 bytes and the payload would start elsewhere.
TEST(StatusSap, RefusesWhatIsNoAudioAnnouncement) {
  const std::string audio = "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=x\nc=IN IP4 239.1.1.1\nm=audio 5004 RTP/AVP 96\na=rtpmap:96 L24/48000/2\n";
  const struct {
    const char* name;
    std::vector<uint8_t> packet;
  } cases[] = {
      {"IPv6 origin flag", sapPacket(0x30, ip4(10, 0, 0, 1), audio)},
      {"video only", sapPacket(0x20, ip4(10, 0, 0, 1), "v=0\ns=v\nc=IN IP4 239.1.1.1\nm=video 5004 RTP/AVP 96\n")},
      {"other payload type", [] {
         // The length 20 is given because the literal holds zero bytes, at which a plain C string
         // would end: 8 bytes of header, 10 of type, its zero and one byte of payload.
         std::string p("\x20\0\0\0\x0a\0\0\x01text/plain\0x", 20);
         return std::vector<uint8_t>(p.begin(), p.end());
       }()},
      {"header only", std::vector<uint8_t>(24, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetStream s;
    bool deletion = false;
    EXPECT_FALSE(status_parseSap(c.packet.data(), c.packet.size(), 0, &s, &deletion));
  }
}

// The engine's timing answer as it is recorded from an engine that keeps the
// figures, and the refusal of one that does not.
TEST(StatusTiming, RecordedAnswerAndRefusal) {
  // The engine sends its numbers as JSON strings, so this also covers their conversion.
  TimingHealth t;
  ASSERT_TRUE(status_parseTiming(
      "{\"result\":\"succ\",\"rtPolicy\":\"fifo\",\"lateP99Us\":\"84\",\"lateP999Us\":\"310\",\"lateMaxUs\":\"2210\","
      "\"missedTicks\":\"3\",\"resyncs\":\"1\",\"upS\":\"3600\",\"minLateMaxUs\":\"90\",\"minMissedTicks\":\"0\","
      "\"minResyncs\":\"0\"}",
      &t));
  EXPECT_TRUE(t.known);
  EXPECT_EQ(t.rtPolicy, "fifo");
  EXPECT_EQ(t.lateP99Us, 84);
  EXPECT_EQ(t.lateP999Us, 310);
  EXPECT_EQ(t.lateMaxUs, 2210);
  EXPECT_EQ(t.missedTicks, 3);
  EXPECT_EQ(t.resyncs, 1);
  EXPECT_EQ(t.upS, 3600);
  TimingHealth refused;
  EXPECT_FALSE(status_parseTiming("{\"result\":\"fail\",\"reason\":\"error parsing key: ops\"}", &refused));
  EXPECT_FALSE(refused.known);
  // A running engine without timing figures must read as unknown; printed zeros would look like
  // perfect timing.
  CardStatus s;
  s.engineUp = true;
  s.engineState = 2;
  EXPECT_TRUE(status_text(s, false).contains(QRegularExpression(QStringLiteral("\nTiming +unknown\n")))) << status_text(s, false).toStdString();
}

TEST(StatusPtp, LockFromTheFollowerState) {
  // 100 s in nanoseconds, large enough that taking off the longest gap in the table, 2500 ms,
  // stays above zero in unsigned arithmetic.
  const uint64_t now = 100'000'000'000ull;
  const struct {
    const char* name;
    bool running;
    int samples;
    int64_t spread;
    uint64_t sinceSyncMs;  // 0: no Sync ever
    int64_t lostMs;
    PtpLock want;
  } cases[] = {
      {"follower stopped", false, 20, 10, 100, 3000, PtpLock::Off},
      {"no Sync yet", true, 0, 0, 0, 3000, PtpLock::Unlocked},
      {"five samples", true, 5, 10, 100, 3000, PtpLock::Locking},
      {"nine agreeing", true, 9, 10, 100, 3000, PtpLock::Locked},
      {"nine spread by 600 us", true, 12, 600, 100, 3000, PtpLock::Locking},
      {"Sync lost", true, 40, 10, 700, 500, PtpLock::Unlocked},
      {"slow grandmaster in time", true, 40, 10, 2500, 3000, PtpLock::Locked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtpState st;
    // Every sample is 5000 us except the last, which is higher by spread. The row with 600 thus
    // ends on an offset of 5600 and a spread of 600, the two values checked below. The odd sample
    // comes last so that it is still in the filter however many are pushed before it.
    for (int i = 0; i < c.samples; ++i) SampleFilter_push(st.s_filterUs_raw, 5000 + (i == c.samples - 1 ? c.spread : 0));
    st.syncRxNs = c.sinceSyncMs ? now - c.sinceSyncMs * 1000000ull : 0;
    const uint8_t gm[8] = {0x00, 0x1b, 0x21, 0xff, 0xfe, 0x0a, 0x0b, 0x0c};
    std::memcpy(st.gmClockId, gm, 8);
    PtpStatus p;
    statusPoll_ptp(st, c.running, now, &p, c.lostMs);
    EXPECT_EQ(p.lock, c.want) << status_lockName(p.lock);
    // Holds for the stopped follower too: its lock is Off, but the identity, the age of the last
    // Sync and the offset are still filled in.
    if (c.sinceSyncMs) {
      EXPECT_EQ(p.gmId, "00-1B-21-FF-FE-0A-0B-0C");
      EXPECT_EQ(p.sinceSyncMs, static_cast<int64_t>(c.sinceSyncMs));
    }
    if (c.samples) {
      EXPECT_EQ(p.offsetUs, 5000 + c.spread);
      EXPECT_EQ(p.spreadUs, c.spread);
    }
  }
}

// The first argument is the number of Syncs seen in the window of the second, in ms. 8 in 1000 ms
// are 125 ms apart, and four intervals make 500. One a second would give 4000 and is held at 3000;
// 64 would give about 62 and is raised to 500, so a short hiccup does not drop the lock. With no
// Sync counted there is no interval to derive, and the constant applies.
TEST(StatusPtp, LostAfterFourSyncIntervals) {
  EXPECT_EQ(statusPoll_ptpLostMs(8, 1000), 500);     // 8 Sync a second
  EXPECT_EQ(statusPoll_ptpLostMs(4, 1000), 1000);    // 4 a second
  EXPECT_EQ(statusPoll_ptpLostMs(1, 1000), 3000);    // one a second: capped
  EXPECT_EQ(statusPoll_ptpLostMs(0, 1000), STATUS_PTP_LOST_MS);
  EXPECT_EQ(statusPoll_ptpLostMs(64, 1000), 500);
}

// state 0 covers three outcomes, told apart by startState and the time passed in: with startState
// 2 and a time of 0 it is a failure, otherwise the card is merely stopped. The failed step is then
// read from the card: engine down names the engine, engine up without its daemon names the route
// daemon. A startState of 2 under state 4 is a restart.
TEST(StatusTask, PhaseFromTheWorkflow) {
  CardStatus running;
  running.engineUp = true;
  running.engineState = 2;
  CardStatus down;
  const struct {
    const char* name;
    int state, startState;
    const CardStatus* card;
    int64_t sinceMs;
    const char* phase;
    int countdown;
    const char* failed;
  } cases[] = {
      {"initialising", 1, 1, &down, -1, "initialising", -1, ""},
      {"start task", 2, 2, &down, -1, "starting", -1, ""},
      {"stop task", 3, 3, &running, -1, "stopping", -1, ""},
      {"restart after an address change", 4, 2, &running, -1, "restarting", -1, ""},
      {"never started", 0, 1, &down, -1, "stopped", -1, ""},
      {"stopped", 0, 3, &down, -1, "stopped", -1, ""},
      {"engine did not start", 0, 2, &down, 0, "failed", -1, "engine"},
      {"no route daemon", 0, 2, &running, 0, "failed", -1, "route daemon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.store(c.state);
    startState.store(c.startState);
    const TaskStatus t = statusPoll_task(*c.card, c.sinceMs, 1000);
    EXPECT_EQ(t.phase.toStdString(), c.phase);
    EXPECT_EQ(t.countdown, c.countdown);
    EXPECT_EQ(t.failedStep.toStdString(), c.failed);
  }
  // Both are globals of the process, so the last row's values would otherwise leak into tests that
  // run later.
  state.store(0);
  startState.store(0);
}

// A card that earns exit code 0. The order of the streams matters to callers: the send row is 0
// and the receive row 1, which the tests reach by index.
CardStatus runningCard() {
  CardStatus s;
  s.engineUp = true;
  s.engineState = 2;
  s.daemonUp = true;
  s.ptp.lock = PtpLock::Locked;
  StreamRow tx;
  tx.name = QStringLiteral("out");
  StreamRow rx;
  rx.receive = true;
  rx.active = true;
  s.streams = {tx, rx};
  return s;
}

// 0 is a healthy card, 1 one that runs with something wrong, 2 one that does not run. The summary
// alone is not enough: without the route daemon it reads the same as for the healthy card, and
// only the code differs. The inactive row still counts one stream, the send row.
TEST(StatusExit, CodeAndSummary) {
  CardStatus ok = runningCard();
  CardStatus unlocked = runningCard();
  unlocked.ptp.lock = PtpLock::Locking;
  CardStatus inactive = runningCard();
  inactive.streams[1].active = false;
  CardStatus noDaemon = runningCard();
  noDaemon.daemonUp = false;
  CardStatus stoppedEngine = runningCard();
  stoppedEngine.engineState = 0;
  CardStatus noEngine;
  const struct {
    const char* name;
    const CardStatus* s;
    int code;
    const char* en;
  } cases[] = {
      {"locked, all active", &ok, 0, "running / PTP locked / 2 streams active"},
      {"locking", &unlocked, 1, "running / PTP locking / 2 streams active"},
      {"inactive receive stream", &inactive, 1, "running / PTP locked / 1 streams active"},
      {"no route daemon", &noDaemon, 1, "running / PTP locked / 2 streams active"},
      {"engine stopped", &stoppedEngine, 2, "not running"},
      {"no engine", &noEngine, 2, "not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_exitCode(*c.s), c.code);
    EXPECT_EQ(status_summary(*c.s, false).toStdString(), c.en);
    // The JSON carries its own copy of the code, which must agree with the process's exit status.
    EXPECT_EQ(status_toJson(*c.s).value(QStringLiteral("exitCode")).toInt(), c.code);
  }
  EXPECT_EQ(status_summary(ok, true), QStringLiteral("运行中 / PTP 已锁定 / 2 路流活动"));
}

TEST(StatusJson, Members) {
  CardStatus s = runningCard();
  s.latencyFrames = 144;
  s.playbackDb = {-6.02, STATUS_DB_FLOOR};
  s.ptp.haveOffset = true;
  s.ptp.offsetUs = 1234;
  s.network = {NetStream{}};
  const QJsonObject o = status_toJson(s);
  for (const char* key : {"takenMs", "running", "exitCode", "summary", "cardName", "engine", "timing", "daemon", "streams", "ptp", "task",
                          "sapListened", "network"})
    EXPECT_TRUE(o.contains(QLatin1String(key))) << key;
  const QJsonObject e = o.value(QStringLiteral("engine")).toObject();
  for (const char* key : {"up", "state", "ip", "sampleRate", "playbackChannels", "recordingChannels", "linkOffsetFrames", "latencyFrames", "playbackDb", "recordingDb"})
    EXPECT_TRUE(e.contains(QLatin1String(key))) << key;
  EXPECT_EQ(e.value(QStringLiteral("latencyFrames")).toInt(), 144);
  EXPECT_TRUE(status_text(s, false).contains(QRegularExpression(QStringLiteral("\nLatency +144 frames\n")))) << status_text(s, false).toStdString();
  // Levels are rounded to a tenth of a dB in the JSON: -6.02 is written as -6.0.
  EXPECT_DOUBLE_EQ(e.value(QStringLiteral("playbackDb")).toArray().at(0).toDouble(), -6.0);
  const QJsonObject p = o.value(QStringLiteral("ptp")).toObject();
  EXPECT_EQ(p.value(QStringLiteral("lock")).toString(), "locked");
  EXPECT_EQ(p.value(QStringLiteral("offsetUs")).toInt(), 1234);
  // What the panel publishes comes back.
  PtpStatus back;
  // status_ptpFromJson reads the same member that status_toJson writes, so renaming a key on one
  // side only breaks this round trip.
  status_ptpFromJson(p, &back);
  EXPECT_EQ(back.lock, PtpLock::Locked);
  EXPECT_EQ(back.offsetUs, 1234);
  const QJsonArray streams = o.value(QStringLiteral("streams")).toArray();
  ASSERT_EQ(streams.size(), 2);
  EXPECT_EQ(streams.at(0).toObject().value(QStringLiteral("direction")).toString(), "send");
  EXPECT_TRUE(streams.at(1).toObject().contains(QStringLiteral("recordingChannels")));
}

// In Chinese the labels are two cells a character wide: the values still
// start in one column.
TEST(StatusText, AlignedInBothLanguages) {
  CardStatus s = runningCard();
  s.ip = QStringLiteral("10.1.0.5");
  for (bool zh : {false, true}) {
    SCOPED_TRACE(zh ? "zh" : "en");
    const QStringList lines = status_text(s, zh).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GT(lines.size(), 8);
    int column = -1;
    for (const QString& l : lines) {
      // The first double space ends the label; a single space may be part of it.
      const int gap = l.indexOf(QStringLiteral("  "));
      ASSERT_GT(gap, 0) << l.toStdString();
      int cells = 0;
      int i = 0;
      // Counts display cells, not characters: from U+2E80 on a character takes two. A label of two
      // Chinese characters and one of four Latin letters both fill 4 cells, so each needs the same
      // padding. The next loop adds that padding, which leaves cells at the column where the value
      // starts.
      for (; i < l.size() && !(l[i] == QLatin1Char(' ') && i >= gap); ++i) cells += l[i].unicode() >= 0x2e80 ? 2 : 1;
      while (i < l.size() && l[i] == QLatin1Char(' ')) ++i, ++cells;
      // The first line sets the column that the others must meet, separately for each language.
      if (column < 0) column = cells;
      EXPECT_EQ(cells, column) << l.toStdString();
    }
  }
}

TEST(StatusSubscribe, RequestsPerPair) {
  NetStream n;
  n.name = QStringLiteral("ffsine");
  n.srcIp = QStringLiteral("10.73.0.3");
  n.group = QStringLiteral("239.73.0.20");
  n.port = 5004;
  n.chNum = 2;
  n.bits = 24;
  n.rtpTsOffset = 77;
  QList<QByteArray> reqs;
  // Pairs are source:recording channel, counted from 1, while the engine's ids count from 0: 1:3
  // becomes srcChId 0 and dstChId 2. Each pair gives one request, in the order given, and 24 bits
  // become a sampleByteNum of 3.
  ASSERT_TRUE(status_subscribeRequests(n, {QStringLiteral("1:3"), QStringLiteral("2:4")}, &reqs));
  ASSERT_EQ(reqs.size(), 2);
  EXPECT_EQ(reqs[0].toStdString(),
            "{\"ops\":\"setMcastRx\",\"sdp\":{\"chNum\":\"2\",\"dstIp\":\"239.73.0.20\",\"dstPort\":\"5004\",\"rtpTsOffset\":\"77\","
            "\"sampleByteNum\":\"3\",\"srcIp\":\"10.73.0.3\"},\"srcChId\":\"0\",\"dstChId\":\"2\"}");
  EXPECT_TRUE(reqs[1].endsWith("\"srcChId\":\"1\",\"dstChId\":\"3\"}"));
  // In turn: a source channel beyond the stream's two, a zero on either side, a recording channel
  // out of range, a part that is no number, and a pair without its colon.
  for (const char* bad : {"3:1", "0:1", "1:0", "1:65", "x:1", "1"}) {
    QList<QByteArray> none;
    EXPECT_FALSE(status_subscribeRequests(n, {QString::fromLatin1(bad)}, &none)) << bad;
  }
}

}  // namespace
