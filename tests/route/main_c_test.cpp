// Command line, main loop dispatch and the periodic work on the idle clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "RouteFakes.h"
#include "myAes67Route/main_c.h"
#include "myAes67Route/routeApi.h"
#include "myAes67Route/routeNet.h"

namespace {

// Owns the argument words and hands out writable pointers to them, as main would receive them. The
// pointers are taken once the words are in their final place; a copied Argv would still point into
// the object it was copied from. No null pointer follows the last word, so callers must go by
// argc.
struct Argv {
  std::vector<std::string> words;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (auto& s : words) ptrs.push_back(s.data());
  }
  int argc() const { return static_cast<int>(ptrs.size()); }
  char** argv() { return ptrs.data(); }
};

// Each case names only the words given and the full set of options expected, so an option that
// disturbs another shows up. Values follow an exact "key=" and the last one wins, flags match by
// prefix, and words that are not recognised are ignored without a log line.
TEST(RouteCommandLine, Options) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string bindIp, model, devId, filePath, mcastIp;
    bool noMcastRx, noMcastTx;
  } cases[] = {
      {"defaults", {"SonvexRoute", "unknown"}, "169.254.54.174", "dUvuZuze", "dUvuZuze-123",
       "c:/temp/_route", "239.0.0.188", false, false},
      {"the panel's line",
       {"SonvexRoute", "bindIp=10.0.0.1", "model=dUvuZuze", "devId=dUvuZuze-0000abcd",
        "filePath=/var/lib/x/_route", "noMcastRx"},
       "10.0.0.1", "dUvuZuze", "dUvuZuze-0000abcd", "/var/lib/x/_route", "239.0.0.188", true, false},
      {"later occurrence wins", {"r", "devId=a", "devId=b"}, "169.254.54.174", "dUvuZuze", "b",
       "c:/temp/_route", "239.0.0.188", false, false},
      {"empty bindIp", {"r", "bindIp="}, "", "dUvuZuze", "dUvuZuze-123", "c:/temp/_route",
       "239.0.0.188", false, false},
      {"prefix match of a flag", {"r", "noMcastRxAnything", "noMcastTx1"}, "169.254.54.174",
       "dUvuZuze", "dUvuZuze-123", "c:/temp/_route", "239.0.0.188", true, true},
      {"case matters", {"r", "NoMcastRx", "BindIp=1.2.3.4", "Help"}, "169.254.54.174", "dUvuZuze",
       "dUvuZuze-123", "c:/temp/_route", "239.0.0.188", false, false},
      {"helper is not help", {"r", "helper", "mcastIp=224.0.0.1"}, "169.254.54.174", "dUvuZuze",
       "dUvuZuze-123", "c:/temp/_route", "224.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the check for an empty log covers this parse alone.
    LogCapture log;
    Argv a(c.args);
    RouteOpts o;
    ASSERT_TRUE(route_parseArgs(a.argc(), a.argv(), o));
    EXPECT_EQ(o.bindIp, c.bindIp);
    EXPECT_EQ(o.model, c.model);
    EXPECT_EQ(o.devId, c.devId);
    EXPECT_EQ(o.filePath, c.filePath);
    EXPECT_EQ(o.mcastIp, c.mcastIp);
    EXPECT_EQ(o.noMcastRx, c.noMcastRx);
    EXPECT_EQ(o.noMcastTx, c.noMcastTx);
    EXPECT_EQ(log.text, "");
  }
}

TEST(RouteCommandLine, ValuesAreUsedInPlace) {
  Argv a({"r", "devId=dev-1"});
  RouteOpts o;
  ASSERT_TRUE(route_parseArgs(a.argc(), a.argv(), o));
  // "devId=" is 6 characters long, so the value starts at offset 6 of the word itself. The
  // argument words must therefore outlive the options that refer to them.
  EXPECT_EQ(o.devId, a.argv()[1] + 6);
}

