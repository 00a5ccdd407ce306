// The 69 commands in process: each command's main path and each failure text,
// through Msg_device_handleJson and Msg_buildRespond on an engine with the
// fake platform, exactly as the control device answers them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/TimerManager.h"
#include "myAes67Comm/Engine.h"
#include "myAes67Comm/Json.h"
#include "myAes67Comm/Msg.h"
#include "myAes67Comm/kmodule_device.h"
#include "support/Answers.h"
#include "support/EngineOnFake.h"

namespace {

// Start of a failure raised in the command handler itself. The real answer carries a source line
// number there; normalise turns it into N, so edits that move lines in the handler do not disturb
// these expectations.
constexpr const char* KM = "error at: file=myAes67Comm/kmodule_device func=Msg_device_handleJson line=N msg=";
// Stops right after "func=", because several RtpAudio setters fail under this file name; raFail
// appends the function and the rest of the text.
constexpr const char* RA = "error at: file=myAes67Comm/rtp/RtpAudio func=";

// One request and the answer it must give. Both are written with single quotes to keep the JSON
// readable here, and run passes both through q before they are used.
struct Step {
  std::string request;
  std::string answer;  // exact, with ' for " and line numbers as N
};

// The steps share one engine and run in order, so a later step sees what the earlier ones stored,
// including the last failure reason. Reordering steps within a case can therefore change the
// expected answers, while reordering whole cases should not, since run initialises the engine
// again for each.
struct Case {
  const char* name;
  bool running;  // started (2 + 2 channels, 48000 Hz, 48 frames) before the steps
  std::vector<Step> steps;
};

// Fixture around an engine on the fake platform. The tables go through run, which initialises the
// engine for each case; tests that poke engine fields directly call TimerManager_init and start
// themselves. Answers are compared as whole strings in most places, so a change in member order or
// number formatting fails a test just as a wrong value does.
class Commands : public ::testing::Test {
 protected:
  std::string call(const std::string& request) {
    const std::string answer = rig.call(request);
    return answer.empty() ? "<none>" : answer;
  }
  // The panel's start on 127.0.0.1 (the engine's own counts).
  void start() {
    // The ASSERT macros return from start only, not from the test that called it. After a failed
    // start the caller goes on with an engine that is not running, so the first reported failure
    // is the one to look at.
    EngineSetup s;
    // A phyRx of -1 asks the rig to leave the channel counts alone, which gives the 2 + 2 channels
    // the expectations below are built on.
    s.phyRx = -1;
    ASSERT_EQ(rig.start(s), "");
    ASSERT_EQ(engine->tm.state, TM_RUNNING);
  }

  // Each case on a freshly loaded engine.
  void run(const std::vector<Case>& cases) {
    // The case name and then the request are put on the trace, so a mismatch reports which case
    // and which step of the table it came from. The checks are EXPECT, so the remaining steps
    // still run after a mismatch.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The fake lives as long as the fixture, so the mark left by an earlier case's transport is
      // taken back by hand. TimerManager_init then puts the engine back to its loaded state; the
      // cases that expect an empty reason rely on this when an earlier case has left a failure
      // text behind.
      fake.transport.opened = false;
      TimerManager_init(engine.get(), fake.platform());
      if (c.running) start();
      for (const Step& st : c.steps) {
        SCOPED_TRACE(st.request);
        // Only the actual answer is normalised, since the expected text already has N for the line
        // number. An expectation written with a real line number would never match here.
        EXPECT_EQ(normalise(call(q(st.request.c_str()))), q(st.answer.c_str()));
      }
    }
  }

  // The rig owns both the fake and the engine; the two references after it are shorthands into it.
  // They must stay declared after rig, because members are initialised in declaration order.
  // engine refers to the unique_ptr and not to the object, so it would also follow a replaced
  // engine.
  EngineOnFake rig;
  FakePlatform& fake = rig.fake;
  std::unique_ptr<Engine>& engine = rig.engine;
};

// The reason is inserted as it stands, with no escaping, so it must not contain quote characters;
// escaping of reasons is checked separately in BuildRespond.
std::string fail(const std::string& reason) { return "{'result':'fail','reason':'" + reason + "'}"; }
// For example, kmFail("getdscp") gives a fail answer whose reason is the handler's prefix followed
// by getdscp.
std::string kmFail(const char* msg) { return fail(std::string(KM) + msg); }
// Failure text of an RtpAudio function: the prefix, the function name, the normalised line and the
// message. The name must be the function that raises the error, such as RtpAudio_checkPacketSize
// for a refused setPacketSize, and not the command's name.
std::string raFail(const char* func, const char* msg) {
  return fail(std::string(RA) + func + " line=N msg=" + msg);
}
// The answer when a member is missing, too long for its buffer, has too many array entries or
// cannot be read as its type. It has no file or line prefix, which separates a request that could
// not be parsed from a value that was parsed and then refused.
std::string keyFail(const char* key) { return fail(std::string("error parsing key: ") + key); }
const std::string SUCC = "{'result':'succ'}";

// A stream request: sdp members, then the arrays given.
std::string sdpReq(const char* ops, const char* sdpId, const char* dst, const char* chNum, const char* sbn,
                   const std::string& arrays) {
  // Pieces are joined as plain text, so arrays must bring its own leading comma, or be empty to
  // leave the arrays out. Numbers are passed as strings on purpose, which lets a caller put in
  // values that do not fit their field.
  std::string r = std::string("{'ops':'") + ops + "'";
  // A null sdpId leaves the member out altogether, which is how the missing-sdpId case is made; an
  // empty string would send the member with an empty value instead.
  if (sdpId != nullptr) r += std::string(",'sdpId':'") + sdpId + "'";
  // rtpTsOffset is sent as 4294967295, the top of the unsigned 32-bit range, and reads back as -1:
  // the same 32 bits printed as signed. The read-back cases below expect '-1' for this reason.
  r += std::string(",'sdp':{'srcIp':'10.0.0.1','dstIp':'") + dst + "','dstPort':'5004','chNum':'" + chNum +
       "','sampleByteNum':'" + sbn + "','rtpTsOffset':'4294967295'}" + arrays + "}";
  return r;
}
// Mixes hexadecimal and decimal bytes, so each read-back also checks the number parser: 0x0
// returns as 0 and 0xff as 255. It begins with a comma so that it can follow the channel id array.
const std::string MAC6 = ",'dstMac':['0x0','1','2','3','4','0xff']";


// The 127 and 128 character names bracket the ops buffer: 127 characters plus the terminating NUL
// fit and are reported as an unknown command, while one more makes the key itself unreadable.
TEST_F(Commands, Dispatch) {
  // A failure without a message does not touch the stored reason, so the answer repeats the last
  // one. That is why one case first provokes "sdpId < 0" and then expects the same text from two
  // unrelated commands, while the next case, on a newly initialised engine, expects an empty
  // reason.
  run({
      {"no ops", false, {{"{'x':'1'}", keyFail("ops")}}},
      {"not an object", false, {{"garbage", keyFail("ops")}}},
      {"unknown command names itself", false, {{"{'ops':'getNothing'}", kmFail("getNothing")}}},
      {"names are case-sensitive", false, {{"{'ops':'getdscp'}", kmFail("getdscp")}}},
      {"ops longer than its buffer", false, {{"{'ops':'" + std::string(128, 'a') + "'}", keyFail("ops")}}},
      {"ops that just fits", false, {{"{'ops':'" + std::string(127, 'a') + "'}", kmFail(std::string(127, 'a').c_str())}}},
      {"a setter answers only result", false, {{"{'ops':'setDscp','dscp':'10'}", SUCC}}},
      {"a bare number is not its value: refused", false,
       {{"{'ops':'setDscp','dscp':5}", keyFail("dscp")}, {"{'ops':'getDscp'}", "{'result':'succ','dscp':'34'}"}}},
      {"a failure without message repeats the previous reason", false,
       {{"{'ops':'getUcastTx','sdpId':'-1'}", kmFail("sdpId < 0")},
        {"{'ops':'setPhyGainTx','chId':'2','ppm':'1'}", kmFail("sdpId < 0")},
        {"{'ops':'getCustomEthInfo'}", kmFail("sdpId < 0")}}},
      {"the reason is empty until the first failure", false,
       {{"{'ops':'setPhyGainTx','chId':'2','ppm':'1'}", "{'result':'fail','reason':''}"}}},
  });
}

