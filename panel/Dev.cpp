#include "panel/Dev.h"

#include <strings.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringList>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "panel/PanelPlatform.h"
#include "panel/common.h"
#include "panel/utils.h"

Dev g_dev;

namespace {
constexpr int kAnswerBytes = 1024;

// Sends one library command; a failure is logged with the caller's name.
bool sendCommand(const char* cmd, char* answer, const char* func, int line) {
  if (runShellAndGetPrint(cmd, answer, kAnswerBytes)) return true;
  panel_logWhere(__FILE__, func, line);
  return false;
}
#define DEV_SEND(cmd, answer) sendCommand((cmd), (answer), __func__, __LINE__)

// The driver's own words when an answer is not "succ": its reason member,
// else the whole answer (empty: no answer at all).
QString failureText(const char* answer) {
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(answer));
  const QString reason = doc.object().value(QStringLiteral("reason")).toString();
  if (!reason.isEmpty()) return reason;
  return answer[0] ? QString::fromUtf8(answer) : QStringLiteral("no answer");
}

// Sends cmd and checks that the driver answered success; the first failure
// of a sequence is kept in why as "<command>: <reason>".
bool sendChecked(const char* cmd, char* answer, QString* why, const char* func, int line) {
  const bool sent = sendCommand(cmd, answer, func, line);
  if (sent && std::strstr(answer, "\"result\":\"succ\"")) return true;
  if (why && why->isEmpty())
    *why = QString::fromLatin1(cmd) + QStringLiteral(": ") + (sent ? failureText(answer) : QStringLiteral("the command library did not run"));
  return false;
}
#define DEV_CHECKED(cmd, answer, why) sendChecked((cmd), (answer), (why), __func__, __LINE__)

// Second word of a tool's output whose first word starts with header
// (compared over the header's length, ignoring case).
bool identityValue(PanelIdentity which, const char* header, char* text) {
  text[0] = '\0';
  char out[kAnswerBytes];
  if (!PanelPlatform_identityText(which, out, sizeof out)) return false;
  const char* seps = " \r\n";
  char* save = nullptr;
  const char* first = strtok_r(out, seps, &save);
  if (!first || strncasecmp(first, header, std::strlen(header)) != 0) return false;
  const char* second = strtok_r(nullptr, seps, &save);
  if (!second || std::strlen(second) > 127) return false;
  std::strcpy(text, second);
  return true;
}
}  // namespace

long Dev_answerNumber(const char* answer, const char* pattern, long fallback) {
  const char* at = std::strstr(answer, pattern);
  if (!at) return fallback;
  return std::strtol(at + std::strlen(pattern), nullptr, 0);
}

void Dev_readKo(Dev& dev) {
  char answer[kAnswerBytes];
  DEV_SEND("tavAudio 11p", answer);
  dev.status = static_cast<int>(Dev_answerNumber(answer, "\"status\":\"", -1));
  DEV_SEND("tavAudio 51p", answer);
  dev.chNum = static_cast<int>(Dev_answerNumber(answer, "\"phyRx\":\"", -1));
  DEV_SEND("tavAudio 53p", answer);
  dev.sampleRate = static_cast<int>(Dev_answerNumber(answer, "\"sampleRate\":\"", -1));
  DEV_SEND("tavAudio 4p", answer);
  const char* name = std::strstr(answer, "\"name\":\"");
  dev.ip = name ? ip_strToU32(name + std::strlen("\"name\":\"")) : 0xffffffffu;
}

bool Dev_writeKo(uint32_t ip, int chNum, int sampleRate, QString* why) {
  char answer[kAnswerBytes];
  char cmd[128];
  bool ok = DEV_CHECKED("tavAudio 9", answer, why);
  snprintf(cmd, sizeof cmd, "tavAudio 5 %s", ip_u32ToStr(ip));
  ok = DEV_CHECKED(cmd, answer, why) && ok;
  snprintf(cmd, sizeof cmd, "tavAudio 52 %d %d 0 0", chNum, chNum);
  ok = DEV_CHECKED(cmd, answer, why) && ok;
  snprintf(cmd, sizeof cmd, "tavAudio 54 %d", sampleRate);
  ok = DEV_CHECKED(cmd, answer, why) && ok;
  snprintf(cmd, sizeof cmd, "tavAudio 56 %d", sampleRate / 1000);
  ok = DEV_CHECKED(cmd, answer, why) && ok;
  return ok;
}

void Dev_readFromFile(Dev& dev) {
  const QByteArray path = dev.pathKo.toLocal8Bit();
  if (file_getSize(path.constData()) < 0) return;
  int64_t size = 0;
  char* text = file_allocBufAndRead(path.constData(), &size);
  if (!text) return;
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text, static_cast<int>(size)), &err);
  file_checkAndFreeBuf(text);
  QJsonObject obj;
  if (err.error != QJsonParseError::NoError || doc.isEmpty() || !doc.isObject()) {
    PANEL_LOG_WHERE();
  } else {
    obj = doc.object();
  }
  const QJsonValue ip = obj.value(QStringLiteral("ip"));
  dev.ip = ip.isString() ? ip_strToU32(ip.toString()) : 0;
  const QJsonValue rate = obj.value(QStringLiteral("sampleRate"));
  bool ok = false;
  const int rateValue = rate.isString() ? rate.toString().toInt(&ok) : 0;
  dev.sampleRate = ok ? rateValue : 0;
}

