// The desktop sound servers' tests (PipeWire, WirePlumber, PulseAudio,
// pipewire-pulse): a private desktop (a folder under /dev/shm with its own
// runtime, config and state folders, the variables that point the servers
// and the plugin there), its children, the card's drop-in, and the numbered
// frames played into the card. Everything on the test's own thread. Header
// only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EndpointHarness.h"
#include "support/ProgramKit.h"

using DesktopFrames = std::vector<std::pair<int32_t, int32_t>>;

// The private desktop of a card whose run directory is runDir. The
// destructor ends the children (SIGTERM first: a session script ends its
// servers), then removes the folder; a test whose card must outlive the
// servers calls end() first.
struct DesktopSession {
  KitDir folder;
  const std::string& dir = folder.path;
  std::vector<std::string> env;
  std::deque<Child> children;

  explicit DesktopSession(const std::string& tag) : folder(tag, "/dev/shm") {}
  ~DesktopSession() { end(); }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Ends the children still running.
  void end() {
    for (auto& c : children) {
      if (c.running() && c.waitMs(0) == -1) {
        kill(c.pid, SIGTERM);
        if (c.waitMs(3000) == -1) {
          kill(c.pid, SIGKILL);
          c.waitMs(2000);
        }
      }
    }
  }

  // The desktop's folders and variables for the card of runDir; false when
  // a folder could not be made.
  bool open(const std::string& runDir) {
    if (dir.empty()) return false;
    for (const char* d : {"/rt", "/cfg", "/state"}) {
      if (mkdir((dir + d).c_str(), 0700) != 0) return false;
    }
    env = {"ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:" + Kit_inBuild("alsa/sonvex.conf"),
           "SONVEX_RUN_DIR=" + runDir,
           "XDG_RUNTIME_DIR=" + dir + "/rt",
           "XDG_CONFIG_HOME=" + dir + "/cfg",
           "XDG_STATE_HOME=" + dir + "/state",
           "HOME=" + dir,
           "PIPEWIRE_RUNTIME_DIR=" + dir + "/rt"};
    return true;
  }
  // A child with the desktop's variables, its stderr in <dir>/err-<n>.
  Child& run(const std::vector<std::string>& argv) {
    children.push_back(spawnChild(argv, env, dir + "/err-" + std::to_string(children.size())));
    EXPECT_GT(children.back().pid, 0) << argv[0];
    return children.back();
  }
  // sonvex-pipewire-conf writes the drop-in for the card of runDir: its
  // exit status ("" and 0 when it ran), or its stderr when it failed.
  std::string writeDropIn(const std::string& runDir) {
    Child& g = run({std::string(SONVEX_SOURCE_DIR) + "/contrib/pipewire/sonvex-pipewire-conf", "--run-dir", runDir});
    return g.waitMs(10000) == 0 ? "" : "sonvex-pipewire-conf failed: " + g.stderrText();
  }
};

// A card of chNum render and chNum capture channels served by a FakeEngine
// (realtime where allowed), its run directory in a desktop of its own. The
// destructor ends the desktop's children before the card.
struct DesktopCard {
  DesktopSession desk;
  std::string runDir;
  std::unique_ptr<ShmEndpoints> eps;
  std::unique_ptr<FakeEngine> engine;

  explicit DesktopCard(const std::string& tag) : desk(tag) {}
  ~DesktopCard() { close(); }
  DesktopCard(const DesktopCard&) = delete;
  DesktopCard& operator=(const DesktopCard&) = delete;

  // "" when the card runs and its desktop is set, else what failed.
  std::string open(int chNum) {
    if (desk.dir.empty()) return "no folder for the desktop";
    runDir = desk.dir + "/run";
    if (mkdir(runDir.c_str(), 0750) != 0) return "no run directory";
    eps = std::make_unique<ShmEndpoints>(runDir.c_str());
    eps->setSampleRate(48000);
    if (!eps->registerEndpoints(chNum, chNum)) return "the endpoints were not registered";
    engine = std::make_unique<FakeEngine>(eps.get(), chNum);
    engine->start(realtimeAllowed());
    return desk.open(runDir) ? "" : "no folders for the desktop";
  }
  // The servers end before the card goes.
  void close() {
    desk.end();
    engine.reset();
    eps.reset();
  }
};

// The first of programs that is not installed; "" when all are.
inline std::string Desktop_missing(const std::vector<const char*>& programs) {
  for (const char* p : programs) {
    if (!Kit_haveProgram(p)) return p;
  }
  return "";
}

// The frames a player sends: 24-bit samples in 32, left (n + 1) << 8, right
// its negative, 24000 of them. A 32-bit WAV of them at path, with a tail of
// 4096 silent frames (pw-play 0.3.65 leaves out the file's last partial
// block of 2048 frames: the tail keeps that out of the comparison).
inline DesktopFrames Desktop_writePlayed(const std::string& path) {
  DesktopFrames sent;
  for (int n = 0; n < 24000; ++n) sent.emplace_back((n + 1) << 8, -((n + 1) << 8));
  DesktopFrames file = sent;
  file.resize(sent.size() + 4096, {0, 0});
  writeWav32(path, 48000, file);
  return sent;
}

// How many frames at the start of got equal those of sent.
inline size_t Desktop_samePrefix(const DesktopFrames& got, const DesktopFrames& sent) {
  size_t same = 0;
  while (same < got.size() && same < sent.size() && got[same] == sent[same]) ++same;
  return same;
}
