// Panel-wide helpers: the diagnostic lines, IPv4 address texts, whole-file
// reads and writes, and the data folder. Qt Core only; any thread unless said.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>

// Prints one diagnostic line to standard output (printf format). Tests may
// install a sink that receives every formatted line instead.
void panel_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
using PanelLogSink = void (*)(const char* line);
void panel_setLogSink(PanelLogSink sink);

// "file=%s func=%s line=%d \n" with the source path without its extension,
// for example panel/Dev.
void panel_logWhere(const char* file, const char* func, int line);
#define PANEL_LOG_WHERE() panel_logWhere(__FILE__, __func__, __LINE__)

// a.b.c.d -> a*2^24 + b*2^16 + c*2^8 + d: the leading decimal number, then for
// each of at most three further dots times 256 plus the number after the dot.
// No range checks; nullptr or "" gives 0. "1.2.3" -> 66051, "10.0.0.1" -> 167772161.
uint32_t ip_strToU32(const char* text);
uint32_t ip_strToU32(const QString& text);
// "%u.%u.%u.%u", most significant byte first, in a 16-byte buffer owned by the
// conversion (one per thread) and reused by its next call.
const char* ip_u32ToStr(uint32_t ip);

// File helpers. file_getSize: size in bytes or -1.
int64_t file_getSize(const char* path);
// Whole content plus a terminating zero in a new buffer (free it with
// file_checkAndFreeBuf), or nullptr with a logged reason. size (optional)
// receives the content's length.
char* file_allocBufAndRead(const char* path, int64_t* size = nullptr);
void file_checkAndFreeBuf(char* buffer);
// Raw bytes replacing the file. The new content goes to a temporary file that
// replaces the old one only when complete, so a crash never leaves half a file.
bool file_write(const char* path, const void* data, int64_t size);

// The data folder (state file, route file): $SONVEX_DATA_DIR when set, else
// the setting, default /var/lib/SonvexNetSndCard.
QString panel_dataDir();
void panel_setDataDir(const QString& dir);
QString panel_koPath();     // <data folder>/_ko
QString panel_routePath();  // <data folder>/_route
