/*
 * Runs the panel's command-line side: it prints the card's status once or repeatedly, or routes an
 * announced stream into recording channels. status_main parses the arguments, silences the log and
 * hands over to subscribe or to a loop of Snapshotter::take and print. A snapshot joins the
 * answers of the engine and the route daemon with PTP and SAP data, either published by a running
 * panel or heard by listeners opened here. Subscribing sends one request per channel pair and, for
 * a stream without a=mediaclk, measures its delay and sets the routes again with a corrected
 * offset.
 */
#include "panel/status/StatusCommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "panel/common.h"
#include "panel/status/StatusPoll.h"

namespace {

const char kUsage[] =
    "usage: SonvexLinkVSC                 the control panel window\n"
    "       SonvexLinkVSC --headless [--ip A.B.C.D] [--rate 48000|96000] [--channels N]\n"
    "       SonvexLinkVSC --status [--json] [--watch] [--lang zh|en] [--listen S]\n"
    "       SonvexLinkVSC --subscribe NAME SLOT:CH [SLOT:CH ...] [--listen S]\n"
    "  --status     the card's status as aligned text (--json: one JSON object)\n"
    "  --watch      redraw once a second until interrupted\n"
    "  --lang       texts in Chinese or English (default: English)\n"
    "  --listen S   without a running panel, listen to PTP and SAP for S seconds\n"
    "               (default 1.5; SAP senders repeat every 5 to 10 s)\n"
    "  --subscribe  route the SAP-announced stream NAME into recording channels:\n"
    "               SLOT:CH takes stream channel SLOT (1-based) into recording\n"
    "               channel CH (1-based), through the route daemon's setMcastRx,\n"
    "               with the RTP offset of the stream's SDP\n"
    "  --help       this text\n"
    "exit status of --status: 0 running, PTP locked, receive streams active;\n"
    "  1 running otherwise; 2 not running\n";

struct Options {
  bool json = false, watch = false, zh = false, subscribe = false;
  double listenS = 1.5;
  QString name;
  QStringList pairs;
};

// Returns false for anything it does not know, and the caller then prints the usage. An option
// that needs a value but stands last fails its hasValue test and ends in the same refusal. SLOT:CH
// arguments count only after --subscribe.
bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    const bool hasValue = i + 1 < argc;
    if (a == QLatin1String("--status")) continue;
    if (a == QLatin1String("--json")) o->json = true;
    else if (a == QLatin1String("--watch")) o->watch = true;
    else if (a == QLatin1String("--lang") && hasValue) o->zh = QString::fromLocal8Bit(argv[++i]).startsWith(QLatin1String("zh"));
    else if (a == QLatin1String("--listen") && hasValue) {
      bool ok = false;
      o->listenS = QString::fromLocal8Bit(argv[++i]).toDouble(&ok);
      if (!ok || o->listenS < 0 || o->listenS > 600) return false;
    } else if (a == QLatin1String("--subscribe") && hasValue) {
      o->subscribe = true;
      o->name = QString::fromLocal8Bit(argv[++i]);
    } else if (o->subscribe && a.contains(QLatin1Char(':')) && !a.startsWith(QLatin1String("--"))) {
      o->pairs << a;
    } else {
      return false;
    }
  }
  // A subscription needs at least one pair.
  return !o->subscribe || !o->pairs.isEmpty();
}

// What is asked of the programs directly, plus what a live panel published
// or what our own listeners heard.
class Snapshotter {
 public:
  explicit Snapshotter(const Options& o) : opt_(o) {}

  // The engine is asked first because listen needs the card's address and the engine's PTP offset
  // from s. listenMs matters only when no published state can be read.
  CardStatus take(int listenMs) {
    CardStatus s;
    s.takenMs = QDateTime::currentMSecsSinceEpoch();
    const int64_t now = statusPoll_nowMs();
    statusPoll_engine(&s);
    if (s.engineUp) statusPoll_levels(&s);
    s.cardName = statusPoll_cardName();
    QJsonObject pub;
    if (statusPoll_readPublished(&pub)) {
      status_ptpFromJson(pub.value(QStringLiteral("ptp")).toObject(), &s.ptp);
      status_taskFromJson(pub.value(QStringLiteral("task")).toObject(), &s.task);
      s.sapListened = pub.value(QStringLiteral("sapListened")).toBool();
      s.network = status_networkFromJson(pub.value(QStringLiteral("network")).toArray());
    } else {
      listen(s, listenMs);
    }
    // The previous snapshot and the milliseconds since it let the daemon part compare two
    // readings; the first call has none and passes nullptr.
    statusPoll_daemon(&s, havePrev_ ? &prev_ : nullptr, now - prevMs_);
    // Comes after both the daemon's streams and the network list are in s.
    status_nameReceiveStreams(&s);
    prev_ = s;
    prevMs_ = now;
    havePrev_ = true;
    return s;
  }

