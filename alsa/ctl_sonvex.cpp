// ALSA control plugin "sonvex": the card "SonvexLink" for alsamixer, amixer
// and the programs that open a control beside a PCM (JACK). Each enabled
// stereo pair has a volume and a switch, left and right:
//   "Out XX Playback Volume/Switch"  the render gain and mute of channels 2k, 2k+1
//   "In XX Capture Volume/Switch"    the capture gain and mute of the same channels
// Volume is the engine's gain in ppm of unity (0 .. 1048576, linear); the
// switch is on when not muted. Values go to SonvexAudio over its control
// socket (setPhyGainRx/Tx, setPhyMuteRx/Tx; read with getAllPhy...). The
// pairs are the endpoint files present in the run directory.
//
// Conf: ctl.x { type sonvex [rundir "/run/sonvex"] } (alsa/PluginConf.h).
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alsa/PluginConf.h"

namespace {

constexpr int kPairs = 32;
constexpr long kUnityPpm = 1048576;
constexpr int kAnswerBytes = 4096;  // the control channel's buffer
enum Kind { kOutVolume, kOutSwitch, kInVolume, kInSwitch, kKinds };

struct SonvexCtl {
  snd_ctl_ext_t ext;
  char runDir[200] = {};
  int pairs[kPairs] = {};  // pair numbers with both endpoint files
  int pairCount = 0;
};

// One request, one answer on the engine's control socket. Returns the
// answer length or -errno.
int exchange(const SonvexCtl* c, const char* request, char* answer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/SonvexAudio.ioCtl", c->runDir) >=
      static_cast<int>(sizeof addr.sun_path))
    return -ENAMETOOLONG;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int n = -EIO;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    n = -errno;
  } else if (send(fd, request, std::strlen(request) + 1, MSG_NOSIGNAL) < 0) {
    n = -errno;
  } else {
    const ssize_t got = recv(fd, answer, kAnswerBytes - 1, 0);
    n = got < 0 ? -errno : static_cast<int>(got);
    if (n >= 0) answer[n] = '\0';
  }
  close(fd);
  return n;
}

bool succeeded(const char* answer) { return std::strstr(answer, "\"result\":\"succ\"") != nullptr; }

// Element ch of the "arr" array of an answer (numbers, quoted or not).
bool arrayValue(const char* answer, int ch, long* value) {
  const char* p = std::strstr(answer, "\"arr\":[");
  if (p == nullptr) return false;
  p += 7;
  for (int i = 0;; ++i) {
    while (*p == ' ' || *p == '"') ++p;
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) return false;
    if (i == ch) {
      *value = v;
      return true;
    }
    p = std::strchr(end, ',');
    if (p == nullptr) return false;
    ++p;
  }
}

void findPairs(SonvexCtl* c) {
  c->pairCount = 0;
  for (int k = 0; k < kPairs; ++k) {
    char out[320], in[320];
    std::snprintf(out, sizeof out, "%s/out_stereo-%02x", c->runDir, k);
    std::snprintf(in, sizeof in, "%s/in_stereo-%02x", c->runDir, k);
    struct stat st {};
    if (stat(out, &st) == 0 && stat(in, &st) == 0) c->pairs[c->pairCount++] = k;
  }
}

// Keys: element index = pair slot * kKinds + kind.
int pairOf(const SonvexCtl* c, snd_ctl_ext_key_t key) { return c->pairs[key / kKinds]; }
Kind kindOf(snd_ctl_ext_key_t key) { return static_cast<Kind>(key % kKinds); }

void nameOf(int pair, Kind kind, char* out, size_t cap) {
  const bool playback = kind == kOutVolume || kind == kOutSwitch;
  const bool volume = kind == kOutVolume || kind == kInVolume;
  std::snprintf(out, cap, "%s %02x %s %s", playback ? "Out" : "In", pair, playback ? "Playback" : "Capture",
                volume ? "Volume" : "Switch");
}

int cbElemCount(snd_ctl_ext_t* ext) {
  auto* c = static_cast<SonvexCtl*>(ext->private_data);
  return c->pairCount * kKinds;
}

int cbElemList(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id) {
  auto* c = static_cast<SonvexCtl*>(ext->private_data);
  if (offset >= static_cast<unsigned>(c->pairCount * kKinds)) return -EINVAL;
  char name[64];
  nameOf(pairOf(c, offset), kindOf(offset), name, sizeof name);
  snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id, name);
  return 0;
}

snd_ctl_ext_key_t cbFindElem(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id) {
  auto* c = static_cast<SonvexCtl*>(ext->private_data);
  const char* want = snd_ctl_elem_id_get_name(id);
  for (int i = 0; i < c->pairCount * kKinds; ++i) {
    char name[64];
    nameOf(pairOf(c, static_cast<snd_ctl_ext_key_t>(i)), kindOf(static_cast<snd_ctl_ext_key_t>(i)), name,
           sizeof name);
    if (std::strcmp(name, want) == 0) return static_cast<snd_ctl_ext_key_t>(i);
  }
  return SND_CTL_EXT_KEY_NOT_FOUND;
}

int cbGetAttribute(snd_ctl_ext_t*, snd_ctl_ext_key_t key, int* type, unsigned int* acc, unsigned int* count) {
  const Kind k = kindOf(key);
  *type = (k == kOutSwitch || k == kInSwitch) ? SND_CTL_ELEM_TYPE_BOOLEAN : SND_CTL_ELEM_TYPE_INTEGER;
  *acc = SND_CTL_EXT_ACCESS_READWRITE;
  *count = 2;  // left, right
  return 0;
}

