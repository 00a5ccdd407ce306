// Real-time settings for the engine's threads, each applied when the process
// may use it and reported once in the log when it may not.
#pragma once

// Thread priorities under SCHED_FIFO: the timer above the receive thread, both
// above every normal thread.
inline constexpr int LINUX_TIMER_FIFO_PRIORITY = 80;
inline constexpr int LINUX_RECEIVE_FIFO_PRIORITY = 70;

// Puts the calling thread under SCHED_FIFO at priority. When that is not
// permitted, the thread keeps its normal priority and, if logFailure is set,
// one line says so (once per process). Returns whether SCHED_FIFO took.
// Either way the thread's timer slack is set to 1 ns so that its absolute
// sleeps end on time. Context: the thread itself, at its start.
bool LinuxRealtime_enterFifo(int priority, bool logFailure);

// Turns on the locking of what the audio path touches (driver/linux/
// LinuxMemory.h; the program's image at once, the rest where it is set up)
// so that the period step never waits for a page fault. Done only when the lock cannot make later
// allocations fail: with CAP_IPC_LOCK (root) or an unlimited RLIMIT_MEMLOCK,
// and never under the sanitizers (their shadow memory is far too large to
// lock). Says once why memory stays unlocked. Returns whether it is locked.
// Context: process start (the executable, the bench), not tests.
bool LinuxRealtime_lockMemory();