// The packet budget is 1460 bytes for one period of samples. At 48 frames, 8 channels of 4 bytes
// need 1536 and are refused, while 8 of 3 bytes need 1152 and pass. At 96 frames, 8 channels of 2
// bytes again need 1536, and 7 need 1344. Before the first start the budget is a single channel: 2
// channels of 3 bytes at 48 frames need just 288 bytes and are still refused, and one channel of 4
// bytes at 384 frames needs 1536.
TEST_F(Commands, TransmitStreams) {
  // Two ids, matching a chNum of 2. Nine ids overflow the array of eight and give a key error,
  // while one id against a chNum of 2 is parsed and then refused as a mismatch; the two failures
  // have different texts.
  const std::string ids2 = ",'srcChIdArr':['0','1']";
  // In the start-clears case the first step stops the engine, since the packet size cannot change
  // while it works, and the next two prepare and start it at 96 frames. The 8-channel record would
  // then need 2304 bytes and comes back with chNum 0 but its addresses kept; the 5-channel one
  // needs 1440 and survives, with its source ids back at -1. The request lacking both dstIp inside
  // sdp and sdpId reports dstIp, so the sdp object is read before the slot number.
  run({
      {"unicast set and read back", true,
       {{sdpReq("setUcastTx", "3", "10.0.0.2", "2", "3", ids2 + MAC6), SUCC},
        {"{'ops':'getUcastTx','sdpId':'3'}",
         "{'result':'succ','sdp':{'srcIp':'10.0.0.1','dstIp':'10.0.0.2','dstPort':'5004','chNum':'2',"
         "'sampleByteNum':'3','rtpTsOffset':'-1'},'srcChIdArr':['0','1'],'dstMac':['0','1','2','3','4','255']}"}}},
      {"multicast set and read back", true,
       {{sdpReq("setMcastTx", "1", "239.1.2.3", "1", "2", ",'srcChIdArr':['1']" + MAC6), SUCC},
        {"{'ops':'getMcastTx','sdpId':'1'}",
         "{'result':'succ','sdp':{'srcIp':'10.0.0.1','dstIp':'239.1.2.3','dstPort':'5004','chNum':'1',"
         "'sampleByteNum':'2','rtpTsOffset':'-1'},'srcChIdArr':['1'],'dstMac':['0','1','2','3','4','255']}"}}},
      {"chNum 0 clears a slot whatever the addresses", true,
       {{sdpReq("setUcastTx", "0", "239.1.2.3", "0", "3", ",'srcChIdArr':[]" + MAC6), SUCC}}},
      {"missing sdp", true, {{"{'ops':'setUcastTx','sdpId':'0'}", keyFail("sdp")}}},
      {"missing sdp member", true,
       {{"{'ops':'setUcastTx','sdpId':'0','sdp':{'srcIp':'1.2.3.4','dstIp':'1.2.3.5','dstPort':'1'}}",
         keyFail("chNum")}}},
      {"sdp member outside the object is not found", true,
       {{"{'ops':'setUcastTx','sdp':{'srcIp':'1.2.3.4'},'dstIp':'1.2.3.5'}", keyFail("dstIp")}}},
      {"too many channel ids", true,
       {{sdpReq("setUcastTx", "0", "10.0.0.2", "2", "3", ",'srcChIdArr':['0','0','0','0','0','0','0','0','0']" + MAC6),
         keyFail("srcChIdArr")}}},
      {"channel ids differ from chNum", true,
       {{sdpReq("setUcastTx", "0", "10.0.0.2", "2", "3", ",'srcChIdArr':['0']" + MAC6),
         kmFail("chNum != sdpInfo.chNum")}}},
      {"five MAC bytes", true,
       {{sdpReq("setUcastTx", "0", "10.0.0.2", "2", "3", ids2 + ",'dstMac':['1','2','3','4','5']"),
         kmFail("dstMacNum == MAC_ADDR_LEN")}}},
      {"seven MAC bytes", true,
       {{sdpReq("setUcastTx", "0", "10.0.0.2", "2", "3", ids2 + ",'dstMac':['1','2','3','4','5','6','7']"),
         keyFail("dstMac")}}},
      {"missing sdpId", true, {{sdpReq("setUcastTx", nullptr, "10.0.0.2", "2", "3", ids2 + MAC6), keyFail("sdpId")}}},
      {"unicast slot at the count", true,
       {{sdpReq("setUcastTx", "4", "10.0.0.2", "2", "3", ids2 + MAC6),
         raFail("RtpAudio_setUcastTx", "fail my_VALID_UCAST_ID_TX()")}}},
      {"negative unicast slot", true,
       {{sdpReq("setUcastTx", "-1", "10.0.0.2", "2", "3", ids2 + MAC6),
         raFail("RtpAudio_setUcastTx", "fail my_VALID_UCAST_ID_TX()")}}},
      {"multicast slot at the count", true,
       {{sdpReq("setMcastTx", "2", "239.1.1.1", "2", "3", ids2 + MAC6),
         raFail("RtpAudio_setMcastTx", "fail my_VALID_MCAST_ID_TX()")}}},
      {"8 channels of 4 bytes exceed the UDP budget at 48 frames", true,
       {{sdpReq("setUcastTx", "0", "10.0.0.2", "8", "4", ",'srcChIdArr':['0','1','0','1','0','1','0','1']" + MAC6),
         raFail("RtpAudio_setUcastTx", "fail exceed-udp-limit")}}},
      {"8 channels of 3 bytes fit", true,
       {{sdpReq("setMcastTx", "0", "239.0.0.9", "8", "3", ",'srcChIdArr':['0','1','0','1','0','1','0','1']" + MAC6),
         SUCC}}},
      {"a record set after a packet size change is judged at the new size", true,
       {{"{'ops':'stepDeviceStatus'}", SUCC},
        {"{'ops':'setPacketSize','frameNum':'96'}", SUCC},
        {sdpReq("setMcastTx", "0", "239.0.0.9", "8", "2", ",'srcChIdArr':['0','1','0','1','0','1','0','1']" + MAC6),
         raFail("RtpAudio_setMcastTx", "fail exceed-udp-limit")},
        {sdpReq("setMcastTx", "0", "239.0.0.9", "7", "2", ",'srcChIdArr':['0','1','0','1','0','1','0']" + MAC6),
         SUCC}}},
      {"a start clears the transmit records its packet size cannot carry", true,
       {{sdpReq("setMcastTx", "1", "239.0.0.9", "8", "3", ",'srcChIdArr':['0','1','0','1','0','1','0','1']" + MAC6),
         SUCC},
        {sdpReq("setMcastTx", "0", "239.0.0.8", "5", "3", ",'srcChIdArr':['0','1','0','1','0']" + MAC6), SUCC},
        {"{'ops':'stepDeviceStatus'}", SUCC},
        {"{'ops':'setPacketSize','frameNum':'96'}", SUCC},
        {"{'ops':'stepDeviceStatus'}", SUCC},
        {"{'ops':'stepDeviceStatus'}", SUCC},
        {"{'ops':'getMcastTx','sdpId':'1'}",
         "{'result':'succ','sdp':{'srcIp':'10.0.0.1','dstIp':'239.0.0.9','dstPort':'5004','chNum':'0',"
         "'sampleByteNum':'3','rtpTsOffset':'-1'},'srcChIdArr':[],'dstMac':['0','1','2','3','4','255']}"},
        {"{'ops':'getMcastTx','sdpId':'0'}",
         "{'result':'succ','sdp':{'srcIp':'10.0.0.1','dstIp':'239.0.0.8','dstPort':'5004','chNum':'5',"
         "'sampleByteNum':'3','rtpTsOffset':'-1'},'srcChIdArr':['-1','-1','-1','-1','-1'],"
         "'dstMac':['0','1','2','3','4','255']}"}}},
      {"before the first start one channel, if the packet size allows it", false,
       {{"{'ops':'setUcastNumTx','num':'4'}", SUCC},
        {"{'ops':'setPacketSize','frameNum':'384'}", SUCC},
        {sdpReq("setUcastTx", "0", "10.0.0.2", "1", "4", ",'srcChIdArr':['0']" + MAC6),
         raFail("RtpAudio_setUcastTx", "fail exceed-udp-limit")},
        {sdpReq("setUcastTx", "0", "10.0.0.2", "1", "3", ",'srcChIdArr':['0']" + MAC6), SUCC}}},
      {"before the first start the budget is one channel", false,
       {{"{'ops':'setUcastNumTx','num':'4'}", SUCC},
        {sdpReq("setUcastTx", "0", "10.0.0.2", "2", "3", ids2 + MAC6), raFail("RtpAudio_setUcastTx", "fail exceed-udp-limit")}}},
      {"unicast to a multicast group", true,
       {{sdpReq("setUcastTx", "0", "239.1.2.3", "2", "3", ids2 + MAC6), raFail("RtpAudio_setUcastTx", "dstIp error")}}},
      {"multicast to a unicast address", true,
       {{sdpReq("setMcastTx", "0", "192.168.1.9", "2", "3", ids2 + MAC6), raFail("RtpAudio_setMcastTx", "dstIp error")}}},
      {"a refused set leaves the slot as it was", true,
       {{sdpReq("setUcastTx", "0", "10.0.0.2", "1", "3", ",'srcChIdArr':['1']" + MAC6), SUCC},
        {sdpReq("setUcastTx", "0", "239.1.2.3", "2", "3", ids2 + MAC6), raFail("RtpAudio_setUcastTx", "dstIp error")},
        {"{'ops':'getUcastTx','sdpId':'0'}",
         "{'result':'succ','sdp':{'srcIp':'10.0.0.1','dstIp':'10.0.0.2','dstPort':'5004','chNum':'1',"
         "'sampleByteNum':'3','rtpTsOffset':'-1'},'srcChIdArr':['1'],'dstMac':['0','1','2','3','4','255']}"}}},
      {"read of a slot at the count", true, {{"{'ops':'getUcastTx','sdpId':'4'}", kmFail("sdpId error")}}},
      {"read of a negative slot", true, {{"{'ops':'getMcastTx','sdpId':'-1'}", kmFail("sdpId < 0")}}},
      {"read without sdpId", true, {{"{'ops':'getUcastTx'}", keyFail("sdpId")}}},
      {"multicast read at the count", true, {{"{'ops':'getMcastTx','sdpId':'2'}", kmFail("sdpId error")}}},
  });
}

