#include "myAes67Route/routeImpl_c.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "myAes67Comm/Json.h"
#include "myAes67Comm/SdpJson.h"
#include "myAes67Route/reqKo.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/routeNet.h"

namespace {

constexpr const char* kFile = "myAes67Route/routeImpl_c";

// The load's and the save's helpers report as the operation they work for.
#define LOAD_DIAG() ROUTE_DIAG_OP(kFile, "Dev_initFromFile")
#define SAVE_DIAG() ROUTE_DIAG_OP(kFile, "Dev_saveToFile")
constexpr int32_t kDefaultSampleByteNum = 3;
constexpr int32_t kDefaultDelayUs = 5000;
constexpr int32_t kDefaultDscp = 34;

char s_fileBuf[ROUTE_FILE_BUF_BYTES];  // the text of every save

// ---------------------------------------------------------------- arithmetic

// Float to int32, truncated toward zero and held within the type (a cast of
// an out-of-range float is undefined).
int32_t truncToInt(float v) {
  if (!(v > -2147483520.0f)) return INT32_MIN;  // also NaN
  if (v >= 2147483520.0f) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// ---------------------------------------------------------------- whole-file I/O

// Reads the file at path; the caller frees the text. Null when unreadable.
char* readWholeFile(const char* path, long* size) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    route_printf("=== error: open file fail, filePath=%s \n", path);
    return nullptr;
  }
  long fileSize = -1;
  if (fseek(f, 0, SEEK_END) == 0) fileSize = ftell(f);
  if (fileSize < 0 || fseek(f, 0, SEEK_SET) != 0) {
    route_printf("=== error at: fread(), fread=%ld, but fileSize=%ld \n", 0L, fileSize);
    fclose(f);
    return nullptr;
  }
  char* text = static_cast<char*>(malloc(static_cast<size_t>(fileSize) + 1));
  if (text == nullptr) {
    route_printf("=== error at: malloc(): filePath=%s \n", path);
    fclose(f);
    return nullptr;
  }
  const long got = static_cast<long>(fread(text, 1, static_cast<size_t>(fileSize), f));
  fclose(f);
  if (got != fileSize) {
    route_printf("=== error at: fread(), fread=%ld, but fileSize=%ld \n", got, fileSize);
    free(text);
    return nullptr;
  }
  text[fileSize] = 0;
  *size = fileSize;
  return text;
}

