/*
 * Starts the daemon and runs its single-threaded main loop. route_main calls route_start, which
 * reads the command line, opens three UDP sockets, sets up multicast and fills g_dev, and then
 * repeats route_loopPass. A pass that received something polls again at once; an idle pass sleeps
 * and then advances the timers, so the periods and timeouts here count idle time, not wall-clock
 * time. Handlers and periodic work are reached through the routeTasks table and share the one Dev.
 */
#include "myAes67Route/main_c.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc/ControlChannel.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeImpl_c.h"
#include "myAes67Route/routeLog.h"
#include "myAes67Route/routeNet.h"
#include "myAes67Route/routeTasks.h"

// Filled by Dev_init at the end of route_start; the loop functions get it as a parameter.
Dev g_dev;

namespace {

constexpr const char* kFile = "myAes67Route/main_c";
constexpr const char* kDefaultMcastIp = "239.0.0.188";
constexpr uint32_t kSapGroup = 0xEFFFFFFFu;  // 239.255.255.255

bool startsWith(const char* arg, const char* option) {
  return strncmp(arg, option, strlen(option)) == 0;
}

// Receives once on sock; the datagram, NUL-terminated, goes to the handlers
// in order until one takes it. True when a datagram (even an empty one) came.
bool receiveOne(Dev& dev, int sock, const RouteHandler* handlers, int handlerNum) {
  char buf[ROUTE_RX_BUF_BYTES];
  uint32_t srcIp = 0;
  uint16_t srcPort = 0;
  const long n = routeNet().recvFrom(sock, buf, sizeof buf, &srcIp, &srcPort);
  if (n < 0) return false;
  buf[n] = 0;
  // Null handlers are passed over. A datagram that no handler takes is dropped but still counts as
  // received.
  for (int h = 0; h < handlerNum; ++h)
    if (handlers[h] != nullptr && handlers[h](dev, buf, n, srcIp, srcPort)) break;
  return true;
}

// Repeats the stream request for each active receive entry after more than 500 ms of idle time. A
// source running this code drops a transmit entry once its age passes 3000 ms (ageUcastTx), so the
// repeat has to stay well below that.
void keepUcastRxAlive(Dev& dev, uint32_t stepMs) {
  // Windows of 50 entries, one window per call: with 64 slots w alternates
  // 0, 1 and serves entries 0..49, then 50..63.
  const int32_t windowNum = dev.ucastNumRx / 50 + 1;
  const int32_t w = static_cast<int32_t>(dev.workCount % static_cast<uint32_t>(windowNum));
  for (int i = 0; i < dev.ucastNumRx; ++i) {
    SdpRx& e = dev.ucastArrRx[i];
    if (!SdpRx_isActive(e)) continue;
    e.keepAliveMs += static_cast<int32_t>(stepMs);
    // An entry that is due outside the current window keeps counting and is served when its window
    // comes round. This holds one call to at most 50 requests.
    if (e.keepAliveMs > 500 && i >= 50 * w && i < 50 * w + 50) {
      e.keepAliveMs = 0;
      routeTasks().sendUcastRequest(dev, i);
    }
  }
}

// Frees unicast transmit entries whose age has run out. At 8 ms steps that happens at 3008 ms,
// since 375 steps give exactly 3000, which is not yet above the limit.
void ageUcastTx(Dev& dev, uint32_t stepMs) {
  for (int i = 0; i < dev.ucastNumTx; ++i) {
    SdpTx& e = dev.ucastArrTx[i];
    if (!SdpTx_isActive(e)) continue;
    e.ageMs += static_cast<int32_t>(stepMs);
    if (e.ageMs > 3000) {
      char ip[16];
      // The address is turned into text before SdpTx_reset clears the entry it comes from.
      route_ipToText(e.sdp.dstIp, ip, sizeof ip);
      route_printf("clear timeout sdpTx, dstIp=%s rtpTsOffset/sdpId=0x%x\n", ip,
                   static_cast<uint32_t>(e.sdp.rtpTsOffset));
      SdpTx_reset(e);
    }
  }
}

// Here ageMs is a repeat timer and not a lifetime: the entry stays, and it is announced again
// after 10008 ms at 8 ms steps.
void announceMcastTx(Dev& dev, uint32_t stepMs) {
  for (int i = 0; i < dev.mcastNumTx; ++i) {
    SdpTx& e = dev.mcastArrTx[i];
    if (!SdpTx_isActive(e)) continue;
    e.ageMs += static_cast<int32_t>(stepMs);
    if (e.ageMs > 10000) {
      e.ageMs = 0;
      routeTasks().sendSap(dev, i, false);
    }
  }
}

}  // namespace

