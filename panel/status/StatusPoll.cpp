/*
 * Fills a CardStatus from the live system: the engine over its control socket, the route daemon
 * over UDP, and SAP and PTP multicast on the card's interface. The StatusPoller thread makes a
 * full poll about once a second, stores it under a mutex and publishes it as a JSON file,
 * refreshing just the meters in between while somebody asks for that. The order inside a poll
 * matters: the engine supplies the address that the daemon and SAP steps need, and the previous
 * record supplies the base for rates. Failures leave defaults or empty lists in the record instead
 * of stopping the poll.
 */
#include "panel/status/StatusPoll.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "ipc/ControlChannel.h"
#include "panel/Ptp.h"
#include "panel/PanelPlatform.h"
#include "panel/common.h"
#include "panel/workflow/ServiceControl.h"
#include "panel/workflow/Settings.h"
#include "panel/workflow/Workflow.h"

namespace {

constexpr uint16_t kControlPort = 9995;
// The poller rewrites the file about once a second, so this tolerates a slow poll or two before a
// reader gives up on it.
constexpr int64_t kPublishFreshMs = 3000;

// No answer becomes an empty object, on which succ is false and num gives 0, so callers need no
// separate error path. The extra value is sent as a string.
QJsonObject engineAsk(const char* ops, const char* extraKey = nullptr, int extraValue = 0) {
  QJsonObject req{{"ops", ops}};
  if (extraKey) req.insert(QLatin1String(extraKey), QString::number(extraValue));
  QByteArray answer;
  if (!statusPoll_engineRequest(QJsonDocument(req).toJson(QJsonDocument::Compact), &answer)) return {};
  return QJsonDocument::fromJson(answer).object();
}

bool succ(const QJsonObject& o) { return o.value(QStringLiteral("result")).toString() == QLatin1String("succ"); }
// The value has to be a JSON string; a bare JSON number or a missing member reads 0. Base 0 also
// accepts a hexadecimal prefix: "0x1F" gives 31.
int64_t num(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toString().toLongLong(nullptr, 0); }

// The list keeps the order of the answer, so the index in it is the channel number counted from 0.
QList<double> levelsOf(const QJsonObject& o) {
  QList<double> db;
  for (const QJsonValue& v : o.value(QStringLiteral("arr")).toArray()) db << status_levelToDb(v.toString().toLongLong());
  return db;
}

// One UDP exchange with the daemon: the answer whose "ops" is ours.
QJsonObject daemonAsk(int fd, const sockaddr_in& to, const QJsonObject& req, int waitMs) {
  const QByteArray text = QJsonDocument(req).toJson(QJsonDocument::Compact);
  if (sendto(fd, text.constData(), static_cast<size_t>(text.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return {};
  // An answer to an earlier request that came after its deadline can still be queued on this
  // socket; comparing the name keeps it from being taken for the current one.
  const QString ops = req.value(QStringLiteral("ops")).toString();
  const int64_t until = statusPoll_nowMs() + waitMs;
  char buf[2048];
  // The remaining time is computed anew on each round, so unrelated datagrams cannot stretch the
  // wait beyond waitMs.
  for (int64_t left = waitMs; left > 0; left = until - statusPoll_nowMs()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) continue;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray(buf, static_cast<int>(n))).object();
    if (o.value(QStringLiteral("ops")).toString() == ops) return o;
  }
  return {};
}

// Every page of a getAll list (at most 64 pages: the tables hold 64 entries).
bool daemonList(int fd, const sockaddr_in& to, const char* ops, int waitMs, QJsonArray* out) {
  int start = 0;
  for (int page = 0; page < 64; ++page) {
    const QJsonObject a = daemonAsk(fd, to, QJsonObject{{"ops", ops}, {"idStart", QString::number(start)}}, waitMs);
    if (!succ(a)) return false;
    for (const QJsonValue& v : a.value(QStringLiteral("arr")).toArray()) out->append(v);
    const int next = static_cast<int>(num(a, "idNext"));
    // The list goes on only while idNext moves forward. An answer with idNext 20 makes the next
    // request start at 20; one with 0, or without the member, ends it. This also prevents asking
    // for the same page again and again.
    if (next <= start) return true;
    start = next;
  }
  return true;
}

// Shared by both directions, since the sdp object is read in the same way for sending and
// receiving.
void sdpInto(const QJsonObject& sdp, StreamRow* r) {
  r->srcIp = sdp.value(QStringLiteral("srcIp")).toString();
  r->dstIp = sdp.value(QStringLiteral("dstIp")).toString();
  r->dstPort = static_cast<int>(num(sdp, "dstPort"));
  r->chNum = static_cast<int>(num(sdp, "chNum"));
  r->sampleByteNum = static_cast<int>(num(sdp, "sampleByteNum"));
  // Parsed as unsigned, because an offset can use the full 32 bits.
  r->rtpTsOffset = static_cast<uint32_t>(sdp.value(QStringLiteral("rtpTsOffset")).toString().toULongLong());
}

// Transmit entries have no activity flag read here, so active keeps its default true and they
// cannot affect the exit code.
void addTx(const QJsonArray& arr, bool mcast, QList<StreamRow>* rows) {
  for (const QJsonValue& v : arr) {
    const QJsonObject e = v.toObject();
    StreamRow r;
    r.multicast = mcast;
    r.id = static_cast<int>(num(e, "id"));
    r.name = e.value(QStringLiteral("name")).toString();
    sdpInto(e.value(QStringLiteral("sdp")).toObject(), &r);
    for (const QJsonValue& c : e.value(QStringLiteral("srcChIdArr")).toArray()) r.channels << c.toString().toInt();
    rows->append(r);
  }
}

// Receive entries; a slot's recording channel is the capture channel mapped
// to the slot's RTP channel (rtpToRec).
void addRx(const QJsonArray& arr, bool mcast, const QHash<int, int>& rtpToRec, QList<StreamRow>* rows) {
  for (const QJsonValue& v : arr) {
    const QJsonObject e = v.toObject();
    StreamRow r;
    r.receive = true;
    r.multicast = mcast;
    r.id = static_cast<int>(num(e, "id"));
    sdpInto(e.value(QStringLiteral("sdp")).toObject(), &r);
    // A slot whose RTP channel has no recording channel gets -1: with the map {5: 0}, the slots
    // "5" and "6" become {0, -1}. The row's name stays empty for status_nameReceiveStreams to
    // fill.
    for (const QJsonValue& c : e.value(QStringLiteral("rtpChIdArr")).toArray()) r.channels << rtpToRec.value(c.toString().toInt(), -1);
    r.active = num(e, "active") != 0;
    rows->append(r);
  }
}

// Asks the engine, not the daemon; the row's id serves as the key there. A failed request leaves
// haveStats false and the counters at 0.
void rxStats(StreamRow* r, const CardStatus* prev, int64_t elapsedMs) {
  const QJsonObject a = engineAsk(r->multicast ? "getMcastStats" : "getUcastStats", "sdpId", r->id);
  if (!succ(a)) return;
  r->haveStats = true;
  r->packets = num(a, "total");
  r->notContinue = num(a, "notContinue");
  r->exceedDelay = num(a, "exceedDelay");
  r->avgUs = num(a, "avgUs");
  r->maxUs = num(a, "maxUs");
  // The first poll has nothing to compare with, so packetsPerS stays -1.
  if (!prev || elapsedMs <= 0) return;
  for (const StreamRow& p : prev->streams) {
    // A row is the same stream when kind and id agree, as multicast and unicast are numbered in
    // separate tables. A total below the previous one means the counter started again and gives no
    // rate. 1000 more packets in 1250 ms make 800 per second.
    if (p.receive && p.multicast == r->multicast && p.id == r->id && p.haveStats && r->packets >= p.packets)
      r->packetsPerS = (r->packets - p.packets) * 1000 / elapsedMs;
  }
}

QString clockIdText(const uint8_t* id) {
  QString t;
  // Two digits with a leading zero for each of the 8 bytes, so the text has a fixed length of 23
  // characters.
  for (int i = 0; i < 8; ++i) t += QStringLiteral("%1%2").arg(i ? QStringLiteral("-") : QString()).arg(id[i], 2, 16, QLatin1Char('0'));
  return t.toUpper();
}

// Takes port and addresses in host order and returns a non-blocking socket that the caller must
// close, or -1.
int groupSocket(uint16_t port, uint32_t group, uint32_t ifIp) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // Lets several sockets share the port, so this listener can run beside another program that
  // receives the same group. It has to be set before bind.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  // The group is joined on the interface with this address; without it the system would choose one
  // by its routes, which need not be the card's network.
  m.imr_interface.s_addr = htonl(ifIp);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Monotonic, so intervals survive a change of the wall clock. The value must not be mixed with
// takenMs or publishedMs, which count from the epoch.
int64_t statusPoll_nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool statusPoll_engineRequest(const QByteArray& request, QByteArray* answer) {
  // The socket found last is tried first: listing the run directory (which
  // also holds every endpoint's file) for each of ten requests a second
  // costs more than the requests. Per thread, and per run directory.
  thread_local char cached[256] = {};
  thread_local std::string cachedDir;
  char buf[CONTROL_BUF_BYTES];
  const std::string dir = ControlChannel_runDir();
  // -1 stands for "nothing cached for this directory" and leads into the same search as a failed
  // exchange.
  int n = cached[0] && cachedDir == dir ? ControlChannel_exchange(cached, request.constData(), buf, sizeof buf) : -1;
  if (n < 0) {
    char paths[1][256];
    // Cleared before the search, so that a failure does not leave a dead path to be tried first
    // next time.
    cached[0] = '\0';
    if (ControlChannel_list(paths, 1) < 1) return false;
    std::memcpy(cached, paths[0], sizeof cached);
    cachedDir = dir;
    // The request is sent again to the socket just found, so an engine may see it twice; requests
    // passed here should bear repetition.
    n = ControlChannel_exchange(cached, request.constData(), buf, sizeof buf);
  }
  if (n < 0) return false;
  *answer = QByteArray(buf, n);
  return true;
}

// Expects a fresh record: when the first request fails, the function returns and the other fields
// keep what the caller had in them.
void statusPoll_engine(CardStatus* s) {
  const QJsonObject st = engineAsk("getDeviceStatus");
  s->engineUp = succ(st);
  if (!s->engineUp) return;
  s->engineState = static_cast<int>(num(st, "status"));
  s->sampleRate = static_cast<int>(num(engineAsk("getSampleRate"), "sampleRate"));
  const QJsonObject ch = engineAsk("getChNum");
  // phyRx is the playback side and phyTx the recording side; the names are from the card's view
  // and turn round here.
  s->playbackChannels = static_cast<int>(num(ch, "phyRx"));
  s->recordingChannels = static_cast<int>(num(ch, "phyTx"));
  s->linkOffsetFrames = static_cast<int>(num(engineAsk("getLinkOffset"), "frameNum"));
  s->latencyFrames = static_cast<int>(num(engineAsk("getLatency"), "frameNum"));
  // The "name" in this answer is used as the card's IP address: the daemon and SAP steps parse
  // this field.
  s->ip = engineAsk("getEthName").value(QStringLiteral("name")).toString();
  s->enginePtpOffsetUs = num(engineAsk("getPtpOffset"), "us");
  QByteArray timing;
  // Reset first, so that known is false if the engine does not answer or refuses, also when the
  // caller's record held older figures.
  s->timing = TimingHealth{};
  if (statusPoll_engineRequest("{\"ops\":\"getTimingStats\"}", &timing)) status_parseTiming(timing, &s->timing);
}

void statusPoll_levels(CardStatus* s) {
  const QJsonObject play = engineAsk("getAllPhyVolumeRx");
  const QJsonObject rec = engineAsk("getAllPhyVolumeTx");
  // A failed request empties the list, so the meters do not stand still at old levels.
  s->playbackDb = succ(play) ? levelsOf(play) : QList<double>();
  s->recordingDb = succ(rec) ? levelsOf(rec) : QList<double>();
}

// Runs after statusPoll_engine, which supplies s->ip. prev and elapsedMs serve the packet rates
// alone; without them the rates stay unknown.
void statusPoll_daemon(CardStatus* s, const CardStatus* prev, int64_t elapsedMs, int waitMs) {
  s->daemonUp = false;
  s->streams.clear();
  const uint32_t cardIp = ip_strToU32(s->ip);
  if (!s->engineUp || cardIp == 0) return;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kControlPort);
  to.sin_addr.s_addr = htonl(cardIp);
  QJsonArray mTx, uTx, mRx, uRx, rxCh;
  // The first list doubles as the test whether the daemon lives. If it fails the other four are
  // not requested, so a dead daemon costs one wait instead of five.
  s->daemonUp = daemonList(fd, to, "getAllMcastTx", waitMs, &mTx);
  if (s->daemonUp) {
    daemonList(fd, to, "getAllUcastTx", waitMs, &uTx);
    daemonList(fd, to, "getAllMcastRx", waitMs, &mRx);
    daemonList(fd, to, "getAllUcastRx", waitMs, &uRx);
    daemonList(fd, to, "getAllRxCh", waitMs, &rxCh);
  }
  ::close(fd);
  QHash<int, int> rtpToRec;
  // The daemon lists recording channel to RTP channel; addRx needs the reverse.
  for (const QJsonValue& v : rxCh) rtpToRec.insert(static_cast<int>(num(v.toObject(), "rtpChId")), static_cast<int>(num(v.toObject(), "id")));
  addTx(mTx, true, &s->streams);
  addTx(uTx, false, &s->streams);
  addRx(mRx, true, rtpToRec, &s->streams);
  addRx(uRx, false, rtpToRec, &s->streams);
  for (StreamRow& r : s->streams) {
    if (r.receive) rxStats(&r, prev, elapsedMs);
  }
}

int64_t statusPoll_ptpLostMs(int samples, int64_t elapsedMs) {
  if (samples <= 0 || elapsedMs <= 0) return STATUS_PTP_LOST_MS;
  // Four mean sample intervals without a Sync count as a loss: 4 samples in 1000 ms give 1000 ms.
  // The bounds keep fast masters from flickering (not below 500) and slow ones from exceeding the
  // general limit: 1 sample in 1000 ms would give 4000 and is cut to 3000.
  return std::clamp<int64_t>(4 * elapsedMs / samples, 500, STATUS_PTP_LOST_MS);
}

void statusPoll_ptp(PtpState& st, bool running, uint64_t nowNs, PtpStatus* out, int64_t lostMs) {
  PtpStatus p;
  p.follower = running ? QStringLiteral("panel") : QString();
  SampleFilter f;
  uint64_t syncNs = 0;
  uint8_t gm[8];
  {
    // The lock covers plain copies alone; the text and the statistics are made afterwards, so the
    // follower's threads are held up briefly at most.
    std::lock_guard<std::mutex> g(st.lock);
    f = st.s_filterUs_raw;
    syncNs = st.syncRxNs;
    std::memcpy(gm, st.gmClockId, sizeof gm);
  }
  p.samples = f.cnt;
  if (syncNs) {
    // The caller read nowNs before the lock was taken, so a Sync can be newer than it. The
    // unsigned difference would then wrap to a huge age; it counts as 0 instead.
    p.sinceSyncMs = nowNs > syncNs ? static_cast<int64_t>((nowNs - syncNs) / 1000000) : 0;
    p.gmId = clockIdText(gm);
  }
  if (f.cnt > 0) {
    // cnt goes on counting beyond the ring, while before the ring is full only the first cnt slots
    // hold samples.
    const int n = std::min(f.cnt, PTP_FILTER_LEN);
    p.haveOffset = true;
    // The newest sample is in the slot written last: with nine slots and cnt 11 that is slot 1.
    p.offsetUs = f.sampleArr[(f.cnt - 1) % PTP_FILTER_LEN];
    const auto [lo, hi] = std::minmax_element(f.sampleArr, f.sampleArr + n);
    p.spreadUs = *hi - *lo;
  }
  // The order decides: no follower beats silence, and silence beats agreement, because the samples
  // of a lost master still agree with each other.
  if (!running) p.lock = PtpLock::Off;
  else if (!syncNs || p.sinceSyncMs > lostMs) p.lock = PtpLock::Unlocked;
  else p.lock = SampleFilter_agrees(f) ? PtpLock::Locked : PtpLock::Locking;
  *out = p;
}

// Read from the route file at each call, so a new name appears with the next poll. A missing or
// unreadable file gives an empty name.
QString statusPoll_cardName() {
  QFile f(panel_routePath());
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("name")).toString();
}

