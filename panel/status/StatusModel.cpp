/*
 * Turns a CardStatus into verdicts, bilingual text and JSON, and turns JSON, SAP datagrams and the
 * engine's timing answer back into records. The small predicates on running state and stream
 * activity feed the exit code, the summary and the JSON, so a changed rule there shows up in those
 * places together. The text form gathers label and value rows first and aligns them at the end.
 * The JSON writers and the FromJson readers share their key names by hand, so a key has to change
 * on both sides. The functions keep no state between calls; their tables are constant.
 */
#include "panel/status/StatusModel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>
#include <cmath>
#include <cstring>

#include "myAes67Route/sap.h"

// There is no upper clamp: a full-scale square wave has a mean square of 2^30 and reads +3.01 dB,
// because 0 dB is set by a sine.
double status_levelToDb(int64_t meanSquare) {
  // The logarithm of 0 is minus infinity and that of a negative number is not a number, so both
  // are answered before the division.
  if (meanSquare <= 0) return STATUS_DB_FLOOR;
  const double full = 32768.0 * 32768.0;
  const double db = 10.0 * std::log10(2.0 * static_cast<double>(meanSquare) / full);
  // The smallest positive input, 1, gives 10 log10(2 / 2^30) = -87.3 dB, so with the floor at -120
  // this clamp does not act on integer levels; it starts to matter if the floor is raised above
  // that.
  return db < STATUS_DB_FLOOR ? STATUS_DB_FLOOR : db;
}

// These names are the stored form: status_toJson writes them and status_ptpFromJson compares
// against them. Wording for people comes from status_lockText and can change freely, these cannot.
const char* status_lockName(PtpLock lock) {
  switch (lock) {
    case PtpLock::Off: return "off";
    case PtpLock::Unlocked: return "unlocked";
    case PtpLock::Locking: return "locking";
    case PtpLock::Locked: return "locked";
  }
  // Reached for a value outside the enumerators. The switch has no default label, so a compiler
  // can warn when a new state is added but not named here.
  return "off";
}

// Needs both lists filled, so it runs after the daemon and SAP steps of a poll. A row without a
// match keeps its empty name, which the text shows as "-".
void status_nameReceiveStreams(CardStatus* s) {
  for (StreamRow& r : s->streams) {
    if (!r.receive || !r.name.isEmpty()) continue;
    // The loop does not stop at a match: when two announcements share group and port, the one
    // later in the list gives the name.
    for (const NetStream& n : s->network) {
      if (n.group == r.dstIp && n.port == r.dstPort) r.name = n.name;
    }
  }
}

// A prepared engine (state 1) counts as not running, and so does any state when the engine does
// not answer.
bool status_running(const CardStatus& s) { return s.engineUp && s.engineState == 2; }

// Transmit rows are never marked inactive by the poll and keep the default true, so two sends and
// one silent receive stream count as 2.
int status_activeStreams(const CardStatus& s) {
  int n = 0;
  for (const StreamRow& r : s.streams) n += r.active ? 1 : 0;
  return n;
}

int status_inactiveReceive(const CardStatus& s) {
  int n = 0;
  // The condition groups as (receive and not active) ? 1 : 0, so a transmit row adds 0 whatever
  // its flag says.
  for (const StreamRow& r : s.streams) n += r.receive && !r.active ? 1 : 0;
  return n;
}

// The worst verdict is tested first. An engine that runs with PTP locked and its daemon up, but
// with one of three receive streams silent, gives 1; a stopped engine gives 2 without looking at
// the rest.
int status_exitCode(const CardStatus& s) {
  if (!status_running(s)) return 2;
  // Locking is not enough here: until the samples agree the code stays 1.
  if (s.ptp.lock != PtpLock::Locked || status_inactiveReceive(s) > 0 || !s.daemonUp) return 1;
  return 0;
}

