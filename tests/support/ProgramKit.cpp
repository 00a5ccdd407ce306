/*
 * Runs the built programs inside a NetnsLab and talks to them from the test's process.
 * EngineProcess and RouteDaemon compose a shell command, start it through the lab and keep its PID
 * until stop; whether a program is up is judged by polling its answers, log or file with
 * Kit_waitUntil. Engine requests go over a Unix socket in the run directory, which is reached by
 * path across network namespaces, while RouteClient needs a UDP socket created inside its host.
 * LabCards joins these into several cards and one controller.
 */
#include "support/ProgramKit.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "ipc/ControlChannel.h"
#include "support/Netns.h"

namespace {

using Clock = std::chrono::steady_clock;
const char* const SUCC_MEMBER = R"("result":"succ")";
// Serves as both the client's own port and the port it sends to.
constexpr uint16_t ROUTE_PORT = 9995;

void removeTree(const std::string& dir) {
  if (dir.empty()) return;
  const std::string cmd = "rm -rf '" + dir + "'";
  const int rc = std::system(cmd.c_str());
  (void)rc;
}

}  // namespace

// ---------------------------------------------------------------- the build

const std::string& Kit_buildDir() {
  static const std::string dir = KIT_BUILD_DIR;
  return dir;
}

std::string Kit_inBuild(const std::string& relative) { return Kit_buildDir() + "/" + relative; }

const std::string& Kit_audioExe() {
  static const std::string exe = KIT_AUDIO_EXE;
  return exe;
}

const std::string& Kit_routeExe() {
  static const std::string exe = KIT_ROUTE_EXE;
  return exe;
}

std::string Kit_alsaConfigEnv() {
  return "ALSA_CONFIG_PATH=" + Kit_inBuild("alsa/alsa-base.conf") + ":" + Kit_inBuild("alsa/sonvex.conf");
}

