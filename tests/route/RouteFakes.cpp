#include "RouteFakes.h"

#include <cerrno>
#include <cstring>

#include "myAes67Comm/Json.h"
#include "myAes67Route/routeLog.h"

namespace {

// Of the functions that read these four pointers, logSink alone checks for null. The others need
// their fake to be alive whenever the route code calls them.
LogCapture* s_log = nullptr;
FakeNet* s_net = nullptr;
FakeTasks* s_tasks = nullptr;
FakeDriver* s_driver = nullptr;

void logSink(const char* text, void*) {
  if (s_log != nullptr) s_log->text += text;
}

bool netMembership(int sock, uint32_t group, uint32_t iface, bool join) {
  s_net->memberships.push_back({sock, group, iface, join});
  // The membership is recorded before the result is chosen, so a join refused through failJoin
  // still shows up in the list. Leaves fail as well while failJoin is set.
  return !s_net->failJoin;
}

long netSendTo(int sock, const void* data, size_t len, uint32_t ip, uint16_t port) {
  // srcIp is left out here and keeps its default 0, which tells this call from netSendFrom in the
  // record.
  s_net->sent.push_back({sock, std::string(static_cast<const char*>(data), len), ip, port});
  return static_cast<long>(len);
}

long netSendFrom(int sock, const void* data, size_t len, uint32_t srcIp, uint32_t ip, uint16_t port) {
  s_net->sent.push_back({sock, std::string(static_cast<const char*>(data), len), ip, port, srcIp});
  return static_cast<long>(len);
}

long netRecvFrom(int sock, char* buf, size_t cap, uint32_t* ip, uint16_t* port) {
  // Recorded before the queue is looked at, so a socket that had nothing to give still appears in
  // the order.
  s_net->recvOrder.push_back(sock);
  auto& q = s_net->inbox[sock];
  if (q.empty()) return -1;
  QueuedDatagram d = q.front();
  // The datagram leaves the queue before its size is checked. An overlong one is therefore lost,
  // not offered again, and the caller sees the same -1 as for an empty queue.
  q.erase(q.begin());
  // One byte of the buffer stays free: with a cap of 1500, 1499 bytes pass and 1500 do not. No
  // terminator is written here.
  if (d.data.size() > cap - 1) return -1;
  memcpy(buf, d.data.data(), d.data.size());
  *ip = d.ip;
  *port = d.port;
  return static_cast<long>(d.data.size());
}

void netSleep(uint32_t ms) { s_net->sleptMs += ms; }

const RouteNet kFakeNet = {netMembership, netSendTo, netSendFrom, netRecvFrom, netSleep};

bool handler(const char* name, Dev&, char* buf, long len) {
  s_tasks->calls.push_back({name, static_cast<int>(len), std::string(buf, static_cast<size_t>(len))});
  // A handler name absent from the table counts as false, so by default every handler declines and
  // the dispatch goes on to the next one.
  auto it = s_tasks->handles.find(name);
  return it != s_tasks->handles.end() && it->second;
}

const RouteTasks kFakeTasks = {
    [](Dev& d, char* b, long n, uint32_t, uint16_t) { return handler("level", d, b, n); },
    [](Dev& d, char* b, long n, uint32_t, uint16_t) { return handler("peer", d, b, n); },
    [](Dev& d, char* b, long n, uint32_t, uint16_t) { return handler("json", d, b, n); },
    [](Dev& d, char* b, long n, uint32_t, uint16_t) { return handler("discovery", d, b, n); },
    [](Dev& d, char* b, long n, uint32_t, uint16_t) { return handler("sap", d, b, n); },
    [](Dev&, uint32_t ip, uint16_t port) {
      s_tasks->calls.push_back({"iAmSonvex", port, std::to_string(ip)});
    },
    [](Dev&, const char* devId) { s_tasks->calls.push_back({"whoIsSonvex", 0, devId}); },
    [](Dev&) { s_tasks->calls.push_back({"lookupSources", 0, ""}); },
    [](Dev&, int sdpId) { s_tasks->calls.push_back({"ucastRequest", sdpId, ""}); },
    [](Dev&, int sdpId, bool isDelete) {
      s_tasks->calls.push_back({isDelete ? "sapDelete" : "sapAnnounce", sdpId, ""});
    },
    [](Dev&) { s_tasks->calls.push_back({"syncToKo", 0, ""}); },
};

int driverList(char (*paths)[REQKO_PATH_BYTES], int max) {
  ++s_driver->lookups;
  if (s_driver->listFails) {
    errno = EIO;
    return -1;
  }
  const int n = static_cast<int>(s_driver->sockets.size());
  for (int k = 0; k < n && k < max; ++k) {
    strncpy(paths[k], s_driver->sockets[static_cast<size_t>(k)].c_str(), REQKO_PATH_BYTES - 1);
    paths[k][REQKO_PATH_BYTES - 1] = 0;
  }
  // The full number of sockets is returned even when max cut the copying short, so the result can
  // exceed the number of paths filled in.
  return n;
}

int driverExchange(const char* path, const char* request, char* answer, size_t cap) {
  (void)path;
  // Recorded ahead of the forced failure, so count and withOps include exchanges that returned -1.
  s_driver->requests.push_back(request);
  if (s_driver->exchangeErrno != 0) {
    errno = s_driver->exchangeErrno;
    return -1;
  }
  char ops[128] = {};
  Json_getValue(request, "ops", ops, sizeof ops);
  auto it = s_driver->answers.find(ops);
  const std::string a = it != s_driver->answers.end() ? it->second
                                                       : "{\"result\":\"fail\",\"reason\":\"none\"}";
  // A long answer is cut to cap - 1 bytes to leave room for the terminator, and the returned
  // length is that of the cut text.
  const size_t n = a.size() < cap - 1 ? a.size() : cap - 1;
  memcpy(answer, a.data(), n);
  answer[n] = 0;
  return static_cast<int>(n);
}

const ReqKoChannel kFakeChannel = {driverList, driverExchange};

uint64_t driverNowMs() { return s_driver->nowMs; }

// Numbers travel as quoted strings in the driver's answers: num(48) gives "48" with its quotes.
std::string num(int v) { return "\"" + std::to_string(v) + "\""; }

}  // namespace