namespace {

// One text in both languages. The pointers refer to string literals; zh holds UTF-8 bytes, which
// is why the lookups decode with fromUtf8.
struct Label {
  const char* key;
  const char* zh;
  const char* en;
};

// The texts of the status view and command.
const Label kLabels[] = {
    {"title", "声卡状态", "Sound card status"},
    {"card", "声卡", "Card"},
    {"engine", "音频引擎", "Audio engine"},
    {"address", "网络地址", "Address"},
    {"format", "格式", "Format"},
    {"channels", "通道", "Channels"},
    {"linkOffset", "链路延时", "Link offset"},
    {"latency", "延迟", "Latency"},
    {"ptp", "PTP", "PTP"},
    {"grandmaster", "主时钟", "Grandmaster"},
    {"offset", "偏差", "Offset"},
    {"spread", "抖动", "Spread"},
    {"lastSync", "上次 Sync", "Last Sync"},
    {"timing", "实时调度", "Timing"},
    {"task", "启动任务", "Start task"},
    {"daemon", "路由服务", "Route daemon"},
    {"streams", "音频流", "Streams"},
    {"send", "发送", "send"},
    {"receive", "接收", "receive"},
    {"active", "活动", "active"},
    {"inactive", "无数据", "inactive"},
    {"playback", "播放", "Playback"},
    {"recording", "录音", "Recording"},
    {"network", "网络上的流", "Streams on the network"},
    {"follow", "可跟随", "followable"},
    {"noFollow", "缺少", "missing"},
    {"subscribe", "订阅到录音通道", "Subscribe to recording channels"},
    {"unknown", "未知", "unknown"},
    {"up", "运行", "up"},
    {"down", "未运行", "not running"},
    {"none", "无", "none"},
    {"notListened", "未监听", "not listened"},
    {"stopped", "已停止", "stopped"},
    {"prepared", "已准备", "prepared"},
    {"running", "运行中", "running"},
    {"notRunning", "未运行", "not running"},
    {"missed", "丢失周期", "missed ticks"},
    {"resyncs", "重新同步", "resyncs"},
    {"late", "唤醒延迟", "wake-up lateness"},
    {"pps", "包/秒", "pkt/s"},
};

QString ipText(const QString& ip) { return ip.isEmpty() ? QStringLiteral("-") : ip; }

QString formatText(const CardStatus& s) {
  return QStringLiteral("%1 Hz").arg(s.sampleRate);
}

// Channels are counted from 0 in the record and from 1 on screen: {0, 1, -1} becomes "1,2,-".
QString channelsText(const QList<int>& ch) {
  QStringList parts;
  for (int c : ch) parts << (c < 0 ? QStringLiteral("-") : QString::number(c + 1));
  return parts.join(QLatin1Char(','));
}

// engineUp is tested first because the state means nothing without an answer. Any state other than
// 1 and 2, also the default -1, reads as stopped.
QString engineStateText(const CardStatus& s, bool zh) {
  if (!s.engineUp) return status_label("down", zh);
  if (s.engineState == 2) return status_label("running", zh);
  if (s.engineState == 1) return status_label("prepared", zh);
  return status_label("stopped", zh);
}

// Starts with the lock state and appends a part when its value is known, so an unknown offset or
// Sync age is left out rather than shown as 0.
QString ptpLine(const PtpStatus& p, bool zh) {
  QString t = status_lockText(p.lock, zh);
  if (!p.gmId.isEmpty()) t += QStringLiteral("  %1 %2").arg(status_label("grandmaster", zh), p.gmId);
  // Single arg calls fill the lowest marker still open, so their order has to follow the numbering
  // of the format.
  if (p.haveOffset)
    t += QStringLiteral("  %1 %2 µs  %3 %4 µs").arg(status_label("offset", zh)).arg(p.offsetUs).arg(status_label("spread", zh)).arg(p.spreadUs);
  // An age of 0 is a real value and is shown as "0.0 s"; -1 stands for no Sync. 2340 ms reads "2.3
  // s".
  if (p.sinceSyncMs >= 0) t += QStringLiteral("  %1 %2 s").arg(status_label("lastSync", zh)).arg(static_cast<double>(p.sinceSyncMs) / 1000.0, 0, 'f', 1);
  return t;
}

QString timingLine(const TimingHealth& t, bool zh) {
  if (!t.known) return status_label("unknown", zh);
  // The two-argument call fills %1 and %2 together, then the calls below fill %3 to %9 one by one.
  // A new field has to be placed in both the format and the chain.
  return QStringLiteral("%1  %2 p99 %3 / p99.9 %4 / max %5 µs  %6 %7  %8 %9")
      .arg(t.rtPolicy, status_label("late", zh))
      .arg(t.lateP99Us)
      .arg(t.lateP999Us)
      .arg(t.lateMaxUs)
      .arg(status_label("missed", zh))
      .arg(t.missedTicks)
      .arg(status_label("resyncs", zh))
      .arg(t.resyncs);
}

// The comparisons use the raw phase, not the translated text, so they hold in both languages. A
// countdown of 5 gives "starting (5 s)", a failed engine "failed: engine".
QString taskLine(const TaskStatus& t, bool zh) {
  QString text = status_phaseText(t.phase, zh);
  if (t.phase == QLatin1String("starting") && t.countdown >= 0) text += QStringLiteral(" (%1 s)").arg(t.countdown);
  if (t.phase == QLatin1String("failed") && !t.failedStep.isEmpty()) text += QStringLiteral(": ") + t.failedStep;
  return text;
}

QString streamLine(const StreamRow& r, bool zh) {
  const QString dir = status_label(r.receive ? "receive" : "send", zh);
  const QString kind = r.multicast ? QStringLiteral("mcast") : QStringLiteral("ucast");
  // The wire format is named by its bits: 3 bytes per sample and 2 channels read "L24 x2". Missing
  // names and addresses become "-", so the fields keep their places.
  QString t = QStringLiteral("%1 %2 #%3 %4 %5 -> %6:%7 L%8 x%9")
                  .arg(dir, kind)
                  .arg(r.id)
                  .arg(r.name.isEmpty() ? QStringLiteral("-") : r.name, ipText(r.srcIp), ipText(r.dstIp))
                  .arg(r.dstPort)
                  .arg(r.sampleByteNum * 8)
                  .arg(r.chNum);
  t += QStringLiteral(" [%1 %2]").arg(status_label(r.receive ? "recording" : "playback", zh), channelsText(r.channels));
  // Activity and packet rate are known for receive streams alone; a transmit line ends after its
  // channels.
  if (r.receive) {
    t += QStringLiteral("  %1").arg(status_label(r.active ? "active" : "inactive", zh));
    // The rate is -1 until two polls can be compared and is then left out, while a measured 0 is
    // shown.
    if (r.haveStats && r.packetsPerS >= 0) t += QStringLiteral("  %1 %2").arg(r.packetsPerS).arg(status_label("pps", zh));
  }
  return t;
}

QString netLine(const NetStream& n, bool zh) {
  // The packet time is turned into text before it is inserted, because 0 means the announcement
  // did not give one and must read "-".
  QString t = QStringLiteral("\"%1\" %2 -> %3:%4 %5/%6/%7 ptime %8")
                  .arg(n.name, n.srcIp, n.group)
                  .arg(n.port)
                  .arg(n.encoding)
                  .arg(n.rate)
                  .arg(n.chNum)
                  .arg(n.ptimeMs > 0 ? QString::number(n.ptimeMs) + QStringLiteral(" ms") : QStringLiteral("-"));
  // A stream the follow rule refuses shows the marker that was missing or wrong, as found by
  // status_parseSap.
  t += n.followable ? QStringLiteral("  ") + status_label("follow", zh)
                    : QStringLiteral("  %1 %2").arg(status_label("noFollow", zh), n.followMissing);
  return t;
}

// A level at the floor is written "-inf", so {-120, -6.02} gives "-inf -6.0". An empty list, as
// after an unanswered level request, gives "-".
QString levelsLine(const QList<double>& db) {
  QStringList parts;
  for (double d : db) parts << (d <= STATUS_DB_FLOOR ? QStringLiteral("-inf") : QString::number(d, 'f', 1));
  return parts.isEmpty() ? QStringLiteral("-") : parts.join(QLatin1Char(' '));
}

}  // namespace

