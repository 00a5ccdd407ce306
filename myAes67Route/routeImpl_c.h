// The route file: the user's routing kept across restarts, one JSON object
// without white space. Also the delay arithmetic shared with "setDelayUs".
// Context: the daemon's only thread (start-up and the periodic work).
#pragma once

#include <cstddef>
#include <cstdint>

struct Dev;

inline constexpr size_t ROUTE_FILE_BUF_BYTES = 1048576;

// Whole packets of delay: at 48000 Hz and 48 frames per packet the results
// are the whole milliseconds 4000..18000; 5000 -> 5000, 4500 -> 4000,
// 0 and 20000 -> 4000. sampleRate and pFrameNum must be above 0.
int32_t Dev_correctDelayUs(int32_t delayUs, int32_t sampleRate, int32_t pFrameNum);
// Frames for "setLinkOffset": 5000 us at 48000 Hz, 48 frames -> 240.
int32_t Dev_linkFrames(int32_t delayUs, int32_t sampleRate, int32_t pFrameNum);

// Loads the route file at dev.filePath (creating it with defaults, name =
// defaultName, when it is missing or has no "name").
bool Dev_initFromFile(Dev& dev, const char* defaultName);
// Loads a route file text (NUL-terminated, size bytes) into the table: 1
// loaded, 0 the load ended early (a stored stream lacks a key), -1 the text
// has no "name" (nothing loaded; Dev_initFromFile then creates the file).
int Dev_loadText(Dev& dev, const char* text, size_t size);
// Writes the whole table. The text goes to a new file beside the old one,
// which is flushed to disk and renamed over it, so a crash leaves either the
// old or the new file.
bool Dev_saveToFile(Dev& dev);
// The text Dev_saveToFile writes, into out (cap bytes). Length, or -1 when
// it does not fit.
long Dev_buildFileText(Dev& dev, char* out, size_t cap);