bool writeAll(int fd, const char* data, size_t len, size_t* written) {
  *written = 0;
  while (*written < len) {
    const ssize_t n = write(fd, data + *written, len - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    *written += static_cast<size_t>(n);
  }
  return true;
}

// Makes the rename itself durable.
void syncParentDir(const char* path) {
  char dir[PATH_MAX];
  route_copyText(dir, sizeof dir, path);
  char* slash = strrchr(dir, '/');
  if (slash == dir) {
    dir[1] = 0;
  } else if (slash != nullptr) {
    *slash = 0;
  } else {
    dir[0] = '.';
    dir[1] = 0;
  }
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The text goes to "<path>.tmp" beside the file, is flushed to disk and
// renamed over the file: a crash at any moment leaves the old file or the
// new one, never a cut one. A symbolic link is followed, so the file it
// names is the one replaced.
bool writeWholeFile(const char* path, const char* text, size_t len) {
  char target[PATH_MAX];
  if (realpath(path, target) == nullptr) route_copyText(target, sizeof target, path);
  char tmp[PATH_MAX + 8];
  snprintf(tmp, sizeof tmp, "%s.tmp", target);

  mode_t mode = 0644;
  struct stat old {};
  if (stat(target, &old) == 0) mode = old.st_mode & 07777;

  const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    route_printf("=== error: write file fail, filePath=%s (%s) \n", path, strerror(errno));
    return false;
  }
  fchmod(fd, mode);
  size_t written = 0;
  if (!writeAll(fd, text, len, &written)) {
    route_printf("=== error at: fwrite(), fwrite=%ld, but bufSize=%ld \n", static_cast<long>(written),
                 static_cast<long>(len));
    close(fd);
    unlink(tmp);
    return false;
  }
  if (fsync(fd) != 0) {
    route_printf("=== error at: fsync(), filePath=%s \n", path);
    close(fd);
    unlink(tmp);
    return false;
  }
  close(fd);
  if (rename(tmp, target) != 0) {
    route_printf("=== error at: rename(), filePath=%s \n", path);
    unlink(tmp);
    return false;
  }
  syncParentDir(target);
  return true;
}

// ---------------------------------------------------------------- reading

// Scratch for string values while loading: as long as the file, so any value
// fits before it is cut to its field.
struct Loader {
  const char* text;
  char* scratch;
  size_t scratchCap;
};

// Copies src into dst (cap bytes), cutting a longer text at a character
// boundary of UTF-8 so that a cut name stays valid text.
void copyCut(char* dst, size_t cap, const char* src) {
  if (route_copyText(dst, cap, src)) return;
  size_t n = cap - 1;
  if ((static_cast<unsigned char>(src[n]) & 0xC0u) == 0x80u) {
    // The cut falls inside a character: drop its leading bytes as well.
    while (n > 0 && (static_cast<unsigned char>(dst[n - 1]) & 0xC0u) == 0x80u) --n;
    if (n > 0) --n;
  }
  dst[n] = 0;
}

// Reads member key of obj into the scratch; the value's kind, or a negative
// status. A string arrives as text; a bare number as the int32 it holds.
int32_t readMember(Loader& ld, const char* obj, const char* key) {
  int32_t status = 0;
  ld.scratch[0] = 0;
  Json_readValue(obj, &status, key, ld.scratch, ld.scratchCap);
  return status;
}

bool getString(Loader& ld, const char* obj, const char* key, char* dst, size_t cap) {
  if (readMember(ld, obj, key) != JSON_STRING) return false;
  copyCut(dst, cap, ld.scratch);
  return true;
}

// Integers are decimal (or 0x / 0 prefixed) texts; a bare JSON number is
// taken as the value it holds.
template <typename T, T (*FromText)(const char*)>
bool getNumber(Loader& ld, const char* obj, const char* key, T* v) {
  const int32_t kind = readMember(ld, obj, key);
  if (kind == JSON_STRING) {
    *v = FromText(ld.scratch);
    return true;
  }
  if (kind == JSON_NUMBER) {
    memcpy(v, ld.scratch, sizeof *v);
    return true;
  }
  return false;
}

bool getInt(Loader& ld, const char* obj, const char* key, int32_t* v) {
  return getNumber<int32_t, Json_toInt>(ld, obj, key, v);
}

// Visits the elements of array member key: fn(index, elementText) returns
// false to stop. False when the member is absent or not an array.
template <typename F>
bool forEachElement(const char* text, const char* key, F fn) {
  const char* cursor = text;
  int32_t status = 0;
  int32_t count = 0;
  Json_arrayBegin(&cursor, &status, &count, key);
  if (status < 0) return false;
  for (int32_t k = 0; k < count; ++k) {
    int32_t st = 0;
    const char* start = Json_skipSpace(cursor, nullptr, &st);
    if (st < 0 || start == nullptr || *start == ']' || *start == 0) break;
    if (!fn(k, start)) return true;
    cursor = Json_rawValue(start, &st, nullptr);
    if (st < 0 || cursor == nullptr) break;
  }
  return true;
}

// A string element (names): cut to its field.
bool readStringElement(Loader& ld, const char* element, char* dst, size_t cap) {
  int32_t st = 0;
  ld.scratch[0] = 0;
  Json_readValue(element, &st, nullptr, ld.scratch, ld.scratchCap);
  if (st != JSON_STRING) return false;
  copyCut(dst, cap, ld.scratch);
  return true;
}

// A stored address: read from its first 31 bytes, as every text of the
// file is cut to its field.
uint32_t storedIp(const char* text) {
  char ip[32];
  copyCut(ip, sizeof ip, text);
  return route_ipFromText(ip);
}

// The "sdp" of a stored stream. The file is ours but may have been edited:
// numbers may also be bare JSON numbers, and are kept as far as their
// fields hold them (what the file says stays what is loaded).
bool readSdp(Loader& ld, const char* element, sdpInfo& sdp) {
  const SdpJsonRead how{.object = SdpObject::kAny,
                        .values = SdpValues::kStringsOrNumbers,
                        .field = SdpField::kLowBits,
                        .offset = SdpOffsetRead::kSaturate,
                        .ipFromText = storedIp,
                        .scratch = ld.scratch,
                        .scratchCap = ld.scratchCap};
  return SdpJson_read(element, how, &sdp, nullptr);
}

// Slot values of a stored stream: the first chNum elements, each -1 or a
// channel below limit (others are refused as -1). A longer array is cut to
// the stream's channels.
void readSlots(Loader& ld, const char* element, const char* key, int chNum, int32_t limit,
               int32_t* slots) {
  forEachElement(element, key, [&](int32_t k, const char* e) {
    if (k >= chNum || k >= ROUTE_SDP_MAX_CH_NUM) return false;
    int32_t st = 0;
    ld.scratch[0] = 0;
    Json_readValue(e, &st, nullptr, ld.scratch, ld.scratchCap);
    if (st != JSON_STRING) return true;
    const int32_t v = Json_toInt(ld.scratch);
    slots[k] = v >= 0 && v < limit ? v : -1;
    return true;
  });
}

void freeRtpCh(Dev& dev, int32_t r) {
  memset(dev.rtpChArr[r].srcDevId, 0, ROUTE_TEXT_BYTES);
  dev.rtpChArr[r].srcChId = -1;
}

bool channelListened(const Dev& dev, int32_t r) {
  for (int c = 0; c < dev.chNumRx; ++c)
    if (dev.rxChArr[c] == r) return true;
  return false;
}

// Makes the loaded table keep its invariants: maps only to channels in use,
// channels in use only with a listener, stream slots only with channels in
// use; entries left without a slot are reset (a multicast one after leaving
// its group).
void settleLoadedTable(Dev& dev) {
  for (int c = 0; c < dev.chNumRx; ++c) {
    const int32_t r = dev.rxChArr[c];
    if (r >= 0 && dev.rtpChArr[r].srcChId < 0) dev.rxChArr[c] = -1;
  }
  for (int32_t r = 0; r < dev.chNumRx; ++r)
    if (dev.rtpChArr[r].srcChId >= 0 && !channelListened(dev, r)) freeRtpCh(dev, r);
  for (int i = 0; i < dev.mcastNumRx; ++i) {
    SdpRx& e = dev.mcastArrRx[i];
    if (!SdpRx_isActive(e)) continue;
    for (int32_t& slot : e.rtpChIdArr)
      if (slot >= 0 && dev.rtpChArr[slot].srcChId < 0) slot = -1;
    if (!SdpRx_isActive(e)) {
      libCallUser_mcastJoin(dev.groupSock, e.sdp.dstIp, 0);
      SdpRx_reset(e);
    }
  }
}

bool loadMcastRx(Dev& dev, Loader& ld) {
  bool ok = true;
  forEachElement(ld.text, "mcastArrRx", [&](int32_t, const char* el) {
    int32_t id = -1;
    if (!getInt(ld, el, "id", &id) || id < 0 || id >= dev.mcastNumRx) {
      LOAD_DIAG();
      return true;
    }
    SdpRx& e = dev.mcastArrRx[id];
    sdpInfo sdp;
    if (!readSdp(ld, el, sdp)) {
      ok = false;  // a stored stream without its description ends the load
      return false;
    }
    if (SdpRx_isActive(e)) {  // the same id twice: the first stays
      LOAD_DIAG();
      return true;
    }
    if (!Dev_isMcastIp(sdp.dstIp)) LOAD_DIAG();
    SdpRx_reset(e);
    e.sdp = sdp;
    readSlots(ld, el, "rtpChIdArr", sdp.chNum, dev.chNumRx, e.rtpChIdArr);
    if (!SdpRx_isActive(e)) {
      SdpRx_reset(e);
      return true;
    }
    libCallUser_mcastJoin(dev.groupSock, sdp.dstIp, 1);
    return true;
  });
  return ok;
}

bool loadMcastTx(Dev& dev, Loader& ld) {
  bool ok = true;
  forEachElement(ld.text, "mcastArrTx", [&](int32_t, const char* el) {
    int32_t id = -1;
    if (!getInt(ld, el, "id", &id) || id < 0 || id >= dev.mcastNumTx) {
      LOAD_DIAG();
      return true;
    }
    SdpTx& e = dev.mcastArrTx[id];
    sdpInfo sdp;
    if (!readSdp(ld, el, sdp)) {
      ok = false;
      return false;
    }
    if (SdpTx_isActive(e)) {
      LOAD_DIAG();
      return true;
    }
    // The name identifies the stream (s= of its announcement, clrMcastTx):
    // without one it could be neither announced properly nor deleted.
    char name[ROUTE_TEXT_BYTES];
    if (!getString(ld, el, "name", name, sizeof name) || name[0] == 0) {
      route_printf("waning mcastArrTx id=%d without name, skipped\n", id);
      return true;
    }
    if (!Dev_isMcastIp(sdp.dstIp)) LOAD_DIAG();
    SdpTx_reset(e);
    e.sdp = sdp;
    readSlots(ld, el, "srcChIdArr", sdp.chNum, dev.chNumTx, e.srcChIdArr);
    route_copyText(e.name, sizeof e.name, name);
    Dev_mcastMac(sdp.dstIp, e.dstMac);
    // Stored streams follow a changed host address (without one, the stored
    // source stays so that the stream is not lost at the next save).
    if (dev.ip != 0) e.sdp.srcIp = dev.ip;
    if (!SdpTx_isActive(e)) SdpTx_reset(e);
    return true;
  });
  return ok;
}

void loadNames(Loader& ld, const char* key, char (*names)[ROUTE_TEXT_BYTES], int32_t count) {
  forEachElement(ld.text, key, [&](int32_t k, const char* el) {
    if (k >= count) return false;
    readStringElement(ld, el, names[k], ROUTE_TEXT_BYTES);
    return true;
  });
}

void loadGains(Loader& ld, const char* key, float* gains, int32_t count) {
  forEachElement(ld.text, key, [&](int32_t k, const char* el) {
    if (k >= count) return false;
    char t[64];
    if (readStringElement(ld, el, t, sizeof t)) gains[k] = strtof(t, nullptr);
    return true;
  });
}

void loadMutes(Loader& ld, const char* key, int32_t* mutes, int32_t count) {
  forEachElement(ld.text, key, [&](int32_t k, const char* el) {
    if (k >= count) return false;
    char t[64];
    if (readStringElement(ld, el, t, sizeof t)) mutes[k] = Json_toInt(t) != 0 ? 1 : 0;
    return true;
  });
}

bool driverFormatKnown(const Dev& dev) { return dev.sampleRate > 0 && dev.pFrameNum > 0; }

// Steps 2 to 12 of the load, on a text that has a "name".
bool loadText(Dev& dev, Loader& ld) {
  getString(ld, ld.text, "name", dev.name, sizeof dev.name);

  int32_t v = 0;
  if (!getInt(ld, ld.text, "sampleByteNum", &v)) v = 0;
  dev.sampleByteNum = v >= 1 && v <= 4 ? v : kDefaultSampleByteNum;
  if (dev.sampleByteNum != v) route_printf("waning sampleByteNum=%d correct=%d\n", v, dev.sampleByteNum);

  if (!getInt(ld, ld.text, "delayUs", &v)) v = 0;
  if (driverFormatKnown(dev)) {
    dev.delayUs = Dev_correctDelayUs(v, dev.sampleRate, dev.pFrameNum);
    if (dev.delayUs != v) route_printf("waning delayUs=%d correct=%d\n", v, dev.delayUs);
    if (!reqKo_setLinkOffset(Dev_linkFrames(dev.delayUs, dev.sampleRate, dev.pFrameNum))) LOAD_DIAG();
  } else {
    // No rate or packet size from the driver: nothing to correct against;
    // the stored delay is kept and no link offset is sent.
    dev.delayUs = v;
    LOAD_DIAG();
  }

  if (!getInt(ld, ld.text, "dscp", &dev.dscp)) dev.dscp = kDefaultDscp;
  if (!reqKo_setDscp(dev.dscp)) LOAD_DIAG();

  forEachElement(ld.text, "rxChArr", [&](int32_t, const char* el) {
    int32_t id = -1, rtpChId = -1;
    if (!getInt(ld, el, "id", &id) || !getInt(ld, el, "rtpChId", &rtpChId)) return true;
    if (id < 0 || id >= dev.chNumRx) return true;
    if (rtpChId < -1 || rtpChId >= dev.chNumRx) {
      LOAD_DIAG();  // names no channel of this table
      return true;
    }
    dev.rxChArr[id] = rtpChId;
    return true;
  });

  forEachElement(ld.text, "rtpChArr", [&](int32_t, const char* el) {
    int32_t id = -1, srcChId = -1;
    if (!getInt(ld, el, "id", &id) || id < 0 || id >= dev.chNumRx) return true;
    char srcDevId[ROUTE_TEXT_BYTES];
    if (readMember(ld, el, "srcDevId") != JSON_STRING) return true;
    // A cut id could name another device: such an element is refused.
    if (!route_copyText(srcDevId, sizeof srcDevId, ld.scratch)) {
      LOAD_DIAG();
      return true;
    }
    if (!getInt(ld, el, "srcChId", &srcChId)) return true;
    route_copyText(dev.rtpChArr[id].srcDevId, ROUTE_TEXT_BYTES, srcDevId);
    dev.rtpChArr[id].srcChId = srcChId < 0 ? -1 : srcChId;
    return true;
  });

  if (!loadMcastRx(dev, ld)) return false;
  if (!loadMcastTx(dev, ld)) return false;

  loadNames(ld, "chNameArrRx", dev.chNameArrRx, dev.chNumRx);
  loadNames(ld, "chNameArrTx", dev.chNameArrTx, dev.chNumTx);
  loadNames(ld, "phyChNameArrRx", dev.phyChNameArrRx, dev.phyChNumRx);
  loadNames(ld, "phyChNameArrTx", dev.phyChNameArrTx, dev.phyChNumTx);
  loadGains(ld, "phyGainArrRx", dev.phyGainArrRx, dev.phyChNumRx);
  loadGains(ld, "phyGainArrTx", dev.phyGainArrTx, dev.phyChNumTx);
  loadMutes(ld, "phyMuteArrRx", dev.phyMuteArrRx, dev.phyChNumRx);
  loadMutes(ld, "phyMuteArrTx", dev.phyMuteArrTx, dev.phyChNumTx);
  getString(ld, ld.text, "customStr", dev.customStr, sizeof dev.customStr);

  settleLoadedTable(dev);
  return true;
}

bool createWithDefaults(Dev& dev, const char* defaultName) {
  route_copyText(dev.name, sizeof dev.name, defaultName);
  dev.sampleByteNum = kDefaultSampleByteNum;
  dev.delayUs = kDefaultDelayUs;
  dev.dscp = kDefaultDscp;
  if (!reqKo_setLinkOffset(dev.sampleRate / 1000 * 5)) LOAD_DIAG();
  return Dev_saveToFile(dev);
}

// ---------------------------------------------------------------- writing

struct Writer {
  JsonOut o;
  void str(const char* key, const char* v) { JsonOut_string(o, key, v); }
  void num(const char* key, int32_t v) { JsonOut_int(o, key, v); }
  void gain(float v) {
    char t[32];
    snprintf(t, sizeof t, "%g", static_cast<double>(v));
    str(nullptr, t);
  }
  void beginArr(const char* key) { JsonOut_beginArray(o, key); }
  void endArr() { JsonOut_endArray(o); }
  void beginObj(const char* key) { JsonOut_beginObject(o, key); }
  void endObj() { JsonOut_endObject(o); }
  void sdp(const sdpInfo& s) { SdpJson_write(o, "sdp", s, SdpOffsetText::kUnsigned); }
  void slots(const char* key, const int32_t* v, int n) {
    beginArr(key);
    for (int k = 0; k < n && k < ROUTE_SDP_MAX_CH_NUM; ++k) num(nullptr, v[k]);
    endArr();
  }
  void names(const char* key, const char (*v)[ROUTE_TEXT_BYTES], int32_t n) {
    beginArr(key);
    for (int32_t k = 0; k < n; ++k) str(nullptr, v[k]);
    endArr();
  }
};

int32_t clampCount(int32_t n, int32_t max) { return n < 0 ? 0 : (n > max ? max : n); }

}  // namespace