// Receive requests take ring ids and no MAC address. The ids read back in the order they were
// sent, so ['1','0'] must not be sorted, and 0x1 comes back as plain 1.
TEST_F(Commands, ReceiveStreams) {
  // After a start there are 2 unicast and 2 multicast receive slots, so slot 2 is the first one
  // refused, whereas unicast transmit has 4. As with transmit, a ninth id fails as an unreadable
  // key, and three ids for two channels fail on the count.
  run({
      {"unicast set and read back", true,
       {{sdpReq("setUcastRx", "1", "10.0.0.2", "2", "3", ",'rtpChIdArr':['1','0']"), SUCC},
        {"{'ops':'getUcastRx','sdpId':'1'}",
         "{'result':'succ','sdp':{'srcIp':'10.0.0.1','dstIp':'10.0.0.2','dstPort':'5004','chNum':'2',"
         "'sampleByteNum':'3','rtpTsOffset':'-1'},'rtpChIdArr':['1','0']}"}}},
      {"multicast set and read back", true,
       {{sdpReq("setMcastRx", "0", "239.69.1.2", "1", "3", ",'rtpChIdArr':['0x1']"), SUCC},
        {"{'ops':'getMcastRx','sdpId':'0'}",
         "{'result':'succ','sdp':{'srcIp':'10.0.0.1','dstIp':'239.69.1.2','dstPort':'5004','chNum':'1',"
         "'sampleByteNum':'3','rtpTsOffset':'-1'},'rtpChIdArr':['1']}"}}},
      {"three ids for two channels", true,
       {{sdpReq("setUcastRx", "0", "10.0.0.2", "2", "3", ",'rtpChIdArr':['0','1','1']"),
         kmFail("chNum != sdpInfo.chNum")}}},
      {"nine ids", true,
       {{sdpReq("setUcastRx", "0", "10.0.0.2", "2", "3", ",'rtpChIdArr':['0','1','1','1','1','1','1','1','1']"),
         keyFail("rtpChIdArr")}}},
      {"missing ids", true, {{sdpReq("setUcastRx", "0", "10.0.0.2", "2", "3", ""), keyFail("rtpChIdArr")}}},
      {"unicast slot at the count (transmit text)", true,
       {{sdpReq("setUcastRx", "2", "10.0.0.2", "1", "3", ",'rtpChIdArr':['0']"),
         raFail("RtpAudio_setUcastRx", "fail my_VALID_UCAST_ID_TX()")}}},
      {"multicast slot at the count (transmit text)", true,
       {{sdpReq("setMcastRx", "2", "239.1.1.1", "1", "3", ",'rtpChIdArr':['0']"),
         raFail("RtpAudio_setMcastRx", "fail my_VALID_MCAST_ID_TX()")}}},
      {"unicast from a group", true,
       {{sdpReq("setUcastRx", "0", "239.1.1.1", "1", "3", ",'rtpChIdArr':['0']"), raFail("RtpAudio_setUcastRx", "dstIp error")}}},
      {"multicast to a unicast address", true,
       {{sdpReq("setMcastRx", "0", "10.1.1.1", "1", "3", ",'rtpChIdArr':['0']"), raFail("RtpAudio_setMcastRx", "dstIp error")}}},
      {"read at the count", true, {{"{'ops':'getUcastRx','sdpId':'2'}", kmFail("sdpId error")}}},
      {"read negative", true, {{"{'ops':'getMcastRx','sdpId':'-5'}", kmFail("sdpId < 0")}}},
  });
}

// Writes the counters straight into the receive slots, so the answers depend on known numbers and
// not on packets having been received.
TEST_F(Commands, StatisticsAndActivity) {
  TimerManager_init(engine.get(), fake.platform());
  start();
  RtpAudio& rtp = engine->tm.rtp;
  // Both references point into the engine and stay valid for the whole test because the engine is
  // not initialised or replaced again below. Later checks read s to see what a command did to the
  // slot itself.
  RxStreamStats& s = rtp.ucastRx[1].stats;
  // Filled by position, so the order must follow the fields of RxStreamStats; moving a field there
  // shifts the values here. The figures are negative where the answer must keep a sign, and
  // lostFrames at 6000000000 is above 4294967295, so a counter or a print cut to 32 bits would
  // show.
  s = RxStreamStats{4, 1, 1, 1, 1, 0, 0, 0, 100, -7, -300, 55, 2, 3, 0, 5, 6000000000};
  EXPECT_EQ(call(q("{'ops':'getUcastStats','sdpId':'1'}")),
            q("{'result':'succ','total':'4','in125':'1','in250':'1','in500':'1','in1ms':'1','in2ms':'0','in4ms':'0',"
              "'out4ms':'0','avgUs':'20','maxUs':'-7','maxRtpTsOffset':'-300','notContinue':'2','exceedDelay':'3',"
              "'tooEarly':'5','lostFrames':'6000000000'}"));
  // A slot with a total of 0 must answer an average of 0, so the average has to cope with having
  // no packets.
  EXPECT_EQ(call(q("{'ops':'getMcastStats','sdpId':'1'}")),
            q("{'result':'succ','total':'0','in125':'0','in250':'0','in500':'0','in1ms':'0','in2ms':'0','in4ms':'0',"
              "'out4ms':'0','avgUs':'0','maxUs':'0','maxRtpTsOffset':'0','notContinue':'0','exceedDelay':'0',"
              "'tooEarly':'0','lostFrames':'0'}"));
  // Slot 2 is the first beyond the two that a start sets up. A slot too high, a negative slot and
  // a missing member each have their own text.
  EXPECT_EQ(normalise(call(q("{'ops':'getUcastStats','sdpId':'2'}"))), q(kmFail("sdpId error").c_str()));
  EXPECT_EQ(normalise(call(q("{'ops':'clrMcastStats','sdpId':'-1'}"))), q(kmFail("sdpId < 0").c_str()));
  EXPECT_EQ(normalise(call(q("{'ops':'clrUcastStats'}"))), q(keyFail("sdpId").c_str()));

  // Activity: a packet within the last second of media time. Slots that
  // never had a packet are not active, even before the first period step.
  EXPECT_EQ(call(q("{'ops':'getAllActiveSdpId'}")), q("{'result':'succ','ucastIdArr':[],'mcastIdArr':[]}"));
  // With the clock at 10,000,000 an arrival time of 0 is far older than one second, which is
  // 48,000 frames at this rate, so an untouched slot is out by age alone. The call before this one
  // covers the clock as it stands right after a start.
  rtp.mediaClockNow = 10'000'000;
  EXPECT_EQ(call(q("{'ops':'getAllActiveSdpId'}")), q("{'result':'succ','ucastIdArr':[],'mcastIdArr':[]}"));
  rtp.mediaClockNow = 10'000'000;
  // The window is strict: an age of 47,999 frames is listed and 48,000 is not. Slots 0 and 1 sit
  // on either side of that edge.
  s.lastArrival = 10'000'000 - 47'999;          // listed
  rtp.ucastRx[0].stats.lastArrival = 10'000'000 - 48'000;  // exactly one second: not listed
  rtp.mcastRx[1].stats.lastArrival = 10'000'000;
  // This arrival is as recent as it can be, so it is the slot count alone that keeps slot 3 out of
  // the list.
  rtp.mcastRx[3].stats.lastArrival = 10'000'000;  // beyond mcastNumRx (2)
  EXPECT_EQ(call(q("{'ops':'getAllActiveSdpId'}")), q("{'result':'succ','ucastIdArr':['1'],'mcastIdArr':['1']}"));

  // Clearing keeps the last arrival, so the slot stays active.
  EXPECT_EQ(call(q("{'ops':'clrUcastStats','sdpId':'1'}")), q(SUCC.c_str()));
  // The reference still looks at unicast slot 1, which held nonzero values before the clear
  // command.
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.delaySumUs, 0u);
  EXPECT_EQ(s.tooEarly, 0u);
  EXPECT_EQ(s.lostFrames, 0u);
  EXPECT_EQ(s.lastArrival, 10'000'000u - 47'999u);
  // Setting a receive slot inactive zeroes its statistics too.
  rtp.ucastRx[0].stats.total = 9;
  EXPECT_EQ(call(q(sdpReq("setUcastRx", "0", "0.0.0.0", "0", "0", ",'rtpChIdArr':[]").c_str())), q(SUCC.c_str()));
  EXPECT_EQ(rtp.ucastRx[0].stats.total, 0u);
}

