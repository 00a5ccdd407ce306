// The control protocol's handlers in process: every command's success and
// failure reasons, its effects, the echo form, list pages and the bounds that
// keep every answer within one datagram.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>

#include "ProtoKit.h"
#include "myAes67Comm/Json.h"

namespace {

// Checks the command handlers in process. A Ctl takes a request through ask and returns the
// answer, if any; its dev, net, log and drv members then show the device state, the datagrams
// sent, the log text and the requests that reached a fake driver. Table tests run through
// runCases, which gives each Case its own Ctl and compares answer, notification and save flag.
// List tests follow idNext with pageThrough, which splits pages with parsePage and elementId.
// Bounds tests pad requests to exact sizes, and the last ones cover unfit numbers and level
// commands.
struct Case {
  const char* name;
  std::function<void(Dev&)> setup;  // may be empty
  std::string request;              // ' for "
  std::string tail;                 // what follows the request's text; "" = no answer
  bool routeChange;                 // updateRoute sent and needSave set
  bool saves;                       // needSave set
};

// Each case gets a new Ctl, so neither the order of the rows nor an earlier success affects a
// later one.
void runCases(const std::vector<Case>& cases, int chNum = 8) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ctl ctl(chNum);
    // The setup runs before the sent list is cleared, so only what the request itself causes is
    // counted below.
    if (c.setup) c.setup(ctl.dev);
    ctl.net.sent.clear();
    const std::string req = q(c.request);
    const auto answer = ctl.ask(req);
    if (c.tail.empty()) {
      // The streamed *answer is evaluated only when the check fails, which is when there is a
      // value to print.
      EXPECT_FALSE(answer.has_value()) << *answer;
    } else {
      // A missing answer ends the whole run here, so the rows after it are not tried; a wrong
      // answer is reported and the run goes on.
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, echo(req, c.tail));
    }
    EXPECT_EQ(ctl.notifications("updateRoute"), c.routeChange ? 1 : 0);
    // A route change implies a save, so rows with routeChange leave saves false and still expect
    // needSave.
    EXPECT_EQ(ctl.dev.needSave, (c.routeChange || c.saves) ? 1 : 0);
  }
}

// Written with ' for ", like the requests; echo turns the quotes when it joins the tail to the
// request.
const char* SUCC = "'result':'succ'}";
std::string fail(const std::string& reason) { return "'result':'fail','reason':'" + reason + "'}"; }

// Occupies a receive slot by mapping the first channel of a two-channel stream to dstChId. Called
// from a setup, a failed ASSERT leaves only this helper and the case still runs.
void addMcastRx(Dev& dev, const char* group, int dstChId) {
  char reason[ROUTE_REASON_BYTES];
  ASSERT_TRUE(Dev_setRxCh_mcast(dev, makeSdp(ip4(10, 0, 0, 2), route_ipFromText(group), 5004, 2, 3, 0), 0,
                                dstChId, reason));
}
// Occupies a transmit slot with device channels 0 and 1. Name and group are parameters so that a
// case can collide on one of them and not on the other.
void addMcastTx(Dev& dev, const char* name, const char* group) {
  char reason[ROUTE_REASON_BYTES];
  const int32_t chans[2] = {0, 1};
  ASSERT_TRUE(Dev_setSdpTx_mcast(dev, name, makeSdp(ip4(10, 0, 0, 1), route_ipFromText(group), 5004, 2, 3, 0),
                                 chans, reason));
}

// sdpText takes source, destination, chNum and sampleByteNum, then optionally port and rtpTsOffset
// as text, which lets cases pass values too large for the field.
const std::string MRX = sdpText("10.0.0.2", "239.1.1.1", 2, 3);
const std::string MTX = sdpText("10.0.0.1", "239.2.2.2", 2, 3);

