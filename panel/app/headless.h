// SonvexLinkVSC --headless: the same start task, PTP follower, daemon and
// endpoint countdown without a window, for servers and scripts.
//   SonvexLinkVSC --headless [--ip A.B.C.D] [--rate 48000|96000] [--channels N]
// Missing options take the saved choices (UserSettings.ini); the adapter is
// the one holding --ip, else the saved hardware address. SIGTERM, SIGINT or SIGHUP
// runs the stop task and the driver reload, then the program ends.
// Progress goes to standard output, one line per step ("headless: ...").
// A start, restart or restore that fails prints "headless: start failed:
// <step>: <reason>" (restart, restore) and ends with status 1. While the
// card runs, a daemon or engine that dies is brought back ("restoring").
#pragma once

int headless_main(int argc, char** argv);
