// The panel's files: UserSettings.ini, UserConfig.ini (section-less INI,
// opened anew for every read and write), the autostart entry, the sound card
// name from the route file and its repair. Context: user-interface thread.
#pragma once

#include <QString>

// Folder of the two INI files, the user's own, never the executable's:
// $SONVEX_CONFIG_DIR, else $XDG_CONFIG_HOME/SonvexLink (~/.config/SonvexLink).
QString settings_dir();
// The two files in it. When one is missing there but an earlier panel left
// it beside the executable or in ~/.config/SonvexLinkVSC, that file is
// copied in first (or read where it is when the copy fails).
QString settings_userSettingsPath();
QString settings_userConfigPath();

// UserSettings.ini keys: closeFunction, autoStart, autoService, chnum,
// samplerate, netAdapterHardAddr.
QString settings_value(const QString& key, const QString& fallback = QString());
void settings_setValue(const QString& key, const QString& value);
// UserConfig.ini key Langue: "chs" Chinese, anything else English.
QString config_langue();
void config_setLangue(const QString& value);

// The autostart entry named after the application, starting exePath
// (default: this executable). Failures are not reported.
void setAutoStart(bool enable, const QString& exePath = QString());

// The sound card's network name from the route file at path: "ErrName2" when
// it cannot be read, "ErrName1" when it is not JSON, else its name member
// (empty when absent). A missing file is created with {"name":"vsc-<host>"}
// ("ErrName3" when that fails).
QString getVSCDevName(const QString& routePath);
QString vscDefaultName();  // "vsc-" + host name

// The name repair of the settings dialog.
enum class RepairResult {
  NotFound,    // "修复失败，没有找到配置文件"
  OpenFailed,  // nothing shown
  ParseError,  // "修复失败，解析配置文件错误"
  Repaired,    // "修复成功，重启软件生效"
  WriteError,  // "修复失败，覆写文件错误"
};
RepairResult repairRouteName(const QString& routePath);
