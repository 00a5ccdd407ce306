// Real-time settings for the engine's threads, each applied when the process
// may use it and reported once in the log when it may not.
#pragma once

#include "myAes67Comm/EnginePlatform.h"

// Thread priorities under SCHED_FIFO: the timer above the receive thread, both
// above every normal thread.
inline constexpr int LINUX_TIMER_FIFO_PRIORITY = 80;
inline constexpr int LINUX_RECEIVE_FIFO_PRIORITY = 70;

// Puts the calling thread under SCHED_FIFO at priority, by the first road
// that works: directly (root, CAP_SYS_NICE, or an rtprio limit such as the
// audio group's limits file gives), else through RealtimeKit on the system
// bus as desktop audio does (its highest priority stands for the timer's,
// the receive thread one below; RLIMIT_RTTIME is lowered to what it demands).
// When both fail the thread keeps its normal priority and, if logFailure is
// set, one warning says why and what gives the rights (once per process).
// Either way the thread's timer slack is set to 1 ns so that its absolute
// sleeps end on time. Context: the thread itself, at its start.
EngineRtPolicy LinuxRealtime_enterFifo(int priority, bool logFailure);

// RealtimeKit's priority for one of ours: the timer's becomes maxPriority,
// lower ones keep their distance below it, never under 1. Examples with
// maxPriority 20: 80 -> 20, 70 -> 10, 10 -> 1.
int LinuxRealtime_brokerPriority(int priority, int maxPriority);

// Turns on the locking of what the audio path touches (driver/linux/
// LinuxMemory.h; the program's image at once, the rest where it is set up)
// so that the period step never waits for a page fault. Done only when the lock cannot make later
// allocations fail: with CAP_IPC_LOCK (root) or an unlimited RLIMIT_MEMLOCK,
// and never under the sanitizers (their shadow memory is far too large to
// lock). Says once why memory stays unlocked. Returns whether it is locked.
// Context: process start (the executable, the bench), not tests.
bool LinuxRealtime_lockMemory();