QByteArray Dev_koText(uint32_t ip, int sampleRate) {
  QJsonObject obj;
  obj.insert(QStringLiteral("ip"), QString::fromLatin1(ip_u32ToStr(ip)));
  obj.insert(QStringLiteral("sampleRate"), QString::number(sampleRate));
  // Indented: brace lines, four blanks, ": ", keys sorted, final line break.
  return QJsonDocument(obj).toJson(QJsonDocument::Indented);
}

bool Dev_saveToFile(const Dev& dev) {
  const QByteArray text = Dev_koText(dev.ip, dev.sampleRate);
  if (file_write(dev.pathKo.toLocal8Bit().constData(), text.constData(), text.size())) return true;
  PANEL_LOG_WHERE();
  return false;
}

void Dev_init(Dev& dev, const QString& pathKo) {
  dev = Dev{};
  dev.pathKo = pathKo;
  Dev_readFromFile(dev);
  Dev_writeKo(dev.ip, 0, dev.sampleRate);
  Dev_readKo(dev);
  if (!getPcId(dev.pcId)) dev.pcId[0] = '\0';
}

QString Dev_checkRunning(const Dev& dev, uint32_t ip, int sampleRate, int chNum) {
  QStringList wrong;
  if (dev.status != 2)
    wrong << (dev.status < 0 ? QStringLiteral("the engine does not answer") : QStringLiteral("engine status %1, not running (2)").arg(dev.status));
  if (dev.ip != ip)
    wrong << QStringLiteral("engine address %1, not %2").arg(QString::fromLatin1(ip_u32ToStr(dev.ip)), QString::fromLatin1(ip_u32ToStr(ip)));
  if (dev.sampleRate != sampleRate) wrong << QStringLiteral("engine rate %1 Hz, not %2 Hz").arg(dev.sampleRate).arg(sampleRate);
  if (dev.chNum != chNum) wrong << QStringLiteral("engine channels %1, not %2").arg(dev.chNum).arg(chNum);
  return wrong.join(QStringLiteral("; "));
}

bool Dev_saveIfChanged(const Dev& dev) {
  const QByteArray path = dev.pathKo.toLocal8Bit();
  QByteArray now;
  if (file_getSize(path.constData()) >= 0) {
    int64_t size = 0;
    if (char* text = file_allocBufAndRead(path.constData(), &size)) {
      now = QByteArray(text, static_cast<int>(size));
      file_checkAndFreeBuf(text);
    }
  }
  if (now == Dev_koText(dev.ip, dev.sampleRate)) return true;
  return Dev_saveToFile(dev);
}

bool Dev_start(Dev& dev, uint32_t ip, int sampleRate, QString* why) {
  const int chNum = dev.chNum;
  QString failed;
  const bool written = Dev_writeKo(ip, chNum, sampleRate, &failed);
  char answer[kAnswerBytes];
  // The steps run only on a configuration the engine took: it never runs on
  // an address or rate it refused.
  if (written) {
    DEV_CHECKED("tavAudio 12", answer, &failed);
    DEV_CHECKED("tavAudio 12", answer, &failed);
  }
  Dev_readKo(dev);
  const QString state = Dev_checkRunning(dev, ip, sampleRate, chNum);
  if (!state.isEmpty()) {
    PANEL_LOG_WHERE();
    if (why) *why = failed.isEmpty() ? state : failed + QStringLiteral(" (") + state + QLatin1Char(')');
    return false;
  }
  // The file holds what the card runs with after every start (written only
  // when that differs from what it holds).
  Dev_saveIfChanged(dev);
  return true;
}

void Dev_stop(Dev& dev) {
  char answer[kAnswerBytes];
  DEV_SEND("tavAudio 9", answer);
  Dev_readKo(dev);
  if (dev.status != 0) PANEL_LOG_WHERE();
}

bool getCpuId(char* text) { return identityValue(PanelIdentity::Processor, "ProcessorId", text); }

bool getBoardUuid(char* text) { return identityValue(PanelIdentity::Board, "UUID", text); }

bool getPcId(char* text) {
  text[0] = '\0';
  char cpu[128];
  char board[128];
  if (!getCpuId(cpu) || !getBoardUuid(board)) return false;
  // "%s-%s", cut at 127 characters (a machine id and a UUID take 69).
  QByteArray id = QByteArray(cpu) + '-' + QByteArray(board);
  id.truncate(127);
  std::memcpy(text, id.constData(), static_cast<size_t>(id.size()) + 1);
  if (std::strlen(text) > 1) return true;
  text[0] = '\0';
  return false;
}

uint32_t genDevIdFromPcId(const char* text) {
  uint8_t lanes[4] = {0, 0, 0, 0};
  for (size_t i = 0; text && text[i]; ++i)
    lanes[i % 4] = static_cast<uint8_t>(lanes[i % 4] + static_cast<uint8_t>(text[i]));
  return static_cast<uint32_t>(lanes[0]) | static_cast<uint32_t>(lanes[1]) << 8 |
         static_cast<uint32_t>(lanes[2]) << 16 | static_cast<uint32_t>(lanes[3]) << 24;
}