TEST(RouteCommandLine, UsageForNoArgumentAndHelpAnywhere) {
  const std::string limits = "RTP_MAX_CH_NUM=64 PHY_MAX_CH_NUM=64 MAX_MCAST_NUM=16\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {"no argument", {"./SonvexRoute"},
       "usage: ./SonvexRoute bindIp=169.254.54.174 model=dUvuZuze devId=dUvuZuze-123 "
       "filePath=c:/temp/_route mcastIp=239.0.0.188 noMcastRx noMcastTx \n"},
      {"help after options shows their values", {"r", "bindIp=1.2.3.4", "mcastIp=239.9.9.9", "help", "devId=late"},
       "usage: r bindIp=1.2.3.4 model=dUvuZuze devId=dUvuZuze-123 filePath=c:/temp/_route "
       "mcastIp=239.0.0.188 noMcastRx noMcastTx \n"},
      {"help first", {"r", "help"},
       "usage: r bindIp=169.254.54.174 model=dUvuZuze devId=dUvuZuze-123 filePath=c:/temp/_route "
       "mcastIp=239.0.0.188 noMcastRx noMcastTx \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Argv a(c.args);
    RouteOpts o;
    EXPECT_FALSE(route_parseArgs(a.argc(), a.argv(), o));
    EXPECT_EQ(log.text, c.usage + limits);
    // route_main gets its own copy of the words, so nothing the first parse did to them can
    // influence the second run.
    Argv b(c.args);
    // Takes over the sink while the first capture is still alive. That one has been compared
    // already and receives nothing more.
    LogCapture log2;
    EXPECT_EQ(route_main(b.argc(), b.argv()), 1);
    EXPECT_EQ(log2.text, c.usage + limits);
  }
}

TEST(RouteCommandLine, DiscoveryGroupRange) {
  const struct {
    const char* mcastIp;
    bool refused;
  } cases[] = {{"240.0.0.1", true}, {"10.0.0.1", true}, {"223.255.255.255", true},
               {"", true},          {"224.0.0.0", false}, {"239.255.255.255", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mcastIp);
    const uint32_t v = route_ipFromText(c.mcastIp);
    EXPECT_EQ(v < 0xE0000000u || v > 0xEFFFFFFFu, c.refused);
  }
  LogCapture log;
  Argv a({"r", "bindIp=", "mcastIp=240.0.0.1"});
  EXPECT_EQ(route_main(a.argc(), a.argv()), 1);
  // An empty bindIp only earns the warning, which comes out first. It is the group that ends the
  // run with status 1.
  EXPECT_EQ(log.text, "warning: bindIp= \nerror mcastIp\n");
}

// The first number ends up in the highest byte only when four are given: "1.2" is 1 * 256 + 2 =
// 0x0102. Reading stops after the fourth number or at text that is no number, so ".5" and a
// trailing "x" are ignored, while a leading space or plus sign is accepted.
TEST(RouteIpText, Conversions) {
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"10.1.2.3", 0x0A010203u}, {"", 0},        {"1.2", 0x0102u},   {" 192.168.0.1", 0xC0A80001u},
      {"1.2.3.4.5", 0x01020304u}, {"239.0.0.188x", 0xEF0000BCu}, {"abc", 0},
      {"255.255.255.255", 0xFFFFFFFFu}, {"+1.0.0.0", 0x01000000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(route_ipFromText(c.text), c.value);
  }
  EXPECT_EQ(route_ipFromText(nullptr), 0u);
  // 16 bytes is the exact fit for the longest address: 15 characters, as in the one below, and the
  // terminator.
  char out[16];
  route_ipToText(0xEFFFFFFFu, out, sizeof out);
  EXPECT_STREQ(out, "239.255.255.255");
}

// ---------------------------------------------------------------- main loop

class RouteLoop : public ::testing::Test {
 protected:
  // Declared ahead of the reference below, because members are initialised in the order of their
  // declaration.
  std::unique_ptr<Dev> devPtr = std::make_unique<Dev>();
  Dev& dev = *devPtr;
  FakeNet net;
  FakeTasks tasks;
  LogCapture log;
  // Must differ from the sockets 6 and 7 that makeDev assigns, since FakeNet keeps one queue per
  // socket number.
  static constexpr int kAnn = 8;
  void SetUp() override { makeDev(dev, 8, 64, 16); }
};

