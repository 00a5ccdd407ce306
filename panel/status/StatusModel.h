// What the running sound card is doing, as one plain record (CardStatus), and
// the pure operations on it: meter levels in dBFS, the JSON form, the aligned
// text, the one-line summary, the exit code of the status command and the SDP
// of streams announced on the network. No I/O here (panel/status/StatusPoll
// fills the record); any thread.
//
// Direction words are the computer's: playback = what programs play (the
// card's render side, phy Rx), recording = what they record (capture, phy Tx).
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVector>
#include <cstdint>

// The lowest level shown; silence (a mean square of 0) reads this.
inline constexpr double STATUS_DB_FLOOR = -120.0;
// A grandmaster is lost when no Sync came for this long.
inline constexpr int64_t STATUS_PTP_LOST_MS = 3000;
// A stream announced by SAP is forgotten after this long without an
// announcement (our own repeat is 10 s, other senders' 5 s).
inline constexpr int64_t STATUS_SAP_FORGET_MS = 60000;

// Engine level (mean square in (1/32768 of full scale)^2, 0..2^30) -> dBFS,
// with a full-scale sine at 0 dBFS (AES17): 10 log10(2 ms / 32768^2).
// A sine of peak 0.5 (ms = 2^27) reads -6.02 dB; 0 reads STATUS_DB_FLOOR.
double status_levelToDb(int64_t meanSquare);

enum class PtpLock { Off, Unlocked, Locking, Locked };
const char* status_lockName(PtpLock lock);  // "off", "unlocked", "locking", "locked"

struct PtpStatus {
  PtpLock lock = PtpLock::Off;  // Off: no follower runs
  QString follower;             // "panel", "listener" (the status command's own), "" none
  QString gmId;                 // clock identity of the last Sync, "00-1b-…"
  bool haveOffset = false;
  int64_t offsetUs = 0;   // newest sample: grandmaster minus panel clock
  int64_t spreadUs = 0;   // largest minus smallest of the nine recent samples
  int samples = 0;        // samples taken so far (the filter needs nine)
  int64_t sinceSyncMs = -1;  // -1: no Sync seen
};

// The engine's timing health; known is false when the engine refuses the
// request (an engine that does not keep these figures).
struct TimingHealth {
  bool known = false;
  QString rtPolicy;  // "fifo", "rtkit", "other"
  int64_t lateP99Us = 0, lateP999Us = 0, lateMaxUs = 0, missedTicks = 0, resyncs = 0, upS = 0;
};

// The start task as the panel sees it.
struct TaskStatus {
  // "none" (no panel), "initialising", "stopped", "starting", "running",
  // "stopping", "restarting", "failed".
  QString phase = QStringLiteral("none");
  int countdown = -1;   // seconds to the endpoint enabling while starting, else -1
  QString failedStep;   // with "failed": "engine", "route daemon"
};

struct StreamRow {
  bool receive = false;  // true: network -> recording; false: playback -> network
  bool multicast = true;
  int id = -1;           // entry index in the daemon's table (the engine's slot)
  QString name;          // transmit streams
  QString srcIp, dstIp;
  int dstPort = 0, chNum = 0, sampleByteNum = 0;
  uint32_t rtpTsOffset = 0;
  QList<int> channels;  // per slot: playback channel (transmit) or recording channel (receive), -1 none
  bool active = true;     // receive: the daemon's activity flag
  // Receive statistics of the engine (haveStats false when unanswered).
  bool haveStats = false;
  int64_t packets = 0, packetsPerS = -1, notContinue = 0, exceedDelay = 0, maxUs = 0, avgUs = 0;
};

// One stream announced by SAP on the card's network.
struct NetStream {
  QString name, srcIp, group;
  int port = 0, chNum = 0, bits = 0, rate = 0;
  QString encoding;       // "L24", "L16", ...
  double ptimeMs = 0;     // 0: no a=ptime line
  bool haveMediaclk = false;
  uint32_t rtpTsOffset = 0;  // a=mediaclk:direct=, 0 when absent
  bool followable = false;   // the daemon's SAP follow rule takes it
  QString followMissing;     // why not: the missing or wrong marker
  int64_t lastSeenMs = 0;    // monotonic ms of the last announcement
};

struct CardStatus {
  int64_t takenMs = 0;  // wall clock ms since the epoch
  // Engine.
  bool engineUp = false;  // its control socket answers
  int engineState = -1;   // 0 stopped, 1 prepared, 2 running
  int sampleRate = 0, playbackChannels = 0, recordingChannels = 0, linkOffsetFrames = 0;
  int latencyFrames = 0;  // render pull to capture push (getLatency)
  QString ip;             // the engine's network address
  int64_t enginePtpOffsetUs = 0;
  QList<double> playbackDb, recordingDb;  // per channel
  TimingHealth timing;
  // Route daemon.
  bool daemonUp = false;
  QString cardName;
  QList<StreamRow> streams;  // transmit first, then receive
  // PTP follower and start task.
  PtpStatus ptp;
  TaskStatus task;
  // SAP on the network; listened is false when nobody listened.
  bool sapListened = false;
  QList<NetStream> network;
};

// Receive rows without a name take the name of the announced stream with
// their group and port.
void status_nameReceiveStreams(CardStatus* s);

bool status_running(const CardStatus& s);
int status_activeStreams(const CardStatus& s);
int status_inactiveReceive(const CardStatus& s);
// 0 running with PTP locked and every receive stream active; 1 running but
// unlocked, with an inactive receive stream or without its route daemon;
// 2 not running.
int status_exitCode(const CardStatus& s);

// "running / PTP locked / 2 streams active" (zh: "运行中 / PTP 已锁定 / 2 路流活动").
QString status_summary(const CardStatus& s, bool chinese);
// The aligned text of the status command.
QString status_text(const CardStatus& s, bool chinese);
// Labels shared by the text and the window: key -> zh or en.
QString status_label(const char* key, bool chinese);
QString status_phaseText(const QString& phase, bool chinese);
QString status_lockText(PtpLock lock, bool chinese);

QJsonObject status_toJson(const CardStatus& s);
// The inverse for the members the panel publishes (ptp, task, network).
void status_ptpFromJson(const QJsonObject& o, PtpStatus* ptp);
void status_taskFromJson(const QJsonObject& o, TaskStatus* task);
QList<NetStream> status_networkFromJson(const QJsonArray& a);

// One SAP datagram (RFC 2974 header, SDP body with LF or CRLF line ends).
// srcIp is the o= address, else the header's origin, else fromIp, whichever
// first is not a loopback or zero address. False when it is not an
// "application/sdp" announcement of an audio stream. deletion tells a
// deletion packet.
bool status_parseSap(const uint8_t* data, size_t len, uint32_t fromIp, NetStream* out, bool* deletion);

// The engine's getTimingStats answer; false when it is not a success.
bool status_parseTiming(const QByteArray& answer, TimingHealth* t);