TaskStatus statusPoll_task(const CardStatus& s, int64_t runningSinceMs, int64_t nowMs) {
  TaskStatus t;
  // A change in progress goes before the checks below, since engine and daemon may well be down
  // while the panel starts, stops or restarts them.
  switch (state.load()) {
    case 1: t.phase = QStringLiteral("initialising"); return t;
    case 2: t.phase = QStringLiteral("starting"); return t;
    case 3: t.phase = QStringLiteral("stopping"); return t;
    case 4: t.phase = QStringLiteral("restarting"); return t;
    default: break;
  }
  if (startState.load() != 2) {
    t.phase = QStringLiteral("stopped");
    return t;
  }
  // The start task claims to be done, so whatever is missing now is a failure. The engine is
  // checked first and is the step named when both are down.
  if (!status_running(s)) {
    t.phase = QStringLiteral("failed");
    t.failedStep = QStringLiteral("engine");
    return t;
  }
  if (route_pid() <= 0 || !PanelPlatform_processAlive(static_cast<int>(route_pid()))) {
    t.phase = QStringLiteral("failed");
    t.failedStep = QStringLiteral("route daemon");
    return t;
  }
  // With a countdown start of 10 and 3400 ms elapsed, whole seconds give 10 - 3 = 7 left. A
  // negative runningSinceMs gives -1, and the phase goes straight to running.
  const int64_t left = runningSinceMs < 0 ? -1 : endpoint_countdownStart(curSelectChNum.load()) - (nowMs - runningSinceMs) / 1000;
  t.phase = left > 0 ? QStringLiteral("starting") : QStringLiteral("running");
  t.countdown = left > 0 ? static_cast<int>(left) : -1;
  return t;
}