// One poll asks each of the three sockets once, so the second control datagram waits for the next
// poll. Three datagrams make five calls, because the control one is offered to "level", "peer" and
// "json" in turn while each declines.
TEST_F(RouteLoop, OneReceivePerSocketInOrderAndControlDispatch) {
  net.inbox[dev.ctlSock] = {{"{\"ops\":\"a\"}", 1, 2}, {"second", 1, 2}};
  net.inbox[dev.groupSock] = {{"g", 1, 2}};
  // The receive returns 0 for this one and -1 for an empty queue, and the loop has to tell the two
  // apart.
  net.inbox[kAnn] = {{"", 1, 2}};  // a zero-length datagram is traffic too
  EXPECT_EQ(route_pollOnce(dev, kAnn), 3);
  EXPECT_EQ(net.recvOrder, (std::vector<int>{dev.ctlSock, dev.groupSock, kAnn}));
  ASSERT_EQ(tasks.calls.size(), 5u);
  EXPECT_EQ(tasks.calls[0].what, "level");
  EXPECT_EQ(tasks.calls[1].what, "peer");
  EXPECT_EQ(tasks.calls[2].what, "json");
  EXPECT_EQ(tasks.calls[2].text, "{\"ops\":\"a\"}");
  EXPECT_EQ(tasks.calls[3].what, "discovery");
  EXPECT_EQ(tasks.calls[4].what, "sap");
  EXPECT_EQ(tasks.calls[4].arg, 0);

  tasks.calls.clear();
  tasks.handles["peer"] = true;  // the first that takes it ends the dispatch
  EXPECT_EQ(route_pollOnce(dev, kAnn), 1);
  // "level" declines and "peer" accepts, so "json" is not asked.
  ASSERT_EQ(tasks.calls.size(), 2u);
  EXPECT_EQ(tasks.calls[1].what, "peer");
  EXPECT_EQ(tasks.calls[1].text, "second");

  EXPECT_EQ(route_pollOnce(dev, kAnn), 0) << "idle";
}

TEST_F(RouteLoop, OverlongDatagramIsDropped) {
  net.inbox[dev.ctlSock] = {{std::string(1500, 'x'), 1, 2}, {std::string(1499, 'y'), 1, 2}};
  // The 1500-byte datagram does not fit beside the spare byte of the receive buffer. It is taken
  // off the queue and reported as nothing received, so the poll counts 0 and the next one reaches
  // the 1499-byte datagram.
  EXPECT_EQ(route_pollOnce(dev, kAnn), 0);
  EXPECT_EQ(route_pollOnce(dev, kAnn), 1);
  ASSERT_FALSE(tasks.calls.empty());
  EXPECT_EQ(tasks.calls[0].arg, 1499);
}

TEST_F(RouteLoop, TrafficPostponesThePeriodicWork) {
  dev.timeMs = 4990;  // the discovery announcement is due in the next idle pass
  // Each pass takes one datagram from the group socket, so five of them keep five passes busy.
  for (int k = 0; k < 5; ++k) net.inbox[dev.groupSock].push_back({"x", 1, 2});
  for (int k = 0; k < 5; ++k) EXPECT_FALSE(route_loopPass(dev, kAnn)) << k;
  EXPECT_EQ(net.sleptMs, 0u);
  EXPECT_EQ(dev.timeMs, 4990u);
  EXPECT_EQ(dev.workCount, 0u);
  EXPECT_EQ(tasks.count("iAmSonvex"), 0);
  // The sixth pass finds nothing, sleeps 8 ms and moves the clock from 4990 to 4998. The following
  // step would pass 5000, which makes the announcement due now.
  EXPECT_TRUE(route_loopPass(dev, kAnn));
  EXPECT_EQ(net.sleptMs, 8u);
  EXPECT_EQ(dev.timeMs, 4998u);
  EXPECT_EQ(tasks.count("iAmSonvex"), 1);
}

// A task is due in the last step before the clock reaches or passes a multiple of its period. With
// a period of 500 and steps of 8, 488 + 8 = 496 falls short, while 496 + 8 = 504 passes 500 and
// 992 + 8 = 1000 just reaches 1000. At 5000 itself the turn has already been taken, at 4992, so no
// period is served twice.
TEST(RouteSchedule, IsDue) {
  EXPECT_FALSE(route_isDue(488, 500, 8));
  EXPECT_TRUE(route_isDue(496, 500, 8));
  EXPECT_FALSE(route_isDue(504, 500, 8));
  EXPECT_TRUE(route_isDue(992, 500, 8));
  EXPECT_TRUE(route_isDue(4992, 5000, 8));
  EXPECT_FALSE(route_isDue(5000, 5000, 8));
}