LogCapture::LogCapture() {
  s_log = this;
  routeLog_setSink(logSink, nullptr);
}
LogCapture::~LogCapture() {
  routeLog_setSink(nullptr, nullptr);
  s_log = nullptr;
}
int LogCapture::count(const std::string& s) const {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 1)) ++n;
  return n;
}

FakeNet::FakeNet() {
  s_net = this;
  routeNet_set(&kFakeNet);
}
FakeNet::~FakeNet() {
  routeNet_set(nullptr);
  s_net = nullptr;
}

FakeTasks::FakeTasks() {
  s_tasks = this;
  routeTasks_set(&kFakeTasks);
}
FakeTasks::~FakeTasks() {
  routeTasks_set(nullptr);
  s_tasks = nullptr;
}
int FakeTasks::count(const std::string& what) const {
  int n = 0;
  for (const auto& c : calls) n += c.what == what ? 1 : 0;
  return n;
}

FakeDriver::FakeDriver() {
  s_driver = this;
  // Drops a device path remembered from an earlier channel, so that the next request has to list
  // the sockets of this fake.
  reqKo_forgetDevicePath();
  reqKo_setChannel(&kFakeChannel);
  reqKo_setClock(driverNowMs);
  answers["setLinkOffset"] = "{\"result\":\"succ\"}";
  answers["setDscp"] = "{\"result\":\"succ\"}";
}
FakeDriver::~FakeDriver() {
  reqKo_setChannel(nullptr);
  reqKo_setClock(nullptr);
  // Forgotten again on the way out, or a path served by this fake could outlive it and reach the
  // next test.
  reqKo_forgetDevicePath();
  s_driver = nullptr;
}
// Fills in the answers to the count queries, with one number serving both directions of the
// unicast and multicast counts. Other entries of the table, such as the two set by the
// constructor, stay as they are.
void FakeDriver::setCounts(int phyRx, int phyTx, int fromNet, int toNet, int sampleRate,
                           int frameNum, int ucastNum, int mcastNum) {
  answers["getChNum"] = "{\"result\":\"succ\",\"phyRx\":" + num(phyRx) + ",\"phyTx\":" + num(phyTx) +
                        ",\"dspFromNet\":" + num(fromNet) + ",\"dspToNet\":" + num(toNet) +
                        ",\"isDspEnabled\":\"0\"}";
  answers["getSampleRate"] = "{\"result\":\"succ\",\"sampleRate\":" + num(sampleRate) + "}";
  answers["getPacketSize"] = "{\"result\":\"succ\",\"frameNum\":" + num(frameNum) + "}";
  answers["getUcastNumRx"] = "{\"result\":\"succ\",\"num\":" + num(ucastNum) + "}";
  answers["getUcastNumTx"] = "{\"result\":\"succ\",\"num\":" + num(ucastNum) + "}";
  answers["getMcastNumRx"] = "{\"result\":\"succ\",\"num\":" + num(mcastNum) + "}";
  answers["getMcastNumTx"] = "{\"result\":\"succ\",\"num\":" + num(mcastNum) + "}";
}
int FakeDriver::count(const std::string& ops) const { return static_cast<int>(withOps(ops).size()); }
std::vector<std::string> FakeDriver::withOps(const std::string& ops) const {
  std::vector<std::string> out;
  // Matches the exact spelling without spaces. The closing quote keeps a name from matching a
  // longer one that begins with it.
  const std::string key = "\"ops\":\"" + ops + "\"";
  for (const auto& r : requests)
    if (r.find(key) != std::string::npos) out.push_back(r);
  return out;
}

