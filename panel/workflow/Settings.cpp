/*
 * Reads and writes the panel's two INI files, the autostart entry and the name in the route file's
 * JSON. Each INI access resolves its path again and opens a fresh QSettings, so no value is cached
 * here; resolving may first copy an earlier panel's file into the settings folder. The route
 * functions work on a path given by the caller: one reads the name and creates a missing file, the
 * other replaces the name in an existing one. Failures come back as marker strings or enum values,
 * or go to the log.
 */
#include "panel/workflow/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include "panel/PanelPlatform.h"
#include "panel/common.h"
#include "panel/workflow/Workflow.h"

namespace {
QString configValue(const QString& path, const QString& key, const QString& fallback) {
  QSettings s(path, QSettings::IniFormat);
  return s.value(key, fallback).toString();
}

void setConfigValue(const QString& path, const QString& key, const QString& value) {
  QSettings s(path, QSettings::IniFormat);
  s.setValue(key, value);
  // Forces the write now, so that status() below reports its result; otherwise it would happen
  // only in the destructor, after the check.
  s.sync();
  if (s.status() != QSettings::NoError) panel_log("write %s fail \n", qPrintable(path));
}
}  // namespace

namespace {
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
QString configHome() {
  const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
  // A relative value is ignored just as an unset one is, as the XDG convention asks for absolute
  // paths.
  return QDir::isAbsolutePath(xdg) ? xdg : QDir::homePath() + QStringLiteral("/.config");
}

// The file name in the settings folder. An earlier panel kept it beside its
// executable or in ~/.config/SonvexLinkVSC: when only such a file exists it
// is copied over once (and read where it is when the copy fails).
QString settingsPath(const QString& name) {
  const QString path = settings_dir() + QLatin1Char('/') + name;
  // A folder chosen through the environment stands alone: no old file is searched for. An existing
  // file also ends the search, which is why the copy happens only once and later edits are not
  // overwritten.
  if (!qEnvironmentVariableIsEmpty("SONVEX_CONFIG_DIR") || QFileInfo::exists(path)) return path;
  const QString exeDir = workflow_executableDir();
  // The file beside the executable comes before the one in SonvexLinkVSC. The first that exists
  // decides, even when its copy fails.
  for (const QString& old : {exeDir + QLatin1Char('/') + name, configHome() + QStringLiteral("/SonvexLinkVSC/") + name}) {
    if (exeDir.isEmpty() || !QFileInfo(old).isFile()) continue;
    if (QDir().mkpath(settings_dir()) && QFile::copy(old, path)) {
      panel_log("settings: %s copied to %s \n", qPrintable(old), qPrintable(path));
      return path;
    }
    panel_log("settings: reading %s (copy to %s failed) \n", qPrintable(old), qPrintable(path));
    return old;
  }
  return path;
}
}  // namespace

QString settings_dir() {
  const QString env = QString::fromLocal8Bit(qgetenv("SONVEX_CONFIG_DIR"));
  if (!env.isEmpty()) return env;
  return configHome() + QStringLiteral("/SonvexLink");
}

QString settings_userSettingsPath() { return settingsPath(QStringLiteral("UserSettings.ini")); }
QString settings_userConfigPath() { return settingsPath(QStringLiteral("UserConfig.ini")); }

QString settings_value(const QString& key, const QString& fallback) {
  return configValue(settings_userSettingsPath(), key, fallback);
}
void settings_setValue(const QString& key, const QString& value) { setConfigValue(settings_userSettingsPath(), key, value); }

QString config_langue() { return configValue(settings_userConfigPath(), QStringLiteral("Langue"), QString()); }
void config_setLangue(const QString& value) { setConfigValue(settings_userConfigPath(), QStringLiteral("Langue"), value); }

void setAutoStart(bool enable, const QString& exePath) {
  QString exe = exePath;
  // The link names the running binary whatever the working directory or the command line says.
  if (exe.isEmpty()) exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
  QString app = QCoreApplication::applicationName();
  // Setting and removing must arrive at the same name to meet the same entry. baseName stops at
  // the first dot: "/opt/x/Panel.bin" gives "Panel".
  if (app.isEmpty()) app = QFileInfo(exe).baseName();
  if (!PanelPlatform_setAutostart(app, exe, enable)) panel_log("autostart %s: %s fail \n", enable ? "set" : "remove", qPrintable(PanelPlatform_autostartPath(app)));
}

// Shared by the creation of a missing route file and by the repair, so both give a host the same
// name.
QString vscDefaultName() { return QStringLiteral("vsc-") + QHostInfo::localHostName(); }

QString getVSCDevName(const QString& routePath) {
  QFile file(routePath);
  if (file.exists()) {
    panel_log("Route file exists\n");
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("ErrName2");
    const QByteArray text = file.readAll();
    panel_log("content %s\n", text.constData());
    // Stays in place only when the text does not parse. Valid JSON that is no object, or whose
    // name is missing or not a string, gives an empty name instead.
    QString name = QStringLiteral("ErrName1");
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error == QJsonParseError::NoError && !doc.isNull()) {
      name = doc.object().value(QStringLiteral("name")).toString();
      panel_log("devName %s\n", qPrintable(name));
    }
    return name;
  }
  panel_log("Route file not exists\n");
  const QString name = vscDefaultName();
  QJsonObject obj;
  obj.insert(QStringLiteral("name"), name);
  const QByteArray text = QJsonDocument(obj).toJson(QJsonDocument::Compact);
  // The folder may not exist yet when the route file is missing. The result is not checked here,
  // as a failure shows in the write that follows.
  QDir().mkpath(QFileInfo(routePath).absolutePath());
  if (!file_write(routePath.toLocal8Bit().constData(), text.constData(), text.size())) return QStringLiteral("ErrName3");
  return name;
}

RepairResult repairRouteName(const QString& routePath) {
  panel_log("pb fixName clicked\n");
  QFile file(routePath);
  if (!file.exists()) {
    panel_log("Route file not exists\n");
    return RepairResult::NotFound;
  }
  panel_log("Route file exists\n");
  if (!file.open(QIODevice::ReadOnly)) return RepairResult::OpenFailed;
  const QByteArray text = file.readAll();
  file.close();
  panel_log("oldConfigStr %s\n", text.constData());
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
  // Only an object can carry the name: an array or a bare value is a
  // damaged file as much as broken text is.
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return RepairResult::ParseError;
  // The other members are kept and written back. On a host called studio, {"name":"old","rate":1}
  // becomes {"name":"vsc-studio","rate":1}; spacing and key order may change.
  QJsonObject obj = doc.object();
  obj.insert(QStringLiteral("name"), vscDefaultName());
  const QByteArray out = QJsonDocument(obj).toJson(QJsonDocument::Compact);
  panel_log("newConfigStr %s\n", out.constData());
  // Written whole to a temporary file that then replaces the old one: a
  // failed write leaves the old file, never half of the new one.
  if (!file_write(routePath.toLocal8Bit().constData(), out.constData(), out.size())) return RepairResult::WriteError;
  return RepairResult::Repaired;
}