TEST_F(RouteLoop, TwoHoursOfPeriodicWork) {
  // 2 h of idle time in 8 ms steps: 900 000 calls.
  const uint32_t calls = 2u * 3600u * 1000u / 8u;
  // Keeps the save tick from writing a file during this run, which sets no path.
  dev.needSave = 0;
  for (uint32_t k = 0; k < calls; ++k) route_periodWork(dev, 8);
  EXPECT_EQ(dev.workCount, calls);
  EXPECT_EQ(dev.timeMs, 7200000u);
  // Each task runs once per period of its length (the first one in the step
  // that ends within the first period); the source lookup also at the first step.
  EXPECT_EQ(tasks.count("iAmSonvex"), 7200000 / 5000);
  // 7200000 / 120000 gives 60 periodic lookups, and the one at the first step makes 61.
  EXPECT_EQ(tasks.count("lookupSources"), 7200000 / 120000 + 1);
  EXPECT_EQ(tasks.count("syncToKo"), 7200000 / 500);
  EXPECT_EQ(tasks.calls.front().what, "lookupSources");
  EXPECT_EQ(tasks.calls.at(1).what, "syncToKo");
  int firstAnnounce = -1;
  for (size_t k = 0; k < tasks.calls.size(); ++k)
    if (tasks.calls[k].what == "iAmSonvex") {
      firstAnnounce = static_cast<int>(k);
      break;
    }
  ASSERT_GE(firstAnnounce, 0);
  // One above the port 9995 that makeDev gives the device.
  EXPECT_EQ(tasks.calls[static_cast<size_t>(firstAnnounce)].arg, 9996);
  EXPECT_EQ(tasks.calls[static_cast<size_t>(firstAnnounce)].text, std::to_string(ip4(239, 0, 0, 188)));
  // A tenth sync falls due in the same step at 4992 ms. Index 10 therefore also fixes that the
  // announcement goes out ahead of that sync.
  EXPECT_EQ(firstAnnounce, 10) << "after the lookup and nine syncs (496 .. 4480 ms), at 4992 ms";
}

TEST_F(RouteLoop, FirstTimesOnTheIdleClock) {
  int syncAt = 0, announceAt = 0;
  // 700 steps reach 5600 ms, which leaves room past the expected 4992 while still ending the loop
  // if a task does not come.
  for (int k = 1; k <= 700 && (syncAt == 0 || announceAt == 0); ++k) {
    // Calls from this index on were made by the step below, so the device clock read afterwards is
    // the time of that step.
    const size_t before = tasks.calls.size();
    route_periodWork(dev, 8);
    for (size_t c = before; c < tasks.calls.size(); ++c) {
      if (tasks.calls[c].what == "syncToKo" && syncAt == 0) syncAt = static_cast<int>(dev.timeMs);
      if (tasks.calls[c].what == "iAmSonvex" && announceAt == 0) announceAt = static_cast<int>(dev.timeMs);
    }
  }
  EXPECT_EQ(syncAt, 496);
  EXPECT_EQ(announceAt, 4992);
}

// A daemon started again looks its unicast sources up before its first
// sync, which would otherwise clear the engine's streams until the sources'
// next announcement (up to 5 s).
TEST_F(RouteLoop, SourcesLookedUpAtTheFirstStepBeforeTheFirstSync) {
  int lookupAt = -1, syncAt = -1;
  // 70 steps end at 560 ms, a little after the first sync is expected.
  for (int k = 1; k <= 70 && syncAt < 0; ++k) {
    const size_t before = tasks.calls.size();
    route_periodWork(dev, 8);
    for (size_t c = before; c < tasks.calls.size(); ++c) {
      if (tasks.calls[c].what == "lookupSources" && lookupAt < 0) lookupAt = static_cast<int>(dev.timeMs);
      if (tasks.calls[c].what == "syncToKo" && syncAt < 0) syncAt = static_cast<int>(dev.timeMs);
    }
  }
  EXPECT_EQ(lookupAt, 8);
  EXPECT_EQ(syncAt, 496);
  EXPECT_EQ(tasks.count("lookupSources"), 1);
}

TEST_F(RouteLoop, SyncOnlyWhileCanWork) {
  dev.canWork = 0;
  // 200 steps cover 1600 ms, in which a working device would have synced three times, at 496, 992
  // and 1496 ms.
  for (int k = 0; k < 200; ++k) route_periodWork(dev, 8);
  EXPECT_EQ(tasks.count("syncToKo"), 0);
}

