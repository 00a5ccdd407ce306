// The control channel between SonvexAudio and its clients (route daemon,
// command library): a Unix-domain SOCK_SEQPACKET socket whose name ends in
// "ioCtl" in the run directory. One connection carries one request text in
// and one answer text out, like open / control / close.
#pragma once

#include <cstddef>

inline constexpr int CONTROL_BUF_BYTES = 4096;
inline constexpr const char* CONTROL_DEFAULT_RUN_DIR = "/run/sonvex";
inline constexpr const char* CONTROL_RUN_DIR_ENV = "SONVEX_RUN_DIR";
inline constexpr const char* CONTROL_SOCKET_NAME = "SonvexAudio.ioCtl";
// The whole exchange (connect, send, answer) of ControlChannel_exchange ends
// within this; the engine answers in microseconds, so only an engine that is
// stuck or gone reaches it.
inline constexpr int CONTROL_EXCHANGE_TIMEOUT_MS = 2000;

// The run directory: $SONVEX_RUN_DIR when set, else /run/sonvex.
const char* ControlChannel_runDir();

// Full paths of the control sockets present in the run directory (names that
// end in "ioCtl"), sorted. Returns how many were found (may exceed max; only
// max are written), 0 when the run directory does not exist, -1 with errno
// when it cannot be read (EACCES: no permission). Each path is
// NUL-terminated within its 256 bytes.
int ControlChannel_list(char (*paths)[256], int max);

// One exchange on the socket at path: connect, send the NUL-terminated request,
// receive the answer into answer (NUL-terminated, at most answerCap - 1 bytes),
// close, all within CONTROL_EXCHANGE_TIMEOUT_MS. Returns the answer length,
// or -1 when the socket cannot be opened or the exchange fails (errno tells
// why; ETIMEDOUT when the time ran out).
int ControlChannel_exchange(const char* path, const char* request, char* answer, size_t answerCap);
// The same within timeoutMs.
int ControlChannel_exchangeWithin(const char* path, const char* request, char* answer, size_t answerCap,
                                  int timeoutMs);

// What a failed lookup or exchange means for a user, into out (cap bytes):
// "permission denied on <path>", "SonvexAudio is not running (...)", "SonvexAudio
// did not answer within <ms> ms (<path>)", or the system's text. err is the
// errno of the failure; path the socket (or the run directory when the lookup
// failed); timeoutMs the exchange's limit.
void ControlChannel_describe(int err, const char* path, int timeoutMs, char* out, size_t cap);
