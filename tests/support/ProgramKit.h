// Tests that start the build's programs: where the programs are, a folder of
// the test's own, waiting for a state (bounded, judged by the state, never by
// a sleep), files and answers read as text, control requests to an engine,
// and an engine (SonvexAudio) or a daemon (SonvexRoute) started in a host of
// a NetnsLab with the defaults most tests use, which a test overrides.
//
//   NetnsLab lab(1, "xyz");
//   EngineProcess engine(lab, 0);
//   EngineSetup s;
//   s.phyRx = s.phyTx = 8;
//   ASSERT_EQ(engine.start(s), "") << engine.log();   // counts, address, two steps
//   RouteDaemon route(lab, 0, engine.runDir());
//   ASSERT_TRUE(route.start({.devId = "dUvuZuze-00000001"})) << route.log();
//   EXPECT_EQ(engine.ask(R"({"ops":"getLinkOffset"})"), ...);
//
// Everything runs on the test's own thread; the programs run in the lab's
// namespaces, so nothing they open reaches the machine's network. An engine
// in this process instead: support/EngineOnFake.h (no socket) and
// support/EngineServer.h (behind a real control socket).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/EngineSetup.h"

class NetnsLab;

// ---------------------------------------------------------------- the build

// The build tree this test was built in, compiled in: a test finds the
// programs of its own build however it is run (ctest or by hand).
const std::string& Kit_buildDir();
// A file of the build tree: Kit_inBuild("alsa/sonvex.conf").
std::string Kit_inBuild(const std::string& relative);
// The programs.
const std::string& Kit_audioExe();  // SonvexAudio
const std::string& Kit_routeExe();  // SonvexRoute
// ALSA_CONFIG_PATH for the build's plugin: the base config and the card's conf.
std::string Kit_alsaConfigEnv();
// Whether program is installed (found in PATH): a test of a peer skips without it.
bool Kit_haveProgram(const std::string& program);

// ---------------------------------------------------------------- text, files, time

// The file's bytes; "" when it cannot be read.
std::string Kit_readFile(const std::string& path);
void Kit_writeFile(const std::string& path, const std::string& text);
// How often s stands in text.
int Kit_count(const std::string& text, const std::string& s);
// The number in "key":"<number>" of a flat answer; -1 when the member is absent.
long Kit_member(const std::string& answer, const std::string& key);
// The "max" of a counter pair ("key":{... "max":"N"}) of a getPerformStats answer; -1 when absent.
long Kit_perfMax(const std::string& answer, const std::string& key);

// Checks holds every stepMs until it is true or maxMs have passed; its last
// value. The bound only ends a broken run: a test states the state it waits
// for, never a time that happens to be enough.
bool Kit_waitUntil(const std::function<bool()>& holds, int maxMs = 10000, int stepMs = 5);

// A folder made for the test (<under>/<tag>-XXXXXX), removed with all in it
// when the test ends, after a failed assertion too. path is "" when it could
// not be made (and for an empty tag: no folder).
struct KitDir {
  explicit KitDir(const std::string& tag, const std::string& under = "/tmp");
  ~KitDir();
  KitDir(const KitDir&) = delete;
  KitDir& operator=(const KitDir&) = delete;
  std::string path;
};

// ---------------------------------------------------------------- the engine

// One request on the control socket of the engine whose run directory is
// runDir; its answer, or "" when none came (no engine, or it did not answer).
std::string Kit_ask(const std::string& runDir, const std::string& request);
// The same, asked again while the engine may still be making its socket
// (until maxMs): its answer, or "" when the engine never answered.
std::string Kit_askWhenUp(const std::string& runDir, const std::string& request, int maxMs = 5000);

// Control sockets (SOCK_SEQPACKET at path) with no engine serving them.
// Stale: bound with nobody listening, as a killed engine leaves it; true
// when the file was made. Hung: listening but never served, as a stuck
// engine holds it; its fd (the test closes it), -1 when it could not be made.
bool Kit_staleSocket(const std::string& path);
int Kit_hungSocket(const std::string& path);

// A SonvexAudio process in host of lab. It gets a folder of its own (under
// /tmp or, for the endpoint tests, /dev/shm) with its run directory and its
// log; the destructor stops it and removes the folder. The lab must outlive it.
class EngineProcess {
 public:
  EngineProcess(NetnsLab& lab, int host, const std::string& tag = "sx-engine", const std::string& under = "/tmp");
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Words before the program (variables: "SONVEX_ENDPOINT_TAP=0") and after
  // "--run-dir DIR" (more options); set before launch.
  std::string env;
  std::string args;