  QList<NetStream> network(int listenMs) {
    CardStatus s = take(listenMs);
    return s.network;
  }

 private:
  void listen(CardStatus& s, int listenMs) {
    const uint32_t cardIp = ip_strToU32(s.ip);
    // Without an engine or an address there is no interface to listen on, and the PTP and network
    // fields keep their defaults.
    if (!s.engineUp || cardIp == 0) return;
    // The listeners stay open between takes and are opened again only when the card's address
    // changes. The address is stored even if opening fails, so a failed PTP open is not repeated
    // for the same address.
    if (ptp_.ip != cardIp) {
      ptp_.ok = ptp_.l.open(cardIp);
      ptp_.ip = cardIp;
    }
    if (sap_.ip() != cardIp) sap_.open(cardIp);
    const int64_t until = statusPoll_nowMs() + listenMs;
    // The body runs at least once, even with listenMs 0. The 50 goes to the PTP listener when it
    // is open and otherwise to the SAP listener, so that a round has one wait instead of two.
    do {
      if (ptp_.ok) ptp_.l.run(50);
      sap_.drain(ptp_.ok ? 0 : 50);
    } while (statusPoll_nowMs() < until);
    if (ptp_.ok) s.ptp = ptp_.l.status(s.enginePtpOffsetUs);
    s.sapListened = sap_.isOpen();
    s.network = sap_.streams();
  }

  Options opt_;
  CardStatus prev_;
  int64_t prevMs_ = 0;
  bool havePrev_ = false;
  struct {
    PtpListener l;
    uint32_t ip = 0;
    bool ok = false;
  } ptp_;
  SapListener sap_;
};

void print(const CardStatus& s, const Options& o) {
  if (o.json) {
    std::printf("%s\n", QJsonDocument(status_toJson(s)).toJson(QJsonDocument::Compact).constData());
  } else {
    // Moves the cursor home and clears the screen. JSON output skips this, so with --watch it
    // stays one plain object per line.
    if (o.watch) std::printf("\033[H\033[2J");
    std::printf("%s", status_text(s, o.zh).toUtf8().constData());
  }
  // A pipe is block-buffered; without the flush a reader would get the snapshots late and in
  // lumps.
  std::fflush(stdout);
}

// The engine's receive statistics of multicast entry id: packets and the
// delay (now - timestamp - packet frames) of largest magnitude since the
// statistics were cleared.
bool rxDelay(int id, int64_t* packets, int64_t* delayFrames) {
  // The counters arrive as JSON strings, hence toString before the number conversion; a missing
  // one reads as 0. Both outputs are written before the result is checked, so they are meaningful
  // only when this returns true.
  QByteArray answer;
  if (!statusPoll_engineRequest("{\"ops\":\"getMcastStats\",\"sdpId\":\"" + QByteArray::number(id) + "\"}", &answer)) return false;
  const QJsonObject a = QJsonDocument::fromJson(answer).object();
  *packets = a.value(QStringLiteral("total")).toString().toLongLong();
  *delayFrames = a.value(QStringLiteral("maxRtpTsOffset")).toString().toLongLong();
  return a.value(QStringLiteral("result")).toString() == QLatin1String("succ");
}

// The typical extreme delay of entry id in frames: the median over eight
// windows of ten packets of each window's delay of largest magnitude. All
// delays of a stream not on the media clock share one sign, so a positive
// value is the latest packet of a window, a negative one the earliest.
bool measureDelay(uint32_t cardIp, int id, int64_t* delay) {
  QList<int64_t> extremes;
  for (int w = 0; w < 8; ++w) {
    // Clearing the statistics starts a new window, so each extreme belongs to its own packets.
    statusPoll_daemonRequest(cardIp, "{\"ops\":\"clrMcastStats\",\"sdpId\":\"" + QByteArray::number(id) + "\"}");
    int64_t packets = 0, d = 0;
    // Polls up to 40 times at 25 ms, about one second per window, and stops early once ten packets
    // are counted. A single window that stays below ten fails the whole measurement.
    for (int i = 0; i < 40 && (!rxDelay(id, &packets, &d) || packets < 10); ++i) QThread::msleep(25);
    if (packets < 10) return false;
    extremes << d;
  }
  // With eight sorted values, index 4 is the upper of the two middle ones. A few windows with a
  // stray packet therefore do not shift the result.
  std::sort(extremes.begin(), extremes.end());
  *delay = extremes[extremes.size() / 2];
  return true;
}