// Linear search over the table; key must not be null, as strcmp reads it.
QString status_label(const char* key, bool chinese) {
  for (const Label& l : kLabels) {
    if (std::strcmp(l.key, key) == 0) return QString::fromUtf8(chinese ? l.zh : l.en);
  }
  // An unknown key comes back as its own text, so a mistyped key is visible on screen instead of
  // leaving a gap.
  return QString::fromLatin1(key);
}

QString status_phaseText(const QString& phase, bool zh) {
  // Phases have a table of their own because the same key can need other words: "none" is "no
  // panel" here but "none" in kLabels.
  static const Label phases[] = {
      {"none", "无面板", "no panel"},       {"initialising", "初始化中", "initialising"},
      {"stopped", "已停止", "stopped"},     {"starting", "启动中", "starting"},
      {"stopping", "停止中", "stopping"},
      {"running", "运行中", "running"},     {"restarting", "地址变化，重启中", "restarting (address changed)"},
      {"failed", "失败", "failed"},
  };
  const QByteArray key = phase.toLatin1();
  for (const Label& l : phases) {
    if (key == l.key) return QString::fromUtf8(zh ? l.zh : l.en);
  }
  // A phase without an entry is shown as it came, for example one read from JSON that this table
  // does not know.
  return phase;
}

