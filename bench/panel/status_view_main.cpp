// The status view held open on a running card, for the soak: the panel's
// status poller and an offscreen StatusView (meters 10 times a second, a whole
// poll a second: the requests an open view sends), beside the card's own
// panel. Run it in the card's namespace with the card's SONVEX_RUN_DIR. It
// prints the polls it made and what the meters saw; the soak judges the audio.
// Like a second panel it also writes the run dir's status file (the last
// writer wins) and removes it at its end.
//   panel_status_view [--seconds N]     (default 600)
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "panel/app/statusview.h"
#include "panel/status/StatusPoll.h"

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Seen {
  long updates = 0, wholePolls = 0, engineDown = 0;
  int64_t lastTakenMs = -1;
  double playbackMaxDb = STATUS_DB_FLOOR, recordingMaxDb = STATUS_DB_FLOOR;
};

double loudest(const QList<double>& db) {
  double m = STATUS_DB_FLOOR;
  for (const double d : db) m = std::max(m, d);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  int seconds = 600;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
      seconds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--seconds N]\n  holds the status view open on the card of $SONVEX_RUN_DIR\n",
                   argv[0]);
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    }
  }
  Seen seen;
  StatusPoller& poller = StatusPoller::instance();
  QObject::connect(&poller, &StatusPoller::updated, [&] {
    const CardStatus s = poller.snapshot();
    ++seen.updates;
    if (s.takenMs != seen.lastTakenMs) {
      ++seen.wholePolls;
      seen.lastTakenMs = s.takenMs;
      if (!s.engineUp) ++seen.engineDown;
    }
    seen.playbackMaxDb = std::max(seen.playbackMaxDb, loudest(s.playbackDb));
    seen.recordingMaxDb = std::max(seen.recordingMaxDb, loudest(s.recordingDb));
  });
  poller.start();
  StatusView view([] { return false; });
  view.show();  // an open view: the poller's meters at 10 Hz
  const double c0 = cpuSeconds();
  QElapsedTimer t;
  t.start();
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  const double wall = static_cast<double>(t.elapsed()) / 1000.0;
  const double cpu = 100.0 * (cpuSeconds() - c0) / wall;
  view.hide();
  poller.stop();
  std::printf(
      "panel_status_view: %.0f s open, %ld updates (%.1f/s), %ld whole polls, %ld without the engine, "
      "loudest playback %.1f dBFS, recording %.1f dBFS, %.2f %% of a core\n",
      wall, seen.updates, static_cast<double>(seen.updates) / wall, seen.wholePolls, seen.engineDown,
      seen.playbackMaxDb, seen.recordingMaxDb, cpu);
  return seen.updates > 0 && seen.engineDown == 0 ? 0 : 1;
}