int32_t Dev_correctDelayUs(int32_t delayUs, int32_t sampleRate, int32_t pFrameNum) {
  // 48000 Hz: usPerFrame = 20.833334f; 4500 us -> 215 frames -> 192 (four
  // packets of 48) -> 192 * 20.833334f = 4000.0002 -> 4000.
  const float usPerFrame = static_cast<float>(1000000.0 / sampleRate);
  int64_t frames = truncToInt(static_cast<float>(delayUs) / usPerFrame);
  frames = frames / pFrameNum * pFrameNum;
  const int64_t minFrames = 4 * static_cast<int64_t>(pFrameNum);  // 64-bit: any driver count
  if (frames < minFrames || frames > sampleRate / 1000 * 18) frames = minFrames;
  return truncToInt(static_cast<float>(frames) * usPerFrame);
}

int32_t Dev_linkFrames(int32_t delayUs, int32_t sampleRate, int32_t pFrameNum) {
  // 5000 us at 48000 Hz: 5000 / 20.833334f = 239.99998f; + 0.1 -> 240.
  const float usPerFrame = static_cast<float>(1000000.0 / sampleRate);
  const float frames = static_cast<float>(delayUs) / usPerFrame;
  const double f = static_cast<double>(frames) + 0.1;
  const int32_t whole = f >= 2147483647.0 ? INT32_MAX : (f <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(f));
  return whole / pFrameNum * pFrameNum;
}

