#include "panel/utils.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLibrary>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <cstring>
#include <mutex>

#include "panel/common.h"

namespace {
constexpr int kMaxWords = 10;
constexpr int kMaxLineBytes = 1024;

using AaMain = int (*)(int, char**);
using AaGetBufRecv = const char* (*)();

// One command-and-answer pair of the library at a time: the library keeps its
// answer in one buffer of its own.
std::mutex s_libLock;
std::mutex s_pathLock;
QString s_libPath;  // empty: default
std::atomic<int> s_startLimitMs{30000};
std::atomic<int> s_finishLimitMs{30000};

QString executableDir() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return QString();
  path[n] = '\0';
  return QFileInfo(QString::fromLocal8Bit(path)).absolutePath();
}

void copyBounded(const char* text, size_t len, char* buf, int bufLen) {
  const size_t cap = static_cast<size_t>(bufLen) - 1;
  const size_t n = len < cap ? len : cap;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
}

bool isLibraryCommand(const char* cmd) {
  const char* end = cmd;
  while (*end && *end != ' ') ++end;
  const size_t len = static_cast<size_t>(end - cmd);
  return (len == 8 && std::strncmp(cmd, "tavAudio", 8) == 0) ||
         (len == 12 && std::strncmp(cmd, "tavAudio.exe", 12) == 0);
}

bool runLibrary(const char* cmd, char* buf, int bufLen) {
  if (std::strlen(cmd) >= kMaxLineBytes) {
    PANEL_LOG_WHERE();
    return false;
  }
  // Split at blanks; runs of blanks make no empty words.
  char line[kMaxLineBytes];
  std::strcpy(line, cmd);
  char* argv[kMaxWords + 1] = {};
  int argc = 0;
  for (char* p = line; *p;) {
    while (*p == ' ') *p++ = '\0';
    if (!*p) break;
    if (argc == kMaxWords) {  // an eleventh word: the command would be cut
      PANEL_LOG_WHERE();
      return false;
    }
    argv[argc++] = p;
    while (*p && *p != ' ') ++p;
  }

  std::lock_guard<std::mutex> lock(s_libLock);
  QLibrary lib(bridge_libraryPath());
  if (!lib.load()) {
    panel_log("load %s fail: %s \n", qPrintable(lib.fileName()), qPrintable(lib.errorString()));
    return false;
  }
  auto aaMain = reinterpret_cast<AaMain>(lib.resolve("aa_main"));
  auto aaGetBufRecv = reinterpret_cast<AaGetBufRecv>(lib.resolve("aa_getBuf_recv"));
  if (!aaMain || !aaGetBufRecv) {
    PANEL_LOG_WHERE();
    lib.unload();
    return false;
  }
  aaMain(argc, argv);
  const char* answer = aaGetBufRecv();
  if (answer) copyBounded(answer, std::strlen(answer), buf, bufLen);
  lib.unload();
  return true;
}

bool runProcess(const char* cmd, char* buf, int bufLen) {
  QStringList args = QProcess::splitCommand(QString::fromLocal8Bit(cmd));
  if (args.isEmpty()) {
    PANEL_LOG_WHERE();
    return false;
  }
  const QString program = args.takeFirst();
  QProcess process;
  process.start(program, args, QIODevice::ReadWrite);
  if (!process.waitForStarted(s_startLimitMs.load())) {
    PANEL_LOG_WHERE();
    return false;
  }
  // Nothing is written to the child: it reads end of file instead of waiting.
  process.closeWriteChannel();
  if (!process.waitForFinished(s_finishLimitMs.load())) {
    PANEL_LOG_WHERE();
    process.kill();
    process.waitForFinished(1000);
    return false;
  }
  const QByteArray out = process.readAllStandardOutput();
  copyBounded(out.constData(), static_cast<size_t>(out.size()), buf, bufLen);
  return true;
}
}  // namespace

bool runShellAndGetPrint(const char* cmd, char* buf, int bufLen) {
  if (!cmd || !buf || bufLen < 1) {
    PANEL_LOG_WHERE();
    return false;
  }
  buf[0] = '\0';
  return isLibraryCommand(cmd) ? runLibrary(cmd, buf, bufLen) : runProcess(cmd, buf, bufLen);
}

QString bridge_libraryPath() {
  const QByteArray env = qgetenv("SONVEX_TAVAUDIO_LIB");
  if (!env.isEmpty()) return QString::fromLocal8Bit(env);
  {
    std::lock_guard<std::mutex> lock(s_pathLock);
    if (!s_libPath.isEmpty()) return s_libPath;
  }
  const QString beside = executableDir() + QStringLiteral("/libtavAudio.so");
  if (QFileInfo::exists(beside)) return beside;
  return QStringLiteral("libtavAudio.so");
}

void bridge_setLibraryPath(const QString& path) {
  std::lock_guard<std::mutex> lock(s_pathLock);
  s_libPath = path;
}

void bridge_setProcessLimitsMs(int startMs, int finishMs) {
  s_startLimitMs.store(startMs);
  s_finishLimitMs.store(finishMs);
}

void utils::sleepMs(int ms) {
  const qint64 until = QDateTime::currentMSecsSinceEpoch() + ms;
  while (QDateTime::currentMSecsSinceEpoch() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}
