/*
 * Formats the engine's shared reason text for a failure; either writer replaces the previous
 * message, and snprintf cuts what exceeds the buffer.
 */
#include "myAes67Comm/Engine.h"

#include <cstdio>

void Engine_reasonAt(Engine* engine, const char* file, const char* func, int line, const char* msg) {
  std::snprintf(engine->reason, sizeof(engine->reason), "error at: file=%s func=%s line=%d msg=%s", file, func,
                line, msg != nullptr ? msg : "");
}

void Engine_reasonKey(Engine* engine, const char* key) {
  std::snprintf(engine->reason, sizeof(engine->reason), "error parsing key: %s", key);
}
