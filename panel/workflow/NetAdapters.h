// Adapter monitoring: the list of usable (wired) adapter addresses and the
// decision a scan takes for the chosen adapter. Pure functions over plain
// descriptions, so tests give tables; netAdapters_system() reads the system.
#pragma once

#include <QList>
#include <QString>

struct NetItem {
  QString name;          // shown in the list
  QString ipStr;         // dotted IPv4
  QString maskStr;       // dotted netmask
  QString hardwareAddr;  // as the system reports it
};

struct NetIfAddress {
  QString ip;    // text; IPv6 texts are skipped by the filter
  QString mask;
  bool ipv4 = true;
};
struct NetIfInfo {
  QString name;
  QString hardwareAddr;
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool wireless = false;  // 802.11 (Qt's type, or /sys/class/net/<if>/wireless)
  bool virtualType = false;  // Qt's Virtual type (tun and the like)
  QList<NetIfAddress> addresses;
};

// The interfaces in the system's order.
QList<NetIfInfo> netAdapters_system();
// Wired filter: up and running; not loopback; name without "vmware" / "wlan"
// (any case) or "无线"; not wireless, not virtual; one entry per IPv4 address
// other than 127.0.0.1.
QList<NetItem> netAdapters_filter(const QList<NetIfInfo>& interfaces);

// What one scan does for the chosen adapter (hardware address hw).
struct ScanDecision {
  int selectIndex = -1;   // entry to select in the list, -1 none
  bool matched = false;   // the chosen adapter is in the list
  bool restart = false;   // post the restart task
  QString restartIp;      // its address
  bool needRestart = false;  // new value of the "adapter was missing" flag
};
// running: the sound card runs; runningIp: the address it was started with.
// An adapter with several addresses keeps the running address while it is
// still one of them; otherwise the last entry is chosen. At most one restart
// per scan: when the adapter came back (needRestart) or its addresses no
// longer include runningIp.
ScanDecision netAdapters_decide(const QList<NetItem>& list, const QString& hw, const QString& runningIp, bool needRestart,
                                bool running);