// Channel maps are replaced as a whole. Their length has to equal the channel count, which is 2
// after a start and 0 at load, and a wrong length leaves the old map in place.
TEST_F(Commands, ChannelMapsAndCounts) {
  // Counts are clamped and the setter still answers success: 100 becomes 64, -3 becomes 0, and
  // 0x10, which is 16, becomes 4 for multicast. A caller learns the effective value by reading it
  // back. With unicast transmit capped at 64, slot 63 can be read and slot 64 is refused by both
  // the read and the set.
  run({
      {"maps after start are -1", true,
       {{"{'ops':'getAllChTx'}", "{'result':'succ','rtpChIdArr':['-1','-1']}"},
        {"{'ops':'getAllChRx'}", "{'result':'succ','rtpChIdArr':['-1','-1']}"}}},
      {"maps set and read back", true,
       {{"{'ops':'setAllChTx','rtpChIdArr':['5','63']}", SUCC},
        {"{'ops':'setAllChRx','rtpChIdArr':['1','0']}", SUCC},
        {"{'ops':'getAllChTx'}", "{'result':'succ','rtpChIdArr':['5','63']}"},
        {"{'ops':'getAllChRx'}", "{'result':'succ','rtpChIdArr':['1','0']}"}}},
      {"map of the wrong length changes nothing", true,
       {{"{'ops':'setAllChRx','rtpChIdArr':['1']}", kmFail("chNum error")},
        {"{'ops':'getAllChRx'}", "{'result':'succ','rtpChIdArr':['-1','-1']}"}}},
      {"map longer than 64", true,
       {{"{'ops':'setAllChTx','rtpChIdArr':[" + [] {
           // Builds 65 quoted zeros with commas between them, one more than the map can hold. The
           // request is then refused as an unreadable key, before the length check that gives
           // "chNum error" for a map that is too short.
           std::string a;
           for (int i = 0; i < 65; ++i) a += std::string(i ? "," : "") + "'0'";
           return a;
         }() + "]}",
         keyFail("rtpChIdArr")}}},
      {"maps at load are empty", false, {{"{'ops':'getAllChTx'}", "{'result':'succ','rtpChIdArr':[]}"}}},
      {"counts after start", true,
       {{"{'ops':'getUcastNumTx'}", "{'result':'succ','num':'4'}"},
        {"{'ops':'getUcastNumRx'}", "{'result':'succ','num':'2'}"},
        {"{'ops':'getMcastNumTx'}", "{'result':'succ','num':'2'}"},
        {"{'ops':'getMcastNumRx'}", "{'result':'succ','num':'2'}"}}},
      {"counts are kept within their tables", false,
       {{"{'ops':'setUcastNumTx','num':'100'}", SUCC},
        {"{'ops':'getUcastNumTx'}", "{'result':'succ','num':'64'}"},
        {"{'ops':'setUcastNumRx','num':'-3'}", SUCC},
        {"{'ops':'getUcastNumRx'}", "{'result':'succ','num':'0'}"},
        {"{'ops':'setMcastNumTx','num':'0x10'}", SUCC},
        {"{'ops':'getMcastNumTx'}", "{'result':'succ','num':'4'}"},
        {"{'ops':'setMcastNumRx','num':'3'}", SUCC},
        {"{'ops':'getMcastNumRx'}", "{'result':'succ','num':'3'}"},
        {"{'ops':'setMcastNumRx'}", keyFail("num")}}},
      {"a capped count lets the last slot be set, not one beyond", true,
       {{"{'ops':'setUcastNumTx','num':'1000'}", SUCC},
        {"{'ops':'getUcastTx','sdpId':'63'}",
         "{'result':'succ','sdp':{'srcIp':'0.0.0.0','dstIp':'0.0.0.0','dstPort':'0','chNum':'0',"
         "'sampleByteNum':'0','rtpTsOffset':'0'},'srcChIdArr':[],'dstMac':['0','0','0','0','0','0']}"},
        {"{'ops':'getUcastTx','sdpId':'64'}", kmFail("sdpId error")},
        {sdpReq("setUcastTx", "64", "10.0.0.2", "1", "3", ",'srcChIdArr':['0']" + MAC6),
         raFail("RtpAudio_setUcastTx", "fail my_VALID_UCAST_ID_TX()")}}},
  });
}

// Packet size has two bounds. Upwards, frames times 6 must fit the ring: 384 gives 2304 and
// passes, 385 gives 2310 and fails, and 2147483647 must fail too and not overflow into an accepted
// product. Downwards, frames times 8000 must reach the sample rate: at 48000 Hz 6 frames give
// exactly 48000 and 5 give 40000; at 96000 Hz 11 give 88000 and 12 pass; at 44100 Hz 6 are enough
// again.
TEST_F(Commands, DeviceAndConfiguration) {
  // Latency is the link offset minus two periods: 192 - 96 = 96, 240 - 96 = 144, and at 192 frames
  // 768 - 384 = 384. A stored offset of 0 is answered as 0, yet the latency then uses four
  // periods. The offset plus one period must stay below the buffer: 480 + 96 reaches 576 at 96
  // frames and is refused, as is 960 + 192 = 1152 at 192 frames. setChNum stores its members as it
  // reads them, so those before a missing one keep their new values.
  run({
      {"version",
       false,
       {{"{'ops':'getVersion'}",
         "{'result':'succ','version':'2.0','owner':'Maravel','website':'https://www.maravel.example','owner2':"
         "'SonvexLink','website2':'https://www.sonvexlink.example','PHY_MAX_CH_NUM':'64','RTP_MAX_CH_NUM':'64',"
         "'RTP_MAX_MCAST_NUM':'4','RTP_CH_MAX_BUF_IN_MS':'12'}"}}},
      {"address set, refused and kept",
       false,
       {{"{'ops':'getEthName'}", "{'result':'succ','name':''}"},
        {"{'ops':'setEthName','name':'127.0.0.1'}", SUCC},
        {"{'ops':'getEthName'}", "{'result':'succ','name':'127.0.0.1'}"},
        {"{'ops':'getUcastTx','sdpId':'-1'}", kmFail("sdpId < 0")},
        {"{'ops':'setEthName','name':'10.9.9.9'}", kmFail("10.9.9.9 is not an address of this host")},
        {"{'ops':'getEthName'}", "{'result':'succ','name':'127.0.0.1'}"},
        {"{'ops':'setEthName'}", keyFail("name")}}},
      {"address refused while working",
       true,
       {{"{'ops':'setEthName','name':'127.0.0.1'}", kmFail("can not modify when working")}}},
      {"no adapter information", false, {{"{'ops':'getCustomEthInfo'}", "{'result':'fail','reason':''}"}}},
      {"channel counts after load",
       false,
       {{"{'ops':'getChNum'}",
         "{'result':'succ','phyRx':'2','phyTx':'2','dspFromNet':'0','dspToNet':'0','isDspEnabled':'0'}"}}},
      {"channel counts set",
       false,
       {{"{'ops':'setChNum','phyRx':'8','phyTx':'4','dspFromNet':'6','dspToNet':'2'}", SUCC},
        {"{'ops':'getChNum'}",
         "{'result':'succ','phyRx':'8','phyTx':'4','dspFromNet':'6','dspToNet':'2','isDspEnabled':'0'}"}}},
      {"channel counts stored up to the missing member",
       false,
       {{"{'ops':'setChNum','phyRx':'6','phyTx':'4'}", keyFail("dspFromNet")},
        {"{'ops':'getChNum'}",
         "{'result':'succ','phyRx':'6','phyTx':'4','dspFromNet':'0','dspToNet':'0','isDspEnabled':'0'}"}}},
      {"channel counts refused while working",
       true,
       {{"{'ops':'setChNum','phyRx':'8','phyTx':'4','dspFromNet':'6','dspToNet':'2'}",
         kmFail("can not modify when working")}}},
      {"sample rate",
       false,
       {{"{'ops':'getSampleRate'}", "{'result':'succ','sampleRate':'48000'}"},
        {"{'ops':'setSampleRate','sampleRate':'44100'}", SUCC},
        {"{'ops':'getSampleRate'}", "{'result':'succ','sampleRate':'44100'}"},
        {"{'ops':'setSampleRate','sampleRate':'0'}", "{'result':'fail','reason':''}"},
        {"{'ops':'getSampleRate'}", "{'result':'succ','sampleRate':'44100'}"}}},
      {"a sample rate the engine cannot serve is refused with the rates it serves",
       false,
       {{"{'ops':'setSampleRate','sampleRate':'12345'}",
         kmFail("sampleRate 12345 not supported (44100, 48000, 88200, 96000, 176400 or 192000)")},
        {"{'ops':'setSampleRate','sampleRate':'192001'}",
         kmFail("sampleRate 192001 not supported (44100, 48000, 88200, 96000, 176400 or 192000)")},
        {"{'ops':'getSampleRate'}", "{'result':'succ','sampleRate':'48000'}"},
        {"{'ops':'setSampleRate','sampleRate':'96000'}", SUCC},
        {"{'ops':'setSampleRate','sampleRate':'192000'}", SUCC},
        {"{'ops':'getSampleRate'}", "{'result':'succ','sampleRate':'192000'}"}}},
      {"sample rate refused while working",
       true,
       {{"{'ops':'setSampleRate','sampleRate':'96000'}", kmFail("can not modify when working")},
        {"{'ops':'getSampleRate'}", "{'result':'succ','sampleRate':'48000'}"}}},
      {"packet size",
       false,
       {{"{'ops':'getPacketSize'}", "{'result':'succ','frameNum':'48'}"},
        {"{'ops':'setPacketSize','frameNum':'96'}", SUCC},
        {"{'ops':'getPacketSize'}", "{'result':'succ','frameNum':'96'}"},
        {"{'ops':'setPacketSize','frameNum':'-1'}", "{'result':'fail','reason':''}"},
        {"{'ops':'setPacketSize'}", keyFail("frameNum")},
        {"{'ops':'setPacketSize','frameNum':'384'}", SUCC},
        {"{'ops':'setPacketSize','frameNum':'385'}",
         raFail("RtpAudio_checkPacketSize",
                "fail (frameNumPerPeriod * (LINK_OFFSET_MIN_MULTIPLE_BY_PERIOD + 2) > RTP_CH_RING_FRAMES)")},
        {"{'ops':'setPacketSize','frameNum':'2147483647'}",
         raFail("RtpAudio_checkPacketSize",
                "fail (frameNumPerPeriod * (LINK_OFFSET_MIN_MULTIPLE_BY_PERIOD + 2) > RTP_CH_RING_FRAMES)")},
        {"{'ops':'getPacketSize'}", "{'result':'succ','frameNum':'384'}"}}},
      {"packet size down to 0.125 ms at the rate set",
       false,
       {{"{'ops':'setPacketSize','frameNum':'6'}", SUCC},
        {"{'ops':'setPacketSize','frameNum':'12'}", SUCC},
        {"{'ops':'setPacketSize','frameNum':'5'}",
         raFail("RtpAudio_checkPacketSize", "fail (frameNumPerPeriod * PERIODS_MAX_PER_SECOND < sampleRate)")},
        {"{'ops':'setPacketSize','frameNum':'1'}",
         raFail("RtpAudio_checkPacketSize", "fail (frameNumPerPeriod * PERIODS_MAX_PER_SECOND < sampleRate)")},
        {"{'ops':'getPacketSize'}", "{'result':'succ','frameNum':'12'}"},
        {"{'ops':'setSampleRate','sampleRate':'96000'}", SUCC},
        {"{'ops':'setPacketSize','frameNum':'11'}",
         raFail("RtpAudio_checkPacketSize", "fail (frameNumPerPeriod * PERIODS_MAX_PER_SECOND < sampleRate)")},
        {"{'ops':'setPacketSize','frameNum':'12'}", SUCC},
        {"{'ops':'setSampleRate','sampleRate':'44100'}", SUCC},
        {"{'ops':'setPacketSize','frameNum':'6'}", SUCC}}},
      {"packet size refused while working",
       true,
       {{"{'ops':'setPacketSize','frameNum':'96'}", kmFail("can not modify when working")}}},
      {"link offset",
       false,
       {{"{'ops':'getLinkOffset'}", "{'result':'succ','frameNum':'0'}"},
        {"{'ops':'getLatency'}", "{'result':'succ','frameNum':'96','linkOffset':'192','periodFrames':'48'}"},
        {"{'ops':'setLinkOffset','frameNum':'240'}", SUCC},
        {"{'ops':'getLinkOffset'}", "{'result':'succ','frameNum':'240'}"},
        {"{'ops':'getLatency'}", "{'result':'succ','frameNum':'144','linkOffset':'240','periodFrames':'48'}"},
        {"{'ops':'setLinkOffset','frameNum':'250'}",
         raFail("RtpAudio_setLinkOffset", "fail (linkOffsetFrameNum % frameNumPerPeriod != 0)")},
        {"{'ops':'setLinkOffset','frameNum':'144'}",
         raFail("RtpAudio_setLinkOffset",
                "fail (linkOffsetFrameNum < LINK_OFFSET_MIN_MULTIPLE_BY_PERIOD * frameNumPerPeriod)")},
        {"{'ops':'setLinkOffset','frameNum':'528'}",
         raFail("RtpAudio_setLinkOffset",
                "fail (linkOffsetFrameNum + frameNumPerPeriod >= RTP_CH_BUF_IN_FRAME(sampleRate, frameNumPerPeriod))")},
        {"{'ops':'getLinkOffset'}", "{'result':'succ','frameNum':'240'}"},
        {"{'ops':'setLinkOffset'}", keyFail("frameNum")}}},
      {"link offset at 192 frames: the ring holds six periods",
       false,
       {{"{'ops':'setPacketSize','frameNum':'192'}", SUCC},
        {"{'ops':'setLinkOffset','frameNum':'768'}", SUCC},
        {"{'ops':'setLinkOffset','frameNum':'960'}",
         raFail("RtpAudio_setLinkOffset",
                "fail (linkOffsetFrameNum + frameNumPerPeriod >= RTP_CH_BUF_IN_FRAME(sampleRate, frameNumPerPeriod))")},
        {"{'ops':'getLinkOffset'}", "{'result':'succ','frameNum':'768'}"},
        {"{'ops':'getLatency'}", "{'result':'succ','frameNum':'384','linkOffset':'768','periodFrames':'192'}"}}},
      {"link offset while running and at 96 frames",
       false,
       {{"{'ops':'setPacketSize','frameNum':'96'}", SUCC},
        {"{'ops':'setLinkOffset','frameNum':'384'}", SUCC},
        {"{'ops':'setLinkOffset','frameNum':'480'}",
         raFail(
             "RtpAudio_setLinkOffset",
             "fail (linkOffsetFrameNum + frameNumPerPeriod >= RTP_CH_BUF_IN_FRAME(sampleRate, frameNumPerPeriod))")}}},
      {"dscp stored unchecked within its 8 bits, a wider one refused",
       false,
       {{"{'ops':'getDscp'}", "{'result':'succ','dscp':'34'}"},
        {"{'ops':'setDscp','dscp':'70'}", SUCC},
        {"{'ops':'getDscp'}", "{'result':'succ','dscp':'70'}"},
        {"{'ops':'setDscp','dscp':'300'}", keyFail("dscp")},
        {"{'ops':'setDscp','dscp':'-1'}", keyFail("dscp")},
        {"{'ops':'getDscp'}", "{'result':'succ','dscp':'70'}"}}},
      {"pause",
       false,
       {{"{'ops':'getRtpPause'}", "{'result':'succ','pause':'0'}"},
        {"{'ops':'setRtpPause','pause':'7'}", SUCC},
        {"{'ops':'getRtpPause'}", "{'result':'succ','pause':'1'}"},
        {"{'ops':'setRtpPause','pause':'0'}", SUCC},
        {"{'ops':'getRtpPause'}", "{'result':'succ','pause':'0'}"}}},
      {"ptp offset",
       false,
       {{"{'ops':'setPtpOffset','us':'-1500'}", SUCC},
        {"{'ops':'getPtpOffset'}", "{'result':'succ','us':'-1500'}"},
        {"{'ops':'setPtpOffset','us':'12abc'}", SUCC},
        {"{'ops':'getPtpOffset'}", "{'result':'succ','us':'12'}"},
        {"{'ops':'setPtpOffset','us':'+5'}", SUCC},
        {"{'ops':'getPtpOffset'}", "{'result':'succ','us':'0'}"},
        {"{'ops':'setPtpOffset','us':'0x10'}", SUCC},
        {"{'ops':'getPtpOffset'}", "{'result':'succ','us':'0'}"},
        {"{'ops':'setPtpOffset','us':'-99999999999999999999999'}", SUCC},
        {"{'ops':'setPtpOffset'}", keyFail("us")}}},
      {"system nanoseconds", false, {{"{'ops':'getSysNs'}", "{'result':'succ','ns':'1000000000000'}"}}},
  });
}