void route_printUsage(const char* prog, const RouteOpts& opts) {
  route_printf("usage: %s bindIp=%s model=%s devId=%s filePath=%s mcastIp=%s noMcastRx noMcastTx \n",
               prog, opts.bindIp, opts.model, opts.devId, opts.filePath, kDefaultMcastIp);
  route_printf("RTP_MAX_CH_NUM=%d PHY_MAX_CH_NUM=%d MAX_MCAST_NUM=%d\n", ROUTE_MAX_CH_NUM,
               ROUTE_MAX_CH_NUM, ROUTE_MAX_MCAST_NUM);
}

bool route_parseArgs(int argc, char** argv, RouteOpts& opts) {
  const char* prog = argc > 0 ? argv[0] : "SonvexRoute";
  if (argc < 2) {
    route_printUsage(prog, opts);
    return false;
  }
  for (int a = 1; a < argc; ++a) {
    const char* arg = argv[a];
    // Arguments are handled in order, so "bindIp=... help" prints the usage line with the address
    // already given.
    if (strcmp(arg, "help") == 0) {
      route_printUsage(prog, opts);
      return false;
    }
    if (startsWith(arg, "bindIp=")) opts.bindIp = arg + strlen("bindIp=");
    if (startsWith(arg, "model=")) opts.model = arg + strlen("model=");
    if (startsWith(arg, "devId=")) opts.devId = arg + strlen("devId=");
    if (startsWith(arg, "filePath=")) opts.filePath = arg + strlen("filePath=");
    if (startsWith(arg, "mcastIp=")) opts.mcastIp = arg + strlen("mcastIp=");
    if (startsWith(arg, "noMcastRx")) opts.noMcastRx = true;
    if (startsWith(arg, "noMcastTx")) opts.noMcastTx = true;
  }
  return true;
}

// The caller owns the returned socket; each failing step after socket() closes it before
// returning.
int route_openSocket(uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    route_printf("error: socket() fail \n");
    return -1;
  }
  // Has to be set before bind() to affect it.
  const int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    route_printf("error: setsockopt(SO_REUSEADDR) fail \n");
    close(s);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    route_printf("error: bind() fail \n");
    close(s);
    return -1;
  }
  // Non-blocking is required because route_pollOnce reads three sockets in turn; waiting on one
  // would hold up the others and the timers. The flags are read first so that the existing ones
  // are kept.
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
    route_printf("error: ioctlsocket(FIONBIO) fail \n");
    close(s);
    return -1;
  }
  return s;
}

// The due window is one step wide, so a time advancing by stepMs meets it once per period. For
// 5000 ms at 8 ms steps, 4992 is due and 5000 is not. stepMs must not exceed periodMs, or the
// unsigned difference wraps.
bool route_isDue(uint32_t timeMs, uint32_t periodMs, uint32_t stepMs) {
  return timeMs % periodMs >= periodMs - stepMs;
}

int route_pollOnce(Dev& dev, int annSock) {
  const RouteTasks& t = routeTasks();
  // Order matters: a handler that returns false leaves the datagram to the next one.
  const RouteHandler ctl[] = {t.handleLevelCmd, t.handlePeer, t.handleJsonCmd};
  const RouteHandler group[] = {t.handleDiscovery};
  const RouteHandler ann[] = {t.handleSap};
  int got = 0;
  // One datagram per socket and pass, so a busy socket cannot shut out the other two.
  got += receiveOne(dev, dev.ctlSock, ctl, 3) ? 1 : 0;
  got += receiveOne(dev, dev.groupSock, group, 1) ? 1 : 0;
  got += receiveOne(dev, annSock, ann, 1) ? 1 : 0;
  return got;
}

void route_periodWork(Dev& dev, uint32_t stepMs) {
  // Both counters advance before anything else: route_isDue expects the new time, and a workCount
  // of 1 marks the first step.
  ++dev.workCount;
  dev.timeMs += stepMs;
  const RouteTasks& t = routeTasks();
  if (route_isDue(dev.timeMs, 5000, stepMs)) t.sendIAmSonvex(dev, dev.mcastIp, ROUTE_GROUP_PORT);
  // At the first step too: a daemon started again (its predecessor killed)
  // finds its unicast sources now, not at the next announcement, and the
  // engine's streams are rebuilt before its first sync would clear them.
  if (dev.workCount == 1 || route_isDue(dev.timeMs, 120000, stepMs)) t.lookupSources(dev);
  keepUcastRxAlive(dev, stepMs);
  ageUcastTx(dev, stepMs);
  announceMcastTx(dev, stepMs);
  // Placed after ageUcastTx, so an entry dropped in this step has already left the table. While
  // canWork is 0, no sync is made.
  if (route_isDue(dev.timeMs, 500, stepMs) && dev.canWork != 0) t.syncToKo(dev);
  // A save that failed (a full disk, say) keeps the flag, so the change is
  // written at a later 4000 ms tick instead of being lost at the next start.
  if (route_isDue(dev.timeMs, 4000, stepMs) && dev.needSave != 0 && Dev_saveToFile(dev)) dev.needSave = 0;
}

