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
