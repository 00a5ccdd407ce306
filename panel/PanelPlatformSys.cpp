// Processes from /proc, the OS version text and the XDG autostart entry: the
// Linux answers to the panel's process list, process ending, version and Run
// key needs.
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>
#include <algorithm>
#include <cerrno>

#include "panel/PanelPlatform.h"
#include "panel/common.h"

namespace {

QByteArray readSmall(const QString& path, qint64 limit = 1 << 20) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  return f.read(limit);
}

QString exeNameOf(int pid) {
  const QString link = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
  if (!link.isEmpty()) {
    QString name = QFileInfo(link).fileName();
    // A replaced executable reads "SonvexRoute (deleted)".
    if (name.endsWith(QLatin1String(" (deleted)"))) name.chop(10);
    return name;
  }
  return QString::fromLocal8Bit(readSmall(QStringLiteral("/proc/%1/comm").arg(pid), 64)).trimmed();
}

// Desktop entry Exec quoting: a word in double quotes; the characters
// double quote, backquote, dollar and backslash get a backslash before them.
QString quoteExec(const QString& path) {
  QString out = QStringLiteral("\"");
  for (const QChar c : path) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) out += QLatin1Char('\\');
    out += c;
  }
  return out + QLatin1Char('"');
}

}  // namespace

QList<PanelProcess> PanelPlatform_processList() {
  QList<PanelProcess> list;
  const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  QList<int> pids;
  for (const QString& n : names) {
    bool ok = false;
    const int pid = n.toInt(&ok);
    if (ok && pid > 0) pids.append(pid);
  }
  std::sort(pids.begin(), pids.end());
  for (const int pid : pids) {
    PanelProcess p;
    p.pid = pid;
    p.exeName = exeNameOf(pid);
    if (p.exeName.isEmpty()) continue;  // ended meanwhile
    const QByteArray cmdline = readSmall(QStringLiteral("/proc/%1/cmdline").arg(pid));
    for (const QByteArray& a : cmdline.split('\0')) {
      if (!a.isEmpty()) p.args.append(QString::fromLocal8Bit(a));
    }
    list.append(p);
  }
  return list;
}

bool PanelPlatform_processEnv(int pid, const char* name, QString* value) {
  const QByteArray env = readSmall(QStringLiteral("/proc/%1/environ").arg(pid));
  const QByteArray key = QByteArray(name) + '=';
  for (const QByteArray& e : env.split('\0')) {
    if (e.startsWith(key)) {
      if (value) *value = QString::fromLocal8Bit(e.mid(key.size()));
      return true;
    }
  }
  return false;
}

bool PanelPlatform_processAlive(int pid) {
  if (pid <= 0) return false;
  const QByteArray stat = readSmall(QStringLiteral("/proc/%1/stat").arg(pid), 512);
  if (stat.isEmpty()) return false;
  // "pid (comm) S ...": the state follows the last ')', comm may hold blanks.
  const int close = stat.lastIndexOf(')');
  if (close < 0 || close + 2 >= stat.size()) return false;
  const char st = stat.at(close + 2);
  return st != 'Z' && st != 'X';
}

bool PanelPlatform_endProcess(int pid, int graceMs) {
  if (pid <= 0 || kill(pid, SIGTERM) != 0) return false;
  for (int waited = 0; waited < graceMs && PanelPlatform_processAlive(pid); waited += 10) QThread::msleep(10);
  if (PanelPlatform_processAlive(pid)) kill(pid, SIGKILL);
  return true;
}

QString PanelPlatform_osVersionText() {
  QString pretty;
  const QList<QByteArray> lines = readSmall(QStringLiteral("/etc/os-release")).split('\n');
  for (const QByteArray& l : lines) {
    if (l.startsWith("PRETTY_NAME=")) {
      pretty = QString::fromUtf8(l.mid(12)).trimmed();
      if (pretty.size() >= 2 && pretty.startsWith(QLatin1Char('"')) && pretty.endsWith(QLatin1Char('"'))) pretty = pretty.mid(1, pretty.size() - 2);
    }
  }
  if (pretty.isEmpty()) pretty = QStringLiteral("Linux");
  utsname u{};
  if (uname(&u) == 0) pretty += QStringLiteral("\n%1 %2 %3").arg(QString::fromLocal8Bit(u.sysname), QString::fromLocal8Bit(u.release), QString::fromLocal8Bit(u.machine));
  return pretty;
}

QString PanelPlatform_autostartPath(const QString& appName) {
  QString dir = QString::fromLocal8Bit(qgetenv("SONVEX_AUTOSTART_DIR"));
  if (dir.isEmpty()) {
    const QString system = QStringLiteral("/etc/xdg/autostart");
    if (QFileInfo(system).isDir() && access(system.toLocal8Bit().constData(), W_OK) == 0) {
      dir = system;
    } else {
      QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
      if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
      dir = config + QStringLiteral("/autostart");
    }
  }
  return dir + QLatin1Char('/') + appName + QStringLiteral(".desktop");
}

bool PanelPlatform_setAutostart(const QString& appName, const QString& exePath, bool enable) {
  const QString path = PanelPlatform_autostartPath(appName);
  if (!enable) return !QFileInfo::exists(path) || QFile::remove(path);
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=%1\n"
                           "Exec=%2\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n")
                           .arg(appName, quoteExec(exePath));
  f.write(text.toUtf8());
  return f.commit();
}