// Display wording, kept apart from status_lockName: Off reads "no follower" here and "off" in the
// JSON.
QString status_lockText(PtpLock lock, bool zh) {
  switch (lock) {
    case PtpLock::Off: return QString::fromUtf8(zh ? "未跟随" : "no follower");
    case PtpLock::Unlocked: return QString::fromUtf8(zh ? "未锁定" : "unlocked");
    case PtpLock::Locking: return QString::fromUtf8(zh ? "锁定中" : "locking");
    case PtpLock::Locked: return QString::fromUtf8(zh ? "已锁定" : "locked");
  }
  return QString();
}

QString status_summary(const CardStatus& s, bool zh) {
  // Without a running engine the PTP state and stream count would be misleading, so the summary
  // stops at one phrase.
  if (!status_running(s)) return status_label("notRunning", zh);
  const QString ptp = QStringLiteral("PTP ") + status_lockText(s.ptp.lock, zh);
  const QString streams = zh ? QStringLiteral("%1 路流活动").arg(status_activeStreams(s))
                             : QStringLiteral("%1 streams active").arg(status_activeStreams(s));
  return QStringLiteral("%1 / %2 / %3").arg(status_label("running", zh), ptp, streams);
}

// The rows are collected before anything is printed, because the width of the label column depends
// on which rows are present and on the language.
QString status_text(const CardStatus& s, bool zh) {
  QList<QPair<QString, QString>> rows;
  rows << qMakePair(status_label("card", zh), s.cardName.isEmpty() ? QStringLiteral("-") : s.cardName);
  rows << qMakePair(status_label("engine", zh), engineStateText(s, zh));
  // With the engine down these fields still hold their defaults; printing them would look like
  // measured zeros.
  if (s.engineUp) {
    rows << qMakePair(status_label("address", zh), ipText(s.ip));
    rows << qMakePair(status_label("format", zh), formatText(s));
    rows << qMakePair(status_label("channels", zh),
                      QStringLiteral("%1 %2 / %3 %4").arg(status_label("playback", zh)).arg(s.playbackChannels).arg(status_label("recording", zh)).arg(s.recordingChannels));
    rows << qMakePair(status_label("linkOffset", zh), QStringLiteral("%1 frames").arg(s.linkOffsetFrames));
    rows << qMakePair(status_label("latency", zh), QStringLiteral("%1 frames").arg(s.latencyFrames));
  }
  rows << qMakePair(status_label("ptp", zh), ptpLine(s.ptp, zh));
  // "-" means there was no engine to ask; an engine that runs but does not answer this request
  // reads "unknown" through timingLine.
  rows << qMakePair(status_label("timing", zh), s.engineUp ? timingLine(s.timing, zh) : QStringLiteral("-"));
  rows << qMakePair(status_label("task", zh), taskLine(s.task, zh));
  rows << qMakePair(status_label("daemon", zh), status_label(s.daemonUp ? "up" : "down", zh));
  for (const StreamRow& r : s.streams) rows << qMakePair(status_label("streams", zh), streamLine(r, zh));
  if (s.streams.isEmpty()) rows << qMakePair(status_label("streams", zh), status_label("none", zh));
  if (s.engineUp) {
    rows << qMakePair(status_label("playback", zh) + QStringLiteral(" dBFS"), levelsLine(s.playbackDb));
    rows << qMakePair(status_label("recording", zh) + QStringLiteral(" dBFS"), levelsLine(s.recordingDb));
  }
  // Not having listened and having heard nothing are different findings, so each gets its own
  // text.
  if (!s.sapListened) rows << qMakePair(status_label("network", zh), status_label("notListened", zh));
  for (const NetStream& n : s.network) rows << qMakePair(status_label("network", zh), netLine(n, zh));
  if (s.sapListened && s.network.isEmpty()) rows << qMakePair(status_label("network", zh), status_label("none", zh));

  // Columns by display width: a CJK character takes two cells.
  auto width = [](const QString& t) {
    int w = 0;
    // From U+2E80 on, where the CJK blocks begin, a character counts as two cells: "声卡" is 4 wide
    // and "PTP" is 3. Counting characters instead would shift the values of Chinese rows.
    for (const QChar c : t) w += c.unicode() >= 0x2e80 ? 2 : 1;
    return w;
  };
  int col = 0;
  for (const auto& r : rows) col = std::max(col, width(r.first));
  QString out;
  // The padding cannot be negative, since col is the widest label. With col 8, a label 4 cells
  // wide gets 6 spaces, and the value starts at cell 10 as in the other rows.
  for (const auto& r : rows) out += r.first + QString(col - width(r.first) + 2, QLatin1Char(' ')) + r.second + QLatin1Char('\n');
  return out;
}