// A number that does not fit its member's field is refused as a member that
// cannot be read, never cut to its low bits: chId 4294967296 used to reach
// channel 0. Each value in each member, on a running 2 + 2 card; channel 0's
// gain and mute, the DSCP and the stream slot stay as they were.
TEST_F(Commands, NumbersThatDoNotFitTheirFieldAreRefusedNeverWrapped) {
  // The first four become 0 or 1 when cut to their low 32 bits, which are valid channels and
  // slots, so wrapping would go unnoticed without this test. -2147483649 is one below the 32-bit
  // signed minimum. The last three hold no number at the start: a letter first, nothing at all,
  // and a leading space with a digit only at the end.
  const char* values[] = {"4294967296", "4294967297", "18446744073709551616", "-4294967296", "-2147483649",
                          "x1", "", " junk 0"};
  // Pairs the member that must be named in the failure with a function that builds the request
  // around one value. A plain function pointer is enough because the lambdas capture nothing; MAC6
  // is reachable as a namespace constant.
  struct Member {
    const char* key;
    std::string (*request)(const std::string& v);
  };
  // Each request is valid apart from the value put in, so the key named in the answer can be
  // blamed on that value. chId appears three times because three commands read it, and sdpId is
  // tried in both a read and a stream set. In rtpChIdArr the bad entry is the second, after one
  // that parses.
  const Member members[] = {
      {"chId", [](const std::string& v) { return "{'ops':'setPhyMuteTx','chId':'" + v + "','mute':'1'}"; }},
      {"chId", [](const std::string& v) { return "{'ops':'setPhyGainTx','chId':'" + v + "','ppm':'7'}"; }},
      {"chId", [](const std::string& v) { return "{'ops':'setPhyMuteRx','chId':'" + v + "','mute':'1'}"; }},
      {"mute", [](const std::string& v) { return "{'ops':'setPhyMuteTx','chId':'1','mute':'" + v + "'}"; }},
      {"ppm", [](const std::string& v) { return "{'ops':'setPhyGainTx','chId':'0','ppm':'" + v + "'}"; }},
      {"dscp", [](const std::string& v) { return "{'ops':'setDscp','dscp':'" + v + "'}"; }},
      {"frameNum", [](const std::string& v) { return "{'ops':'setLinkOffset','frameNum':'" + v + "'}"; }},
      {"sdpId", [](const std::string& v) { return "{'ops':'getUcastRx','sdpId':'" + v + "'}"; }},
      {"sdpId",
       [](const std::string& v) { return sdpReq("setUcastTx", v.c_str(), "10.0.0.2", "1", "3", ",'srcChIdArr':['0']" + MAC6); }},
      {"chNum",
       [](const std::string& v) { return sdpReq("setUcastTx", "0", "10.0.0.2", v.c_str(), "3", ",'srcChIdArr':['0']" + MAC6); }},
      {"srcChIdArr",
       [](const std::string& v) { return sdpReq("setUcastTx", "0", "10.0.0.2", "1", "3", ",'srcChIdArr':['" + v + "']" + MAC6); }},
      {"rtpChIdArr", [](const std::string& v) { return "{'ops':'setAllChRx','rtpChIdArr':['0','" + v + "']}"; }},
      {"num", [](const std::string& v) { return "{'ops':'setUcastNumRx','num':'" + v + "'}"; }},
  };
  fake.transport.opened = false;
  TimerManager_init(engine.get(), fake.platform());
  start();
  // Channel 0 gets a nonzero gain first. A wrapped chId writing 7, or an unreadable ppm taken as
  // 0, would then change the snapshot taken next; starting from zero the second would go unseen.
  ASSERT_EQ(call(q("{'ops':'setPhyGainTx','chId':'0','ppm':'1048576'}")), q(SUCC.c_str()));
  // The answers are kept as text before the refused requests and compared afterwards, so this test
  // needs no copy of the default slot or mute values.
  const std::string gains = call(q("{'ops':'getAllPhyGainTx'}"));
  const std::string mutes = call(q("{'ops':'getAllPhyMuteTx'}"));
  const std::string slot0 = call(q("{'ops':'getUcastTx','sdpId':'0'}"));
  // 13 members times 8 values gives 104 requests, all on the same engine. Nothing is reset between
  // them, so an effect of any one on the values read back would still show in the comparison after
  // the loop.
  for (const Member& m : members) {
    for (const char* v : values) {
      const std::string request = m.request(v);
      SCOPED_TRACE(request);
      EXPECT_EQ(normalise(call(q(request.c_str()))), q(keyFail(m.key).c_str()));
    }
  }
  EXPECT_EQ(call(q("{'ops':'getAllPhyGainTx'}")), gains);
  EXPECT_EQ(call(q("{'ops':'getAllPhyMuteTx'}")), mutes);
  EXPECT_EQ(call(q("{'ops':'getUcastTx','sdpId':'0'}")), slot0);
  // 34 is the value after load; this test does not set the DSCP successfully anywhere, so any
  // other number would come from a refused setDscp.
  EXPECT_EQ(call(q("{'ops':'getDscp'}")), q("{'result':'succ','dscp':'34'}"));
  // The edges that fit still work: the top of the unsigned range as a
  // timestamp offset, the i16 edge as a ring id, 0x and 0 prefixes.
  EXPECT_EQ(call(q(sdpReq("setUcastTx", "0", "10.0.0.2", "1", "3", ",'srcChIdArr':['0x0']" + MAC6).c_str())),
            q(SUCC.c_str()));
  // 01 must be read as channel 1. The array checked next shows the mute on the second channel and
  // none on the first.
  EXPECT_EQ(call(q("{'ops':'setPhyMuteTx','chId':'01','mute':'1'}")), q(SUCC.c_str()));
  EXPECT_EQ(call(q("{'ops':'getAllPhyMuteTx'}")), q("{'result':'succ','arr':['0','1']}"));
}

