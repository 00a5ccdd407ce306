/*
 * Holds the panel's shared helpers: log lines that go to standard output or an installed sink,
 * conversion between IPv4 texts and numbers, whole-file reads and writes, and the data folder's
 * paths. The file helpers report their failures through panel_log, so a sink sees those too. The
 * sink pointer and the folder setting are the state shared between threads, the first atomic and
 * the second under a mutex.
 */
#include "panel/common.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
std::atomic<PanelLogSink> s_logSink{nullptr};

// Guards s_dataDir, since a QString must not be copied in one thread while another assigns it.
std::mutex s_dataDirLock;
QString s_dataDir = QStringLiteral("/var/lib/SonvexNetSndCard");

// Reads a decimal number at *p and advances past it.
uint32_t readDecimal(const char*& p) {
  // Without a digit at *p the result is 0 and p stays put. Larger numbers wrap modulo 2^32.
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10u + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  return v;
}
}  // namespace

// nullptr brings back the output to standard output.
void panel_setLogSink(PanelLogSink sink) { s_logSink.store(sink); }

// Lines are cut at 1023 characters. The sink gets a pointer to this stack buffer, so it must copy
// the text if it needs it after returning.
void panel_log(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (PanelLogSink sink = s_logSink.load()) {
    sink(line);
    return;
  }
  fputs(line, stdout);
  fflush(stdout);
}

void panel_logWhere(const char* file, const char* func, int line) {
  // __FILE__ is absolute here; keep the part from the folder "panel/" on and
  // drop the extension: .../panel/Dev.cpp -> panel/Dev.
  const char* start = file;
  // Moves start to the last "panel/" in the path: /home/panel/src/panel/Dev.cpp gives panel/Dev.
  // Without a match the whole path is kept.
  for (const char* p = file; (p = std::strstr(p, "panel/")) != nullptr; ++p) start = p;
  const char* dot = std::strrchr(start, '.');
  const int len = dot ? static_cast<int>(dot - start) : static_cast<int>(std::strlen(start));
  panel_log("file=%.*s func=%s line=%d \n", len, start, func, line);
}

uint32_t ip_strToU32(const char* text) {
  if (!text) return 0;
  const char* p = text;
  uint32_t v = readDecimal(p);
  // Trace for "1.2.3": 1, then 1 * 256 + 2 = 258, then 258 * 256 + 3 = 66051. Reading ends at the
  // first character that is not a dot, and the rest is ignored.
  for (int i = 0; i < 3 && *p == '.'; ++i) {
    ++p;
    v = v * 256u + readDecimal(p);
  }
  return v;
}

// The temporary Latin-1 bytes live until the end of the full expression, long enough for the call.
uint32_t ip_strToU32(const QString& text) { return ip_strToU32(text.toLatin1().constData()); }

const char* ip_u32ToStr(uint32_t ip) {
  thread_local char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xffu, (ip >> 8) & 0xffu, ip & 0xffu);
  return text;
}

int64_t file_getSize(const char* path) {
  QFileInfo info(QString::fromLocal8Bit(path));
  if (!info.exists() || !info.isFile()) return -1;
  return info.size();
}

char* file_allocBufAndRead(const char* path, int64_t* size) {
  QFile file(QString::fromLocal8Bit(path));
  if (!file.open(QIODevice::ReadOnly)) {
    panel_log("=== error: open file fail, filePath=%s \n", path);
    return nullptr;
  }
  const int64_t fileSize = file.size();
  // The extra byte is for the terminating zero. It also makes an empty file yield a valid empty
  // string, distinct from the nullptr of a failure.
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(fileSize) + 1));
  if (!buf) {
    panel_log("=== error at: malloc(): filePath=%s \n", path);
    return nullptr;
  }
  const int64_t got = file.read(buf, fileSize);
  if (got != fileSize) {
    panel_log("=== error at: fread(), fread=%ld, but fileSize=%ld \n", static_cast<long>(got),
              static_cast<long>(fileSize));
    std::free(buf);
    return nullptr;
  }
  buf[fileSize] = '\0';
  if (size) *size = fileSize;
  return buf;
}

void file_checkAndFreeBuf(char* buffer) {
  if (buffer) std::free(buffer);
}

bool file_write(const char* path, const void* data, int64_t size) {
  QSaveFile file(QString::fromLocal8Bit(path));
  if (!file.open(QIODevice::WriteOnly)) {
    panel_log("=== error: open file fail, filePath=%s \n", path);
    return false;
  }
  // A size of 0 replaces the file with an empty one. A failed write returns -1, which differs from
  // size and so cancels the replacement.
  const int64_t put = size > 0 ? file.write(static_cast<const char*>(data), size) : 0;
  if (put != size) file.cancelWriting();
  // commit() renames the complete temporary file over the old one; after
  // cancelWriting() it fails and the old file stays.
  if (!file.commit()) {
    panel_log("=== error at: fwrite(), fwrite=%ld, but fileSize=%ld \n", static_cast<long>(put < 0 ? 0 : put),
              static_cast<long>(size));
    return false;
  }
  return true;
}

QString panel_dataDir() {
  // Read at each call and ahead of the setting: while the variable is non-empty, panel_setDataDir
  // has no visible effect.
  const QByteArray env = qgetenv("SONVEX_DATA_DIR");
  if (!env.isEmpty()) return QString::fromLocal8Bit(env);
  std::lock_guard<std::mutex> lock(s_dataDirLock);
  return s_dataDir;
}

void panel_setDataDir(const QString& dir) {
  std::lock_guard<std::mutex> lock(s_dataDirLock);
  s_dataDir = dir;
}

QString panel_koPath() { return panel_dataDir() + QStringLiteral("/_ko"); }
QString panel_routePath() { return panel_dataDir() + QStringLiteral("/_route"); }
