#include "panel/workflow/Instance.h"

#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include "panel/PanelPlatform.h"
#include "panel/common.h"

namespace {
QString dataDirOf(int pid) {
  QString dir;
  if (PanelPlatform_processEnv(pid, "SONVEX_DATA_DIR", &dir) && !dir.isEmpty()) return QDir::cleanPath(dir);
  return QStringLiteral("/var/lib/SonvexNetSndCard");
}
}  // namespace

bool checkAppStatus() {
  panel_log("start %s\n", qPrintable(QDateTime::currentDateTime().toString(Qt::ISODateWithMs)));
  const QString self = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName();
  const QString ours = QDir::cleanPath(panel_dataDir());
  int count = 0;
  QStringList seen;
  for (const PanelProcess& p : PanelPlatform_processList()) {
    if (p.exeName != self || !PanelPlatform_processAlive(p.pid)) continue;
    if (p.pid != getpid() && dataDirOf(p.pid) != ours) continue;
    ++count;
    seen.append(QString::number(p.pid));
  }
  panel_log("stop %s\n", qPrintable(QDateTime::currentDateTime().toString(Qt::ISODateWithMs)));
  panel_log("CheckAppStatus ===> %d, %s %s\n", count, qPrintable(self), qPrintable(seen.join(QLatin1Char(' '))));
  return count < 2;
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