namespace {

// On platforms where int64_t is long and qint64 is long long, the QJsonValue constructors would be
// ambiguous without this cast.
QJsonValue j64(int64_t v) { return QJsonValue(static_cast<qint64>(v)); }

// Levels go out with one decimal, so -6.02 is written as -6. Silence stays the number at the floor
// and does not become "-inf" as in the text.
QJsonArray dbArray(const QList<double>& db) {
  QJsonArray a;
  for (double d : db) a.append(std::round(d * 10.0) / 10.0);
  return a;
}

QJsonObject streamJson(const StreamRow& r) {
  // rtpTsOffset is widened to a signed 64-bit number, so offsets above 2147483647 stay positive.
  QJsonObject o{{"direction", r.receive ? "receive" : "send"},
                {"kind", r.multicast ? "multicast" : "unicast"},
                {"id", r.id},
                {"name", r.name},
                {"srcIp", r.srcIp},
                {"dstIp", r.dstIp},
                {"dstPort", r.dstPort},
                {"chNum", r.chNum},
                {"sampleByteNum", r.sampleByteNum},
                {"rtpTsOffset", static_cast<qint64>(r.rtpTsOffset)},
                {"active", r.active}};
  QJsonArray ch;
  // The JSON keeps the record's numbering from 0, with -1 for an unmapped slot, unlike the text
  // form.
  for (int c : r.channels) ch.append(c);
  o.insert(r.receive ? QStringLiteral("recordingChannels") : QStringLiteral("playbackChannels"), ch);
  // The stats member is absent when the engine did not answer, so a reader can tell that from
  // counters at 0. Inside it, a packetsPerS of -1 means not yet measured.
  if (r.haveStats) {
    o.insert(QStringLiteral("stats"), QJsonObject{{"packets", j64(r.packets)},
                                                  {"packetsPerS", j64(r.packetsPerS)},
                                                  {"notContinue", j64(r.notContinue)},
                                                  {"exceedDelay", j64(r.exceedDelay)},
                                                  {"avgUs", j64(r.avgUs)},
                                                  {"maxUs", j64(r.maxUs)}});
  }
  return o;
}

// The keys must match status_networkFromJson; haveMediaclk travels as "mediaclk". lastSeenMs is
// not written, so a record read back has 0 there.
QJsonObject netJson(const NetStream& n) {
  return QJsonObject{{"name", n.name},
                     {"srcIp", n.srcIp},
                     {"group", n.group},
                     {"port", n.port},
                     {"chNum", n.chNum},
                     {"encoding", n.encoding},
                     {"bits", n.bits},
                     {"rate", n.rate},
                     {"ptimeMs", n.ptimeMs},
                     {"mediaclk", n.haveMediaclk},
                     {"rtpTsOffset", static_cast<qint64>(n.rtpTsOffset)},
                     {"followable", n.followable},
                     {"followMissing", n.followMissing}};
}

}  // namespace