void makeDev(Dev& dev, int chNum, int ucastNum, int mcastNum, int sampleRate, int pFrameNum) {
  // The reset comes first so that the values below are the ones that stand.
  Dev_reset(dev);
  route_copyText(dev.devId, sizeof dev.devId, "dUvuZuze-00000001");
  route_copyText(dev.name, sizeof dev.name, "dUvuZuze-00000001");
  dev.ip = ip4(10, 0, 0, 1);
  dev.port = 9995;
  dev.chNumRx = dev.chNumTx = chNum;
  dev.phyChNumRx = dev.phyChNumTx = chNum;
  dev.ucastNumRx = dev.ucastNumTx = ucastNum;
  dev.mcastNumRx = dev.mcastNumTx = mcastNum;
  dev.sampleRate = sampleRate;
  dev.sampleByteNum = 3;
  dev.pFrameNum = pFrameNum;
  dev.delayUs = 5000;
  dev.dscp = 34;
  dev.canWork = 1;
  // The two socket numbers are only keys into FakeNet's inbox. They must differ from each other
  // and from the announcement socket a test picks.
  dev.groupSock = 7;
  dev.ctlSock = 6;
  dev.mcastIp = ip4(239, 0, 0, 188);
}

sdpInfo makeSdp(uint32_t srcIp, uint32_t dstIp, uint16_t dstPort, uint8_t chNum,
                uint8_t sampleByteNum, uint32_t rtpTsOffset) {
  // Zeroes every field that is not set below.
  sdpInfo s{};
  s.srcIp = srcIp;
  s.dstIp = dstIp;
  s.dstPort = dstPort;
  s.chNum = chNum;
  s.sampleByteNum = sampleByteNum;
  s.rtpTsOffset = static_cast<int32_t>(rtpTsOffset);
  return s;
}