// Two kinds of refusal are kept apart: a missing member or one of the wrong type gives no answer,
// while a value that can be read but not used gives a fail with its reason. A refused request
// neither notifies nor asks for a save.
TEST(UdpCmdRoute, SettersOfTheRouteTable) {
  // Some rows guard against numbers cut to a narrower type: chNum 264 would be 8 in eight bits,
  // port 70000 would be 4464 in sixteen. Others fix the order of checks: with one channel for
  // chNum 2 and no name the answer is "invalid chNum", with the right count and no name there is
  // none. The "no free slot" rows lower the slot count to 1 and fill it first.
  runCases({
      {"ucastRx ok", {}, "{'ops':'setUcastRx','srcDevId':'peer-1','srcChId':'0','dstChId':'1'}", SUCC, true, false},
      {"ucastRx empty device", {}, "{'ops':'setUcastRx','srcDevId':'','srcChId':'0','dstChId':'1'}",
       fail("invalid srcDevId"), false, false},
      {"ucastRx 64-char device", {}, "{'ops':'setUcastRx','srcDevId':'" + std::string(64, 'd') + "','srcChId':'0','dstChId':'1'}",
       fail("invalid srcDevId"), false, false},
      {"ucastRx dst 8 of 8", {}, "{'ops':'setUcastRx','srcDevId':'peer-1','srcChId':'0','dstChId':'8'}",
       fail("invalid dstChId"), false, false},
      {"ucastRx missing dstChId", {}, "{'ops':'setUcastRx','srcDevId':'peer-1','srcChId':'0'}", "", false, false},
      {"mcastRx ok", {}, "{'ops':'setMcastRx'," + MRX + ",'srcChId':'1','dstChId':'2'}", SUCC, true, false},
      {"mcastRx not support", [](Dev& d) { d.mcastNumRx = 0; },
       "{'ops':'setMcastRx'," + MRX + ",'srcChId':'1','dstChId':'2'}", fail("not support"), false, false},
      {"mcastRx dst", {}, "{'ops':'setMcastRx'," + MRX + ",'srcChId':'1','dstChId':'-1'}", fail("invalid dstChId"), false, false},
      {"mcastRx sdp chNum 0", {}, "{'ops':'setMcastRx'," + sdpText("10.0.0.2", "239.1.1.1", 0, 3) + ",'srcChId':'0','dstChId':'2'}",
       fail("invalid sdpInfo"), false, false},
      {"mcastRx chNum 264 is not 8", {}, "{'ops':'setMcastRx'," + sdpText("10.0.0.2", "239.1.1.1", 264, 3) + ",'srcChId':'0','dstChId':'2'}",
       fail("invalid sdpInfo"), false, false},
      {"mcastRx port 70000", {}, "{'ops':'setMcastRx'," + sdpText("10.0.0.2", "239.1.1.1", 2, 3, "70000") + ",'srcChId':'0','dstChId':'2'}",
       fail("invalid sdpInfo"), false, false},
      {"mcastRx slot 2 of 2", {}, "{'ops':'setMcastRx'," + MRX + ",'srcChId':'2','dstChId':'2'}", fail("invalid sdpChId"), false, false},
      {"mcastRx no free slot", [](Dev& d) { d.mcastNumRx = 1; addMcastRx(d, "239.9.9.9", 0); },
       "{'ops':'setMcastRx'," + MRX + ",'srcChId':'0','dstChId':'2'}", fail("no free sdpId"), false, false},
      {"mcastRx sdp lacks rtpTsOffset", {},
       "{'ops':'setMcastRx','sdp':{'srcIp':'10.0.0.2','dstIp':'239.1.1.1','dstPort':'5004','chNum':'2','sampleByteNum':'3'},'srcChId':'0','dstChId':'2'}",
       "", false, false},
      {"mcastRx sdp not an object", {}, "{'ops':'setMcastRx','sdp':'x','srcChId':'0','dstChId':'2'}", "", false, false},
      {"clrRxCh ok", {}, "{'ops':'clrRxCh','dstChId':'7'}", SUCC, true, false},
      {"clrRxCh 70", {}, "{'ops':'clrRxCh','dstChId':'70'}", fail("invalid dstChId"), false, false},
      {"mcastTx ok", {}, "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['0','1'],'name':'main'}", SUCC, true, false},
      {"mcastTx 3 for chNum 2", {}, "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['0','1','2'],'name':'main'}",
       fail("invalid chNum"), false, false},
      {"mcastTx count checked before the name", {}, "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['0']}",
       fail("invalid chNum"), false, false},
      {"mcastTx 9 for chNum 9", {},
       "{'ops':'setMcastTx'," + sdpText("10.0.0.1", "239.2.2.2", 9, 1) + ",'srcChIdArr':['0','1','2','3','4','5','6','7','0'],'name':'n'}",
       fail("invalid chNum"), false, false},
      {"mcastTx 20 for chNum 2", {},
       "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['0','1','2','3','4','5','6','7','0','1','2','3','4','5','6','7','0','1','2','3'],'name':'n'}",
       fail("invalid chNum"), false, false},
      {"mcastTx channel 8 of 8", {}, "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['0','8'],'name':'main'}",
       fail("invalid srcChId"), false, false},
      {"mcastTx channel 70000", {}, "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['70000','1'],'name':'main'}",
       fail("invalid srcChId"), false, false},
      {"mcastTx slot without channel", {}, "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['-1','7'],'name':'main'}",
       SUCC, true, false},
      {"mcastTx not support", [](Dev& d) { d.mcastNumTx = 0; },
       "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['0','1'],'name':'main'}", fail("not support"), false, false},
      {"mcastTx sampleByteNum 5", {}, "{'ops':'setMcastTx'," + sdpText("10.0.0.1", "239.2.2.2", 2, 5) + ",'srcChIdArr':['0','1'],'name':'m'}",
       fail("invalid sdpInfo"), false, false},
      {"mcastTx 8 x 4 bytes", {},
       "{'ops':'setMcastTx'," + sdpText("10.0.0.1", "239.2.2.2", 8, 4) + ",'srcChIdArr':['0','1','2','3','4','5','6','7'],'name':'m'}",
       fail("exceed udp limit"), false, false},
      {"mcastTx unicast group", {}, "{'ops':'setMcastTx'," + sdpText("10.0.0.1", "10.2.2.2", 2, 3) + ",'srcChIdArr':['0','1'],'name':'m'}",
       fail("invalid dstIp"), false, false},
      {"mcastTx empty name", {}, "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['0','1'],'name':''}", fail("invalid name"), false, false},
      {"mcastTx duplicate name", [](Dev& d) { addMcastTx(d, "main", "239.3.3.3"); },
       "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['0','1'],'name':'main'}", fail("duplicate name"), false, false},
      {"mcastTx duplicate dstIp", [](Dev& d) { addMcastTx(d, "other", "239.2.2.2"); },
       "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['0','1'],'name':'main'}", fail("duplicate dstIp"), false, false},
      {"mcastTx no free slot", [](Dev& d) { d.mcastNumTx = 1; addMcastTx(d, "other", "239.3.3.3"); },
       "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['0','1'],'name':'main'}", fail("no free sdpId"), false, false},
      {"mcastTx missing name", {}, "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['0','1']}", "", false, false},
      {"mcastTx array not an array", {}, "{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':'0','name':'m'}", "", false, false},
      {"clrMcastTx ok", [](Dev& d) { addMcastTx(d, "main", "239.3.3.3"); }, "{'ops':'clrMcastTx','name':'main'}", SUCC, true, false},
      {"clrMcastTx not support", [](Dev& d) { d.mcastNumTx = 0; }, "{'ops':'clrMcastTx','name':'main'}", fail("not support"), false, false},
      {"clrMcastTx empty", {}, "{'ops':'clrMcastTx','name':''}", fail("invalid name"), false, false},
      {"clrMcastTx no match", {}, "{'ops':'clrMcastTx','name':'main'}", fail("no match"), false, false},
  });
}

TEST(UdpCmdRoute, EffectsLogAndNotifyBeforeTheAnswer) {
  Ctl ctl;
  const std::string req = q("{'ops':'setUcastRx','srcDevId':'peer-1','srcChId':'3','dstChId':'3'}");
  ASSERT_TRUE(ctl.ask(req).has_value());
  EXPECT_TRUE(ctl.log.has("result=1 json=" + req + "\n")) << ctl.log.text;
  // The notification goes out before the answer.
  ASSERT_GE(ctl.net.sent.size(), 2u);
  // net.sent keeps the order of sending, so the last entry is the answer on the control socket and
  // the one before it is the notification.
  EXPECT_EQ(ctl.net.sent[ctl.net.sent.size() - 2].data, "{\"ops\":\"updateRoute\"}");
  EXPECT_EQ(ctl.net.sent.back().sock, ctl.dev.ctlSock);

  const std::string bad = q("{'ops':'clrRxCh','dstChId':'70'}");
  ctl.ask(bad);
  // Route setters log refusals as well, with result=0, unlike the device settings at the end of
  // this test.
  EXPECT_TRUE(ctl.log.has("result=0 json=" + bad + "\n"));
  // A count failure of setMcastTx is not logged.
  ctl.log.clear();
  ctl.ask(q("{'ops':'setMcastTx'," + MTX + ",'srcChIdArr':['0'],'name':'m'}"));
  EXPECT_FALSE(ctl.log.has("result=")) << ctl.log.text;
  // Other setters log their successes only.
  ctl.ask(q("{'ops':'setDscp','dscp':'0'}"));
  EXPECT_FALSE(ctl.log.has("result="));
  ctl.ask(q("{'ops':'setDscp','dscp':'46'}"));
  EXPECT_TRUE(ctl.log.has(q("result=1 json={'ops':'setDscp','dscp':'46'}\n")));
}