QJsonObject status_toJson(const CardStatus& s) {
  // The engine object has its full set of members even when the engine is down; state is then -1
  // if the record was fresh, and a reader has to look at "up" before using the figures.
  QJsonObject engine{{"up", s.engineUp},
                     {"state", s.engineState},
                     {"running", status_running(s)},
                     {"ip", s.ip},
                     {"sampleRate", s.sampleRate},
                     {"playbackChannels", s.playbackChannels},
                     {"recordingChannels", s.recordingChannels},
                     {"linkOffsetFrames", s.linkOffsetFrames},
                     {"latencyFrames", s.latencyFrames},
                     {"ptpOffsetUs", j64(s.enginePtpOffsetUs)},
                     {"playbackDb", dbArray(s.playbackDb)},
                     {"recordingDb", dbArray(s.recordingDb)}};
  QJsonObject timing{{"known", s.timing.known}};
  // The figures are added only when known, so their absence cannot be mistaken for perfect timing.
  if (s.timing.known) {
    timing.insert(QStringLiteral("rtPolicy"), s.timing.rtPolicy);
    timing.insert(QStringLiteral("lateP99Us"), j64(s.timing.lateP99Us));
    timing.insert(QStringLiteral("lateP999Us"), j64(s.timing.lateP999Us));
    timing.insert(QStringLiteral("lateMaxUs"), j64(s.timing.lateMaxUs));
    timing.insert(QStringLiteral("missedTicks"), j64(s.timing.missedTicks));
    timing.insert(QStringLiteral("resyncs"), j64(s.timing.resyncs));
    timing.insert(QStringLiteral("upS"), j64(s.timing.upS));
  }
  QJsonObject ptp{{"lock", status_lockName(s.ptp.lock)},
                  {"follower", s.ptp.follower},
                  {"grandmaster", s.ptp.gmId},
                  {"samples", s.ptp.samples},
                  {"sinceSyncMs", j64(s.ptp.sinceSyncMs)}};
  // The presence of offsetUs is the flag itself: status_ptpFromJson derives haveOffset from it.
  // Writing it unconditionally would turn "no offset yet" into an offset of 0.
  if (s.ptp.haveOffset) {
    ptp.insert(QStringLiteral("offsetUs"), j64(s.ptp.offsetUs));
    ptp.insert(QStringLiteral("spreadUs"), j64(s.ptp.spreadUs));
  }
  QJsonObject task{{"phase", s.task.phase}, {"countdown", s.task.countdown}, {"failedStep", s.task.failedStep}};
  QJsonArray streams;
  for (const StreamRow& r : s.streams) streams.append(streamJson(r));
  QJsonArray network;
  for (const NetStream& n : s.network) network.append(netJson(n));
  // The verdicts are stored next to the raw fields, so a reader need not repeat the rules. The
  // summary is written in English whatever language the panel uses.
  return QJsonObject{{"takenMs", j64(s.takenMs)},
                     {"running", status_running(s)},
                     {"exitCode", status_exitCode(s)},
                     {"summary", status_summary(s, false)},
                     {"cardName", s.cardName},
                     {"engine", engine},
                     {"timing", timing},
                     {"daemon", QJsonObject{{"up", s.daemonUp}}},
                     {"streams", streams},
                     {"ptp", ptp},
                     {"task", task},
                     {"sapListened", s.sapListened},
                     {"network", network}};
}

void status_ptpFromJson(const QJsonObject& o, PtpStatus* p) {
  const QString lock = o.value(QStringLiteral("lock")).toString();
  // A missing or unknown name falls to Off, the state that claims least.
  p->lock = lock == QLatin1String("locked")     ? PtpLock::Locked
            : lock == QLatin1String("locking")  ? PtpLock::Locking
            : lock == QLatin1String("unlocked") ? PtpLock::Unlocked
                                                : PtpLock::Off;
  p->follower = o.value(QStringLiteral("follower")).toString();
  p->gmId = o.value(QStringLiteral("grandmaster")).toString();
  p->samples = o.value(QStringLiteral("samples")).toInt();
  // The default has to be -1: a missing member read as 0 would claim that a Sync has just arrived.
  p->sinceSyncMs = static_cast<int64_t>(o.value(QStringLiteral("sinceSyncMs")).toDouble(-1));
  p->haveOffset = o.contains(QStringLiteral("offsetUs"));
  p->offsetUs = static_cast<int64_t>(o.value(QStringLiteral("offsetUs")).toDouble());
  p->spreadUs = static_cast<int64_t>(o.value(QStringLiteral("spreadUs")).toDouble());
}