TEST_F(RouteLoop, SaveOnTheFourSecondTickWhenNeeded) {
  char path[] = "/tmp/sonvex-route-save-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // mkstemp serves only to obtain a unique name. The file is removed again so that its existence
  // later proves that the save wrote it.
  unlink(path);
  dev.filePath = path;
  dev.needSave = 1;
  // 3984 + 8 = 3992 is still short of 4000, so step 498 does not save. Step 499 ends at 3992, from
  // where the next step reaches 4000.
  for (int k = 0; k < 498; ++k) route_periodWork(dev, 8);  // 3984 ms
  EXPECT_NE(access(path, F_OK), 0) << "nothing written before 3992 ms";
  EXPECT_EQ(dev.needSave, 1);
  route_periodWork(dev, 8);  // 3992 ms
  EXPECT_EQ(access(path, F_OK), 0);
  EXPECT_EQ(dev.needSave, 0);
  unlink(path);

}

// A save that fails keeps the flag and is tried again at each later tick
// until one succeeds; the log says that the write failed.
TEST_F(RouteLoop, FailedSaveIsRetriedAtTheNextTick) {
  char dir[] = "/tmp/sonvex-route-retry-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/_route";
  const std::string tmp = path + ".tmp";
  // The save's temporary file cannot be made while a folder holds its name
  // (root writes anywhere, so a read-only folder would not stop it).
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  // The path text must stay unchanged and alive while the steps below run, as the save takes its
  // file name from here.
  dev.filePath = path.c_str();
  strcpy(dev.name, "changed");
  dev.needSave = 1;
  for (int k = 0; k < 500; ++k) route_periodWork(dev, 8);  // the tick at 3992 ms
  EXPECT_EQ(dev.needSave, 1) << "kept: the change is not on disk";
  EXPECT_EQ(log.count("=== error: write file fail, filePath=" + path + " (Is a directory) \n"), 1) << log.text;
  EXPECT_FALSE(log.has("open file fail")) << "that is the load's text";
  // The clock runs on from 4000 to 8000 ms, which holds one more tick. The folder is still in the
  // way, so a second error line is expected.
  for (int k = 0; k < 500; ++k) route_periodWork(dev, 8);  // 7992 ms: fails again
  EXPECT_EQ(log.count("=== error: write file fail"), 2);
  ASSERT_EQ(rmdir(tmp.c_str()), 0);                        // space again
  for (int k = 0; k < 500; ++k) route_periodWork(dev, 8);  // 11992 ms
  EXPECT_EQ(dev.needSave, 0);
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char head[32] = {};
  // The 17 bytes are the opening brace, the key, the colon and the quoted value. The zeroed buffer
  // supplies the terminator for the comparison below.
  EXPECT_EQ(fread(head, 1, 17, f), 17u);
  fclose(f);
  EXPECT_STREQ(head, R"({"name":"changed")");
  // Still two: the successful third try adds no error line.
  EXPECT_EQ(log.count("=== error: write file fail"), 2);
  unlink(path.c_str());
  rmdir(dir);
}

// Makes entry i an active receive stream. A channel number in the first slot marks it as in use,
// where -1 marks it unused. The last argument is i as well, so the streams differ in their
// description.
void activeUcastRx(Dev& dev, int i) {
  dev.ucastArrRx[i].sdp = makeSdp(ip4(10, 0, 0, 9), dev.ip, 5004, 1, 3, static_cast<uint32_t>(i));
  dev.ucastArrRx[i].rtpChIdArr[0] = 0;
}

TEST_F(RouteLoop, KeepAliveEveryEntryAbout504MsBelowFifty) {
  // Replaces the table from SetUp with one of 40 entries, few enough to be covered in full by
  // every call.
  makeDev(dev, 8, 40, 16);
  for (int i = 0; i < 40; ++i) activeUcastRx(dev, i);
  // An entry is requested once its age exceeds 500 ms: 62 steps give 496, the 63rd gives 504. The
  // request sets the age back to 0, so the pattern repeats every 63 steps.
  for (int k = 0; k < 63 * 3; ++k) route_periodWork(dev, 8);
  EXPECT_EQ(tasks.count("ucastRequest"), 40 * 3);  // at 504, 1008, 1512 ms
  for (int i = 0; i < 40; ++i) EXPECT_EQ(dev.ucastArrRx[i].keepAliveMs, 0);
  route_periodWork(dev, 8);
  // Ageing starts over with the first step after a request.
  EXPECT_EQ(dev.ucastArrRx[0].keepAliveMs, 8);
}

