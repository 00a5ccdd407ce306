// Locked memory for the audio path: what the period step and the receive
// thread touch (the engine records and the code, the send and receive
// buffers, the endpoint headers and the rings in use, the top of the two
// real-time threads' stacks) is faulted in and locked where it is set up;
// the heap and the other threads' stacks are not. Locking is off until the
// process turns it on (LinuxRealtime_lockMemory at start); while it is off
// every call here does nothing and returns false.
#pragma once

#include <cstddef>

// Stack kept locked for a real-time thread: far more than its deepest call
// (the period step and the receive handler keep their buffers elsewhere).
inline constexpr size_t LINUX_RT_STACK_LOCK_BYTES = 256 * 1024;

// Turns locking on or off for the calls below. Context: process start.
void LinuxMemory_setLocking(bool on);
bool LinuxMemory_locking();

// Faults in the whole pages of [p, p + bytes) writable (shared file pages
// too, so that the first store takes no fault) and locks them. Returns
// whether they are locked. Context: set-up (control request, registration,
// a client's buffer request), never the period step.
bool LinuxMemory_lock(const void* p, size_t bytes);
// Unlocks the whole pages of [p, p + bytes). Context: as above.
void LinuxMemory_unlock(const void* p, size_t bytes);

// Locks the top LINUX_RT_STACK_LOCK_BYTES of the calling thread's stack
// (its thread-local storage included). Context: the thread itself.
bool LinuxMemory_lockThreadStack();

// Locks the loaded segments (code, constants, static data with the engine
// records) of the program and of the libraries it has loaded. Context:
// process start.
bool LinuxMemory_lockImage();