TEST(UdpCmdRoute, ChannelIndexesReadWithAutomaticBase) {
  // A leading 0 means octal and 0x hexadecimal, so "010" is 8 while "10" is 10. Digits are read up
  // to the first other character, which makes "7abc" channel 7.
  struct {
    const char* text;
    int channel;
  } cases[] = {{"010", 8}, {"0x0A", 10}, {"10", 10}, {"0", 0}, {"7abc", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Sixteen channels, so that 8 and 10 are valid indexes and a wrong base shows up as a wrong
    // channel, not as a refusal.
    Ctl ctl(16);
    const auto a = ctl.ask(q("{'ops':'setUcastRx','srcDevId':'peer-1','srcChId':'0','dstChId':'" + std::string(c.text) + "'}"));
    ASSERT_TRUE(a.has_value());
    EXPECT_NE(a->find("succ"), std::string::npos);
    // An unmapped channel holds a negative value; exactly the expected one may be mapped.
    for (int k = 0; k < 16; ++k) EXPECT_EQ(ctl.dev.rxChArr[k] >= 0, k == c.channel) << k;
  }
}

TEST(UdpCmdSettings, DeviceSettings) {
  // 63 characters is the longest name accepted and 64 the shortest refused.
  const std::string name63(63, 'n'), name64(64, 'n');
  // These settings ask for a save but send no updateRoute. The dscp rows show the open range: 0
  // and 63 are refused, 1 and 62 accepted. The delay has to be a whole number of milliseconds, and
  // without a sample rate even 5000 is refused.
  runCases({
      {"name ok", {}, "{'ops':'setDevName','name':'studio A'}", SUCC, false, true},
      {"name 63", {}, "{'ops':'setDevName','name':'" + name63 + "'}", SUCC, false, true},
      {"name 64", {}, "{'ops':'setDevName','name':'" + name64 + "'}", fail("invalid name"), false, false},
      {"name empty", {}, "{'ops':'setDevName','name':''}", fail("invalid name"), false, false},
      {"name missing", {}, "{'ops':'setDevName'}", "", false, false},
      {"sbn 1", {}, "{'ops':'setSampleByteNum','sampleByteNum':'1'}", SUCC, false, true},
      {"sbn 4", {}, "{'ops':'setSampleByteNum','sampleByteNum':'4'}", SUCC, false, true},
      {"sbn 0", {}, "{'ops':'setSampleByteNum','sampleByteNum':'0'}", fail("invalid sampleByteNum"), false, false},
      {"sbn 5", {}, "{'ops':'setSampleByteNum','sampleByteNum':'5'}", fail("invalid sampleByteNum"), false, false},
      {"dscp 0", {}, "{'ops':'setDscp','dscp':'0'}", fail("invalid dscp"), false, false},
      {"dscp 63", {}, "{'ops':'setDscp','dscp':'63'}", fail("invalid dscp"), false, false},
      {"dscp 46", {}, "{'ops':'setDscp','dscp':'46'}", SUCC, false, true},
      {"dscp 1", {}, "{'ops':'setDscp','dscp':'1'}", SUCC, false, true},
      {"dscp 62", {}, "{'ops':'setDscp','dscp':'62'}", SUCC, false, true},
      {"us 4500", {}, "{'ops':'setDelayUs','us':'4500'}", fail("invalid us"), false, false},
      {"us 3000", {}, "{'ops':'setDelayUs','us':'3000'}", fail("invalid us"), false, false},
      {"us 19000", {}, "{'ops':'setDelayUs','us':'19000'}", fail("invalid us"), false, false},
      {"us without a rate", [](Dev& d) { d.sampleRate = 0; }, "{'ops':'setDelayUs','us':'5000'}", fail("invalid us"), false, false},
      {"us missing", {}, "{'ops':'setDelayUs'}", "", false, false},
  });
}

TEST(UdpCmdSettings, DelayAcceptsWholeMillisecondsAndTellsTheDriver) {
  // Together with the refused 3000 and 19000 above, this fixes both ends of the accepted range.
  for (int us = 4000; us <= 18000; us += 1000) {
    SCOPED_TRACE(us);
    Ctl ctl;
    const std::string req = q("{'ops':'setDelayUs','us':'" + std::to_string(us) + "'}");
    EXPECT_EQ(ctl.ask(req), echo(req, SUCC));
    EXPECT_EQ(ctl.dev.delayUs, us);
    ASSERT_EQ(ctl.drv.count("setLinkOffset"), 1);
    // The driver takes the delay in frames, here 48 per millisecond: 4000 us becomes 192 and 18000
    // us becomes 864.
    EXPECT_EQ(ctl.drv.withOps("setLinkOffset")[0],
              q("{'ops':'setLinkOffset','frameNum':'" + std::to_string(us / 1000 * 48) + "'}"));
  }
  Ctl ctl;
  ctl.ask(q("{'ops':'setDscp','dscp':'46'}"));
  ASSERT_EQ(ctl.drv.count("setDscp"), 1);
  EXPECT_EQ(ctl.drv.withOps("setDscp")[0], q("{'ops':'setDscp','dscp':'46'}"));
  EXPECT_EQ(ctl.dev.dscp, 46);
  ctl.ask(q("{'ops':'setDscp','dscp':'63'}"));
  EXPECT_EQ(ctl.drv.count("setDscp"), 1) << "a refused value is not sent";
  EXPECT_EQ(ctl.dev.dscp, 46);
}

TEST(UdpCmdSettings, NamesGainsMutesAndCustomText) {
  const std::string name64(64, 'n');
  std::vector<Case> cases;
  // The four name commands share their rules, so the same six rows are made for each. The literals
  // outlive the loop, which lets Case::name keep the bare pointer.
  for (const char* ops : {"setChNameRx", "setChNameTx", "setPhyChNameRx", "setPhyChNameTx"}) {
    const std::string o = ops;
    cases.push_back({ops, {}, "{'ops':'" + o + "','name':'left','id':'7'}", SUCC, false, true});
    // Both members are bad here, and the answer shows that the name is checked before the id.
    cases.push_back({ops, {}, "{'ops':'" + o + "','name':'','id':'99'}", fail("invalid name"), false, false});
    cases.push_back({ops, {}, "{'ops':'" + o + "','name':'" + name64 + "','id':'1'}", fail("invalid name"), false, false});
    cases.push_back({ops, {}, "{'ops':'" + o + "','name':'left','id':'8'}", fail("invalid id"), false, false});
    cases.push_back({ops, {}, "{'ops':'" + o + "','name':'left','id':'-1'}", fail("invalid id"), false, false});
    cases.push_back({ops, {}, "{'ops':'" + o + "','name':'left'}", "", false, false});
  }
  for (const char* ops : {"setPhyGainDbRx", "setPhyGainDbTx", "setPhyMuteRx", "setPhyMuteTx"}) {
    const std::string o = ops;
    // -6 is valid for all four commands: a gain in dB for two of them, and a non-zero value, hence
    // muted, for the mutes.
    cases.push_back({ops, {}, "{'ops':'" + o + "','id':'0','val':'-6'}", SUCC, false, true});
    cases.push_back({ops, {}, "{'ops':'" + o + "','id':'8','val':'1'}", fail("invalid id"), false, false});
    cases.push_back({ops, {}, "{'ops':'" + o + "','id':'0'}", "", false, false});
  }
  cases.push_back({"gain nan", {}, "{'ops':'setPhyGainDbTx','id':'0','val':'nan'}", fail("invalid val"), false, false});
  // 1e40 is beyond the range of a float and would become infinity, so it is refused like nan.
  cases.push_back({"gain inf", {}, "{'ops':'setPhyGainDbTx','id':'0','val':'1e40'}", fail("invalid val"), false, false});
  cases.push_back({"custom", {}, "{'ops':'setCustomStr','str':'hello'}", SUCC, false, true});
  cases.push_back({"custom empty", {}, "{'ops':'setCustomStr','str':''}", SUCC, false, true});
  cases.push_back({"custom missing", {}, "{'ops':'setCustomStr'}", "", false, false});
  // The stored quote has to come back escaped; the tail's \\' turns into \" when the quotes are
  // swapped.
  cases.push_back({"get custom", [](Dev& d) { strcpy(d.customStr, "a\"b"); }, "{'ops':'getCustomStr'}",
                   "'result':'succ','str':'a\\'b'}", false, false});
  runCases(cases);

  // The rows above check answers only; here one device takes three settings so that the stored
  // values can be looked at.
  Ctl ctl;
  ctl.ask(q("{'ops':'setPhyGainDbTx','id':'1','val':'-6.5'}"));
  ctl.ask(q("{'ops':'setPhyMuteRx','id':'2','val':'5'}"));
  ctl.ask(q("{'ops':'setChNameTx','name':'kick','id':'3'}"));
  EXPECT_FLOAT_EQ(ctl.dev.phyGainArrTx[1], -6.5f);
  EXPECT_EQ(ctl.dev.phyMuteArrRx[2], 1) << "non-zero means muted";
  EXPECT_STREQ(ctl.dev.chNameArrTx[3], "kick");
  EXPECT_EQ(ctl.drv.requests.size(), 0u) << "gains, mutes and names reach the driver through the sync";
}

TEST(UdpCmdStats, RelayedFromTheDriver) {
  Ctl ctl;
  // Canned driver answers by command name. The two commands left out meet a driver that fails:
  // getMcastStats passes that failure on with the driver's reason, while clrUcastStats answers
  // with its own "clear fail".
  ctl.drv.answers["getUcastStats"] = q("{'result':'succ','total':'4','avgUs':'20'}");
  ctl.drv.answers["clrMcastStats"] = q("{'result':'succ'}");
  struct {
    const char* request;
    std::string tail;
  } cases[] = {
      {"{'ops':'getUcastStats','sdpId':'2'}", "'result':'succ','total':'4','avgUs':'20'}"},
      {"{'ops':'getUcastStats','sdpId':'4'}", fail("invalid sdpId")},
      {"{'ops':'getUcastStats','sdpId':'-1'}", fail("invalid sdpId")},
      {"{'ops':'getMcastStats','sdpId':'1'}", "'result':'fail','reason':'none'}"},  // the driver's own fail
      {"{'ops':'clrMcastStats','sdpId':'1'}", SUCC},
      {"{'ops':'clrUcastStats','sdpId':'1'}", fail("clear fail")},
      {"{'ops':'clrUcastStats','sdpId':'9'}", fail("invalid sdpId")},
      {"{'ops':'getUcastStats'}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto a = ctl.ask(q(c.request));
    if (c.tail.empty()) {
      EXPECT_FALSE(a.has_value());
    } else {
      EXPECT_EQ(a, echo(q(c.request), c.tail));
    }
  }
  // Only the valid id reached the driver; 4 and -1 were refused before any exchange.
  EXPECT_EQ(ctl.drv.withOps("getUcastStats"), std::vector<std::string>{q("{'ops':'getUcastStats','sdpId':'2'}")});
  // The driver unreachable: "get fail".
  ctl.drv.exchangeErrno = ENOENT;
  const std::string req = q("{'ops':'getUcastStats','sdpId':'0'}");
  EXPECT_EQ(ctl.ask(req), echo(req, fail("get fail")));
  // A driver answer that would not fit one datagram: "answer too long".
  ctl.drv.exchangeErrno = 0;
  // The driver's answer alone is 24 + 1440 = 1464 bytes and would fit. Joined to the 35-byte
  // request it makes 34 + 1 + 1463 = 1498 bytes, over the limit of 1472.
  ctl.drv.answers["getUcastStats"] = q("{'result':'succ','x':'" + std::string(1440, 'x') + "'}");
  EXPECT_EQ(ctl.ask(req), echo(req, fail("answer too long")));
}

// An answer is the request's own text with its last byte turned into a comma, followed by the
// result members. A controller can therefore match answers by any member it adds, and order,
// spacing and number form such as 0x3 must survive.
TEST(UdpCmdEcho, KeysRepeatedInTheirOrderAndForm) {
  Ctl ctl;
  // Keys in an unusual order, spaces and an unknown key are all repeated.
  const std::string req = q("{ 'dstChId' : '0x3', 'extra':['1'],'ops':'clrRxCh'}");
  EXPECT_EQ(ctl.ask(req), echo(req, SUCC));
  // Escaped quotes inside an unknown member must neither end its string early nor be changed in
  // the echo.
  const std::string req2 = q("{'ops':'getCustomStr','tag':'\\'q\\''}");
  EXPECT_EQ(ctl.ask(req2), echo(req2, "'result':'succ','str':''}"));
  // Trailing white space: the space is what gets overwritten.
  const std::string req3 = q("{'ops':'clrRxCh','dstChId':'1'} ");
  EXPECT_EQ(ctl.ask(req3), q("{'ops':'clrRxCh','dstChId':'1'},'result':'succ'}"));
}

TEST(UdpCmdEcho, MalformedRequestsGetNoAnswer) {
  // The rows cover a missing or unknown command, a missing member, values that are not quoted
  // strings, an unclosed object, a bad escape and text that is no object at all. "1110" has the
  // form of a level command but lacks the index.
  const char* cases[] = {
      "",
      "{}",
      "{'dstChId':'1'}",
      "{'ops':'noSuchCommand','dstChId':'1'}",
      "{'ops':'getAllNoSuchList','idStart':'0'}",
      "{'ops':'clrRxCh'}",
      "{'ops':'clrRxCh','dstChId':1}",
      "{'ops':'clrRxCh','dstChId':'1'",
      "{'ops':'clrRxCh','dstChId':'1\\x'}",
      "{'ops':5}",
      "{'ops':'setUcastRx','srcDevId':'peer','dstChId':'1'}",
      "{'ops':'getAllRxCh'}",
      "not json at all",
      "\"ops\":\"clrRxCh\"",
      "[1,2,3]",
      "1110",
      "999",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Ctl ctl;
    EXPECT_FALSE(ctl.ask(q(c)).has_value());
    // Silence alone would not show that nothing happened, so the save flag and the notifications
    // are checked as well.
    EXPECT_EQ(ctl.dev.needSave, 0);
    EXPECT_EQ(ctl.notifications("updateRoute"), 0);
  }
}

// Every command name is served, and only the exact name: the same request
// under a name one character longer, or with its first letter changed, is
// unknown and gets no answer (names match case).
TEST(UdpCmdEcho, EveryNameIsServedExactly) {
  // Each command comes with members it accepts, so when a changed name gets no answer, the name is
  // the only possible cause.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"setUcastRx", "'srcDevId':'peer','srcChId':'1','dstChId':'0'"},
      {"setMcastRx", MRX + ",'srcChId':'0','dstChId':'0'"},
      {"clrRxCh", "'dstChId':'0'"},
      {"setMcastTx", MTX + ",'srcChIdArr':['0','1'],'name':'n'"},
      {"clrMcastTx", "'name':'n'"},
      {"getUcastStats", "'sdpId':'0'"},
      {"getMcastStats", "'sdpId':'0'"},
      {"clrUcastStats", "'sdpId':'0'"},
      {"clrMcastStats", "'sdpId':'0'"},
      {"setDevName", "'name':'x'"},
      {"setSampleByteNum", "'sampleByteNum':'3'"},
      {"setDelayUs", "'us':'5000'"},
      {"setDscp", "'dscp':'46'"},
      {"setChNameRx", "'name':'a','id':'0'"},
      {"setChNameTx", "'name':'a','id':'0'"},
      {"setPhyChNameRx", "'name':'a','id':'0'"},
      {"setPhyChNameTx", "'name':'a','id':'0'"},
      {"setPhyGainDbRx", "'id':'0','val':'1'"},
      {"setPhyGainDbTx", "'id':'0','val':'1'"},
      {"setPhyMuteRx", "'id':'0','val':'1'"},
      {"setPhyMuteTx", "'id':'0','val':'1'"},
      {"getCustomStr", "'x':'y'"},
      {"setCustomStr", "'str':'x'"},
      {"getAllRxCh", "'idStart':'0'"},
      {"getAllRtpCh", "'idStart':'0'"},
      {"getAllUcastRx", "'idStart':'0'"},
      {"getAllMcastRx", "'idStart':'0'"},
      {"getAllUcastTx", "'idStart':'0'"},
      {"getAllMcastTx", "'idStart':'0'"},
      {"getAllActiveUcastId", "'idStart':'0'"},
      {"getAllActiveMcastId", "'idStart':'0'"},
      {"getAllChNameRx", "'idStart':'0'"},
      {"getAllChNameTx", "'idStart':'0'"},
      {"getAllPhyChNameRx", "'idStart':'0'"},
      {"getAllPhyChNameTx", "'idStart':'0'"},
      {"getAllVolumeDbRx", "'idStart':'0'"},
      {"getAllVolumeDbTx", "'idStart':'0'"},
      {"getAllPhyVolumeDbRx", "'idStart':'0'"},
      {"getAllPhyVolumeDbTx", "'idStart':'0'"},
      {"getAllPhyGainDbRx", "'idStart':'0'"},
      {"getAllPhyGainDbTx", "'idStart':'0'"},
      {"getAllPhyMuteRx", "'idStart':'0'"},
      {"getAllPhyMuteTx", "'idStart':'0'"},
  };
  // Makes a dropped row visible; the number has to follow when a command is added to the table.
  EXPECT_EQ(cases.size(), 43u);
  for (const auto& [name, keys] : cases) {
    SCOPED_TRACE(name);
    std::string other = name;
    other[0] = static_cast<char>(toupper(static_cast<unsigned char>(other[0])));
    // A new Ctl for each spelling keeps the exact request, which may change the device, from
    // influencing the other two.
    for (const std::string& ops : {name, name + "X", other}) {
      Ctl ctl;
      const std::string req = q("{'ops':'" + ops + "'," + keys + "}");
      const auto answer = ctl.ask(req);
      EXPECT_EQ(answer.has_value(), ops == name) << ops;
      if (answer.has_value() && ops == name) {
        // Stops at "result": because some of these are answered with a fail, such as clrMcastTx on
        // a device without that name. Being served is what counts here, not success.
        EXPECT_EQ(answer->rfind(req.substr(0, req.size() - 1) + ",\"result\":", 0), 0u);
      }
    }
  }
}

// ---------------------------------------------------------------- list pages

// Reads a page: the ids (or index values) in "arr" and "idNext".
struct Page {
  std::vector<std::string> elements;  // raw element texts
  // Stays at this value when the answer has no idNext; being below any idStart, it then fails the
  // progress check in pageThrough.
  int idNext = -999;
};
Page parsePage(const std::string& answer) {
  Page p;
  const char* cursor = answer.c_str();
  int32_t status = 0, count = 0;
  Json_arrayBegin(&cursor, &status, &count, "arr");
  // EXPECT is used since a function that returns a value cannot hold an ASSERT; after a failure
  // the loop still runs on whatever count was given.
  EXPECT_GE(status, 0) << answer;
  for (int32_t k = 0; k < count; ++k) {
    int32_t st = 0;
    const char* start = Json_skipSpace(cursor, nullptr, &st);
    int32_t kind = 0;
    const char* after = Json_scanValue(start, nullptr, &st, &kind);
    // A value that cannot be scanned ends the loop, leaving fewer elements than counted, which the
    // caller notices as missing ids.
    if (after == nullptr) break;
    p.elements.emplace_back(start, static_cast<size_t>(after - start));
    cursor = after;
  }
  char t[32] = {};
  if (Json_getValue(answer.c_str(), "idNext", t, sizeof t)) p.idNext = atoi(t);
  return p;
}

// For elements that are objects with an "id" member. Gain, volume and mute lists hold plain values
// without one, so pageThrough does not suit them.
int elementId(const std::string& element) {
  char t[32] = {};
  Json_getValue(element.c_str(), "id", t, sizeof t);
  return atoi(t);
}

// Pages through ops from 0; returns the ids seen, checking every page.
// checkMargin: elements are smaller than the margin, so a page ends only by
// the margin rule.
std::vector<int> pageThrough(Ctl& ctl, const std::string& ops, int count, int margin, int* pages,
                             bool checkMargin = true) {
  std::vector<int> ids;
  int idStart = 0;
  *pages = 0;
  // The page limit ends the loop in case idNext never reaches count.
  while (idStart < count && *pages < 100) {
    const std::string req = q("{'ops':'" + ops + "','idStart':'" + std::to_string(idStart) + "'}");
    const auto a = ctl.ask(req);
    // The function returns a value, so ASSERT is not available; the failure is added by hand and
    // the loop is left.
    if (!a.has_value()) {
      ADD_FAILURE() << "no answer at " << idStart;
      break;
    }
    ++*pages;
    EXPECT_EQ(a->rfind(req.substr(0, req.size() - 1) + ",\"result\":\"succ\",\"arr\":[", 0), 0u) << *a;
    EXPECT_LE(a->size(), UDPCMD_ANSWER_MAX);
    const Page p = parsePage(*a);
    // Without progress a controller would ask for the same page for ever.
    EXPECT_GT(p.idNext, idStart) << *a;
    // The last page is left out, as it ends because the list does and may be of any size.
    if (checkMargin && p.idNext < count) {
      // The page stopped because one more element would break the margin:
      // the answer without its tail plus the margin exceeds 1472.
      const size_t tail = std::string("],\"idNext\":\"" + std::to_string(p.idNext) + "\"}").size();
      // Without the tail, the size is what had been written when the page was closed. With a
      // margin of 100 a page may close only once more than 1372 of the 1472 bytes are used, so
      // pages are not cut short needlessly.
      EXPECT_GT(a->size() - tail + static_cast<size_t>(margin), UDPCMD_ANSWER_MAX) << *a;
    }
    for (const std::string& e : p.elements) ids.push_back(elementId(e));
    idStart = p.idNext;
  }
  EXPECT_EQ(idStart, count) << "idNext ends at the count";
  return ids;
}

TEST(UdpCmdList, FullListsOf64InSeveralPages) {
  Ctl ctl(64, 64, 16);
  Dev& dev = ctl.dev;
  char reason[ROUTE_REASON_BYTES];
  for (int c = 0; c < 64; ++c) {
    // 61 letters and two digits make 63 characters, the longest name allowed, so the pages are as
    // full as plain names make them.
    snprintf(dev.chNameArrRx[c], ROUTE_TEXT_BYTES, "%s%02d", std::string(61, 'r').c_str(), c);
    // A different device for each channel gives each its own RTP channel entry, which fills the
    // getAllRxCh and getAllRtpCh lists with 64 elements each.
    ASSERT_TRUE(Dev_setRxCh_ucast(dev, ("peer-" + std::to_string(c)).c_str(), c, c, reason));
  }
  for (int i = 0; i < 64; ++i) {
    SdpRx& e = dev.ucastArrRx[i];
    // The addresses and the ten-digit offset 4294967280 make the text of each element long.
    e.sdp = makeSdp(ip4(192, 168, 100, 200), ip4(192, 168, 100, 201), 5004, 8, 3, 0xfffffff0u + 0u);
    // The ids wrap at 64: slot 63 lists 63, 0, 1 and so on up to 6.
    for (int k = 0; k < 8; ++k) e.rtpChIdArr[k] = (i + k) % 64;
    e.active = static_cast<uint8_t>(i % 2);
  }
  // minPages is a lower bound only. For the names, 64 x 63 = 4032 bytes of text cannot fit in two
  // answers of 1472.
  struct {
    const char* ops;
    int margin;
    int minPages;
    bool checkMargin;
  } lists[] = {
      {"getAllChNameRx", UDPCMD_LIST_MARGIN, 3, true},
      // 8-channel elements with long addresses pass 200 bytes: pages also
      // stop before an element that would not fit.
      {"getAllUcastRx", UDPCMD_STREAM_LIST_MARGIN, 5, false},
      {"getAllRtpCh", UDPCMD_LIST_MARGIN, 2, true},
      {"getAllRxCh", UDPCMD_LIST_MARGIN, 2, true},
  };
  std::vector<int> all;
  for (int k = 0; k < 64; ++k) all.push_back(k);
  for (const auto& l : lists) {
    SCOPED_TRACE(l.ops);
    int pages = 0;
    // Comparing with 0 to 63 in order proves that no element is lost or repeated where one page
    // ends and the next begins.
    EXPECT_EQ(pageThrough(ctl, l.ops, 64, l.margin, &pages, l.checkMargin), all);
    EXPECT_GE(pages, l.minPages);
  }
}

TEST(UdpCmdList, ElementsAndEdges) {
  // Four channels, four unicast slots and two multicast slots: these are the values idNext ends at
  // in the rows below.
  Ctl ctl(4, 4, 2);
  Dev& dev = ctl.dev;
  strcpy(dev.chNameArrTx[2], "kick");
  dev.phyGainArrRx[1] = -6.5f;
  dev.phyVolumeDbTx[0] = -INFINITY;
  dev.phyMuteArrTx[3] = 1;
  char reason[ROUTE_REASON_BYTES];
  // Stream channel 1 is mapped to device channel 3, so the stream's map reads -1 for channel 0.
  // The offset is the largest 32-bit value and has to print unsigned.
  ASSERT_TRUE(Dev_setRxCh_mcast(dev, makeSdp(ip4(10, 0, 0, 2), ip4(239, 1, 1, 1), 5004, 2, 3, 4294967295u), 1, 3, reason));
  dev.mcastArrRx[0].active = 1;
  addMcastTx(dev, "main", "239.3.3.3");
  // Two kinds of list are covered. Lists of entries skip unused indexes and carry ids, so idNext
  // jumps to the count after a single element. Lists of values print one for each index from
  // idStart on: from 1 with four channels that is three gains. An idStart at or beyond the count
  // is no error and comes back as idNext.
  struct {
    const char* request;
    const char* tail;
  } cases[] = {
      {"{'ops':'getAllRxCh','idStart':'0'}", "'result':'succ','arr':[{'id':'3','rtpChId':'0'}],'idNext':'4'}"},
      {"{'ops':'getAllRxCh','idStart':'-1'}", "'result':'fail','reason':'invalid idStart'}"},
      {"{'ops':'getAllRxCh','idStart':'4'}", "'result':'succ','arr':[],'idNext':'4'}"},
      {"{'ops':'getAllRxCh','idStart':'9'}", "'result':'succ','arr':[],'idNext':'9'}"},
      {"{'ops':'getAllRtpCh','idStart':'0'}", "'result':'succ','arr':[{'id':'0','srcChId':'1','srcDevId':''}],'idNext':'4'}"},
      {"{'ops':'getAllMcastRx','idStart':'0'}",
       "'result':'succ','arr':[{'id':'0','sdp':{'srcIp':'10.0.0.2','dstIp':'239.1.1.1','dstPort':'5004','chNum':'2',"
       "'sampleByteNum':'3','rtpTsOffset':'4294967295'},'rtpChIdArr':['-1','0'],'active':'1'}],'idNext':'2'}"},
      {"{'ops':'getAllMcastTx','idStart':'0'}",
       "'result':'succ','arr':[{'id':'0','sdp':{'srcIp':'10.0.0.1','dstIp':'239.3.3.3','dstPort':'5004','chNum':'2',"
       "'sampleByteNum':'3','rtpTsOffset':'0'},'srcChIdArr':['0','1'],'name':'main'}],'idNext':'2'}"},
      {"{'ops':'getAllUcastTx','idStart':'0'}", "'result':'succ','arr':[],'idNext':'4'}"},
      {"{'ops':'getAllActiveMcastId','idStart':'0'}", "'result':'succ','arr':['0'],'idNext':'2'}"},
      {"{'ops':'getAllActiveUcastId','idStart':'0'}", "'result':'succ','arr':[],'idNext':'4'}"},
      {"{'ops':'getAllChNameTx','idStart':'0'}", "'result':'succ','arr':[{'id':'2','name':'kick'}],'idNext':'4'}"},
      {"{'ops':'getAllPhyGainDbRx','idStart':'1'}", "'result':'succ','arr':['-6.5','0','0'],'idNext':'4'}"},
      {"{'ops':'getAllPhyVolumeDbTx','idStart':'0'}", "'result':'succ','arr':['-inf','0','0','0'],'idNext':'4'}"},
      {"{'ops':'getAllPhyMuteTx','idStart':'2'}", "'result':'succ','arr':['0','1'],'idNext':'4'}"},
      {"{'ops':'getAllVolumeDbRx','idStart':'0x2'}", "'result':'succ','arr':['0','0'],'idNext':'4'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ctl.ask(q(c.request)), echo(q(c.request), c.tail));
  }
}

TEST(UdpCmdList, PageStopsBeforeAnElementLargerThanTheMargin) {
  // Names of 63 quotes escape to 126 characters, above the 100-byte margin:
  // no page may pass 1472 bytes for it.
  Ctl ctl(64);
  // Only 63 bytes are overwritten, so the byte after them still ends the text.
  for (int c = 0; c < 64; ++c) memset(ctl.dev.chNameArrRx[c], '"', 63);
  int pages = 0;
  std::vector<int> all;
  for (int k = 0; k < 64; ++k) all.push_back(k);
  // The margin check is off because these elements exceed the margin, so a page may also end
  // earlier, when the next element would not fit.
  EXPECT_EQ(pageThrough(ctl, "getAllChNameRx", 64, UDPCMD_LIST_MARGIN, &pages, false), all);
  // A request padded so that not even the first element fits beside it:
  // the page is empty and says where to go on, within the limit.
  std::string req = "{\"ops\":\"getAllChNameRx\",\"idStart\":\"0\",\"pad\":\"";
  // The 2 stands for the closing quote and brace, which brings the request to exactly the limit.
  req += std::string(UDPCMD_REQUEST_MAX - req.size() - 2, 'p') + "\"}";
  ASSERT_EQ(req.size(), UDPCMD_REQUEST_MAX);
  const auto a = ctl.ask(req);
  ASSERT_TRUE(a.has_value());
  // idNext equals idStart here, so with this request a controller makes no progress; it needs a
  // shorter one to get the element.
  EXPECT_EQ(*a, echo(req, "'result':'succ','arr':[],'idNext':'0'}"));
}

// ---------------------------------------------------------------- bounds

std::string padded(const std::string& head, size_t total) {
  // head is a request without its closing brace; pads with a "pad" member.
  std::string r = head + ",\"pad\":\"";
  // total must be at least head.size() + 10, for the eight characters opening the member and the
  // two closing it. With less, the unsigned subtraction would wrap to a huge count.
  r += std::string(total - r.size() - 2, 'p') + "\"}";
  return r;
}

TEST(UdpCmdBounds, RequestLengthExactFitAndOneOver) {
  // The limit itself is accepted; one byte more, and a length well above, are dropped.
  for (const size_t len : {UDPCMD_REQUEST_MAX, UDPCMD_REQUEST_MAX + 1, size_t{1499}}) {
    SCOPED_TRACE(len);
    Ctl ctl;
    const std::string req = padded("{\"ops\":\"setDscp\",\"dscp\":\"46\"", len);
    ASSERT_EQ(req.size(), len);
    const auto a = ctl.ask(req);
    if (len <= UDPCMD_REQUEST_MAX) {
      EXPECT_EQ(a, echo(req, SUCC));
      EXPECT_EQ(ctl.dev.dscp, 46);
    } else {
      EXPECT_FALSE(a.has_value());
      // Still the starting value: a request that is too long is dropped as a whole, with neither a
      // device change nor a driver call.
      EXPECT_EQ(ctl.dev.dscp, 34) << "not acted on";
      EXPECT_EQ(ctl.drv.count("setDscp"), 0);
    }
  }
}

// After the request, "answer too long" takes 43 bytes with its members, and the request limit lies
// just that far below the answer limit, so this fail always fits. "invalid sampleByteNum" is six
// characters longer and needs a request six bytes shorter.
TEST(UdpCmdBounds, FailReasonFallsBackWhenItDoesNotFit) {
  Ctl ctl;
  // Exactly at the request limit a longer reason cannot follow, the fixed one can.
  const std::string req = padded("{\"ops\":\"setSampleByteNum\",\"sampleByteNum\":\"9\"", UDPCMD_REQUEST_MAX);
  const auto a = ctl.ask(req);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, echo(req, fail("answer too long")));
  EXPECT_EQ(a->size(), UDPCMD_ANSWER_MAX) << "the limit, exactly";
  // One reason byte shorter than the room fits as it is.
  const std::string req2 = padded("{\"ops\":\"setSampleByteNum\",\"sampleByteNum\":\"9\"", UDPCMD_REQUEST_MAX - 6);
  EXPECT_EQ(ctl.ask(req2), echo(req2, fail("invalid sampleByteNum")));
}

TEST(UdpCmdBounds, CustomTextBoundedByWhatCanBeEchoed) {
  Ctl ctl;
  const std::string head = "{\"ops\":\"setCustomStr\",\"str\":\"";
  // What the request limit leaves for the text after the head and the closing quote and brace.
  const size_t most = UDPCMD_REQUEST_MAX - head.size() - 2;
  const std::string s(most, 's');
  const std::string req = head + s + "\"}";
  EXPECT_EQ(ctl.ask(req), echo(req, SUCC));
  EXPECT_EQ(std::string(ctl.dev.customStr), s);
  const std::string get = "{\"ops\":\"getCustomStr\"}";
  const auto a = ctl.ask(get);
  ASSERT_TRUE(a.has_value());
  // The longest text that can be set must also be readable: the get request is shorter than the
  // set request, and that leaves room for the result members.
  EXPECT_EQ(*a, echo(get, "'result':'succ','str':'" + s + "'}"));
  EXPECT_FALSE(ctl.ask(head + s + "s\"}").has_value()) << "one more: the request itself is too long";
  EXPECT_EQ(std::string(ctl.dev.customStr), s);
  // A text from the route file that no answer could carry (up to 1499 bytes).
  memset(ctl.dev.customStr, 'f', 1450);
  // With a 22-byte request and 25 bytes of members around the text, the answer would be 22 + 25 +
  // 1450 = 1497 bytes.
  ctl.dev.customStr[1450] = 0;
  EXPECT_EQ(ctl.ask(get), echo(get, fail("answer too long")));
  // The receive buffer past the answer stays as it was (poisoned 0xab).
  char buf[ROUTE_RX_BUF_BYTES];
  memset(buf, 0xab, sizeof buf);
  // The handler works in place: request and answer share this buffer, and the request is handed
  // over with its terminator.
  memcpy(buf, get.c_str(), get.size() + 1);
  udpCmd_handleJson(ctl.dev, buf, static_cast<long>(get.size()), kCtlPeerIp, kCtlPeerPort);
  const size_t n = strlen(buf);
  EXPECT_LE(n, UDPCMD_ANSWER_MAX);
  // Starts after the answer's terminator at n. ASSERT stops at the first changed byte, where
  // EXPECT would report each one.
  for (size_t k = n + 1; k < sizeof buf; ++k) ASSERT_EQ(static_cast<unsigned char>(buf[k]), 0xab) << k;
}

// ---------------------------------------------------------------- numbers that do not fit

// A number wider than its 32-bit member, or no number at all, is refused with
// that member's reason and changes nothing: "setChNameTx" with id 4294967296
// used to rename channel 0, "33304294967296" to raise channel 0's gain.
TEST(UdpCmdNumbers, ThatDoNotFitAreRefusedWithTheMembersReasonNeverWrapped) {
  // Cut to 32 bits these would be 0, 1, 0 and 0, all usable channel indexes; the third is 2^64 and
  // does not fit 64 bits either. "x1" has no leading digit, so it is no number.
  const char* values[] = {"4294967296", "4294967297", "18446744073709551616", "-4294967296", "x1"};
  // A plain function pointer is enough, as the lambdas below capture nothing.
  struct Member {
    const char* name;
    std::string (*request)(const std::string& v);
    const char* reason;
  };
  // In each request only the tested member is bad and the others are valid, so the reason can come
  // from that member alone.
  const Member members[] = {
      {"setChNameTx id", [](const std::string& v) { return "{'ops':'setChNameTx','name':'n','id':'" + v + "'}"; },
       "invalid id"},
      {"setPhyChNameRx id",
       [](const std::string& v) { return "{'ops':'setPhyChNameRx','name':'n','id':'" + v + "'}"; }, "invalid id"},
      {"setPhyMuteTx id", [](const std::string& v) { return "{'ops':'setPhyMuteTx','id':'" + v + "','val':'1'}"; },
       "invalid id"},
      {"setPhyMuteTx val", [](const std::string& v) { return "{'ops':'setPhyMuteTx','id':'0','val':'" + v + "'}"; },
       "invalid val"},
      {"setPhyGainDbTx id", [](const std::string& v) { return "{'ops':'setPhyGainDbTx','id':'" + v + "','val':'3'}"; },
       "invalid id"},
      {"clrRxCh dstChId", [](const std::string& v) { return "{'ops':'clrRxCh','dstChId':'" + v + "'}"; },
       "invalid dstChId"},
      {"setUcastRx srcChId",
       [](const std::string& v) { return "{'ops':'setUcastRx','srcDevId':'p','srcChId':'" + v + "','dstChId':'0'}"; },
       "invalid srcChId"},
      {"setMcastRx srcChId",
       [](const std::string& v) {
         return "{'ops':'setMcastRx'," + sdpText("10.0.0.2", "239.1.1.1", 2, 3) + ",'srcChId':'" + v + "','dstChId':'0'}";
       },
       "invalid sdpChId"},
      {"setMcastRx rtpTsOffset",
       [](const std::string& v) {
         return "{'ops':'setMcastRx'," + sdpText("10.0.0.2", "239.1.1.1", 2, 3, "5004", v) +
                ",'srcChId':'0','dstChId':'0'}";
       },
       "invalid sdpInfo"},
      {"setMcastTx srcChIdArr",
       [](const std::string& v) {
         // chNum is 1 to match the single array element; otherwise the count check would answer
         // "invalid chNum" first.
         return "{'ops':'setMcastTx'," + sdpText("10.0.0.1", "239.2.2.2", 1, 3) + ",'srcChIdArr':['" + v +
                "'],'name':'s'}";
       },
       "invalid srcChId"},
      {"getAllRxCh idStart", [](const std::string& v) { return "{'ops':'getAllRxCh','idStart':'" + v + "'}"; },
       "invalid idStart"},
      {"getUcastStats sdpId", [](const std::string& v) { return "{'ops':'getUcastStats','sdpId':'" + v + "'}"; },
       "invalid sdpId"},
      {"setDscp", [](const std::string& v) { return "{'ops':'setDscp','dscp':'" + v + "'}"; }, "invalid dscp"},
      {"setSampleByteNum",
       [](const std::string& v) { return "{'ops':'setSampleByteNum','sampleByteNum':'" + v + "'}"; },
       "invalid sampleByteNum"},
      {"setDelayUs", [](const std::string& v) { return "{'ops':'setDelayUs','us':'" + v + "'}"; }, "invalid us"},
  };
  for (const Member& m : members) {
    for (const char* v : values) {
      SCOPED_TRACE(std::string(m.name) + " " + v);
      Ctl ctl(8);
      // Five bytes include the terminator. A wrapped index would land on channel 0 and replace
      // this text.
      std::memcpy(ctl.dev.chNameArrTx[0], "zero", 5);
      std::memcpy(ctl.dev.phyChNameArrRx[0], "zero", 5);
      const int32_t dscp = ctl.dev.dscp;
      const std::string req = q(m.request(v));
      const auto answer = ctl.ask(req);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, echo(req, fail(m.reason)));
      EXPECT_STREQ(ctl.dev.chNameArrTx[0], "zero");
      EXPECT_STREQ(ctl.dev.phyChNameArrRx[0], "zero");
      EXPECT_EQ(ctl.dev.phyMuteArrTx[0], 0);
      EXPECT_EQ(ctl.dev.phyGainArrTx[0], 0.0f);
      EXPECT_EQ(ctl.dev.dscp, dscp);
      EXPECT_EQ(ctl.notifications("updateRoute"), 0);
      EXPECT_EQ(ctl.dev.needSave, 0);
    }
  }
  // Level commands: a channel index that does not fit is no level command.
  for (const char* v : values) {
    for (const char* cmd : {"3330", "1110", "7770"}) {
      SCOPED_TRACE(std::string(cmd) + v);
      // Two channels, both checked, because 4294967297 would wrap to channel 1 and the other large
      // values to channel 0.
      Ctl ctl(2);
      EXPECT_FALSE(ctl.ask(std::string(cmd) + v).has_value());
      EXPECT_EQ(ctl.dev.phyGainArrTx[0], 0.0f);
      EXPECT_EQ(ctl.dev.phyGainArrTx[1], 0.0f);
      EXPECT_EQ(ctl.dev.phyMuteArrTx[0], 0);
      EXPECT_EQ(ctl.dev.phyMuteArrTx[1], 0);
      EXPECT_EQ(ctl.dev.phyGainArrRx[0], 0.0f);
      EXPECT_EQ(ctl.dev.phyGainArrRx[1], 0.0f);
    }
  }
}

