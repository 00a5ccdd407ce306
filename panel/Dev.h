// The sound card's driver-side state as the panel knows it, and its state
// file (_ko). Written on the workflow thread; the PTP receivers read ip when
// they start.
#pragma once

#include <QString>
#include <cstdint>

struct Dev {
  int status = 0;       // driver running state (11p): 0 stopped, 2 running, -1 no answer
  int sampleRate = 0;   // Hz (53p), -1 no answer
  uint32_t ip = 0;      // driver's network address (4p), host order; all bits set: no answer
  QString pathKo;       // the _ko file
  int chNum = 0;        // channel count to apply (52); also the 51p answer
  char pcId[128] = {};  // machine identity, up to 127 characters
};

extern Dev g_dev;

// Clears dev, stores pathKo, reads the file, gives the driver the saved address
// and rate (stopped, 0 channels), reads the driver back and takes the machine
// identity. Context: initialisation task.
void Dev_init(Dev& dev, const QString& pathKo);

// 11p, 51p, 53p, 4p into status, chNum, sampleRate, ip. Failures are logged.
void Dev_readKo(Dev& dev);
// 9, 5 <ip>, 52 <ch> <ch> 0 0, 54 <rate>, 56 <rate/1000>. Failures are
// logged; all five are sent. False when one was not answered "succ"; why
// (optional) then receives the first one, "<command>: <reason>".
bool Dev_writeKo(uint32_t ip, int chNum, int sampleRate, QString* why = nullptr);

// The _ko file: a missing file leaves dev unchanged; an unreadable one gives
// address and rate 0.
void Dev_readFromFile(Dev& dev);
bool Dev_saveToFile(const Dev& dev);
// The indented JSON text of the file for ip and sampleRate.
QByteArray Dev_koText(uint32_t ip, int sampleRate);

// Start: write the driver, two status steps (only when every write was
// taken), read back. True when the driver reports running on ip at
// sampleRate with dev.chNum channels; then the file holds that address and
// rate (rewritten only when it held something else). Otherwise why receives
// the failing step and what the driver reports. Context: start task.
bool Dev_start(Dev& dev, uint32_t ip, int sampleRate, QString* why = nullptr);
// Empty when dev (as read back) runs on ip, sampleRate and chNum; else what
// differs, "engine status 0, not running (2); engine address ...".
QString Dev_checkRunning(const Dev& dev, uint32_t ip, int sampleRate, int chNum);
// Writes the _ko file unless it already holds dev's address and rate.
bool Dev_saveIfChanged(const Dev& dev);
// Stop: 9, then read back. Context: stop task.
void Dev_stop(Dev& dev);

// Machine identity (text buffers of 128 bytes). False on any failure; text is
// then empty.
bool getCpuId(char* text);
bool getBoardUuid(char* text);
bool getPcId(char* text);
// Byte lanes: character i is added to lane i mod 4 (each wrapping at 256);
// the lanes form a little-endian number. "abc" -> 0x00636261.
uint32_t genDevIdFromPcId(const char* text);

// Reads the number behind pattern in answer with automatic base (0x: hex);
// fallback when the pattern is missing.
long Dev_answerNumber(const char* answer, const char* pattern, long fallback);