// The command speaks microseconds and the field holds nanoseconds, so the factor of 1000 would be
// invisible through getPtpOffset alone: -1500 is stored as -1500000, and 12abc, read up to the
// first non-digit, as 12000.
TEST_F(Commands, PtpOffsetIsStoredInNanoseconds) {
  call(q("{'ops':'setPtpOffset','us':'-1500'}"));
  EXPECT_EQ(engine->tm.ptpOffsetNs, -1500000);
  call(q("{'ops':'setPtpOffset','us':'12abc'}"));
  EXPECT_EQ(engine->tm.ptpOffsetNs, 12000);
}

// Sweeps offsets from below zero to past the buffer and collects the accepted ones, which catches
// an off-by-one at either end that single samples could miss.
TEST_F(Commands, LinkOffsetAcceptListAt48k) {
  std::vector<int> accepted;
  for (int f = -48; f <= 700; ++f) {
    // Built with real double quotes, so it goes to call without q. The failure texts are not
    // looked at here; the table in DeviceAndConfiguration covers them.
    const std::string r = call("{\"ops\":\"setLinkOffset\",\"frameNum\":\"" + std::to_string(f) + "\"}");
    if (r == q(SUCC.c_str())) accepted.push_back(f);
  }
  // With 48 frames per period the offset must be a multiple of 48, at least 4 periods (192), and
  // offset plus one period must stay below the 576-frame buffer: 480 + 48 = 528 passes, while 528
  // + 48 = 576 does not.
  EXPECT_EQ(accepted, (std::vector<int>{192, 240, 288, 336, 384, 432, 480}));
}

// The states are 0 stopped, 1 prepared and 2 running, and one command walks round them in that
// order, so three steps lead back to stopped.
TEST_F(Commands, TimerStates) {
  // The cases that step without a prior start set the address first, because a step from stopped
  // needs a bound transport. Resetting an engine that is already stopped also answers success, so
  // a client may send resetKernel without asking for the state first.
  run({
      {"three steps: 1, 2, 0", false,
       {{"{'ops':'setEthName','name':'127.0.0.1'}", SUCC},
        {"{'ops':'getDeviceStatus'}", "{'result':'succ','status':'0'}"},
        {"{'ops':'stepDeviceStatus'}", SUCC},
        {"{'ops':'getDeviceStatus'}", "{'result':'succ','status':'1'}"},
        {"{'ops':'stepDeviceStatus'}", SUCC},
        {"{'ops':'getDeviceStatus'}", "{'result':'succ','status':'2'}"},
        {"{'ops':'stepDeviceStatus'}", SUCC},
        {"{'ops':'getDeviceStatus'}", "{'result':'succ','status':'0'}"}}},
      {"reset from prepared", false,
       {{"{'ops':'setEthName','name':'127.0.0.1'}", SUCC},
        {"{'ops':'stepDeviceStatus'}", SUCC},
        {"{'ops':'resetKernel'}", SUCC},
        {"{'ops':'getDeviceStatus'}", "{'result':'succ','status':'0'}"}}},
      {"reset from running and from stopped", true,
       {{"{'ops':'resetKernel'}", SUCC},
        {"{'ops':'getDeviceStatus'}", "{'result':'succ','status':'0'}"},
        {"{'ops':'resetKernel'}", SUCC}}},
      {"timing reads need a running engine", false,
       {{"{'ops':'getLastInterruptTime'}",
         fail("error at: file=myAes67Comm/TimerManager_c func=TimerManager_getLastInterruptTime line=N msg=timer manager not running")},
        {"{'ops':'resetRtpTs'}",
         fail("error at: file=myAes67Comm/TimerManager_c func=TimerManager_resetRtpTs line=N msg=timer manager not running")}}},
      {"timing reads while running", true,
       {{"{'ops':'getLastInterruptTime'}", "{'result':'succ','rtpTs':'0','ns64':'0','nsRtpTs_minus_expectedRtpTs':'0'}"},
        {"{'ops':'resetRtpTs'}", SUCC}}},
  });
  // A start without a bound transport fails in the timer manager's step.
  TimerManager_init(engine.get(), fake.platform());
  // Init alone does not undo what the last case did to the fake, so the transport is marked closed
  // here. No address is set afterwards, which is what makes the step fail.
  fake.transport.opened = false;
  const std::string a = call(q("{'ops':'stepDeviceStatus'}"));
  // This answer is not normalised, so the check holds the actual line number in the timer manager.
  // Moving that statement in its source means changing the number here as well.
  EXPECT_NE(a.find("func=TimerManager_stepStatus line=199"), std::string::npos) << a;
  // A failed step must not advance the state: the engine remains stopped and can be stepped again
  // once an address is set.
  EXPECT_EQ(engine->tm.state, TM_STOPPED);
}