QString statusPoll_publishPath() { return service_runDir() + QStringLiteral("/SonvexLinkVSC.status"); }

bool statusPoll_publish(const CardStatus& s) {
  QJsonObject o = status_toJson(s);
  // pid and publishedMs are what statusPoll_readPublished needs to judge the file; they are not
  // part of the record itself.
  o.insert(QStringLiteral("pid"), static_cast<qint64>(getpid()));
  o.insert(QStringLiteral("publishedMs"), QDateTime::currentMSecsSinceEpoch());
  const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
  return file_write(statusPoll_publishPath().toLocal8Bit().constData(), text.constData(), text.size());
}

// *o is filled as soon as the file opens, even if the result is false for age or a dead process,
// so callers must go by the result. At most 1 MiB is read.
bool statusPoll_readPublished(QJsonObject* o) {
  QFile f(statusPoll_publishPath());
  if (!f.open(QIODevice::ReadOnly)) return false;
  *o = QJsonDocument::fromJson(f.read(1 << 20)).object();
  // Broken JSON gives an empty object and so a pid of 0, which the last test refuses.
  const int pid = o->value(QStringLiteral("pid")).toInt();
  const int64_t age = QDateTime::currentMSecsSinceEpoch() - static_cast<int64_t>(o->value(QStringLiteral("publishedMs")).toDouble());
  // The process check catches a panel that ended without removing its file, the age check one that
  // hangs. A slightly negative age is accepted because the wall clock can be set back between
  // writing and reading.
  return pid > 0 && PanelPlatform_processAlive(pid) && age >= -kPublishFreshMs && age <= kPublishFreshMs;
}