// The defaults are those of a fresh TaskStatus, so an empty object reads as "no panel" without a
// countdown.
void status_taskFromJson(const QJsonObject& o, TaskStatus* t) {
  t->phase = o.value(QStringLiteral("phase")).toString(QStringLiteral("none"));
  t->countdown = o.value(QStringLiteral("countdown")).toInt(-1);
  t->failedStep = o.value(QStringLiteral("failedStep")).toString();
}

QList<NetStream> status_networkFromJson(const QJsonArray& a) {
  QList<NetStream> out;
  for (const QJsonValue& v : a) {
    const QJsonObject o = v.toObject();
    NetStream n;
    n.name = o.value(QStringLiteral("name")).toString();
    n.srcIp = o.value(QStringLiteral("srcIp")).toString();
    n.group = o.value(QStringLiteral("group")).toString();
    n.port = o.value(QStringLiteral("port")).toInt();
    n.chNum = o.value(QStringLiteral("chNum")).toInt();
    n.encoding = o.value(QStringLiteral("encoding")).toString();
    n.bits = o.value(QStringLiteral("bits")).toInt();
    n.rate = o.value(QStringLiteral("rate")).toInt();
    n.ptimeMs = o.value(QStringLiteral("ptimeMs")).toDouble();
    n.haveMediaclk = o.value(QStringLiteral("mediaclk")).toBool();
    // Read through double because toInt covers the signed 32-bit range and would return 0 for
    // larger offsets; a double holds 32-bit integers exactly.
    n.rtpTsOffset = static_cast<uint32_t>(o.value(QStringLiteral("rtpTsOffset")).toDouble());
    n.followable = o.value(QStringLiteral("followable")).toBool();
    n.followMissing = o.value(QStringLiteral("followMissing")).toString();
    out << n;
  }
  return out;
}

namespace {

QString dotted(uint32_t ip) {
  return QStringLiteral("%1.%2.%3.%4").arg(ip >> 24).arg(ip >> 16 & 255).arg(ip >> 8 & 255).arg(ip & 255);
}

bool usableSource(uint32_t ip) { return ip != 0 && (ip >> 24) != 127; }

// Failure is reported as 0, which usableSource refuses as well, so a malformed or absent o=
// address simply leads to the next candidate.
uint32_t parseDotted(const QString& t) {
  const QStringList p = t.split(QLatin1Char('.'));
  if (p.size() != 4) return 0;
  uint32_t ip = 0;
  for (const QString& x : p) {
    bool ok = false;
    const uint v = x.toUInt(&ok);
    // Each part must fit one byte; a larger one would spill into its neighbour in the shift below.
    if (!ok || v > 255) return 0;
    ip = ip << 8 | v;
  }
  return ip;
}

// The follow rule's verdict as a short text: "missing a=ptime:" -> "a=ptime:".
QString followReason(const char* reason) {
  // A null reason gives an empty text, and a reason without the "missing " prefix passes
  // unchanged.
  QString r = QString::fromLatin1(reason ? reason : "");
  if (r.startsWith(QLatin1String("missing "))) r = r.mid(8);
  return r;
}

}  // namespace

