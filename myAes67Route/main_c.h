// SonvexRoute start-up, command line and main loop.
// Context: the daemon's only thread.
#pragma once

#include <cstdint>

struct Dev;

inline constexpr uint32_t ROUTE_IDLE_STEP_MS = 8;

// The command line. Text values point into argv (used in place, not copied).
struct RouteOpts {
  const char* bindIp = "169.254.54.174";
  const char* model = "dUvuZuze";
  const char* devId = "dUvuZuze-123";
  const char* filePath = "c:/temp/_route";
  const char* mcastIp = "239.0.0.188";
  bool noMcastRx = false;
  bool noMcastTx = false;
};

// Parses argv[1..]: "help" must match exactly, the other options match when
// the argument begins with them; later occurrences win; others are ignored.
// Returns false after printing the usage text (no argument, or "help").
bool route_parseArgs(int argc, char** argv, RouteOpts& opts);
void route_printUsage(const char* prog, const RouteOpts& opts);

// True when an argument is "--help" or "-h" (the usual Linux spelling; the
// word "help" keeps its own meaning: usage and status 1).
bool route_wantsHelp(int argc, char** argv);
// The usage text followed by what each option means; for --help.
void route_printHelp(const char* prog);

// Start-up up to the main loop: command line, sockets, multicast set-up and
// the route table (g_dev). Returns -1 when the loop may start (*annSock is
// the announcement socket), else the status to end the process with: 0
// after --help, 1 when start-up failed (its reason printed).
int route_start(int argc, char** argv, int* annSock);

// The whole daemon: route_start, then the main loop for ever; returns only
// to end the process.
int route_main(int argc, char** argv);

// An IPv4 UDP socket bound to 0.0.0.0:port, SO_REUSEADDR, non-blocking.
// -1 after printing the failing step's text.
int route_openSocket(uint16_t port);

// One pass of the main loop: one receive on each of the control, group and
// announcement sockets, each datagram handed to its handlers. Returns the
// number of datagrams received (0: an idle pass).
int route_pollOnce(Dev& dev, int annSock);

// One pass of the main loop: when no socket delivered a datagram, sleep 8 ms
// and run the periodic work with a step of 8 ms. True for an idle pass.
bool route_loopPass(Dev& dev, int annSock);

// The periodic work of one idle pass, stepMs of idle time later.
void route_periodWork(Dev& dev, uint32_t stepMs);

// True in the call where a task of period periodMs is due: timeMs % P is at
// least P - step (timeMs already advanced). At 8 ms steps a 500 ms task runs
// when timeMs is 496, 992, 1496, 1992, ... (about every 500 ms).
bool route_isDue(uint32_t timeMs, uint32_t periodMs, uint32_t stepMs);

// The process-wide route table.
extern Dev g_dev;
