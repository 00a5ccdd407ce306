// The panel's small platform layer: what the panel asked of the system's
// command-line tools, answered from Linux sources.
#pragma once

// Machine identity in the tools' text layout: a header word, then the value,
// one per line ("ProcessorId\n<id>\n", "UUID\n<uuid>\n").
// - processor: /etc/machine-id (x86 processors carry no readable serial),
//   else /var/lib/dbus/machine-id.
// - board: the DMI product UUID, else the DMI board serial (both readable by
//   root only), else the machine id again, so that the identity stays stable
//   and unique per machine without DMI (containers, some virtual machines).
// Writes at most bufLen - 1 bytes plus a zero; false when no source is readable.
enum class PanelIdentity { Processor, Board };
bool PanelPlatform_identityText(PanelIdentity which, char* buf, int bufLen);

// Tests replace the source (for example with a wrong header word) or point the
// files elsewhere; nullptr restores the default.
using PanelIdentitySource = bool (*)(PanelIdentity which, char* buf, int bufLen);
void PanelPlatform_setIdentitySource(PanelIdentitySource source);
// Files read by the default source, in order of preference; nullptr keeps one.
void PanelPlatform_setIdentityFiles(const char* machineId, const char* dmiUuid, const char* dmiSerial);

// ---- Processes, OS version and autostart (panel/PanelPlatformSys.cpp) ----
#include <QList>
#include <QString>
#include <QStringList>

// One entry of the process list, read from /proc.
struct PanelProcess {
  int pid = 0;
  QString exeName;    // base name of /proc/<pid>/exe, else of /proc/<pid>/comm
  QStringList args;   // /proc/<pid>/cmdline, argv[0] first
};
// Every process the caller may see, in PID order.
QList<PanelProcess> PanelPlatform_processList();
// The value of one environment variable of another process (needs the same
// user or root); false when unreadable or absent.
bool PanelPlatform_processEnv(int pid, const char* name, QString* value);
// True while pid exists and is not a zombie.
bool PanelPlatform_processAlive(int pid);
// SIGTERM, then SIGKILL when still alive after graceMs. False when no
// signal could be sent.
bool PanelPlatform_endProcess(int pid, int graceMs);

// The OS version text shown by the version button, for example
// "Debian GNU/Linux 12 (bookworm)\nLinux 6.1.0-18-amd64 x86_64".
QString PanelPlatform_osVersionText();

// XDG autostart entry <dir>/<appName>.desktop that starts exePath at log-on.
// dir: $SONVEX_AUTOSTART_DIR, else /etc/xdg/autostart when writable (all
// users, like a machine-wide Run key), else $XDG_CONFIG_HOME/autostart
// (~/.config/autostart). Disabling removes the entry; removing a missing entry
// succeeds.
QString PanelPlatform_autostartPath(const QString& appName);
bool PanelPlatform_setAutostart(const QString& appName, const QString& exePath, bool enable);