TEST_F(Commands, GainsMutesLevels) {
  TimerManager_init(engine.get(), fake.platform());
  // Levels are written straight into the meters. 1u << 30 reads back as 1073741824, which shows
  // the level is passed on as a raw number and not scaled.
  engine->phy.meterTx.level[1] = 1u << 30;
  engine->phy.meterRx.level[0] = 5;
  // These two levels are set and yet must not appear: before a start the stream side has no
  // channels, so its arrays are empty, while the card side already answers for 2 + 2 channels.
  engine->tm.rtp.meterTx.level[0] = 7;
  engine->tm.rtp.meterRx.level[0] = 9;
  EXPECT_EQ(call(q("{'ops':'getAllPhyVolumeTx'}")), q("{'result':'succ','arr':['0','1073741824']}"));
  EXPECT_EQ(call(q("{'ops':'getAllPhyVolumeRx'}")), q("{'result':'succ','arr':['5','0']}"));
  EXPECT_EQ(call(q("{'ops':'getAllVolumeTx'}")), q("{'result':'succ','arr':[]}"));  // no ring before a start
  EXPECT_EQ(call(q("{'ops':'getAllVolumeRx'}")), q("{'result':'succ','arr':[]}"));
  start();
  // Written after the start, so the result does not depend on what a start does to the meters.
  // Transmit has its value on channel 0 and receive on channel 1, so swapped directions or indexes
  // would not match.
  engine->tm.rtp.meterTx.level[0] = 7;
  engine->tm.rtp.meterRx.level[0] = 0;
  engine->tm.rtp.meterRx.level[1] = 9;
  EXPECT_EQ(call(q("{'ops':'getAllVolumeTx'}")), q("{'result':'succ','arr':['7','0']}"));
  EXPECT_EQ(call(q("{'ops':'getAllVolumeRx'}")), q("{'result':'succ','arr':['0','9']}"));

  // A gain or mute channel out of range fails without a message of its own; the case that first
  // provokes "sdpId error" shows the old text coming back, and the ones on an unused reason show
  // it empty. Counts outside the tables are bounded when used: with phyRx 1000, channel 63 takes a
  // gain and 64 does not, and with phyTx -4 the transmit array is empty. Nonzero mutes, such as 5,
  // read back as 1.
  run({
      {"gains after load are zero", false,
       {{"{'ops':'getAllPhyGainTx'}", "{'result':'succ','arr':['0','0']}"},
        {"{'ops':'getAllPhyGainRx'}", "{'result':'succ','arr':['0','0']}"}}},
      {"gains set", true,
       {{"{'ops':'setPhyGainTx','chId':'1','ppm':'1048576'}", SUCC},
        {"{'ops':'setPhyGainRx','chId':'0','ppm':'-5'}", SUCC},
        {"{'ops':'getAllPhyGainTx'}", "{'result':'succ','arr':['0','1048576']}"},
        {"{'ops':'getAllPhyGainRx'}", "{'result':'succ','arr':['-5','0']}"}}},
      {"gain channel out of range fails without message", false,
       {{"{'ops':'getMcastTx','sdpId':'9'}", kmFail("sdpId error")},
        {"{'ops':'setPhyGainTx','chId':'2','ppm':'1'}", kmFail("sdpId error")},
        {"{'ops':'setPhyGainRx','chId':'-1','ppm':'1'}", kmFail("sdpId error")},
        {"{'ops':'getAllPhyGainTx'}", "{'result':'succ','arr':['0','0']}"}}},
      {"gain members", false,
       {{"{'ops':'setPhyGainTx','ppm':'1'}", keyFail("chId")}, {"{'ops':'setPhyGainRx','chId':'1'}", keyFail("ppm")}}},
      {"mutes", false,
       {{"{'ops':'setPhyMuteTx','chId':'1','mute':'5'}", SUCC},
        {"{'ops':'setPhyMuteRx','chId':'0','mute':'1'}", SUCC},
        {"{'ops':'getAllPhyMuteTx'}", "{'result':'succ','arr':['0','1']}"},
        {"{'ops':'getAllPhyMuteRx'}", "{'result':'succ','arr':['1','0']}"},
        {"{'ops':'setPhyMuteRx','chId':'0','mute':'0'}", SUCC},
        {"{'ops':'getAllPhyMuteRx'}", "{'result':'succ','arr':['0','0']}"},
        {"{'ops':'setPhyMuteTx','chId':'2','mute':'1'}", "{'result':'fail','reason':''}"},
        {"{'ops':'setPhyMuteRx','chId':'0'}", keyFail("mute")}}},
      {"counts above the tables are bounded", false,
       {{"{'ops':'setChNum','phyRx':'1000','phyTx':'-4','dspFromNet':'0','dspToNet':'0'}", SUCC},
        {"{'ops':'setPhyGainRx','chId':'64','ppm':'1'}", "{'result':'fail','reason':''}"},
        {"{'ops':'setPhyGainRx','chId':'63','ppm':'1'}", SUCC},
        {"{'ops':'getAllPhyGainTx'}", "{'result':'succ','arr':[]}"}}},
  });
}

// Flags are reduced to 0 or 1 when stored, so isRxDirectTx 3 and isTx 2 both read back as 1. The
// test tone's channel is -1 at load, meaning no channel has been chosen.
TEST_F(Commands, RemapAndDiagnostics) {
  // A remap needs one entry per card channel in both directions, 2 and 2 here. Three receive
  // entries are refused and the remap stays off. With hasChRemap 0 the arrays may be left out of
  // the request, and the answer leaves them out too.
  run({
      {"remap at load", false, {{"{'ops':'getPhyChRemap'}", "{'result':'succ','hasChRemap':'0'}"}}},
      {"remap set, read and switched off", false,
       {{"{'ops':'setPhyChRemap','hasChRemap':'1','chRemapArrRx':['1','0'],'chRemapArrTx':['0','1']}", SUCC},
        {"{'ops':'getPhyChRemap'}",
         "{'result':'succ','hasChRemap':'1','chRemapArrRx':['1','0'],'chRemapArrTx':['0','1']}"},
        {"{'ops':'setPhyChRemap','hasChRemap':'0'}", SUCC},
        {"{'ops':'getPhyChRemap'}", "{'result':'succ','hasChRemap':'0'}"}}},
      {"remap counts must match", false,
       {{"{'ops':'setPhyChRemap','hasChRemap':'1','chRemapArrRx':['1','0','2'],'chRemapArrTx':['0','1']}",
         "{'result':'fail','reason':''}"},
        {"{'ops':'getPhyChRemap'}", "{'result':'succ','hasChRemap':'0'}"},
        {"{'ops':'setPhyChRemap','hasChRemap':'1','chRemapArrRx':['1','0']}", keyFail("chRemapArrTx")},
        {"{'ops':'setPhyChRemap'}", keyFail("hasChRemap")}}},
      {"rx direct tx", false,
       {{"{'ops':'debug_getIsRxDirectTx'}", "{'result':'succ','isRxDirectTx':'0'}"},
        {"{'ops':'debug_setIsRxDirectTx','isRxDirectTx':'3'}", SUCC},
        {"{'ops':'debug_getIsRxDirectTx'}", "{'result':'succ','isRxDirectTx':'1'}"},
        {"{'ops':'debug_setIsRxDirectTx'}", keyFail("isRxDirectTx")}}},
      {"test tone", false,
       {{"{'ops':'debug_getPhyGenSin'}", "{'result':'succ','isTx':'0','phyChId':'-1'}"},
        {"{'ops':'debug_setPhyGenSin','isTx':'2','phyChId':'0'}", SUCC},
        {"{'ops':'debug_getPhyGenSin'}", "{'result':'succ','isTx':'1','phyChId':'0'}"},
        {"{'ops':'debug_setPhyGenSin','isTx':'0'}", keyFail("phyChId")}}},
  });
  TimerManager_init(engine.get(), fake.platform());
  // Each pair is the current value and the maximum. Six different numbers make a swap between
  // pairs, or within one, visible, and the -1 shows that the figures are signed.
  engine->tm.nsCost_dspToRtp = {10, 20};
  engine->tm.nsCost_rtpToDsp = {30, 40};
  engine->tm.i2s_poll = {-1, 60};
  EXPECT_EQ(call(q("{'ops':'getPerformStats'}")),
            q("{'result':'succ','nsCost_dspToRtp':{'cur':'10','max':'20'},'nsCost_rtpToDsp':{'cur':'30','max':'40'},"
              "'i2s_poll':{'cur':'-1','max':'60'}}"));
  // The reset clears the maxima along with the current values, so the next measurement starts from
  // zero.
  EXPECT_EQ(call(q("{'ops':'resetPerformStats'}")), q(SUCC.c_str()));
  EXPECT_EQ(call(q("{'ops':'getPerformStats'}")),
            q("{'result':'succ','nsCost_dspToRtp':{'cur':'0','max':'0'},'nsCost_rtpToDsp':{'cur':'0','max':'0'},"
              "'i2s_poll':{'cur':'0','max':'0'}}"));
}

// The timing answer: every figure a decimal string, the policy the timer's.
TEST_F(Commands, TimingStatsAnswer) {
  TimerManager_init(engine.get(), fake.platform());
  EXPECT_EQ(call(q("{'ops':'getTimingStats'}")),
            q("{'result':'succ','rtPolicy':'other','lateP99Us':'0','lateP999Us':'0','lateMaxUs':'0',"
              "'missedTicks':'0','resyncs':'0','upS':'0','minLateMaxUs':'0','minMissedTicks':'0','minResyncs':'0'}"));
  TimingStats* t = &engine->tm.timing;
  // Tick times are taken relative to the fake's clock, because the answer's uptime runs from the
  // first tick to that clock: three seconds here.
  const uint64_t now = fake.clock.ns;
  TimingStats_tick(t, now - 3000000000ull, 0, 0, 0);
  // Lateness goes in as nanoseconds and is answered in microseconds, 1500000 as 1500. With three
  // ticks recorded, both percentiles land on the largest of them, so they equal the maximum.
  TimingStats_tick(t, now - 2000000000ull, 1500000, 2, 0);  // 1.5 ms late, two periods caught up
  // A smaller lateness on the last tick must leave the maximum at 1500. The missed periods and
  // resyncs are summed over the ticks, giving 2 and 1.
  TimingStats_tick(t, now, 250000, 0, 1);
  EXPECT_EQ(call(q("{'ops':'getTimingStats'}")),
            q("{'result':'succ','rtPolicy':'other','lateP99Us':'1500','lateP999Us':'1500','lateMaxUs':'1500',"
              "'missedTicks':'2','resyncs':'1','upS':'3','minLateMaxUs':'1500','minMissedTicks':'2','minResyncs':'1'}"));
  // Only the fragment with the policy is searched for, since the other figures were compared in
  // full above.
  const std::pair<EngineRtPolicy, std::string> policies[] = {{EngineRtPolicy::fifo, "\"rtPolicy\":\"fifo\""},
                                                             {EngineRtPolicy::rtkit, "\"rtPolicy\":\"rtkit\""}};
  for (const auto& [policy, text] : policies) {
    // Changed on the fake's timer with no new init, so the policy has to be asked for when the
    // answer is built and not remembered from the start.
    fake.timer.policy = policy;
    EXPECT_NE(call(q("{'ops':'getTimingStats'}")).find(text), std::string::npos) << text;
  }
}

