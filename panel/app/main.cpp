// SonvexLinkVSC: the control panel (window), or --headless.
#include <QApplication>
#include <QNetworkProxy>
#include <QSessionManager>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "panel/app/MessageBox.h"
#include "panel/app/headless.h"
#include "panel/app/mainwindow.h"
#include "panel/app/quitsignals.h"
#include "panel/app/screenshots.h"
#include "panel/status/StatusCommand.h"
#include "panel/workflow/Instance.h"

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only: Qt 5's offscreen platform never frees its screen at
// exit; full allocation stacks let the suppression name that plugin alone.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libqoffscreen.so\n"; }
#endif

#if defined(__SANITIZE_THREAD__)
// Qt 5 is not built for the thread sanitizer: its event queue and wait
// conditions lock with futexes the sanitizer cannot see, so the hand-over of
// queued signals between threads looks like a race. Only those Qt internals
// are named, and what Qt's own code does through the sanitizer's
// interceptors (allocation, copies) is not followed.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
extern "C" const char* __tsan_default_suppressions() {
  return "race:QMetaType::create\nrace:QMetaType::destroy\nrace:QWaitCondition\n"
         "race:QCoreApplication::postEvent\nrace:QCoreApplication::removePostedEvents\n"
         "race:QCoreApplicationPrivate::sendPostedEvents\nrace:QThread::wait\n";
}
#endif

namespace {
const char kUsage[] =
    "usage: SonvexLinkVSC                the control panel window\n"
    "       SonvexLinkVSC --headless [--ip A.B.C.D] [--rate 48000|96000] [--channels 2|4|8|16|32|48|64]\n"
    "                                    the start task without a window; SIGTERM, SIGINT or\n"
    "                                    SIGHUP stops the card, then the program ends\n"
    "       SonvexLinkVSC --status [--json] [--watch] [--lang zh|en] [--listen S]\n"
    "                                    the card's status (exit 0 running and PTP locked,\n"
    "                                    1 running otherwise, 2 not running); --status --help\n"
    "                                    says more\n"
    "       SonvexLinkVSC --subscribe NAME SLOT:CH [SLOT:CH ...]\n"
    "                                    route a SAP-announced stream into recording channels\n"
    "       SonvexLinkVSC --help | -h    this text\n"
    "The panel starts and stops the SonvexAudio engine, the SonvexRoute daemon and the\n"
    "PTP follower for the chosen wired adapter. One panel per engine (its run directory,\n"
    "default /run/sonvex, $SONVEX_RUN_DIR); state and route files in the data folder\n"
    "(default /var/lib/SonvexNetSndCard, $SONVEX_DATA_DIR); settings in\n"
    "$XDG_CONFIG_HOME/SonvexLink (~/.config/SonvexLink).\n";
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);  // log lines go out at once
  // The status command has its own usage (--status --help).
  if (status_isCommand(argc, argv)) return status_main(argc, argv);
  // Before anything else: no window, no engine, no file.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return headless_main(argc, argv);
  }
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // the tray keeps the panel
  QString holder;
  if (!checkAppStatus(&holder)) {
    panelBox_information(nullptr, QStringLiteral("Tips"), QStringLiteral("VSC has started and running!\n程序已经在运行！\n") + holder);
    return 0;
  }
  MainWindow w;
  w.setWindowTitle(QStringLiteral("SonvexLinkVSC V3.1.71"));
  // A kill, a closed terminal or the desktop's logout ends the panel with
  // its stop task, as a quit from the tray would after a stop.
  quitSignals_install(&w, [&w](int) { w.endSession(); });
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &w, [&w](QSessionManager&) { w.endSession(); });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &w, [&w] { w.finishBeforeQuit(); });
  w.show();
  screenshots_arm(&w);
  return app.exec();
}