// A sender whose SDP has no a=mediaclk does not say where its RTP timestamps
// stand against the PTP media clock (ffmpeg and GStreamer start at a random
// value). Its delay is measured, and the routes are set again with the
// offset that puts its packets inside what the link offset allows (link
// offset less two periods): the latest at three quarters of it, or the
// earliest at one quarter. Example: link offset 480 frames (window 384),
// latest packets seen 1234567 frames late -> offset 288 - 1234567.
bool alignUnclocked(NetStream* n, const QStringList& pairs, const CardStatus& s) {
  const uint32_t cardIp = ip_strToU32(s.ip);
  // s was taken before the routes were set, so the daemon is asked again, into a copy, to find the
  // receive entry they created. The entry is recognised by its group address and port.
  CardStatus routed = s;
  statusPoll_daemon(&routed, nullptr, 0);
  int id = -1;
  for (const StreamRow& r : routed.streams) {
    if (r.receive && r.multicast && r.dstIp == n->group && r.dstPort == n->port) id = r.id;
  }
  int64_t delay = 0;
  if (id < 0 || !measureDelay(cardIp, id, &delay)) return false;
  // The floor of 48 frames keeps the window positive when the link offset is small.
  const int64_t window = std::max<int64_t>(48, s.linkOffsetFrames - 2 * 48);
  // Example for early packets: link offset 480 gives a window of 384 and a target of 96; a delay
  // of -5000 then gives the offset 96 + 5000 = 5096. A negative difference wraps modulo 2^32, as
  // RTP timestamps do: 288 - 1234567 is stored as 4293733017.
  const int64_t target = delay >= 0 ? window * 3 / 4 : window / 4;
  n->rtpTsOffset = static_cast<uint32_t>(target - delay);
  QList<QByteArray> reqs;
  // The offset is part of each request, so they are built anew. The pairs have already passed the
  // same checks for this stream, which is why the result is not tested.
  status_subscribeRequests(*n, pairs, &reqs);
  // Releases the recording channels from the routes made with the old offset before they are set
  // again.
  for (int k = 0; k < pairs.size(); ++k) {
    const int ch = pairs[k].section(QLatin1Char(':'), 1, 1).toInt() - 1;
    statusPoll_daemonRequest(cardIp, "{\"ops\":\"clrRxCh\",\"dstChId\":\"" + QByteArray::number(ch) + "\"}");
  }
  bool ok = true;
  // ok stands last in the condition so that the remaining requests are still sent after a refusal.
  for (const QByteArray& r : reqs)
    ok = statusPoll_daemonRequest(cardIp, r).value(QStringLiteral("result")).toString() == QLatin1String("succ") && ok;
  std::printf("stream \"%s\" has no a=mediaclk: RTP offset %u from the measured delay of %lld frames%s\n", qPrintable(n->name),
              n->rtpTsOffset, static_cast<long long>(delay), ok ? "" : " (refused)");
  return ok;
}