// Blocks for up to 1.5 s, three tries of 500 ms, and returns an empty object if none is answered.
// A lost answer makes the daemon receive the request again, so it should bear repetition.
QJsonObject statusPoll_daemonRequest(uint32_t cardIp, const QByteArray& req) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kControlPort);
  to.sin_addr.s_addr = htonl(cardIp);
  QJsonObject answer;
  for (int attempt = 0; attempt < 3 && answer.isEmpty(); ++attempt) {
    sendto(fd, req.constData(), static_cast<size_t>(req.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    char buf[2048];
    if (poll(&p, 1, 500) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // The socket is new for this call, so the answer is not compared with the request as daemonAsk
    // does. Text that does not parse leaves answer empty and leads to another try.
    if (n > 0) answer = QJsonDocument::fromJson(QByteArray(buf, static_cast<int>(n))).object();
  }
  ::close(fd);
  return answer;
}

// ---- SAP ----

SapListener::~SapListener() { close(); }

bool SapListener::open(uint32_t ifIp) {
  // Closing first drops the old membership and table, so open can be called again when the card's
  // address changes.
  close();
  fd_ = groupSocket(9875, 0xEFFFFFFFu, ifIp);
  ip_ = fd_ >= 0 ? ifIp : 0;
  return fd_ >= 0;
}

void SapListener::close() {
  // The :: is needed: inside the class a plain close would be this method.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ip_ = 0;
  // The announcements belong to the interface that was listened on and must not show up under
  // another one.
  table_.clear();
}

void SapListener::drain(int waitMs) {
  if (fd_ < 0) return;
  uint8_t buf[2048];
  // Only the first round may wait; after it the loop takes what is already queued and ends, so a
  // burst of announcements is read in one call.
  for (int wait = waitMs;; wait = 0) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait) <= 0) break;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    NetStream s;
    bool deletion = false;
    if (!status_parseSap(buf, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr), &s, &deletion)) continue;
    // Source, group and port identify a stream, the name does not: a renamed stream replaces its
    // entry, and the deletion packet finds it by the same key.
    const QString key = s.srcIp + QLatin1Char('|') + s.group + QLatin1Char(':') + QString::number(s.port);
    if (deletion) {
      table_.remove(key);
      continue;
    }
    s.lastSeenMs = statusPoll_nowMs();
    table_.insert(key, s);
  }
  // Expiry runs even when nothing arrived, which is the very case of a sender that vanished
  // without a deletion packet.
  const int64_t now = statusPoll_nowMs();
  for (auto it = table_.begin(); it != table_.end();) {
    // erase returns the next entry; stepping on from the erased one would be invalid.
    if (now - it->lastSeenMs > STATUS_SAP_FORGET_MS) it = table_.erase(it);
    else ++it;
  }
}

