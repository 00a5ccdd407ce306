#include "panel/workflow/Instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "panel/PanelPlatform.h"
#include "panel/common.h"
#include "panel/workflow/ServiceControl.h"

namespace {
int s_lockFd = -1;  // held for the life of the process

// The pid written by the holder ("?" when it has not written it yet).
QString holderPid(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  const QByteArray pid = QByteArray(text, n > 0 ? static_cast<int>(n) : 0).trimmed();
  return pid.isEmpty() ? QStringLiteral("?") : QString::fromLatin1(pid);
}
}  // namespace

QString instance_lockPath() { return service_runDir() + QStringLiteral("/SonvexLinkVSC.lock"); }

bool checkAppStatus(QString* holder) {
  panel_log("start %s\n", qPrintable(QDateTime::currentDateTime().toString(Qt::ISODateWithMs)));
  if (s_lockFd >= 0) return true;
  const QString path = instance_lockPath();
  QDir().mkpath(service_runDir());
  // Close-on-exec: the engine and the daemon this panel starts must not
  // inherit the lock and keep it after the panel has gone.
  int fd = open(path.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Another user's file: the lock works on a read-only open too.
  if (fd < 0) fd = open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    panel_log("CheckAppStatus ===> lock %s: %s, not checked\n", qPrintable(path), std::strerror(errno));
    return true;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const QString text = QStringLiteral("SonvexLinkVSC pid %1 holds %2").arg(holderPid(fd), path);
    close(fd);
    panel_log("CheckAppStatus ===> 2, %s\n", qPrintable(text));
    if (holder) *holder = text;
    return false;
  }
  const QByteArray pid = QByteArray::number(getpid()) + '\n';
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.constData(), static_cast<size_t>(pid.size()), 0) != pid.size())
    panel_log("lock %s: pid not written: %s\n", qPrintable(path), std::strerror(errno));
  s_lockFd = fd;
  panel_log("stop %s\n", qPrintable(QDateTime::currentDateTime().toString(Qt::ISODateWithMs)));
  panel_log("CheckAppStatus ===> 1, %s pid %d\n", qPrintable(path), static_cast<int>(getpid()));
  return true;
}

int endLeftRouteDaemons() {
  const QString mine = QStringLiteral("filePath=") + panel_routePath();
  int ended = 0;
  for (const PanelProcess& p : PanelPlatform_processList()) {
    if (p.exeName != QLatin1String("SonvexRoute") || !p.args.contains(mine)) continue;
    panel_log("end SonvexRoute left from an earlier run, pid=%d \n", p.pid);
    if (PanelPlatform_endProcess(p.pid, 3000)) ++ended;
  }
  return ended;
}
