// SIGTERM, SIGINT and SIGHUP as events of the main thread: the handler only
// writes the signal's number into a pipe, and a socket notifier on the other
// end calls onSignal in the event loop, where the stop task may run.
// Context: main thread, once per process.
#pragma once

#include <functional>

class QObject;

// False when the pipe cannot be made (the signals keep their default).
bool quitSignals_install(QObject* owner, const std::function<void(int sig)>& onSignal);
