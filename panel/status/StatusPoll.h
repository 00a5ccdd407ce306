// Fills CardStatus from what the programs expose: the engine's control
// requests (one connection per request, served like any other request), the
// route daemon's UDP answers on port 9995 of the card's address, the PTP
// follower's state, the start task's globals and SAP on the card's network.
// Nothing here runs on an audio thread; the poller has a thread of its own.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QThread>
#include <atomic>
#include <cstdint>

#include "panel/PtpCore.h"
#include "panel/status/StatusModel.h"

// One engine request on the first control socket of the run directory;
// false when no engine answers.
bool statusPoll_engineRequest(const QByteArray& request, QByteArray* answer);

// Engine shape, state, address, link offset, PTP offset, timing health.
// Context: poller thread, status command.
void statusPoll_engine(CardStatus* s);
// Playback and recording meters (two requests).
void statusPoll_levels(CardStatus* s);
// The daemon's stream lists on ip:9995 (each request waits up to waitMs),
// then the engine's receive statistics of each receive stream; packetsPerS
// from prev (the previous snapshot, or nullptr) over elapsedMs.
void statusPoll_daemon(CardStatus* s, const CardStatus* prev, int64_t elapsedMs, int waitMs = 300);
// One request to the daemon at ip:9995 (three tries of 500 ms); the answer,
// empty when none came. Context: status command, user-interface thread.
QJsonObject statusPoll_daemonRequest(uint32_t cardIp, const QByteArray& request);
// The follower state st at panel clock nowNs. running: its receiver threads
// run. The grandmaster counts as lost after lostMs without a Sync.
void statusPoll_ptp(PtpState& st, bool running, uint64_t nowNs, PtpStatus* out, int64_t lostMs = STATUS_PTP_LOST_MS);
// lostMs for a grandmaster that gave samples in elapsedMs: four of its Sync
// intervals, from 500 ms (8 Sync a second) to STATUS_PTP_LOST_MS (one Sync a
// second or fewer, or no rate known yet).
int64_t statusPoll_ptpLostMs(int samples, int64_t elapsedMs);
// The card's network name from the route file.
QString statusPoll_cardName();

// The panel publishes what only it knows (follower, start task, SAP list)
// once a second in <run dir>/SonvexLinkVSC.status; the status command reads
// it when it is fresh (at most 3 s old) and written by a live process.
QString statusPoll_publishPath();
bool statusPoll_publish(const CardStatus& s);
bool statusPoll_readPublished(QJsonObject* o);

// The SAP group 239.255.255.255:9875 on the interface that holds ip. The
// table keeps each stream until its deletion or STATUS_SAP_FORGET_MS of
// silence.
class SapListener {
 public:
  ~SapListener();
  bool open(uint32_t ifIp);
  void close();
  bool isOpen() const { return fd_ >= 0; }
  uint32_t ip() const { return ip_; }
  // Reads every waiting announcement (waits up to waitMs for the first).
  void drain(int waitMs = 0);
  QList<NetStream> streams() const;

 private:
  int fd_ = -1;
  uint32_t ip_ = 0;
  QHash<QString, NetStream> table_;
};

// The status command's own PTP listener (no panel follows the grandmaster):
// a private follower state fed from 319 and 320, without outputs.
class PtpListener {
 public:
  ~PtpListener();
  bool open(uint32_t ifIp);
  void close();
  // Handles what arrives during waitMs.
  void run(int waitMs);
  // Locked only when the engine's offset (less the path compensation) is
  // within 500 us of the measured one: then the card follows this grandmaster.
  PtpStatus status(int64_t engineOffsetUs);

 private:
  int fd_[2] = {-1, -1};
  PtpState st_;
};

// The panel's poller: the whole status once a second (and published), the
// meters ten times a second while a view wants them. Start and stop from the
// user-interface thread; snapshot() from any thread.
class StatusPoller : public QThread {
  Q_OBJECT
 public:
  static StatusPoller& instance();
  // Meters at 10 Hz while fast > 0 (a counter: each open view adds one).
  void setFast(bool on);
  CardStatus snapshot() const;
  void stop();

 Q_SIGNALS:
  void updated();  // a new snapshot (queued to the receiver's thread)

 protected:
  void run() override;

 private:
  void pollAll();
  mutable QMutex lock_;
  CardStatus last_;
  std::atomic<int> fast_{0};
  std::atomic<bool> quit_{false};
  int64_t lastFullMs_ = 0;
  int64_t runningSinceMs_ = -1;
  int64_t lostMs_ = STATUS_PTP_LOST_MS;
  SapListener sap_;
};

// The start task's phase from the workflow globals; runningSinceMs is the
// monotonic ms since the start task completed (-1 unknown), nowMs the clock.
TaskStatus statusPoll_task(const CardStatus& s, int64_t runningSinceMs, int64_t nowMs);
int64_t statusPoll_nowMs();  // monotonic
