// Dev: address texts, device id, machine identity, the _ko file and the
// driver steps (against a command library that plays the driver).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <string>

#include "PanelTestSupport.h"
#include "panel/Dev.h"
#include "panel/PanelPlatform.h"
#include "panel/common.h"

namespace {
std::string readAll(const QString& path) {
  QFile f(path);
  // The marker tells a missing file from an empty one, which reads as "".
  if (!f.open(QIODevice::ReadOnly)) return "<missing>";
  return f.readAll().toStdString();
}
void writeAll(const QString& path, const std::string& text) {
  QFile f(path);
  // A failed ASSERT ends this helper alone; the calling test is marked failed but runs on.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text.data(), static_cast<qint64>(text.size()));
}
// A file write replaces the file (new inode): an unchanged inode means the
// file was left alone.
ino_t inodeOf(const QString& path) {
  struct stat st {};
  return stat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_ino : 0;
}
}  // namespace

TEST(DevAddress, TextToNumber) {
  // Parts accumulate in base 256, so "1.2.3" is 1*65536 + 2*256 + 3 = 66051, the same as 0.1.2.3.
  // Reading ends after the fourth part or at a character that fits no number, so an address can be
  // taken from the middle of a JSON answer. Parts above 255 are not refused: "300.1" gives 300*256
  // + 1 = 76801.
  const struct {
    const char* name;
    const char* text;
    uint32_t want;
  } cases[] = {
      {"three parts", "1.2.3", 66051u},
      {"example", "10.0.0.1", 167772161u},
      {"lan", "192.168.1.10", 0xC0A8010Au},
      {"all bits", "255.255.255.255", 0xFFFFFFFFu},
      {"empty", "", 0u},
      {"null", nullptr, 0u},
      {"not a number", "abc", 0u},
      {"fifth part ignored", "1.2.3.4.5", 0x01020304u},
      {"stops at quote", "10.0.0.7\"}", 0x0A000007u},
      {"no range check", "300.1", 300u * 256u + 1u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ip_strToU32(c.text), c.want);
  }
}

TEST(DevAddress, NumberToTextRoundTrips) {
  const uint32_t values[] = {0u, 66051u, 167772161u, 0xC0A8010Au, 0xFFFFFFFFu};
  const char* texts[] = {"0.0.0.0", "0.1.2.3", "10.0.0.1", "192.168.1.10", "255.255.255.255"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_STREQ(ip_u32ToStr(values[i]), texts[i]);
    EXPECT_EQ(ip_strToU32(ip_u32ToStr(values[i])), values[i]);
  }
}