TEST_F(RouteLoop, KeepAliveWindowsOfFifty) {
  makeDev(dev, 8, 64, 16);
  // 64 entries need two windows, and each call serves one of them, chosen by whether workCount is
  // odd or even.
  for (int i = 0; i < 64; ++i) activeUcastRx(dev, i);
  dev.ucastArrRx[10].rtpChIdArr[0] = -1;  // inactive: never requested, no age
  std::vector<int> sentAt(64, -1);
  for (int k = 0; k < 64; ++k) {
    const size_t before = tasks.calls.size();
    route_periodWork(dev, 8);
    for (size_t c = before; c < tasks.calls.size(); ++c)
      if (tasks.calls[c].what == "ucastRequest" && sentAt[static_cast<size_t>(tasks.calls[c].arg)] < 0)
        sentAt[static_cast<size_t>(tasks.calls[c].arg)] = static_cast<int>(dev.workCount);
  }
  // keepAliveMs passes 500 in call 63 (odd: window 1, entries 50..63); the
  // first half waits for call 64 (window 0).
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    if (i == 10)
      EXPECT_EQ(sentAt[10], -1);
    else
      EXPECT_EQ(sentAt[static_cast<size_t>(i)], i < 50 ? 64 : 63);
  }
  EXPECT_EQ(dev.ucastArrRx[10].keepAliveMs, 0);
}

TEST_F(RouteLoop, UnicastTransmitAgesOutAfter3000Ms) {
  const int32_t chans[1] = {0};
  char reason[ROUTE_REASON_BYTES];
  ASSERT_TRUE(Dev_setSdpTx_ucast(dev, makeSdp(dev.ip, ip4(10, 0, 0, 7), 5004, 1, 3, 0x2a), chans, reason));
  // The limit must be exceeded, not just met: 375 * 8 = 3000 leaves the stream active.
  for (int k = 0; k < 375; ++k) route_periodWork(dev, 8);  // 3000 ms: not yet over
  EXPECT_TRUE(SdpTx_isActive(dev.ucastArrTx[0]));
  // A refresh; the entry's own description (arguments aliasing the entry).
  ASSERT_TRUE(Dev_setSdpTx_ucast(dev, dev.ucastArrTx[0].sdp, dev.ucastArrTx[0].srcChIdArr, reason));
  EXPECT_EQ(dev.ucastArrTx[0].ageMs, 0);
  // Brings the age to exactly 3000 again, counted from the refresh. Without the reset the entry
  // would have been dropped in the first of these steps.
  for (int k = 0; k < 375; ++k) route_periodWork(dev, 8);
  EXPECT_TRUE(SdpTx_isActive(dev.ucastArrTx[0]));
  route_periodWork(dev, 8);
  EXPECT_FALSE(SdpTx_isActive(dev.ucastArrTx[0]));
  // The log line names the stream by the destination and the offset 0x2a given above, and appears
  // once for the one entry that expired.
  EXPECT_EQ(log.count("clear timeout sdpTx, dstIp=10.0.0.7 rtpTsOffset/sdpId=0x2a\n"), 1);
}

TEST_F(RouteLoop, MulticastTransmitReannouncedEvery10000Ms) {
  const int32_t chans[1] = {0};
  char reason[ROUTE_REASON_BYTES];
  ASSERT_TRUE(Dev_setSdpTx_mcast(dev, "s", makeSdp(dev.ip, ip4(239, 1, 1, 1), 5004, 1, 3, 0), chans, reason));
  // Drops whatever setting up the stream recorded, so that the counts below cover the periodic
  // work alone.
  tasks.calls.clear();
  for (int k = 0; k < 1250; ++k) route_periodWork(dev, 8);  // ageMs 10000: not over
  EXPECT_EQ(tasks.count("sapAnnounce"), 0);
  route_periodWork(dev, 8);
  EXPECT_EQ(tasks.count("sapAnnounce"), 1);
  EXPECT_EQ(dev.mcastArrTx[0].ageMs, 0);
  // A full cycle takes 1251 steps, since 1250 * 8 = 10000 does not yet exceed the limit and 10008
  // does. Nine more cycles bring the total to 10.
  for (int k = 0; k < 1251 * 9; ++k) route_periodWork(dev, 8);
  EXPECT_EQ(tasks.count("sapAnnounce"), 10);
}

}  // namespace