int Dev_loadText(Dev& dev, const char* text, size_t size) {
  // Room for any value of the text, and at least for a number (4 bytes).
  Loader ld{text, static_cast<char*>(malloc(size + 64)), size + 64};
  if (ld.scratch == nullptr) {
    route_printf("=== error at: malloc(): filePath=%s \n", dev.filePath != nullptr ? dev.filePath : "");
    return 0;
  }
  char name[ROUTE_TEXT_BYTES];
  int result = -1;
  if (getString(ld, text, "name", name, sizeof name)) result = loadText(dev, ld) ? 1 : 0;
  free(ld.scratch);
  return result;
}

bool Dev_initFromFile(Dev& dev, const char* defaultName) {
  long size = 0;
  char* text = dev.filePath != nullptr ? readWholeFile(dev.filePath, &size) : nullptr;
  if (text == nullptr) return createWithDefaults(dev, defaultName);
  const int loaded = Dev_loadText(dev, text, static_cast<size_t>(size));
  free(text);
  if (loaded >= 0) return loaded == 1;
  // Not a route file of ours: keep it beside the new one rather than lose it.
  char keep[PATH_MAX + 8];
  snprintf(keep, sizeof keep, "%s.bad", dev.filePath);
  if (size > 0 && rename(dev.filePath, keep) == 0)
    route_printf("=== route file without name kept as %s \n", keep);
  return createWithDefaults(dev, defaultName);
}

