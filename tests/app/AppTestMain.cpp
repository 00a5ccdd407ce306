// Window tests: a QApplication on the offscreen platform.
#include <QApplication>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// Qt 5's offscreen platform never frees its screen at exit. Full stacks on
// allocation let the suppression name that plugin alone instead of every
// object allocated by Qt code.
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
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("SonvexLinkVSC"));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
