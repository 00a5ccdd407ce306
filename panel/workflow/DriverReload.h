// The driver reload after a stop: endpoints withdrawn, engine service stopped
// and started again (a really fresh engine). Each step is polled every
// 100 ms (utils::sleepMs: the caller's events keep running), at most 200
// times, then closed, then 1 s of rest. Context: user-interface thread.
#pragma once

enum class ReloadStep { DisableEndpoint, DisableDriver, EnableDriver };
const char* reloadStep_name(ReloadStep step);  // "audioDisableEndpoint", ...

void audioDisableEndpoint();
void audioDisableDriver();
void audioEnableDriver();

// Tests replace the steps (nullptr restores them).
using ReloadRunner = void (*)(ReloadStep step);
void reload_setRunner(ReloadRunner runner);