bool Kit_haveProgram(const std::string& program) {
  // The shell's own PATH lookup decides; only the exit status is used.
  return std::system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

// ---------------------------------------------------------------- text, files, time

std::string Kit_readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Kit_writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

int Kit_count(const std::string& text, const std::string& s) {
  int n = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" stands twice
  // in "aaa".
  for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
  return n;
}

long Kit_member(const std::string& answer, const std::string& key) {
  const size_t at = answer.find("\"" + key + "\":\"");
  // The 4 covers the quote before the key and the three characters between key and value. In
  // {"rate":"48000"} the match is at 1, and 1 + 4 + 4 = 9 is the first digit. Text that is not a
  // number reads as 0.
  return at == std::string::npos ? -1 : std::strtol(answer.c_str() + at + key.size() + 4, nullptr, 10);
}

long Kit_perfMax(const std::string& answer, const std::string& key) {
  const size_t at = answer.find("\"" + key + "\"");
  // Takes the first "max" after the key, so the key's own object must have one. The 7 below is the
  // length of "max":" with its quotes.
  const size_t max = at == std::string::npos ? at : answer.find("\"max\":\"", at);
  return max == std::string::npos ? -1 : std::strtol(answer.c_str() + max + 7, nullptr, 10);
}

bool Kit_waitUntil(const std::function<bool()>& holds, int maxMs, int stepMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(maxMs);
  while (Clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  // One last check after the deadline catches a state reached during the final sleep. It also
  // means that a maxMs of 0 still checks once.
  return holds();
}

KitDir::KitDir(const std::string& tag, const std::string& under) {
  if (tag.empty()) return;
  std::string tmpl = under + "/" + tag + "-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl is the real name afterwards. path is set only on
  // success, which keeps the destructor from removing anything else.
  if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
}

KitDir::~KitDir() { removeTree(path); }

// ---------------------------------------------------------------- the engine

std::string Kit_ask(const std::string& runDir, const std::string& request) {
  char answer[CONTROL_BUF_BYTES];
  const std::string path = runDir + "/" + CONTROL_SOCKET_NAME;
  const int n = ControlChannel_exchange(path.c_str(), request.c_str(), answer, sizeof answer);
  return n < 0 ? "" : std::string(answer, static_cast<size_t>(n));
}

std::string Kit_askWhenUp(const std::string& runDir, const std::string& request, int maxMs) {
  std::string answer;
  // The condition stores each answer as it tests it, so the one that ended the wait is the one
  // returned.
  Kit_waitUntil([&] { return !(answer = Kit_ask(runDir, request)).empty(); }, maxMs, 10);
  return answer;
}

namespace {

// A SOCK_SEQPACKET socket bound to path; -1 when it could not be.
int boundUnixSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind creates the socket file and fails when path already exists.
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

bool Kit_staleSocket(const std::string& path) {
  const int fd = boundUnixSocket(path);
  if (fd < 0) return false;
  // Closing does not unlink the path, so the socket file stays behind with no listener.
  close(fd);
  return true;
}

int Kit_hungSocket(const std::string& path) {
  const int fd = boundUnixSocket(path);
  // The kernel completes connections up to the backlog without an accept, so a client can connect
  // and then gets no answer.
  if (fd >= 0 && listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

EngineProcess::EngineProcess(NetnsLab& lab, int host, const std::string& tag, const std::string& under)
    : lab_(lab), host_(host), folder_(tag, under) {
  runDir_ = folder_.path + "/run";
  logPath_ = folder_.path + "/engine.log";
}

// Runs before folder_ is destroyed, so the process has ended by the time its run directory and log
// are removed.
EngineProcess::~EngineProcess() { stop(SIGTERM, 3000); }

bool EngineProcess::launch(bool waitUp) {
  // Without a folder runDir_ would be "/run", the machine's own directory, so nothing is started.
  if (folder_.path.empty()) return false;
  const std::string pre = env.empty() ? "" : env + " ";
  const std::string more = args.empty() ? "" : " " + args;
  // exec replaces the shell with the engine, so no shell is left between them. env and args go in
  // as shell text: a value with spaces needs its own quotes.
  pid_ = lab_.start(host_, pre + "exec " + Kit_audioExe() + " --run-dir " + runDir_ + more, logPath_);
  if (pid_ <= 0) return false;
  // Up means that a request succeeds, not just that the socket exists; the wait ends after 20 s.
  return !waitUp ||
         Kit_waitUntil([&] { return ask(R"({"ops":"getSampleRate"})").find(SUCC_MEMBER) != std::string::npos; }, 20000,
                       10);
}

std::string EngineProcess::start(const EngineSetup& s) {
  if (!launch()) return "the engine did not start or answer";
  return setUp(s);
}

std::string EngineProcess::setUp(const EngineSetup& s) const {
  return Kit_setUp([this](const std::string& r) { return ask(r); }, s, address());
}

int EngineProcess::stop(int sig, int graceMs) {
  if (pid_ <= 0) return -1;
  const int rc = lab_.stop(pid_, sig, graceMs);
  // Forgetting the PID makes a second stop, such as the destructor's after a test's own, return -1
  // without signalling.
  pid_ = -1;
  return rc;
}

std::string EngineProcess::logOnce(const std::string& mark, int maxMs) const {
  std::string out;
  // The whole log is read again at each try, and out keeps the last reading, with or without mark.
  Kit_waitUntil([&] { return (out = log()).find(mark) != std::string::npos; }, maxMs, 10);
  return out;
}

std::string EngineProcess::socket() const { return runDir_ + "/" + CONTROL_SOCKET_NAME; }

std::string EngineProcess::address() const { return lab_.address(host_); }

// ---------------------------------------------------------------- the daemon

RouteDaemon::RouteDaemon(NetnsLab& lab, int host, const std::string& runDir, const std::string& folder)
    : lab_(lab), host_(host), runDir_(runDir), own_(folder.empty() ? "sx-route" : "", folder.empty() ? "/tmp" : "") {
  // With a folder given, own_ was built from an empty tag and neither makes nor removes one: the
  // folder stays its owner's.
  folder_ = folder.empty() ? own_.path : folder;
  logPath_ = folder_ + "/route.log";
}

RouteDaemon::~RouteDaemon() { stop(SIGKILL, 2000); }

bool RouteDaemon::start(const RouteSetup& s, int maxMs) {
  filePath_ = s.filePath.empty() ? folder_ + "/_route" : s.filePath;
  std::string cmd = "SONVEX_RUN_DIR=" + runDir_ + " exec " + Kit_routeExe() +
                    " bindIp=" + (s.bindIp.empty() ? lab_.address(host_) : s.bindIp) + " model=" + s.model +
                    " devId=" + s.devId + " filePath=" + filePath_;
  for (const std::string& w : s.more) cmd += " " + w;
  pid_ = lab_.start(host_, cmd, logPath_);
  if (pid_ <= 0) return false;
  // A maxMs of 0 or less skips the wait, for a test that watches the start itself.
  if (maxMs <= 0) return true;
  // A missing and an empty file both read as "", so the daemon counts as up once the file has
  // text. A file filled beforehand passes at once.
  if (s.upWhenLogSays.empty()) return Kit_waitUntil([&] { return !Kit_readFile(filePath_).empty(); }, maxMs);
  return Kit_waitUntil([&] { return log().find(s.upWhenLogSays) != std::string::npos; }, maxMs, 20);
}

int RouteDaemon::stop(int sig, int graceMs) {
  if (pid_ <= 0) return -1;
  const int rc = lab_.stop(pid_, sig, graceMs);
  pid_ = -1;
  return rc;
}

RouteClient::RouteClient(NetnsLab& lab, int host) {
  // A socket belongs to the namespace it was created in, so it can be used from the test's thread
  // afterwards. If the host cannot be entered, fd_ stays -1 and ok() is false.
  lab.runIn(host, [&] {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ROUTE_PORT);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  });
}

RouteClient::~RouteClient() {
  if (fd_ >= 0) close(fd_);
}

void RouteClient::drain() const {
  char buf[2048];
  // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop.
  while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

std::string RouteClient::ask(uint32_t ip, const std::string& text, int waitMs) const {
  drain();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ROUTE_PORT);
  to.sin_addr.s_addr = htonl(ip);
  if (sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return "";
  // An answer is expected to repeat the request up to its last character and go on from there: for
  // "abc}" the prefix is "abc", and "abc,1}" matches. text must therefore not be empty.
  const std::string prefix = text.substr(0, text.size() - 1);
  const auto end = Clock::now() + std::chrono::milliseconds(waitMs);
  while (Clock::now() < end) {
    pollfd p{fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // A timeout or error returns to the loop's deadline check. Datagrams with another beginning
    // are dropped below, and the wait goes on with the time that is left.
    if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) continue;
    char buf[2048];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) continue;
    std::string a(buf, static_cast<size_t>(n));
    if (a.rfind(prefix, 0) == 0) return a;
  }
  return "";
}

// ---------------------------------------------------------------- cards

LabCards::LabCards(NetnsLab& lab, int count, const std::string& tag) {
  for (int c = 0; c < count; ++c) {
    // The engine is made first because the daemon takes its run directory and folder.
    engines_.push_back(std::make_unique<EngineProcess>(lab, c, tag));
    routes_.push_back(std::make_unique<RouteDaemon>(lab, c, engines_.back()->runDir(), engines_.back()->folder()));
  }
  // The controller sits in host number count, so the lab needs count + 1 hosts: two cards use
  // hosts 0 and 1, the controller host 2.
  controller_ = std::make_unique<RouteClient>(lab, count);
}

LabCards::~LabCards() {
  // The daemons keep their logs in the engines' folders, so they end before the engines remove
  // those.
  routes_.clear();
  engines_.clear();
}
