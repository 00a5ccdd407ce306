// The command library of the control panel: numbered text commands carried
// out against SonvexAudio's control channel, one request per command.
//
//   11p  getDeviceStatus ("status")      9          resetKernel (state 0)
//   51p  getChNum ("phyRx")              5 <ip>     setEthName
//   53p  getSampleRate ("sampleRate")    52 a b c d setChNum phyRx phyTx dspFromNet dspToNet
//   4p   getEthName ("name")             54 <Hz>    setSampleRate
//   12   stepDeviceStatus                56 <n>     setPacketSize (frames per period)
//   74 <us> setPtpOffset                 -1p <ops> [<key> <value>]...  any request
//   --help, -h: the answer is the usage text listing these commands.
//
// The answer text is the driver's answer object; when the command cannot be
// carried out it is {"result":"fail","reason":"..."} saying why (unknown
// command, bad argument, driver not running, no permission on its socket,
// no answer in time).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Runs argv[1..argc-1] (argv[0] is the program name). Returns 0 when the driver
// answered success, 1 when it answered failure, 2 for a command or argument
// error, 3 when the driver is not reachable (the reason says why). Not thread-safe: one buffer.
__attribute__((visibility("default"))) int aa_main(int argc, char** argv);

// The answer of the last aa_main call (zero-terminated; empty before the first).
__attribute__((visibility("default"))) const char* aa_getBuf_recv(void);

#ifdef __cplusplus
}
#endif