  // Starts the process; with waitUp, waits (bounded) until it answers a
  // request with success. False when it did not start or answer.
  bool launch(bool waitUp = true);
  // launch and the set-up: "" when the engine runs, else what failed.
  std::string start(const EngineSetup& s = {});
  // The set-up on a launched engine (Kit_setUp on this engine's address).
  std::string setUp(const EngineSetup& s = {}) const;
  // Ends it: sig to its process group, SIGKILL after graceMs; its exit status
  // (128 + signal when killed), -1 when it was not running.
  int stop(int sig = 15, int graceMs = 3000);

  std::string ask(const std::string& request) const { return Kit_ask(runDir_, request); }
  std::string askWhenUp(const std::string& request, int maxMs = 5000) const {
    return Kit_askWhenUp(runDir_, request, maxMs);
  }
  std::string log() const { return Kit_readFile(logPath_); }
  // The log once it holds mark (bounded by maxMs); the log as it is then.
  std::string logOnce(const std::string& mark, int maxMs = 10000) const;

  pid_t pid() const { return pid_; }
  const std::string& folder() const { return folder_.path; }
  const std::string& runDir() const { return runDir_; }
  std::string socket() const;
  const std::string& logPath() const { return logPath_; }
  std::string address() const;

 private:
  NetnsLab& lab_;
  int host_;
  KitDir folder_;
  std::string runDir_;
  std::string logPath_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------- the daemon

// The daemon's command line; an empty text is filled with the default.
struct RouteSetup {
  std::string bindIp;  // "" = the host's lab address
  std::string model = "dUvuZuze";
  std::string devId = "dUvuZuze-00000001";
  std::string filePath;           // "" = <folder>/_route
  std::vector<std::string> more;  // further words: "noMcastRx", ...
  // The start is waited for until the log holds this (it has read its engine
  // and its route file and listens); "" = until the route file is there.
  std::string upWhenLogSays = "self: ucastNumRx=";
};

// A SonvexRoute process in host of lab that reaches the engine of runDir;
// its log and route file in folder (a folder of its own when ""). The
// destructor kills it. The lab must outlive it.
class RouteDaemon {
 public:
  RouteDaemon(NetnsLab& lab, int host, const std::string& runDir, const std::string& folder = "");
  ~RouteDaemon();
  RouteDaemon(const RouteDaemon&) = delete;
  RouteDaemon& operator=(const RouteDaemon&) = delete;

  // Starts it and waits (bounded by maxMs) until it is up.
  bool start(const RouteSetup& s = {}, int maxMs = 20000);
  int stop(int sig = 9, int graceMs = 2000);

  std::string log() const { return Kit_readFile(logPath_); }
  const std::string& logPath() const { return logPath_; }
  const std::string& filePath() const { return filePath_; }
  pid_t pid() const { return pid_; }

 private:
  NetnsLab& lab_;
  int host_;
  std::string runDir_;
  KitDir own_;
  std::string folder_;
  std::string logPath_;
  std::string filePath_;
  pid_t pid_ = -1;
};

// A controller's UDP socket in host of lab, bound to the daemons' port 9995
// as a controller's is, for requests to the daemons of the lab.
class RouteClient {
 public:
  RouteClient(NetnsLab& lab, int host);
  ~RouteClient();
  RouteClient(const RouteClient&) = delete;
  RouteClient& operator=(const RouteClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends text to ip (host byte order) port 9995 after dropping older
  // answers; the answer that echoes it, "" when none came within waitMs.
  std::string ask(uint32_t ip, const std::string& text, int waitMs = 1500) const;
  void drain() const;

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------- cards

// Cards on one LAN: in each of the first count hosts of lab an engine and
// its daemon (which shares the engine's folder), neither started; in the
// host after them a controller. The destructor ends the daemons, then the
// engines. The lab must outlive it.
class LabCards {
 public:
  LabCards(NetnsLab& lab, int count, const std::string& tag);
  ~LabCards();
  LabCards(const LabCards&) = delete;
  LabCards& operator=(const LabCards&) = delete;

  EngineProcess& engine(int card) const { return *engines_[static_cast<size_t>(card)]; }
  RouteDaemon& route(int card) const { return *routes_[static_cast<size_t>(card)]; }
  RouteClient& controller() const { return *controller_; }

 private:
  std::vector<std::unique_ptr<EngineProcess>> engines_;
  std::vector<std::unique_ptr<RouteDaemon>> routes_;
  std::unique_ptr<RouteClient> controller_;
};