QList<NetStream> SapListener::streams() const {
  QList<NetStream> list = table_.values();
  // Sorted by name and then group, so the rows do not depend on the order of the table.
  std::sort(list.begin(), list.end(), [](const NetStream& a, const NetStream& b) { return a.name < b.name || (a.name == b.name && a.group < b.group); });
  return list;
}

// ---- PTP listener ----

namespace {
// One datagram with its kernel arrival time on the panel clock: the age
// measured on the realtime clock (SO_TIMESTAMPNS) taken from the monotonic
// clock now, as the panel's follower does; ages of 0 to 1 s are believed.
ssize_t recvStamped(int fd, uint8_t* buf, size_t cap, uint64_t* rxNs) {
  iovec iov{buf, cap};
  // The buffer is read through cmsghdr pointers and therefore needs their alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
  // Read straight after the receive: it is the result when no usable kernel stamp comes with the
  // datagram.
  const uint64_t mono = time_get_ns_sys();
  *rxNs = mono;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n > 0 && c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    // The nanosecond parts may differ negatively; the seconds make up for it. A stamp 150 µs
    // before the realtime clock gives an age of 150000 ns, which is taken from mono.
    const int64_t age = (static_cast<int64_t>(real.tv_sec) - ts.tv_sec) * 1000000000 + (real.tv_nsec - ts.tv_nsec);
    // If the realtime clock was set between arrival and reading, the age is negative or large and
    // the time read above stands. The last test keeps the unsigned subtraction from wrapping.
    if (age >= 0 && age < 1000000000 && static_cast<uint64_t>(age) < mono) *rxNs = mono - static_cast<uint64_t>(age);
  }
  return n;
}
}  // namespace