TEST(DevIdentity, DeviceIdFromByteLanes) {
  // Character i is added to byte i % 4, lowest byte first, and a lane drops its overflow. In
  // "abcde" the fifth character lands on the first: 0x61 + 0x65 = 0xC6. In the last row 0xFF +
  // 0x02 leaves 0x01 in lane 0, and the next lane stays 0x01 because nothing carries.
  const struct {
    const char* name;
    const char* text;
    uint32_t want;
  } cases[] = {
      {"abc", "abc", 0x00636261u},
      {"empty", "", 0u},
      {"null", nullptr, 0u},
      {"four", "abcd", 0x64636261u},
      {"fifth adds to lane 0", "abcde", 0x646362C6u},  // 0x61 + 0x65
      {"lane wraps alone", "\xff\x01\x01\x01\x02", 0x01010101u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(genDevIdFromPcId(c.text), c.want);
  }
  char printed[16];
  snprintf(printed, sizeof printed, "%08x", genDevIdFromPcId("abc"));
  EXPECT_STREQ(printed, "00636261");
}

namespace {
// tableSource takes no context argument, so a test passes its texts through these two pointers and
// sets them before the identity is read.
const char* s_cpuText = nullptr;
const char* s_boardText = nullptr;
bool tableSource(PanelIdentity which, char* buf, int bufLen) {
  const char* text = which == PanelIdentity::Processor ? s_cpuText : s_boardText;
  if (!text) return false;
  snprintf(buf, static_cast<size_t>(bufLen), "%s", text);
  return true;
}
}  // namespace

TEST(DevIdentity, HeaderWordDecides) {
  // The first line must be the expected header, in upper or lower case, and the value is the line
  // after it with blanks and carriage returns trimmed. Both values are needed: one bad source
  // empties the whole identity.
  const struct {
    const char* name;
    const char* cpu;
    const char* board;
    const char* wantPcId;
  } cases[] = {
      {"both good", "ProcessorId  \r\r\nBFEBFBFF000906EA  \r\r\n", "UUID  \r\nC0FFEE00-1111-2222-3333-444455556666\r\n",
       "BFEBFBFF000906EA-C0FFEE00-1111-2222-3333-444455556666"},
      {"header case ignored", "processorid\nABC\n", "uuid\nXYZ\n", "ABC-XYZ"},
      {"wrong cpu header", "Processor\nABC\n", "UUID\nXYZ\n", ""},
      {"wrong board header", "ProcessorId\nABC\n", "Serial\nXYZ\n", ""},
      {"no value", "ProcessorId\n", "UUID\nXYZ\n", ""},
      {"source fails", nullptr, "UUID\nXYZ\n", ""},
      {"empty output", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_cpuText = c.cpu;
    s_boardText = c.board;
    PanelPlatform_setIdentitySource(tableSource);
    char pcId[128];
    std::memset(pcId, 0xab, sizeof pcId);
    const bool ok = getPcId(pcId);
    EXPECT_EQ(ok, c.wantPcId[0] != '\0');
    EXPECT_STREQ(pcId, c.wantPcId);
    if (!ok) {
      char printed[16];
      snprintf(printed, sizeof printed, "%08x", genDevIdFromPcId(pcId));
      EXPECT_STREQ(printed, "00000000");
    }
  }
  // Without this, the next test would still read tableSource instead of its files.
  PanelPlatform_setIdentitySource(nullptr);
}

TEST(DevIdentity, DefaultSourceReadsMachineIdAndDmi) {
  QTemporaryDir dir;
  const QString mid = dir.filePath("machine-id");
  const QString uuid = dir.filePath("product_uuid");
  writeAll(mid, "0123456789abcdef0123456789abcdef\n");
  writeAll(uuid, "4c4c4544-0042-3510-8052-b4c04f4e4d32\n");
  PanelPlatform_setIdentityFiles(mid.toLocal8Bit().constData(), uuid.toLocal8Bit().constData(),
                                 dir.filePath("none").toLocal8Bit().constData());
  char pcId[128];
  ASSERT_TRUE(getPcId(pcId));
  EXPECT_STREQ(pcId, "0123456789abcdef0123456789abcdef-4c4c4544-0042-3510-8052-b4c04f4e4d32");

  // No readable DMI: the machine id stands in for the board.
  PanelPlatform_setIdentityFiles(nullptr, dir.filePath("gone").toLocal8Bit().constData(), nullptr);
  // The first argument was nullptr and yet the machine id is still read, so a null path keeps the
  // one set before. With the board file gone, the machine id appears twice.
  ASSERT_TRUE(getPcId(pcId));
  EXPECT_STREQ(pcId, "0123456789abcdef0123456789abcdef-0123456789abcdef0123456789abcdef");

  // Nothing readable at all: empty identity.
  PanelPlatform_setIdentityFiles(dir.filePath("gone").toLocal8Bit().constData(), nullptr, nullptr);
  // Without the machine id there is nothing to stand in for the board either, so getPcId fails and
  // clears the text left by the previous call.
  EXPECT_FALSE(getPcId(pcId));
  EXPECT_STREQ(pcId, "");
  PanelPlatform_setIdentityFiles("/etc/machine-id", "/sys/class/dmi/id/product_uuid", "/sys/class/dmi/id/board_serial");
}

TEST(DevKoFile, IndentedLayout) {
  // The whole text is compared, so the four-space indent, the member order, the quoted rate and
  // the final newline are part of the file format.
  EXPECT_EQ(Dev_koText(0xC0A8010Au, 48000).toStdString(),
            "{\n    \"ip\": \"192.168.1.10\",\n    \"sampleRate\": \"48000\"\n}\n");
}

TEST(DevKoFile, RoundTrip) {
  QTemporaryDir dir;
  Dev dev;
  dev.pathKo = dir.filePath("_ko");
  dev.ip = 0x0A000001u;
  dev.sampleRate = 96000;
  ASSERT_TRUE(Dev_saveToFile(dev));
  EXPECT_EQ(readAll(dev.pathKo), "{\n    \"ip\": \"10.0.0.1\",\n    \"sampleRate\": \"96000\"\n}\n");
  Dev back;
  back.pathKo = dev.pathKo;
  Dev_readFromFile(back);
  EXPECT_EQ(back.ip, 0x0A000001u);
  EXPECT_EQ(back.sampleRate, 96000);
}

TEST(DevKoFile, ReadCases) {
  const struct {
    const char* name;
    const char* content;
    uint32_t wantIp;
    int wantRate;
    bool wantLogged;
  } cases[] = {
      {"strings", "{\"ip\":\"1.2.3.4\",\"sampleRate\":\"48000\"}", 0x01020304u, 48000, false},
      {"rate as number", "{\"ip\":\"1.2.3.4\",\"sampleRate\": 48000}", 0x01020304u, 0, false},
      {"ip as number", "{\"ip\":16909060,\"sampleRate\":\"44100\"}", 0u, 44100, false},
      {"rate not numeric", "{\"ip\":\"1.2.3.4\",\"sampleRate\":\"fast\"}", 0x01020304u, 0, false},
      {"members missing", "{}", 0u, 0, false},
      {"not json", "ip=1.2.3.4", 0u, 0, true},
      {"empty file", "", 0u, 0, true},
      {"array", "[\"1.2.3.4\"]", 0u, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    Dev dev;
    dev.pathKo = dir.filePath("_ko");
    // 77 is no expected value in the table, so a field left untouched would show up.
    dev.ip = 77;
    dev.sampleRate = 77;
    writeAll(dev.pathKo, c.content);
    CapturedLog log;
    Dev_readFromFile(dev);
    EXPECT_EQ(dev.ip, c.wantIp);
    EXPECT_EQ(dev.sampleRate, c.wantRate);
    EXPECT_EQ(log.contains("file=panel/Dev func=Dev_readFromFile line="), c.wantLogged) << log.text();
  }
}

TEST(DevKoFile, MissingFileLeavesRecord) {
  QTemporaryDir dir;
  Dev dev;
  dev.pathKo = dir.filePath("_ko");
  dev.ip = 5;
  dev.sampleRate = 6;
  CapturedLog log;
  // Unlike a damaged file, an absent one changes neither field and logs nothing, so the caller
  // keeps what it set beforehand.
  Dev_readFromFile(dev);
  EXPECT_EQ(dev.ip, 5u);
  EXPECT_EQ(dev.sampleRate, 6);
  EXPECT_EQ(log.text(), "");
}

TEST(DevFiles, HelpersAndMessages) {
  QTemporaryDir dir;
  const QByteArray path = dir.filePath("f").toLocal8Bit();
  const QByteArray missing = dir.filePath("missing").toLocal8Bit();
  const QByteArray noDir = dir.filePath("no/such/dir/f").toLocal8Bit();

  EXPECT_EQ(file_getSize(missing.constData()), -1);
  {
    CapturedLog log;
    EXPECT_EQ(file_allocBufAndRead(missing.constData()), nullptr);
    EXPECT_EQ(log.text(), "=== error: open file fail, filePath=" + missing.toStdString() + " \n");
  }
  {
    CapturedLog log;
    EXPECT_FALSE(file_write(noDir.constData(), "x", 1));
    EXPECT_EQ(log.text(), "=== error: open file fail, filePath=" + noDir.toStdString() + " \n");
  }
  const char data[] = {'a', '\0', 'b'};
  ASSERT_TRUE(file_write(path.constData(), data, 3));
  EXPECT_EQ(file_getSize(path.constData()), 3);
  int64_t size = 0;
  char* buf = file_allocBufAndRead(path.constData(), &size);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(std::memcmp(buf, data, 3), 0);
  // This lies one byte past the file's size, so the buffer must be larger than the file for its
  // content to be usable as text.
  EXPECT_EQ(buf[3], '\0');
  file_checkAndFreeBuf(buf);
  // Replacing with nothing leaves an empty file, read back as "".
  ASSERT_TRUE(file_write(path.constData(), "", 0));
  buf = file_allocBufAndRead(path.constData());
  ASSERT_NE(buf, nullptr);
  EXPECT_STREQ(buf, "");
  file_checkAndFreeBuf(buf);
  // Null is accepted, so a caller can free after a failed read without a check.
  file_checkAndFreeBuf(nullptr);
}

TEST(DevPaths, DataFolderIsASetting) {
  qunsetenv("SONVEX_DATA_DIR");
  EXPECT_EQ(panel_dataDir(), QStringLiteral("/var/lib/SonvexNetSndCard"));
  panel_setDataDir("/tmp/x");
  EXPECT_EQ(panel_koPath(), QStringLiteral("/tmp/x/_ko"));
  EXPECT_EQ(panel_routePath(), QStringLiteral("/tmp/x/_route"));
  // The environment wins over panel_setDataDir and is looked up on use, since a change made after
  // the setter takes effect at once.
  qputenv("SONVEX_DATA_DIR", "/tmp/y");
  EXPECT_EQ(panel_koPath(), QStringLiteral("/tmp/y/_ko"));
  qunsetenv("SONVEX_DATA_DIR");
  panel_setDataDir("/var/lib/SonvexNetSndCard");
}

class DevDriverTest : public ::testing::Test {
 protected:
  // An ASSERT that fails in SetUp skips the test body, which would otherwise use controls that
  // were never found.
  void SetUp() override { ASSERT_TRUE(fake.loaded()) << "fake driver library missing"; }
  FakeDriverLib fake;
  QTemporaryDir dir;
};

TEST_F(DevDriverTest, InitWithoutFileGivesDriverZeros) {
  // Begins in status 2, in which the fake refuses settings, so Dev_init has to send 9 first.
  fake.reset(2, 8, 96000, "10.0.0.9");
  s_cpuText = "ProcessorId\nP1\n";
  s_boardText = "UUID\nB1\n";
  PanelPlatform_setIdentitySource(tableSource);
  Dev dev;
  Dev_init(dev, dir.filePath("_ko"));
  PanelPlatform_setIdentitySource(nullptr);
  // The order is fixed: 9, then the settings, which are zeros as there is no file, then four
  // reads. dev therefore ends up with what the driver reports, not with what was sent.
  EXPECT_EQ(fake.log(),
            "tavAudio 9\ntavAudio 5 0.0.0.0\ntavAudio 52 0 0 0 0\ntavAudio 54 0\ntavAudio 56 0\n"
            "tavAudio 11p\ntavAudio 51p\ntavAudio 53p\ntavAudio 4p\n");
  EXPECT_EQ(dev.status, 0);
  EXPECT_EQ(dev.chNum, 0);
  EXPECT_EQ(dev.sampleRate, 96000);  // the driver keeps its rate: 0 is refused
  EXPECT_EQ(dev.ip, 0u);
  EXPECT_STREQ(dev.pcId, "P1-B1");
  EXPECT_EQ(dev.pathKo, dir.filePath("_ko"));
}

TEST_F(DevDriverTest, ReadKoWithoutAnswers) {
  fake.setSilent(true);
  Dev dev;
  Dev_readKo(dev);
  EXPECT_EQ(dev.status, -1);
  EXPECT_EQ(dev.chNum, -1);
  EXPECT_EQ(dev.sampleRate, -1);
  // The failure value -1 seen as an unsigned 32-bit number, which prints as 255.255.255.255.
  EXPECT_EQ(dev.ip, 0xFFFFFFFFu);
}

TEST_F(DevDriverTest, AnswerNumbersUseAutomaticBase) {
  // The number is read right after the pattern, which includes the opening quote, so an extra
  // blank means no match and the given default is returned. A 0x prefix switches to base 16:
  // "0x10" is 16.
  const struct {
    const char* name;
    const char* answer;
    long want;
  } cases[] = {
      {"decimal", "{\"status\":\"2\"}", 2},
      {"hex", "{\"status\":\"0x10\"}", 16},
      {"negative", "{\"status\":\"-3\"}", -3},
      {"missing", "{\"state\":\"2\"}", -1},
      {"spaced pattern is another pattern", "{\"status\": \"2\"}", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dev_answerNumber(c.answer, "\"status\":\"", -1), c.want);
  }
}

TEST_F(DevDriverTest, StartWithSameAddressAndRateLeavesFileUntouched) {
  fake.reset(0, 2, 48000, "10.0.0.2");
  Dev dev;
  dev.pathKo = dir.filePath("_ko");
  Dev_readKo(dev);
  const std::string record = Dev_koText(0x0A000002u, 48000).toStdString();
  // The same text a save would produce, so the content alone couldn't reveal a needless write; the
  // inode can.
  writeAll(dev.pathKo, record);
  const ino_t before = inodeOf(dev.pathKo);
  // The channel count comes from dev, not from an argument of Dev_start, and is sent as "52 16 16
  // 0 0".
  dev.chNum = 16;
  EXPECT_TRUE(Dev_start(dev, 0x0A000002u, 48000));
  EXPECT_EQ(dev.status, 2);
  EXPECT_EQ(dev.chNum, 16);
  EXPECT_EQ(readAll(dev.pathKo), record);
  EXPECT_EQ(inodeOf(dev.pathKo), before);
  // The first four lines come from Dev_readKo. After 9 and the settings, two 12 commands take the
  // status from 0 through 1 to 2, and a final round of reads fills dev.
  EXPECT_EQ(fake.log(),
            "tavAudio 11p\ntavAudio 51p\ntavAudio 53p\ntavAudio 4p\n"
            "tavAudio 9\ntavAudio 5 10.0.0.2\ntavAudio 52 16 16 0 0\ntavAudio 54 48000\ntavAudio 56 48\n"
            "tavAudio 12\ntavAudio 12\ntavAudio 11p\ntavAudio 51p\ntavAudio 53p\ntavAudio 4p\n");
}

TEST_F(DevDriverTest, StartWithNewAddressSavesWhatTheDriverReports) {
  fake.reset(0, 2, 48000, "10.0.0.2");
  Dev dev;
  dev.pathKo = dir.filePath("_ko");
  Dev_readKo(dev);
  dev.chNum = 2;
  Dev_start(dev, 0x0A000003u, 96000);
  EXPECT_EQ(dev.status, 2);
  EXPECT_EQ(dev.ip, 0x0A000003u);
  EXPECT_EQ(dev.sampleRate, 96000);
  EXPECT_EQ(readAll(dev.pathKo), "{\n    \"ip\": \"10.0.0.3\",\n    \"sampleRate\": \"96000\"\n}\n");
}

// Whatever the record said before (the window and the restart task set
// dev.ip to the new address before the start), the file ends up holding
// what the driver runs with.
TEST_F(DevDriverTest, EveryStartLeavesTheRunningAddressAndRateInTheFile) {
  const struct {
    const char* name;
    const char* fileBefore;  // nullptr: no file
    bool presetIp;           // dev.ip set to the new address before the start
    uint32_t startIp;
    int startRate;
  } cases[] = {
      {"new address set by the caller first", "{\n    \"ip\": \"10.0.0.2\",\n    \"sampleRate\": \"48000\"\n}\n", true,
       0x0A000003u, 48000},
      {"new address and rate set by the caller first", "{\n    \"ip\": \"10.0.0.2\",\n    \"sampleRate\": \"48000\"\n}\n", true,
       0x0A000003u, 96000},
      {"file missing, the driver already on the address", nullptr, false, 0x0A000002u, 48000},
      {"file damaged, the driver already on the address", "{broken", false, 0x0A000002u, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir d;
    fake.reset(0, 2, 48000, "10.0.0.2");
    Dev dev;
    dev.pathKo = d.filePath("_ko");
    if (c.fileBefore) writeAll(dev.pathKo, c.fileBefore);
    Dev_readKo(dev);
    dev.chNum = 2;
    // dev.ip then already equals the requested address, so comparing those two can't reveal that
    // the file is out of date; it still says 10.0.0.2.
    if (c.presetIp) dev.ip = c.startIp;
    ASSERT_TRUE(Dev_start(dev, c.startIp, c.startRate));
    EXPECT_EQ(readAll(dev.pathKo), Dev_koText(c.startIp, c.startRate).toStdString());
  }
}

TEST_F(DevDriverTest, FailedStartNamesTheStepAndWhatTheDriverReports) {
  const struct {
    const char* name;
    bool silent;
    bool refuseStart;
    const char* why;
  } cases[] = {
      {"no answers", true, false,
       "tavAudio 9: no answer (the engine does not answer; engine address 255.255.255.255, not 10.0.0.3; engine rate -1 Hz, not "
       "96000 Hz; engine channels -1, not 2)"},
      {"steps refused", false, true, "tavAudio 12: {\"result\":\"fail\"} (engine status 0, not running (2))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir d;
    fake.reset(0, 2, 48000, "10.0.0.2");
    // Both switches are set after reset, which clears them.
    fake.setSilent(c.silent);
    fake.setRefuseStart(c.refuseStart);
    Dev dev;
    dev.pathKo = d.filePath("_ko");
    dev.chNum = 2;
    QString why;
    EXPECT_FALSE(Dev_start(dev, 0x0A000003u, 96000, &why));
    // The text names the first failing step, then lists where the reported values differ from the
    // wanted ones. With no answers the reads give -1, hence the address 255.255.255.255. With
    // refused steps, the address, rate and channels were already accepted, so the status alone is
    // listed.
    EXPECT_EQ(why.toStdString(), c.why);
    EXPECT_EQ(readAll(dev.pathKo), "<missing>");
  }
}

TEST_F(DevDriverTest, FailedStartSavesNothingAndLogs) {
  fake.reset(0, 2, 48000, "10.0.0.2");
  fake.setRefuseStart(true);
  Dev dev;
  dev.pathKo = dir.filePath("_ko");
  CapturedLog log;
  // The fake takes the new address and rate before it refuses 12, so a save made too early would
  // leave a file behind.
  Dev_start(dev, 0x0A000003u, 96000);
  EXPECT_EQ(dev.status, 0);
  EXPECT_EQ(readAll(dev.pathKo), "<missing>");
  EXPECT_TRUE(log.contains("file=panel/Dev func=Dev_start line=")) << log.text();
}

TEST_F(DevDriverTest, StopReadsBack) {
  fake.reset(2, 4, 48000, "10.0.0.2");
  Dev dev;
  CapturedLog log;
  Dev_stop(dev);
  EXPECT_EQ(dev.status, 0);
  // Comes from the read after the stop, as this test never gives dev a channel count.
  EXPECT_EQ(dev.chNum, 4);
  EXPECT_EQ(fake.log(), "tavAudio 9\ntavAudio 11p\ntavAudio 51p\ntavAudio 53p\ntavAudio 4p\n");
  EXPECT_FALSE(log.contains("func=Dev_stop"));
}