bool route_wantsHelp(int argc, char** argv) {
  for (int a = 1; a < argc; ++a)
    if (strcmp(argv[a], "--help") == 0 || strcmp(argv[a], "-h") == 0) return true;
  return false;
}

void route_printHelp(const char* prog) {
  // Default options, so the help text does not depend on the other arguments.
  const RouteOpts defaults;
  route_printUsage(prog, defaults);
  route_printf(
      "\nThe route daemon of the sound card: keeps the route file, answers controllers on UDP\n"
      "port 9995, announces the card on the discovery group (port 9996) and its multicast\n"
      "streams by SAP, and keeps the SonvexAudio engine equal to the route table.\n"
      "  bindIp=ADDR    IPv4 address of this host on the audio network\n"
      "  model=TEXT     model text announced in discovery\n"
      "  devId=TEXT     device identifier, unique on the network\n"
      "  filePath=PATH  route file\n"
      "  mcastIp=ADDR   discovery group (224.0.0.0 to 239.255.255.255)\n"
      "  noMcastRx      receive no multicast streams\n"
      "  noMcastTx      send no multicast streams\n"
      "  help           print the usage line and exit with status 1\n"
      "  -h, --help     print this text and exit\n"
      "The engine is reached through its control socket in the run directory\n"
      "(%s, or $%s when set).\n",
      CONTROL_DEFAULT_RUN_DIR, CONTROL_RUN_DIR_ENV);
}

int route_start(int argc, char** argv, int* annSockOut) {
  // Looked for before normal parsing, so --help works at any position and ends with status 0.
  if (route_wantsHelp(argc, argv)) {
    route_printHelp(argc > 0 ? argv[0] : "SonvexRoute");
    return 0;
  }
  RouteOpts opts;
  if (!route_parseArgs(argc, argv, opts)) return 1;
  route_printf("warning: bindIp=%s \n", opts.bindIp);

  const uint32_t mcastIp = route_ipFromText(opts.mcastIp);
  if (mcastIp < 0xE0000000u || mcastIp > 0xEFFFFFFFu) {
    route_printf("error mcastIp\n");
    return 1;
  }
  const uint32_t bindIp = route_ipFromText(opts.bindIp);
  // Set before the joins below, which are given no interface of their own.
  routeNet_setIface(bindIp);

  const int ctlSock = route_openSocket(ROUTE_CTL_PORT);
  if (ctlSock < 0) return 1;
  const int groupSock = route_openSocket(ROUTE_GROUP_PORT);
  if (groupSock < 0) return 1;
  const int annSock = route_openSocket(ROUTE_SAP_PORT);
  if (annSock < 0) return 1;

  libCallUser_mcastJoin(annSock, kSapGroup, 1);
  libCallUser_mcastJoin(groupSock, mcastIp, 1);
  // Group messages leave by the bindIp interface instead of the one the kernel would choose. A
  // failure here or at the TTL is reported, and start-up goes on.
  in_addr iface{};
  iface.s_addr = htonl(bindIp);
  if (setsockopt(groupSock, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0)
    ROUTE_DIAG(kFile);
  // The usual default of 1 would keep group messages on the local subnet; 15 lets them cross
  // multicast routers.
  const unsigned char ttl = 15;
  if (setsockopt(groupSock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    ROUTE_DIAG(kFile);

  // Comes last because it takes the two open sockets. annSock is not passed to it and goes back to
  // the caller, for the loop to hand on.
  if (!Dev_init(g_dev, groupSock, ctlSock, opts.model, opts.devId, bindIp, ROUTE_CTL_PORT,
                opts.filePath, mcastIp, opts.noMcastRx, opts.noMcastTx))
    return 1;
  *annSockOut = annSock;
  return -1;
}

int route_main(int argc, char** argv) {
  int annSock = -1;
  const int status = route_start(argc, argv, &annSock);
  // 0 and 1 are exit statuses; the negative value is what lets the loop start.
  if (status >= 0) return status;
  for (;;) route_loopPass(g_dev, annSock);
}

bool route_loopPass(Dev& dev, int annSock) {
  // Skipping the sleep lets a burst drain quickly, but the timers stand still for as long as
  // datagrams keep arriving.
  if (route_pollOnce(dev, annSock) > 0) return false;
  routeNet().sleepMs(ROUTE_IDLE_STEP_MS);
  // Must be given the same step as the sleep, or the periods would drift from the time actually
  // spent idle.
  route_periodWork(dev, ROUTE_IDLE_STEP_MS);
  return true;
}