// ---------------------------------------------------------------- level commands

TEST(UdpCmdLevel, StepsGainsAndMutesAndEchoes) {
  // Four characters pick the action and the index follows: "55500x1" is "5550" with index 0x1 and
  // mutes receive channel 1. "2220" has no index, "9990" no known action and "333" is too short.
  // An unanswered row needs an effect check only where a channel could have changed by mistake.
  struct {
    const char* text;
    bool answered;
    std::function<bool(const Dev&)> effect;
  } cases[] = {
      {"33301", true, [](const Dev& d) { return d.phyGainArrTx[1] == 1.0f; }},
      {"33302", false, [](const Dev& d) { return d.phyGainArrTx[1] == 0.0f; }},
      {"44400", true, [](const Dev& d) { return d.phyGainArrTx[0] == -1.0f; }},
      {"11101", true, [](const Dev& d) { return d.phyMuteArrTx[1] == 1; }},
      {"2220", false, [](const Dev&) { return true; }},
      {"55500x1", true, [](const Dev& d) { return d.phyMuteArrRx[1] == 1; }},
      {"77701", true, [](const Dev& d) { return d.phyGainArrRx[1] == 1.0f; }},
      {"88800", true, [](const Dev& d) { return d.phyGainArrRx[0] == -1.0f; }},
      {"8880-1", false, [](const Dev&) { return true; }},
      {"9990", false, [](const Dev&) { return true; }},
      {"333", false, [](const Dev&) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Ctl ctl(2);
    ctl.dev.phyMuteArrTx[1] = 0;
    const auto a = ctl.ask(c.text);
    EXPECT_EQ(a.has_value(), c.answered);
    if (c.answered) {
      // Unlike the JSON commands, a level command comes back unchanged, with nothing appended.
      EXPECT_EQ(*a, c.text);
    }
    EXPECT_TRUE(c.effect(ctl.dev));
    // Level steps change the device without asking for a save, unlike setPhyGainDb and setPhyMute,
    // which set needSave.
    EXPECT_EQ(ctl.dev.needSave, 0);
  }
  // The echo must fit one datagram: 1472 bytes are echoed, 1473 are not taken.
  for (const size_t n : {UDPCMD_ANSWER_MAX, UDPCMD_ANSWER_MAX + 1}) {
    SCOPED_TRACE(n);
    Ctl ctl(2);
    // Five characters of command and n - 5 spaces; trailing spaces do not disturb the index.
    const std::string text = "33301" + std::string(n - 5, ' ');
    const auto a = ctl.ask(text);
    EXPECT_EQ(a.has_value(), n <= UDPCMD_ANSWER_MAX);
    // The text that is too long must not step the gain either, since a controller without an echo
    // would count the step as not done.
    EXPECT_EQ(ctl.dev.phyGainArrTx[1], n <= UDPCMD_ANSWER_MAX ? 1.0f : 0.0f);
  }
  Ctl ctl(2);
  // Muted first, so that clearing it by "66600" is a visible change.
  ctl.dev.phyMuteArrRx[0] = 1;
  EXPECT_EQ(ctl.ask("6660"), std::nullopt) << "no index: -1";
  EXPECT_EQ(ctl.ask("66600"), "66600");
  EXPECT_EQ(ctl.dev.phyMuteArrRx[0], 0);
}

}  // namespace
