// One panel per engine, and the daemons an earlier panel left. Context:
// start-up (main thread).
#pragma once

#include <QString>

// True when no other panel drives our engine: this process takes an
// exclusive lock (flock) on <run dir>/SonvexLinkVSC.lock and keeps it for
// its life; the kernel releases it when the process ends, however it ends.
// The holder's pid is written in the file. When another panel holds it,
// false, and holder (optional) receives "SonvexLinkVSC pid <n> holds <file>".
// A run directory that cannot be made or a file that cannot be opened is
// logged and passes (the panel cannot reach that engine anyway).
bool checkAppStatus(QString* holder = nullptr);
// The lock file of the run directory.
QString instance_lockPath();

// Ends SonvexRoute processes started for our route file (argument
// "filePath=<data folder>/_route"): the daemon of an earlier run. Daemons of
// other data folders are left alone. Returns how many were ended.
int endLeftRouteDaemons();