// *out is written on success alone, but *deletion is set as soon as the header is accepted, so the
// caller must not use it when the result is false.
bool status_parseSap(const uint8_t* data, size_t len, uint32_t fromIp, NetStream* out, bool* deletion) {
  // sizeof kType is 16, the 15 letters and the terminating zero, which SAP also sends after the
  // type. Comparing and skipping both include it.
  static const char kType[] = "application/sdp";
  // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
  // header.
  if (len <= static_cast<size_t>(SAP_HEADER_BYTES) || len > 65507) return false;
  if ((data[0] & 0x10) != 0) return false;  // IPv6 origin
  // The length of the authentication data is counted in 32-bit words: a value of 2 means 8 bytes,
  // so what follows starts at 16 instead of 8.
  const size_t auth = static_cast<size_t>(data[1]) * 4;
  size_t at = 8 + auth;
  // The payload type is optional (RFC 2974); when present it must be SDP.
  if (at + sizeof kType <= len && std::memcmp(data + at, kType, sizeof kType) == 0) at += sizeof kType;
  else if (at + 2 <= len && !(data[at] == 'v' && data[at + 1] == '=')) return false;
  // A datagram that ends right after the payload type has no description to read.
  if (at >= len) return false;
  *deletion = (data[0] & 0x04) != 0;
  // The length is passed because a datagram carries no terminating zero.
  const QString sdp = QString::fromUtf8(reinterpret_cast<const char*>(data + at), static_cast<int>(len - at));
  NetStream n;
  uint32_t originIp = 0;
  bool audio = false;
  // One pass in which a repeated line overwrites the earlier value. A c= line inside the media
  // section therefore replaces the one of the session, as SDP intends.
  for (QString line : sdp.split(QLatin1Char('\n'))) {
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    // The o= branch below takes the sixth field, the address after "IN IP4"; the c= branch cuts
    // the TTL after the slash, so the group can be compared with a stream's dstIp.
    if (line.startsWith(QLatin1String("s="))) n.name = line.mid(2);
    else if (line.startsWith(QLatin1String("o="))) originIp = parseDotted(line.section(QLatin1Char(' '), 5, 5));
    else if (line.startsWith(QLatin1String("c=IN IP4 "))) n.group = line.mid(9).section(QLatin1Char('/'), 0, 0);
    else if (line.startsWith(QLatin1String("m=audio "))) {
      audio = true;
      // The second field of the m= line is the port: "m=audio 5004 RTP/AVP 98" gives 5004.
      n.port = line.section(QLatin1Char(' '), 1, 1).toInt();
    } else if (line.startsWith(QLatin1String("a=rtpmap:"))) {
      const QString enc = line.section(QLatin1Char(' '), 1, 1);  // L24/48000/2
      n.encoding = enc.section(QLatin1Char('/'), 0, 0);
      n.rate = enc.section(QLatin1Char('/'), 1, 1).toInt();
      // SDP allows the channel count to be left out for mono, so an empty third part means 1, not
      // 0.
      n.chNum = enc.section(QLatin1Char('/'), 2, 2).isEmpty() ? 1 : enc.section(QLatin1Char('/'), 2, 2).toInt();
      // "L24" gives 24 bits; an encoding that is not L and a number gives 0.
      n.bits = n.encoding.startsWith(QLatin1Char('L')) ? n.encoding.mid(1).toInt() : 0;
    } else if (line.startsWith(QLatin1String("a=ptime:"))) n.ptimeMs = line.mid(8).toDouble();
    else if (line.startsWith(QLatin1String("a=mediaclk:direct="))) {
      n.haveMediaclk = true;
      // 18 is the length of "a=mediaclk:direct=". The number ends at a space, so a rate given
      // after it is dropped, and the low 32 bits are kept, as RTP timestamps wrap there.
      n.rtpTsOffset = static_cast<uint32_t>(line.mid(18).section(QLatin1Char(' '), 0, 0).toULongLong());
    }
  }
  // Without an audio section and a group there is nothing to receive or to match with a stream
  // row.
  if (!audio || n.group.isEmpty()) return false;
  // The origin is in network order. The first byte is widened before its shift, since a value of
  // 128 or more would otherwise run into the sign bit of an int.
  const uint32_t headerOrigin = static_cast<uint32_t>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7];
  const uint32_t src = usableSource(originIp) ? originIp : usableSource(headerOrigin) ? headerOrigin : fromIp;
  n.srcIp = dotted(src);
  SapAnnounce a{};
  // The follow verdict comes from a separate parse of the whole datagram. A refusal does not fail
  // this function: the stream is still listed, with the reason.
  n.followable = Sap_parse(data, len, &a);
  n.followMissing = n.followable ? QString() : followReason(a.reason);
  *out = n;
  return true;
}

// An answer that is not valid JSON becomes an empty object and fails the test on "result"; *t is
// then left untouched.
bool status_parseTiming(const QByteArray& answer, TimingHealth* t) {
  const QJsonObject o = QJsonDocument::fromJson(answer).object();
  if (o.value(QStringLiteral("result")).toString() != QLatin1String("succ")) return false;
  // The engine sends its numbers as JSON strings; a missing one reads 0.
  auto num = [&](const char* key) { return o.value(QLatin1String(key)).toString().toLongLong(); };
  t->known = true;
  t->rtPolicy = o.value(QStringLiteral("rtPolicy")).toString();
  t->lateP99Us = num("lateP99Us");
  t->lateP999Us = num("lateP999Us");
  t->lateMaxUs = num("lateMaxUs");
  t->missedTicks = num("missedTicks");
  t->resyncs = num("resyncs");
  t->upS = num("upS");
  return true;
}