long Dev_buildFileText(Dev& dev, char* out, size_t cap) {
  Writer w{JsonOut_open(out, cap)};
  const int32_t chNumRx = clampCount(dev.chNumRx, ROUTE_MAX_CH_NUM);
  const int32_t chNumTx = clampCount(dev.chNumTx, ROUTE_MAX_CH_NUM);
  const int32_t phyRx = clampCount(dev.phyChNumRx, ROUTE_MAX_CH_NUM);
  const int32_t phyTx = clampCount(dev.phyChNumTx, ROUTE_MAX_CH_NUM);
  w.str("name", dev.name);
  w.num("sampleByteNum", dev.sampleByteNum);
  w.num("delayUs", dev.delayUs);
  w.num("dscp", dev.dscp);

  w.beginArr("rxChArr");
  for (int32_t c = 0; c < chNumRx; ++c) {
    if (dev.rxChArr[c] < 0) continue;
    w.beginObj(nullptr);
    w.num("id", c);
    w.num("rtpChId", dev.rxChArr[c]);
    w.endObj();
  }
  w.endArr();

  w.beginArr("rtpChArr");
  for (int32_t j = 0; j < chNumRx; ++j) {
    const RtpCh& ch = dev.rtpChArr[j];
    if (ch.srcChId < 0) continue;
    w.beginObj(nullptr);
    w.num("id", j);
    w.str("srcDevId", ch.srcDevId);
    w.num("srcChId", ch.srcChId);
    w.endObj();
  }
  w.endArr();

  w.beginArr("mcastArrRx");
  for (int32_t i = 0; i < clampCount(dev.mcastNumRx, ROUTE_MAX_MCAST_NUM); ++i) {
    const SdpRx& e = dev.mcastArrRx[i];
    if (!SdpRx_isActive(e)) continue;
    if (!Dev_isMcastIp(e.sdp.dstIp)) SAVE_DIAG();
    w.beginObj(nullptr);
    w.num("id", i);
    w.sdp(e.sdp);
    w.slots("rtpChIdArr", e.rtpChIdArr, e.sdp.chNum);
    w.endObj();
  }
  w.endArr();

  w.beginArr("mcastArrTx");
  for (int32_t i = 0; i < clampCount(dev.mcastNumTx, ROUTE_MAX_MCAST_NUM); ++i) {
    const SdpTx& e = dev.mcastArrTx[i];
    if (!SdpTx_isActive(e) || e.name[0] == 0) continue;
    if (!Dev_isMcastIp(e.sdp.dstIp)) SAVE_DIAG();
    w.beginObj(nullptr);
    w.num("id", i);
    w.sdp(e.sdp);
    w.slots("srcChIdArr", e.srcChIdArr, e.sdp.chNum);
    w.str("name", e.name);
    w.endObj();
  }
  w.endArr();

  w.names("chNameArrRx", dev.chNameArrRx, chNumRx);
  w.names("chNameArrTx", dev.chNameArrTx, chNumTx);
  w.names("phyChNameArrRx", dev.phyChNameArrRx, phyRx);
  w.names("phyChNameArrTx", dev.phyChNameArrTx, phyTx);
  w.beginArr("phyGainArrRx");
  for (int32_t k = 0; k < phyRx; ++k) w.gain(dev.phyGainArrRx[k]);
  w.endArr();
  w.beginArr("phyGainArrTx");
  for (int32_t k = 0; k < phyTx; ++k) w.gain(dev.phyGainArrTx[k]);
  w.endArr();
  w.beginArr("phyMuteArrRx");
  for (int32_t k = 0; k < phyRx; ++k) w.num(nullptr, dev.phyMuteArrRx[k]);
  w.endArr();
  w.beginArr("phyMuteArrTx");
  for (int32_t k = 0; k < phyTx; ++k) w.num(nullptr, dev.phyMuteArrTx[k]);
  w.endArr();
  w.str("customStr", dev.customStr);
  if (!JsonOut_close(w.o)) return -1;
  return static_cast<long>(w.o.len);
}

bool Dev_saveToFile(Dev& dev) {
  if (dev.filePath == nullptr) return false;
  const long len = Dev_buildFileText(dev, s_fileBuf, sizeof s_fileBuf);
  if (len < 0) {
    SAVE_DIAG();
    return false;
  }
  return writeWholeFile(dev.filePath, s_fileBuf, static_cast<size_t>(len));
}
