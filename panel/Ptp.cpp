#include "panel/Ptp.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QUdpSocket>
#include <cstdio>
#include <ctime>

#include "panel/Dev.h"
#include "panel/common.h"
#include "panel/utils.h"

MyThread s_thread_319;
MyThread s_thread_320;

namespace {
constexpr int kWaitMs = 100;
constexpr int kDatagramMax = 1500;
const QHostAddress kPtpGroup(QStringLiteral("224.0.1.129"));
const QHostAddress kStatusGroup(QStringLiteral("239.0.0.189"));
constexpr quint16 kStatusPort = 9996;
constexpr quint16 kPtpEventPort = 319;

void outSetOffset(void*, int64_t offsetUs) { main_setPtpOffset(offsetUs); }

void outSendStatus(void*, void* ctx, int32_t stepUs) { sendUdp_ptpOffset(static_cast<QUdpSocket*>(ctx), stepUs); }

void outSendDelayReq(void*, void* ctx, const uint8_t* msg, size_t len) {
  auto* sock = static_cast<QUdpSocket*>(ctx);
  if (!sock) return;
  if (sock->writeDatagram(reinterpret_cast<const char*>(msg), static_cast<qint64>(len), kPtpGroup, kPtpEventPort) <= 0)
    PANEL_LOG_WHERE();
}

PtpState& makeState() {
  static PtpState st;
  st.out = ptp_defaultOutputs();
  return st;
}

// First interface (in the system's order) that holds ip among its IPv4 entries.
QNetworkInterface findNetIf(uint32_t ip) {
  const auto all = QNetworkInterface::allInterfaces();
  for (const QNetworkInterface& netIf : all) {
    const auto entries = netIf.addressEntries();
    for (const QNetworkAddressEntry& e : entries) {
      if (e.ip().protocol() == QAbstractSocket::IPv4Protocol && e.ip().toIPv4Address() == ip) return netIf;
    }
  }
  return QNetworkInterface();
}
}  // namespace

PtpOutputs ptp_defaultOutputs() { return PtpOutputs{outSetOffset, outSendStatus, outSendDelayReq, nullptr}; }

PtpState& ptp_state() {
  static PtpState& st = makeState();
  return st;
}

uint64_t time_get_ns_sys() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void MyThread::run() {
  const QNetworkInterface netIf = findNetIf(g_dev.ip);
  QUdpSocket sock;
  if (!sock.bind(QHostAddress::AnyIPv4, static_cast<quint16>(port),
                 QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint))
    PANEL_LOG_WHERE();
  const bool joined = netIf.isValid() ? sock.joinMulticastGroup(kPtpGroup, netIf) : sock.joinMulticastGroup(kPtpGroup);
  if (!joined) PANEL_LOG_WHERE();
  if (netIf.isValid()) sock.setMulticastInterface(netIf);
  panel_log("sock start, port=%d\n", port);

  uint8_t buf[kDatagramMax + 1];
  while (!exit) {
    if (!sock.waitForReadyRead(kWaitMs) && !sock.hasPendingDatagrams()) continue;
    while (!exit && sock.hasPendingDatagrams()) {
      QHostAddress from;
      quint16 fromPort = 0;
      const qint64 n = sock.readDatagram(reinterpret_cast<char*>(buf), kDatagramMax, &from, &fromPort);
      if (n < 0 || n >= kDatagramMax) continue;
      buf[n] = 0;
      if (func) func(&sock, buf, static_cast<size_t>(n), from.toIPv4Address(), fromPort);
    }
  }
  panel_log("sock stop, port=%d\n", port);
  sock.close();
  exit = true;
}

void MyThread_start(MyThread& thread) {
  if (thread.isRunning()) return;
  thread.exit = false;
  thread.start();
}

void MyThread_stop(MyThread& thread) {
  if (!thread.isRunning()) return;
  thread.exit = true;
  thread.quit();
  thread.wait();
}

void ptp_intake(QUdpSocket* sock, uint8_t* buf, size_t len) {
  if (len < PTP_MIN_INTAKE_BYTES) return;
  const uint64_t rxNs = time_get_ns_sys();
  ptp_consumeMsg(ptp_state(), sock, buf, len, rxNs);
}

void handleUdp_319(QUdpSocket* sock, uint8_t* buf, size_t len, uint32_t, uint16_t) { ptp_intake(sock, buf, len); }

void handleUdp_320(QUdpSocket* sock, uint8_t* buf, size_t len, uint32_t, uint16_t) { ptp_intake(sock, buf, len); }

bool main_setPtpOffset(int64_t us) {
  char cmd[64];
  snprintf(cmd, sizeof cmd, "tavAudio 74 %lld", static_cast<long long>(us + s_compensatePathDelayUs));
  char answer[256];
  if (runShellAndGetPrint(cmd, answer, sizeof answer)) return true;
  PANEL_LOG_WHERE();
  return false;
}

QByteArray ptp_statusText(int32_t stepUs) {
  QJsonObject obj;
  obj.insert(QStringLiteral("event"), QStringLiteral("masterOffset"));
  obj.insert(QStringLiteral("state"), QStringLiteral("1"));
  obj.insert(QStringLiteral("info"), QStringLiteral("stepUs=") + QString::number(stepUs));
  return QJsonDocument(obj).toJson(QJsonDocument::Indented);
}

void sendUdp_ptpOffset(QUdpSocket* sock, int32_t stepUs) {
  if (!sock) return;
  const QByteArray text = ptp_statusText(stepUs);
  if (sock->writeDatagram(text, kStatusGroup, kStatusPort) <= 0) PANEL_LOG_WHERE();
}
