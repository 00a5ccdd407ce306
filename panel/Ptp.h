// The PTP follower's receiver threads and its outputs: two threads on ports
// 319 and 320 joined to 224.0.1.129 on the adapter of g_dev.ip feed the
// follower state (panel/PtpCore); applied offsets go to the driver through
// command 74, status messages to 239.0.0.189:9996.
#pragma once

#include <QThread>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "panel/PtpCore.h"

class QUdpSocket;

// Handler of one datagram: socket, buffer (writable, zero behind the data),
// length, sender IPv4 address (host order) and port.
using MyThreadHandler = void (*)(QUdpSocket* sock, uint8_t* buf, size_t len, uint32_t fromIp, uint16_t fromPort);

class MyThread : public QThread {
 public:
  std::atomic<bool> exit{false};  // stop request, seen within 100 ms
  MyThreadHandler func = nullptr;
  int port = 0;

 protected:
  void run() override;
};

extern MyThread s_thread_319;
extern MyThread s_thread_320;

// If not running: clear exit and start. Context: workflow thread.
void MyThread_start(MyThread& thread);
// If running: set exit, ask it to quit and wait until it has ended.
void MyThread_stop(MyThread& thread);

// Both go to the common intake.
void handleUdp_319(QUdpSocket* sock, uint8_t* buf, size_t len, uint32_t fromIp, uint16_t fromPort);
void handleUdp_320(QUdpSocket* sock, uint8_t* buf, size_t len, uint32_t fromIp, uint16_t fromPort);
// Common intake: ignores datagrams shorter than 34 bytes, takes the panel
// clock as receipt time and consumes the message.
void ptp_intake(QUdpSocket* sock, uint8_t* buf, size_t len);

// The follower state of the process.
PtpState& ptp_state();

// "tavAudio 74 <us + 1000>" through the bridge (256-byte answer).
bool main_setPtpOffset(int64_t us);
// {"event": "masterOffset", "info": "stepUs=<n>", "state": "1"} indented, one
// datagram to 239.0.0.189:9996 through sock.
void sendUdp_ptpOffset(QUdpSocket* sock, int32_t stepUs);
QByteArray ptp_statusText(int32_t stepUs);

// Panel clock: CLOCK_MONOTONIC ns, the engine's clock.
uint64_t time_get_ns_sys();

// Receipt time (panel clock) of a datagram the kernel stamped at
// arrivedRealNs (CLOCK_REALTIME); the panel clock now when that stamp is not
// believable (older than 1 s, in the future). Context: receiver threads.
uint64_t ptp_receiptNs(uint64_t arrivedRealNs);
// The clocks the follower reads (tests give one that counts its reads);
// nullptr: the system's.
using PtpClockSource = uint64_t (*)(clockid_t id);
void ptp_setClockSource(PtpClockSource source);

// The default outputs (driver, status, Delay_Req) of ptp_state(); tests may
// install their own with ptp_state().out under its lock.
PtpOutputs ptp_defaultOutputs();