// Every command name is dispatched (none answers "matched no name").
TEST_F(Commands, AllSeventyOneNamesDispatch) {
  // The list is kept by hand. A new command has to be added both to its table and here, and the
  // count raised in the two checks below.
  const char* names[] = {
      "setUcastTx", "setMcastTx", "getUcastTx", "getMcastTx", "setUcastRx", "setMcastRx", "getUcastRx", "getMcastRx",
      "setAllChTx", "setAllChRx", "getAllChTx", "getAllChRx", "getAllActiveSdpId", "clrUcastStats", "clrMcastStats",
      "getUcastStats", "getMcastStats", "getUcastNumTx", "getUcastNumRx", "getMcastNumTx", "getMcastNumRx",
      "setUcastNumTx", "setUcastNumRx", "setMcastNumTx", "setMcastNumRx", "getVersion", "getEthName", "setEthName",
      "getCustomEthInfo", "getChNum", "setChNum", "getSampleRate", "setSampleRate", "getPacketSize", "setPacketSize",
      "getLinkOffset", "setLinkOffset", "getLatency", "getDscp", "setDscp", "getDeviceStatus", "stepDeviceStatus", "resetKernel",
      "getLastInterruptTime", "resetRtpTs", "getPtpOffset", "setPtpOffset", "getSysNs", "getRtpPause", "setRtpPause",
      "setPhyGainTx", "setPhyGainRx", "getAllPhyGainTx", "getAllPhyGainRx", "setPhyMuteTx", "setPhyMuteRx",
      "getAllPhyMuteTx", "getAllPhyMuteRx", "getAllPhyVolumeTx", "getAllPhyVolumeRx", "getAllVolumeTx",
      "getAllVolumeRx", "getPhyChRemap", "setPhyChRemap", "debug_getIsRxDirectTx", "debug_setIsRxDirectTx",
      "getPerformStats", "resetPerformStats", "getTimingStats", "debug_getPhyGenSin", "debug_setPhyGenSin"};
  EXPECT_EQ(sizeof(names) / sizeof(names[0]), 71u);
  // Compares the sum of the three command tables with the same number, so a command added to a
  // table but not to the list above is noticed.
  EXPECT_EQ(km_streamCommandCount + km_configCommandCount + km_levelCommandCount, 71);
  for (const char* n : names) {
    SCOPED_TRACE(n);
    // Puts a known reason in place before each call. A command that fails without a message then
    // answers with this marker and not with a text left by the command before it.
    Engine_reasonKey(engine.get(), "marker");
    const std::string a = call(std::string("{\"ops\":\"") + n + "\"}");
    // An unknown name is answered with itself as the message, as Dispatch shows, so finding it
    // there means no table took it. Whether the command succeeds is not checked: sent with nothing
    // but ops, many fail on a missing member. The commands do run, one after another on the same
    // engine.
    EXPECT_EQ(a.find(std::string("msg=") + n), std::string::npos) << a;
  }
}

// The setters' own checks that no command can reach (the command's array
// capacities stop them first).
TEST_F(Commands, SetterChecksBelowTheCommands) {
  TimerManager_init(engine.get(), fake.platform());
  start();
  // Nine ids back the chNum of 9 used first, so the setter would have valid memory to read even if
  // it did not refuse.
  const int32_t ids[9] = {0, 1, 0, 1, 0, 1, 0, 1, 0};
  const uint8_t mac[6] = {};
  sdpInfo sdp{0x0A000001, 0x0A000002, 5004, 9, 1, 0};
  EXPECT_FALSE(RtpAudio_setUcastTx(engine.get(), 0, sdp, ids, mac));
  EXPECT_EQ(normalise(engine->reason),
            "error at: file=myAes67Comm/rtp/RtpAudio func=RtpAudio_setUcastTx line=N msg=fail my_VALID_SDP_CH_NUM()");
  // The destination is a unicast address, which a multicast set would refuse as well. The expected
  // text is the channel count failure, so that check comes before the address check.
  EXPECT_FALSE(RtpAudio_setMcastRx(engine.get(), 0, sdp, ids));
  EXPECT_EQ(normalise(engine->reason),
            "error at: file=myAes67Comm/rtp/RtpAudio func=RtpAudio_setMcastRx line=N msg=fail my_VALID_SDP_CH_NUM()");
  // With 2 channels, 2 is the first index past the end; the receive call below tries the other
  // side with -1.
  EXPECT_FALSE(RtpAudio_setChTx(engine.get(), 2, 0));
  EXPECT_EQ(normalise(engine->reason),
            "error at: file=myAes67Comm/rtp/RtpAudio func=RtpAudio_setChTx line=N msg=fail my_VALID_CH_ID_RX()");
  EXPECT_FALSE(RtpAudio_setChRx(engine.get(), -1, 0));
  EXPECT_EQ(normalise(engine->reason),
            "error at: file=myAes67Comm/rtp/RtpAudio func=RtpAudio_setChRx line=N msg=fail my_VALID_CH_ID_RX()");
  EXPECT_TRUE(RtpAudio_setChRx(engine.get(), 1, 5));
  EXPECT_EQ(engine->tm.rtp.chRx[1], 5);
  // 96 frames of 3 bytes: 1460 / 288 = 5 channels.
  engine->phy.frameNumPerPeriod = 96;
  engine->tm.rtp.frameNumPerPeriod = 96;
  // Six channels need 6 * 288 = 1728 bytes and are refused; five need 1440 and pass.
  sdp = sdpInfo{0x0A000001, 0x0A000002, 5004, 6, 3, 0};
  EXPECT_FALSE(RtpAudio_setUcastTx(engine.get(), 0, sdp, ids, mac));
  EXPECT_NE(std::string(engine->reason).find("fail exceed-udp-limit"), std::string::npos);
  sdp.chNum = 5;
  EXPECT_TRUE(RtpAudio_setUcastTx(engine.get(), 0, sdp, ids, mac));
  // Entries beyond chNum keep their earlier values.
  sdp.chNum = 1;
  // An array of one entry, matching the chNum of 1: the setter may read no more than chNum ids
  // from its caller.
  const int32_t other[1] = {7};
  EXPECT_TRUE(RtpAudio_setUcastTx(engine.get(), 0, sdp, other, mac));
  EXPECT_EQ(engine->tm.rtp.ucastTx[0].srcChIdArr[0], 7);
  // This 1 was stored by the five-channel set before it. Readers of the slot must go by chNum and
  // not by what the rest of the array holds.
  EXPECT_EQ(engine->tm.rtp.ucastTx[0].srcChIdArr[1], 1);
  EXPECT_EQ(engine->tm.rtp.ucastTx[0].seq, 0);
}

TEST(CommandParsers, DottedAddressesAndOffsets) {
  struct Addr {
    const char* text;
    uint32_t value;
  } addrs[] = {{"10.0.0.1", 0x0A000001u}, {"239.255.255.255", 0xEFFFFFFFu}, {"1.2.3", 0x00010203u},
               {"1.2.3.4.5", 0x02030405u}, {"256.1.1.1", 0x00010101u}, {"", 0u}, {"0.0.0.0", 0u}};
  for (const Addr& a : addrs) {
    SCOPED_TRACE(a.text);
    EXPECT_EQ(km_parseDotted(a.text), a.value);
  }
  // The offset parser takes an optional minus and then decimal digits up to the first other
  // character. A plus sign or a leading space is such a character, so nothing is read and the
  // result is 0. Leading zeros do not mean octal, and the largest 64-bit value must come through
  // whole.
  struct Us {
    const char* text;
    int64_t value;
  } us[] = {{"-1500", -1500}, {"12abc", 12}, {"", 0}, {"abc", 0}, {"+5", 0}, {" 5", 0}, {"-", 0},
            {"9223372036854775807", INT64_MAX}, {"007", 7}};
  for (const Us& u : us) {
    SCOPED_TRACE(u.text);
    EXPECT_EQ(km_parseUs(u.text), u.value);
  }
}

// The return value is the length without the terminating NUL, or -1 when the answer and its NUL do
// not fit. On success the body's members are spliced in after the result, so {"a":"1"} with its 9
// characters gives 16 + 1 + 8 = 25.
TEST(CommandEnvelope, BuildRespond) {
  char answer[64];
  EXPECT_EQ(Msg_buildRespond(answer, sizeof(answer), true, "ignored", "{\"a\":\"1\"}", 9), 25);
  EXPECT_STREQ(answer, "{\"result\":\"succ\",\"a\":\"1\"}");
  EXPECT_EQ(Msg_buildRespond(answer, sizeof(answer), false, "", nullptr, 0), 29);
  EXPECT_STREQ(answer, "{\"result\":\"fail\",\"reason\":\"\"}");
  // The reason has 8 characters, and its two quotes each gain a backslash, so the answer is 29 +
  // 10 = 39 long. On success the reason is ignored, as the first call shows.
  EXPECT_EQ(Msg_buildRespond(answer, sizeof(answer), false, "say \"hi\"", "", 0), 39);
  EXPECT_STREQ(answer, "{\"result\":\"fail\",\"reason\":\"say \\\"hi\\\"\"}");
  EXPECT_EQ(Msg_buildRespond(answer, sizeof(answer), true, nullptr, nullptr, 0), 17);
  EXPECT_EQ(Msg_buildRespond(answer, 17, true, nullptr, nullptr, 0), -1);  // no room for the NUL
  // The 25-character answer needs 26 bytes with its NUL, so 25 is one short and 26, tried next, is
  // just enough.
  EXPECT_EQ(Msg_buildRespond(answer, 25, true, nullptr, "{\"a\":\"1\"}", 9), -1);
  EXPECT_EQ(Msg_buildRespond(answer, 26, true, nullptr, "{\"a\":\"1\"}", 9), 25);
}

}  // namespace
