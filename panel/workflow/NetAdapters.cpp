/*
 * Turns the system's network interfaces into plain records, reduces them to usable wired IPv4
 * entries, and decides from such a list what one scan should do. Data flows one way: the reader
 * fills NetIfInfo, the filter flattens it to one NetItem per address, and the decision picks an
 * index into that same list. Only the reader asks the system; the other two depend on their
 * arguments alone and keep no state between calls.
 */
#include "panel/workflow/NetAdapters.h"

#include <QFileInfo>
#include <QNetworkInterface>

QList<NetIfInfo> netAdapters_system() {
  QList<NetIfInfo> out;
  const auto all = QNetworkInterface::allInterfaces();
  for (const QNetworkInterface& netIf : all) {
    NetIfInfo info;
    info.name = netIf.humanReadableName();
    info.hardwareAddr = netIf.hardwareAddress();
    const auto flags = netIf.flags();
    info.up = flags.testFlag(QNetworkInterface::IsUp);
    info.running = flags.testFlag(QNetworkInterface::IsRunning);
    info.loopback = flags.testFlag(QNetworkInterface::IsLoopBack) || netIf.type() == QNetworkInterface::Loopback;
    // Linux reports Wi-Fi as Ethernet: the wireless extensions in sysfs tell.
    const QString sys = QStringLiteral("/sys/class/net/") + netIf.name();
    info.wireless = netIf.type() == QNetworkInterface::Wifi || netIf.type() == QNetworkInterface::Ieee80211 ||
                    QFileInfo::exists(sys + QStringLiteral("/wireless")) || QFileInfo::exists(sys + QStringLiteral("/phy80211"));
    info.virtualType = netIf.type() == QNetworkInterface::Virtual;
    const auto entries = netIf.addressEntries();
    for (const QNetworkAddressEntry& e : entries) {
      NetIfAddress a;
      a.ipv4 = e.ip().protocol() == QAbstractSocket::IPv4Protocol;
      a.ip = e.ip().toString();
      a.mask = e.netmask().toString();
      info.addresses.append(a);
    }
    out.append(info);
  }
  return out;
}

QList<NetItem> netAdapters_filter(const QList<NetIfInfo>& interfaces) {
  QList<NetItem> list;
  for (const NetIfInfo& i : interfaces) {
    if (!i.up || !i.running || i.loopback) continue;
    const QString lower = i.name.toLower();
    if (lower.contains(QLatin1String("vmware")) || lower.contains(QLatin1String("wlan")) || i.name.contains(QStringLiteral("无线"))) continue;
    if (i.wireless || i.virtualType) continue;
    for (const NetIfAddress& a : i.addresses) {
      if (!a.ipv4 || a.ip == QLatin1String("127.0.0.1")) continue;
      list.append(NetItem{i.name, a.ip, a.mask, i.hardwareAddr});
    }
  }
  return list;
}

ScanDecision netAdapters_decide(const QList<NetItem>& list, const QString& hw, const QString& runningIp, bool needRestart,
                                bool running) {
  ScanDecision d;
  d.needRestart = needRestart;
  // The chosen adapter's entry that still carries runningIp; -1 means the adapter no longer has
  // that address.
  int runningEntry = -1;
  for (int i = 0; i < list.size(); ++i) {
    if (list[i].hardwareAddr != hw) continue;
    d.matched = true;
    d.selectIndex = i;  // the later entry wins
    if (list[i].ipStr == runningIp) runningEntry = i;
  }
  // The raised flag, passed back in on a later scan, forces a restart when the adapter returns,
  // even with an unchanged address.
  if (!d.matched) {
    d.needRestart = true;
    return d;
  }
  if (!running || runningIp.isEmpty()) return d;
  if (runningEntry >= 0) d.selectIndex = runningEntry;
  // Example: entries 0 and 2 belong to hw, with addresses A and B. Running on A selects 0 without
  // a restart; running on C selects 2 and restarts on B.
  if (needRestart || runningEntry < 0) {
    d.restart = true;
    d.restartIp = list[d.selectIndex].ipStr;
    d.needRestart = false;
  }
  return d;
}