int cbGetIntegerInfo(snd_ctl_ext_t*, snd_ctl_ext_key_t, long* imin, long* imax, long* istep) {
  *imin = 0;
  *imax = kUnityPpm;
  *istep = 1;
  return 0;
}

const char* getterOf(Kind k) {
  switch (k) {
    case kOutVolume: return "getAllPhyGainRx";
    case kOutSwitch: return "getAllPhyMuteRx";
    case kInVolume: return "getAllPhyGainTx";
    default: return "getAllPhyMuteTx";
  }
}

int cbReadInteger(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  auto* c = static_cast<SonvexCtl*>(ext->private_data);
  const Kind k = kindOf(key);
  char request[64], answer[kAnswerBytes];
  std::snprintf(request, sizeof request, R"({"ops":"%s"})", getterOf(k));
  const int n = exchange(c, request, answer);
  if (n < 0) return n;
  if (!succeeded(answer)) return -EIO;
  for (int side = 0; side < 2; ++side) {
    long v = 0;
    if (!arrayValue(answer, 2 * pairOf(c, key) + side, &v)) return -EIO;
    if (k == kOutSwitch || k == kInSwitch) v = v == 0 ? 1 : 0;  // on = not muted
    value[side] = v < 0 ? 0 : (v > kUnityPpm ? kUnityPpm : v);
  }
  return 0;
}

int cbWriteInteger(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  auto* c = static_cast<SonvexCtl*>(ext->private_data);
  const Kind k = kindOf(key);
  long now[2] = {};
  const int err = cbReadInteger(ext, key, now);
  if (err < 0) return err;
  if (now[0] == value[0] && now[1] == value[1]) return 0;
  for (int side = 0; side < 2; ++side) {
    const int ch = 2 * pairOf(c, key) + side;
    char request[128], answer[kAnswerBytes];
    if (k == kOutVolume || k == kInVolume) {
      const long ppm = value[side] < 0 ? 0 : (value[side] > kUnityPpm ? kUnityPpm : value[side]);
      std::snprintf(request, sizeof request, R"({"ops":"%s","chId":"%d","ppm":"%ld"})",
                    k == kOutVolume ? "setPhyGainRx" : "setPhyGainTx", ch, ppm);
    } else {
      std::snprintf(request, sizeof request, R"({"ops":"%s","chId":"%d","mute":"%d"})",
                    k == kOutSwitch ? "setPhyMuteRx" : "setPhyMuteTx", ch, value[side] != 0 ? 0 : 1);
    }
    const int n = exchange(c, request, answer);
    if (n < 0) return n;
    if (!succeeded(answer)) return -EIO;
  }
  return 1;  // changed
}

int cbReadEvent(snd_ctl_ext_t*, snd_ctl_elem_id_t*, unsigned int*) { return -EAGAIN; }
void cbSubscribeEvents(snd_ctl_ext_t*, int) {}

void cbClose(snd_ctl_ext_t* ext) { delete static_cast<SonvexCtl*>(ext->private_data); }

const snd_ctl_ext_callback_t kCallbacks = [] {
  snd_ctl_ext_callback_t cb{};
  cb.close = cbClose;
  cb.elem_count = cbElemCount;
  cb.elem_list = cbElemList;
  cb.find_elem = cbFindElem;
  cb.get_attribute = cbGetAttribute;
  cb.get_integer_info = cbGetIntegerInfo;
  cb.read_integer = cbReadInteger;
  cb.write_integer = cbWriteInteger;
  cb.subscribe_events = cbSubscribeEvents;
  cb.read_event = cbReadEvent;
  return cb;
}();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) SND_CTL_PLUGIN_DEFINE_FUNC(sonvex) {
  (void)root;
  PluginConf cf{};
  const int bad = PluginConf_read(conf, false, &cf);
  if (bad < 0) return bad;

  auto* c = new SonvexCtl();
  std::snprintf(c->runDir, sizeof c->runDir, "%s", cf.runDir);
  findPairs(c);
  // No engine, or one this user may not ask: no card (errno says which).
  char answer[kAnswerBytes];
  const int n = exchange(c, R"({"ops":"getRtpPause"})", answer);
  if (n < 0) {
    delete c;
    return n == -ENOENT || n == -ECONNREFUSED ? -ENODEV : n;
  }
  c->ext.version = SND_CTL_EXT_VERSION;
  c->ext.card_idx = 0;
  std::snprintf(c->ext.id, sizeof c->ext.id, "SonvexLink");
  std::snprintf(c->ext.driver, sizeof c->ext.driver, "sonvex");
  std::snprintf(c->ext.name, sizeof c->ext.name, "SonvexLink");
  std::snprintf(c->ext.longname, sizeof c->ext.longname, "SonvexLink network sound card");
  std::snprintf(c->ext.mixername, sizeof c->ext.mixername, "SonvexLink");
  c->ext.poll_fd = -1;
  c->ext.callback = &kCallbacks;
  c->ext.private_data = c;
  const int err = snd_ctl_ext_create(&c->ext, name, mode);
  if (err < 0) {
    delete c;
    return err;
  }
  *handlep = c->ext.handle;
  return 0;
}

__attribute__((visibility("default"))) SND_CTL_PLUGIN_SYMBOL(sonvex)

}  // extern "C"