int subscribe(const Options& o) {
  Snapshotter snap(o);
  CardStatus s = snap.take(static_cast<int>(o.listenS * 1000));
  const uint32_t cardIp = ip_strToU32(s.ip);
  if (!s.engineUp || cardIp == 0) {
    std::fprintf(stderr, "subscribe: the engine does not answer\n");
    return 2;
  }
  // SAP senders repeat every 5 to 10 s: listen up to 12 s more for the name.
  auto find = [&](const QList<NetStream>& list) -> const NetStream* {
    // The pointer returned refers into the list passed in, so it is valid only while that list
    // exists unchanged.
    for (const NetStream& n : list) {
      if (n.name == o.name) return &n;
    }
    return nullptr;
  };
  QList<NetStream> list = s.network;
  for (int i = 0; i < 12 && !find(list); ++i) list = snap.network(1000);
  const NetStream* n = find(list);
  if (!n) {
    std::fprintf(stderr, "subscribe: no stream \"%s\" announced on the network\n", qPrintable(o.name));
    return 2;
  }
  QList<QByteArray> reqs;
  // The pairs can be checked only now, because the highest slot allowed is the channel count of
  // the stream found.
  if (!status_subscribeRequests(*n, o.pairs, &reqs)) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  int rc = 0;
  for (const QByteArray& r : reqs) {
    const QJsonObject a = statusPoll_daemonRequest(cardIp, r);
    // An empty object means no answer, and the command gives up with 2. Channels routed before
    // that stay routed.
    if (a.isEmpty()) {
      std::fprintf(stderr, "subscribe: no answer from the route daemon at %s:9995\n", qPrintable(s.ip));
      return 2;
    }
    const bool ok = a.value(QStringLiteral("result")).toString() == QLatin1String("succ");
    // The daemon counts channels from 0 and echoes them as strings; 1 is added to match what the
    // user typed.
    std::printf("stream \"%s\" channel %d -> recording channel %d: %s%s%s\n", qPrintable(o.name),
                a.value(QStringLiteral("srcChId")).toString().toInt() + 1, a.value(QStringLiteral("dstChId")).toString().toInt() + 1,
                ok ? "routed" : "refused", ok ? "" : ", ", qPrintable(a.value(QStringLiteral("reason")).toString()));
    if (!ok) rc = 1;
  }
  // A copy, since aligning changes rtpTsOffset and n points to a const entry. Alignment is tried
  // only after every channel was accepted.
  NetStream chosen = *n;
  if (rc == 0 && !chosen.haveMediaclk && !alignUnclocked(&chosen, o.pairs, s)) rc = 1;
  return rc;
}

}  // namespace

// Builds the requests without sending them. Numbers are passed as strings and channels count from
// 0: the pair "2:5" becomes srcChId "1" and dstChId "4", and 24 bits become a sampleByteNum of
// "3". After a false return, out may already hold the requests of earlier pairs and must not be
// used.
bool status_subscribeRequests(const NetStream& n, const QStringList& pairs, QList<QByteArray>* out) {
  const QJsonObject sdp{{"srcIp", n.srcIp},
                        {"dstIp", n.group},
                        {"dstPort", QString::number(n.port)},
                        {"chNum", QString::number(n.chNum)},
                        {"sampleByteNum", QString::number(n.bits / 8)},
                        {"rtpTsOffset", QString::number(n.rtpTsOffset)}};
  for (const QString& p : pairs) {
    bool ok1 = false, ok2 = false;
    const int slot = p.section(QLatin1Char(':'), 0, 0).toInt(&ok1);
    const int ch = p.section(QLatin1Char(':'), 1, 1).toInt(&ok2);
    // A missing colon leaves the second part empty, which fails the conversion. The slot is
    // limited by the stream's channel count and the recording channel by 64.
    if (!ok1 || !ok2 || slot < 1 || slot > n.chNum || ch < 1 || ch > 64) return false;
    // The daemon's request; its key order is the order of the answer.
    const QByteArray req = QByteArray("{\"ops\":\"setMcastRx\",\"sdp\":") + QJsonDocument(sdp).toJson(QJsonDocument::Compact) +
                           ",\"srcChId\":\"" + QByteArray::number(slot - 1) + "\",\"dstChId\":\"" + QByteArray::number(ch - 1) + "\"}";
    out->append(req);
  }
  return true;
}

// Works on the raw arguments, so it can be asked before any Qt application object exists.
bool status_isCommand(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--status") == 0 || std::strcmp(argv[i], "--subscribe") == 0)
      return true;
  }
  return false;
}

int status_main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Options o;
  // Looked for before parsing, so --help prints the usage and returns 0 even beside arguments that
  // parse would refuse.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("%s", kUsage);
      return 0;
    }
  }
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  panel_setLogSink([](const char*) {});  // no diagnostic lines in the output
  if (o.subscribe) return subscribe(o);
  Snapshotter snap(o);
  const int listenMs = static_cast<int>(o.listenS * 1000);
  CardStatus s = snap.take(listenMs);
  print(s, o);
  while (o.watch) {
    // The lower bound of 0 keeps a negative difference from becoming a huge unsigned sleep time.
    QThread::msleep(static_cast<unsigned long>(std::max(0, 1000 - listenMs)));
    s = snap.take(std::min(listenMs, 1000));
    print(s, o);
  }
  // Reached only without --watch, whose loop has no exit of its own; the status is that of the
  // single snapshot.
  return status_exitCode(s);
}