PtpListener::~PtpListener() { close(); }

// PTP uses two ports, 319 for event messages and 320 for general ones. The result is true when
// both are open; if one fails, the other stays open until close.
bool PtpListener::open(uint32_t ifIp) {
  close();
  fd_[0] = groupSocket(319, 0xE0000181u, ifIp);  // 224.0.1.129
  fd_[1] = groupSocket(320, 0xE0000181u, ifIp);
  const int on = 1;
  for (int fd : fd_) {
    // Makes the kernel attach the arrival time that recvStamped looks for; if this fails, the time
    // of reading is used.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  st_.out = PtpOutputs{};
  return fd_[0] >= 0 && fd_[1] >= 0;
}

void PtpListener::close() {
  for (int& fd : fd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void PtpListener::run(int waitMs) {
  const int64_t until = statusPoll_nowMs() + waitMs;
  uint8_t buf[1501];
  for (int64_t left = waitMs; left > 0; left = until - statusPoll_nowMs()) {
    // poll skips entries with a negative descriptor, so a socket that did not open needs no
    // special case.
    pollfd p[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
    // A timeout or an interrupted call goes back to the loop condition, which alone decides when
    // the time is up.
    if (poll(p, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      uint64_t rxNs = 0;
      const ssize_t n = recvStamped(fd_[i], buf, 1500, &rxNs);
      // The constant is cast to the signed type on purpose: compared as unsigned, an n of -1 would
      // count as a huge length and pass.
      if (n >= static_cast<ssize_t>(PTP_MIN_INTAKE_BYTES)) ptp_consumeMsg(st_, nullptr, buf, static_cast<size_t>(n), rxNs);
    }
  }
}

PtpStatus PtpListener::status(int64_t engineOffsetUs) {
  PtpStatus p;
  // This listener has no thread, so an open event socket stands for a running follower.
  statusPoll_ptp(st_, fd_[0] >= 0, time_get_ns_sys(), &p);
  p.follower = QStringLiteral("listener");
  // The path delay compensation is taken out of the engine's offset so that it can be compared
  // with the raw samples.
  const int64_t applied = engineOffsetUs - s_compensatePathDelayUs;
  // Samples that agree show a steady master, not that the engine follows it. If the engine's
  // offset is farther from the newest sample than the permitted spread, Locked becomes Unlocked; a
  // difference equal to the limit still passes.
  if (p.lock == PtpLock::Locked && (applied - p.offsetUs > PTP_FILTER_SPREAD_MAX_US || p.offsetUs - applied > PTP_FILTER_SPREAD_MAX_US))
    p.lock = PtpLock::Unlocked;
  return p;
}

// ---- Poller ----

StatusPoller& StatusPoller::instance() {
  static StatusPoller* p = new StatusPoller;  // lives as long as the process
  return *p;
}

// A counter, not a flag: with two views asking for fast meters, one leaving does not slow the
// other. Calls with true and false must be paired.
void StatusPoller::setFast(bool on) { fast_ += on ? 1 : -1; }

// Returns a copy made under the lock, so callers can read it at leisure while the next poll runs.
CardStatus StatusPoller::snapshot() const {
  QMutexLocker l(&lock_);
  return last_;
}

// Call it from another thread, as it waits for the polling thread to end. The file is removed
// after the wait because a poll still running would write it again; quit_ is cleared so that the
// thread can be started anew.
void StatusPoller::stop() {
  quit_ = true;
  wait();
  quit_ = false;
  QFile::remove(statusPoll_publishPath());
}

void StatusPoller::pollAll() {
  // Taken before last_ is replaced at the end; the packet rates and the PTP threshold are
  // differences against it.
  CardStatus prev = snapshot();
  CardStatus s;
  s.takenMs = QDateTime::currentMSecsSinceEpoch();
  // One time for the whole poll, read before the slow requests, so the interval to the next poll
  // and the countdown share one base.
  const int64_t now = statusPoll_nowMs();
  statusPoll_engine(&s);
  if (s.engineUp) statusPoll_levels(&s);
  statusPoll_daemon(&s, &prev, now - lastFullMs_);
  lastFullMs_ = now;
  s.cardName = statusPoll_cardName();
  statusPoll_ptp(ptp_state(), s_thread_319.isRunning() || s_thread_320.isRunning(), time_get_ns_sys(), &s.ptp, lostMs_);
  // A rate measured while samples come keeps its threshold through a loss.
  if (s.ptp.samples > prev.ptp.samples) lostMs_ = statusPoll_ptpLostMs(s.ptp.samples - prev.ptp.samples, s.takenMs - prev.takenMs);
  // The countdown runs from the first poll that sees the start task done.
  const bool started = startState.load() == 2 && state.load() == 0;
  // Forgotten as soon as the panel leaves the started state, so the next start counts down from
  // the beginning.
  if (!started) runningSinceMs_ = -1;
  else if (runningSinceMs_ < 0) runningSinceMs_ = now;
  s.task = statusPoll_task(s, runningSinceMs_, now);
  const uint32_t cardIp = ip_strToU32(s.ip);
  // The listener is reopened when the address changes and closed when the card has none; otherwise
  // it stays open and its table lives on between polls.
  if (cardIp != sap_.ip()) {
    if (cardIp) sap_.open(cardIp);
    else sap_.close();
  }
  sap_.drain();
  s.sapListened = sap_.isOpen();
  s.network = sap_.streams();
  // Comes after the streams and the announcements are both in the record.
  status_nameReceiveStreams(&s);
  {
    // The lock is held for the assignment alone; the requests above ran without it, so snapshot
    // does not wait for the network.
    QMutexLocker l(&lock_);
    last_ = s;
  }
  // The file lives beside a running engine only (no engine, nothing to add).
  if (s.engineUp) statusPoll_publish(s);
}

void StatusPoller::run() {
  for (long tick = 0; !quit_; ++tick) {
    // Tick 0 polls at once; after that ten sleeps of 100 ms, plus the time of the work itself, lie
    // between full polls.
    if (tick % 10 == 0) {
      pollAll();
      Q_EMIT updated();
    } else if (fast_.load() > 0) {
      CardStatus s = snapshot();
      if (s.engineUp) {
        // The engine is asked on a copy and without the lock. Just the two level lists are written
        // back, and the lock ends with this block, so a slot called directly by updated() can take
        // a snapshot.
        statusPoll_levels(&s);
        QMutexLocker l(&lock_);
        last_.playbackDb = s.playbackDb;
        last_.recordingDb = s.recordingDb;
      }
      Q_EMIT updated();
    }
    // The sleep also bounds how long stop waits: at most 100 ms on top of a poll in progress.
    QThread::msleep(100);
  }
}
