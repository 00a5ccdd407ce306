// One panel at a time, and the daemons an earlier panel left. Both read the
// process list from /proc. Context: start-up (main thread).
#pragma once

#include <QString>

// True when no other panel of this data folder runs: processes named like
// this executable (SonvexLinkVSC) whose data folder ($SONVEX_DATA_DIR, else
// the default) is ours, this one included, are fewer than 2.
bool checkAppStatus();

// Ends SonvexRoute processes started for our route file (argument
// "filePath=<data folder>/_route"): the daemon of an earlier run. Daemons of
// other data folders are left alone. Returns how many were ended.
int endLeftRouteDaemons();
