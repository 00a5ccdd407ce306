// SonvexLinkVSC: the control panel (window), or --headless.
#include <QApplication>
#include <QNetworkProxy>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "panel/app/MessageBox.h"
#include "panel/app/headless.h"
#include "panel/app/mainwindow.h"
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

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);  // log lines go out at once
  if (status_isCommand(argc, argv)) return status_main(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--headless") == 0) return headless_main(argc, argv);
  }
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // the tray keeps the panel
  if (!checkAppStatus()) {
    panelBox_information(nullptr, QStringLiteral("Tips"), QStringLiteral("VSC has started and running!\n程序已经在运行！"));
    return 0;
  }
  MainWindow w;
  w.setWindowTitle(QStringLiteral("SonvexLinkVSC V3.1.71"));
  w.show();
  screenshots_arm(&w);
  return app.exec();
}
