#include "panel/Ptp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QUdpSocket>
#include <atomic>
#include <cstdio>
#include <cstring>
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

// Receipt time of the datagram being handled on this thread (panel clock).
thread_local uint64_t s_rxNs = 0;

uint64_t systemClockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
std::atomic<PtpClockSource> s_clock{systemClockNs};
uint64_t clockNs(clockid_t id) { return s_clock.load()(id); }

uint64_t receiptNs(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts{};
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    return ptp_receiptNs(static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec));
  }
  return time_get_ns_sys();
}
}  // namespace

// The kernel stamps arrival on the realtime clock; the panel clock is the
// monotonic one. The datagram's age is measured on the realtime clock and
// taken from the monotonic clock, read between two realtime reads: read
// first or last, the monotonic clock would be one clock read apart from the
// age's end, and every receipt time early (every offset high) by what a read
// costs (1 to 2 us where the clock is read through a system call).
// Example: arrived at realtime 100.000200 s, realtime 100.000950 s and
// 100.000952 s around monotonic 7.500001 s -> receipt 7.499250 s.
uint64_t ptp_receiptNs(uint64_t arrivedRealNs) {
  const uint64_t realBefore = clockNs(CLOCK_REALTIME);
  const uint64_t monoNow = time_get_ns_sys();
  const uint64_t realAfter = clockNs(CLOCK_REALTIME);
  const uint64_t realNow = realBefore + (realAfter - realBefore) / 2;
  // A realtime step between arrival and now would give a wrong age: only
  // ages of 0 to 1 s are believed.
  if (realAfter >= realBefore && arrivedRealNs <= realNow && realNow - arrivedRealNs < 1000000000ull && realNow - arrivedRealNs < monoNow)
    return monoNow - (realNow - arrivedRealNs);
  return monoNow;
}

void ptp_setClockSource(PtpClockSource source) { s_clock.store(source ? source : systemClockNs); }

PtpOutputs ptp_defaultOutputs() { return PtpOutputs{outSetOffset, outSendStatus, outSendDelayReq, nullptr}; }

PtpState& ptp_state() {
  static PtpState& st = makeState();
  return st;
}

uint64_t time_get_ns_sys() { return clockNs(CLOCK_MONOTONIC); }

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

  // Datagrams are read from the descriptor with their kernel arrival time
  // (SO_TIMESTAMPNS), so the receipt time does not include this thread's
  // wake-up delay; the socket object still does the bind, join and send.
  const int fd = static_cast<int>(sock.socketDescriptor());
  const int on = 1;
  const bool stamped = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  uint8_t buf[kDatagramMax + 1];
  while (!exit) {
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || poll(&p, 1, kWaitMs) <= 0) {
      if (fd < 0) QThread::msleep(kWaitMs);
      continue;
    }
    sockaddr_in from{};
    iovec iov{buf, kDatagramMax};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0 || n >= kDatagramMax || (msg.msg_flags & MSG_TRUNC)) continue;
    buf[n] = 0;
    s_rxNs = stamped ? receiptNs(msg) : time_get_ns_sys();
    if (func) func(&sock, buf, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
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
  const uint64_t rxNs = s_rxNs ? s_rxNs : time_get_ns_sys();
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
