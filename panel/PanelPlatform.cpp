#include "panel/PanelPlatform.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <atomic>
#include <cstdio>
#include <mutex>

namespace {
std::atomic<PanelIdentitySource> s_source{nullptr};

std::mutex s_filesLock;
QString s_machineIdFiles[2] = {QStringLiteral("/etc/machine-id"), QStringLiteral("/var/lib/dbus/machine-id")};
QString s_dmiUuidFile = QStringLiteral("/sys/class/dmi/id/product_uuid");
QString s_dmiSerialFile = QStringLiteral("/sys/class/dmi/id/board_serial");

// First word of a small system file, or empty.
QByteArray firstWord(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  const QByteArray text = f.read(256).simplified();
  const int blank = text.indexOf(' ');
  return blank < 0 ? text : text.left(blank);
}

QByteArray machineId() {
  std::lock_guard<std::mutex> lock(s_filesLock);
  for (const QString& path : s_machineIdFiles) {
    const QByteArray id = firstWord(path);
    if (!id.isEmpty()) return id;
  }
  return QByteArray();
}

QByteArray boardId() {
  QString uuidFile, serialFile;
  {
    std::lock_guard<std::mutex> lock(s_filesLock);
    uuidFile = s_dmiUuidFile;
    serialFile = s_dmiSerialFile;
  }
  QByteArray id = firstWord(uuidFile);
  if (id.isEmpty()) id = firstWord(serialFile);
  if (id.isEmpty()) id = machineId();
  return id;
}

bool defaultSource(PanelIdentity which, char* buf, int bufLen) {
  const bool processor = which == PanelIdentity::Processor;
  const QByteArray value = processor ? machineId() : boardId();
  if (value.isEmpty()) return false;
  const int n =
      snprintf(buf, static_cast<size_t>(bufLen), "%s\n%s\n", processor ? "ProcessorId" : "UUID", value.constData());
  return n > 0 && n < bufLen;
}
}  // namespace

bool PanelPlatform_identityText(PanelIdentity which, char* buf, int bufLen) {
  if (!buf || bufLen < 1) return false;
  buf[0] = '\0';
  PanelIdentitySource source = s_source.load();
  return source ? source(which, buf, bufLen) : defaultSource(which, buf, bufLen);
}

void PanelPlatform_setIdentitySource(PanelIdentitySource source) { s_source.store(source); }

void PanelPlatform_setIdentityFiles(const char* machineIdFile, const char* dmiUuid, const char* dmiSerial) {
  std::lock_guard<std::mutex> lock(s_filesLock);
  if (machineIdFile) {
    s_machineIdFiles[0] = QString::fromLocal8Bit(machineIdFile);
    s_machineIdFiles[1] = QString();
  }
  if (dmiUuid) s_dmiUuidFile = QString::fromLocal8Bit(dmiUuid);
  if (dmiSerial) s_dmiSerialFile = QString::fromLocal8Bit(dmiSerial);
}
